// parse_json and dump_json: what parses dumps to text that parses back to
// the same value, the dump settles after one round trip, and it is always
// valid UTF-8.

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
  // The one change a round trip may make: a negative zero float is written
  // "-0", which reads back as the integer 0. From then on the text is fixed.
  const std::string second = orbana::dump_json(*again);
  FUZZ_CHECK(second == compact || compact.find("-0") != std::string::npos);
  FUZZ_CHECK(orbana::dump_json(*orbana::parse_json(second)) == second);

  const std::string indented = orbana::dump_json(value, 2);
  auto from_indented = orbana::parse_json(indented);
  FUZZ_CHECK(from_indented.has_value());
  FUZZ_CHECK(orbana::dump_json(*from_indented) == second);
  return 0;
}
