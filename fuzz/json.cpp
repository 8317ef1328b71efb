// parse_json and dump_json: what parses dumps to text that parses back to
// the same value, the dump is a fixed point, and it is always valid UTF-8.

#include "fuzz_support.h"

using orbana::Json;
using orbana::fuzz::as_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  auto parsed = orbana::parse_json(text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().kind() == orbana::ErrorKind::Invalid);
    FUZZ_CHECK(parsed.error().message().starts_with("invalid JSON: "));
    return 0;
  }
  const Json& value = *parsed;
  FUZZ_CHECK(orbana::fuzz::json_strings_valid(value));

  const std::string compact = orbana::dump_json(value);
  FUZZ_CHECK(orbana::is_valid_utf8(compact));
  auto again = orbana::parse_json(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == value);
  FUZZ_CHECK(orbana::dump_json(*again) == compact);

  const std::string indented = orbana::dump_json(value, 2);
  auto from_indented = orbana::parse_json(indented);
  FUZZ_CHECK(from_indented.has_value());
  FUZZ_CHECK(orbana::dump_json(*from_indented) == compact);
  return 0;
}
