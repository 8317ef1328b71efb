#include "service/skill/asset_name.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace orbana::skill {

namespace {

bool hidden_or_breaking(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// True when `text` is well-formed UTF-8 made only of characters a list
// shows as they are.
bool shows_honestly(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || hidden_or_breaking(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> stored_asset_name(std::string_view raw) {
  // Bounded before ICU sees it; normalization never grows a name tenfold.
  if (raw.size() > 4 * kMaxAssetNameBytes || !shows_honestly(raw)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString normalized =
      nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<int32_t>(raw.size()))),
                     status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  normalized.toUTF8String(out);
  if (!is_plain_component(out) || out.front() == '-' || out.size() > kMaxAssetNameBytes || !shows_honestly(out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace orbana::skill
