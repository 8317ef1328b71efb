// The UTF-8 helpers against ICU's decoder: character lengths agree, repair
// gives valid text, and a cut never grows, never splits a valid character
// and is as long as it can be.

#include <unicode/utf8.h>

#include "fuzz_support.h"

using orbana::fuzz::Input;

namespace {

// ICU's view: the length of the valid character at `i`, else 0.
std::size_t icu_char_len(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int32_t at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(p, at, static_cast<std::int32_t>(s.size()), c);
  return c < 0 ? 0 : static_cast<std::size_t>(at) - i;
}

bool is_space(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(orbana::fuzz::as_text(data, size));
  const std::size_t max_bytes = in.u16() % 512;
  const std::string_view s = in.rest();

  bool valid = true;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t ours = orbana::utf8_char_len(s.substr(i));
    FUZZ_CHECK(ours == icu_char_len(s, i));
    if (ours == 0) {
      valid = false;
      ++i;
    } else {
      i += ours;
    }
  }
  FUZZ_CHECK(orbana::is_valid_utf8(s) == valid);

  const std::string repaired = orbana::to_valid_utf8(s);
  FUZZ_CHECK(orbana::is_valid_utf8(repaired));
  FUZZ_CHECK(valid == (repaired == s));

  const std::string_view cut = orbana::cut_utf8(s, max_bytes);
  FUZZ_CHECK(cut.data() == s.data());
  FUZZ_CHECK(cut.size() <= std::min(max_bytes, s.size()));
  if (s.size() <= max_bytes) FUZZ_CHECK(cut.size() == s.size());
  // Only a character that would be split is dropped, and no character is
  // longer than four bytes.
  if (s.size() > max_bytes) FUZZ_CHECK(cut.size() + 3 >= max_bytes);
  // Repairing the cut gives a prefix of the repaired whole: no byte of a
  // valid character turned invalid.
  FUZZ_CHECK(std::string_view(repaired).starts_with(orbana::to_valid_utf8(cut)));

  const std::string_view trimmed = orbana::trim_space(s);
  FUZZ_CHECK(trimmed.data() >= s.data() && trimmed.data() + trimmed.size() <= s.data() + s.size());
  FUZZ_CHECK(orbana::trim_space(trimmed) == trimmed);
  // What was cut off either side is white space only.
  const auto all_space = [](std::string_view part) {
    for (std::size_t i = 0; i < part.size();) {
      const std::size_t n = orbana::utf8_char_len(part.substr(i));
      if (n == 0) return false;
      const auto* p = reinterpret_cast<const std::uint8_t*>(part.data());
      std::int32_t at = static_cast<std::int32_t>(i);
      UChar32 c = 0;
      U8_NEXT(p, at, static_cast<std::int32_t>(part.size()), c);
      if (!is_space(static_cast<char32_t>(c))) return false;
      i += n;
    }
    return true;
  };
  FUZZ_CHECK(all_space(s.substr(0, static_cast<std::size_t>(trimmed.data() - s.data()))));
  FUZZ_CHECK(all_space(s.substr(static_cast<std::size_t>(trimmed.data() - s.data()) + trimmed.size())));
  return 0;
}
