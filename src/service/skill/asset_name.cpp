#include "service/skill/asset_name.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/utf8.h"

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

// `raw` in normalization form C or D; nothing when ICU cannot read it.
std::optional<std::string> normalized(std::string_view raw, bool composed) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form =
      composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString text =
      form->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<int32_t>(raw.size()))),
                     status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::optional<std::string> nfc_of(std::string_view raw) { return normalized(raw, true); }

}  // namespace

std::optional<std::string> stored_asset_name(std::string_view raw) {
  // Bounded before ICU sees it; normalization never grows a name tenfold.
  if (raw.size() > 4 * kMaxAssetNameBytes || !shows_honestly(raw)) return std::nullopt;
  auto out = nfc_of(raw);
  if (!out) return std::nullopt;
  if (!is_plain_component(*out) || out->front() == '-' || out->size() > kMaxAssetNameBytes || !shows_honestly(*out)) {
    return std::nullopt;
  }
  return out;
}

bool asset_name_too_long(std::string_view raw) {
  if (raw.size() > 4 * kMaxAssetNameBytes) return true;
  // Bytes that are no UTF-8 would be counted as replacement characters.
  if (!is_valid_utf8(raw)) return raw.size() > kMaxAssetNameBytes;
  const auto out = nfc_of(raw);
  return out && out->size() > kMaxAssetNameBytes;
}

std::vector<std::string> stored_name_spellings(std::string_view stored) {
  std::vector<std::string> out{std::string(stored)};
  if (auto nfd = normalized(stored, false); nfd && *nfd != stored) out.push_back(std::move(*nfd));
  return out;
}

}  // namespace orbana::skill
