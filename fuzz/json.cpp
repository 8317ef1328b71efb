// parse_json and dump_json: what parses dumps to text that parses back to
// the same value, the dump settles after one round trip, and it is always
// valid UTF-8. What parses equals the text's own tokens walked here with
// the repeated-key rule applied by hand: in each object only a key's last
// member stays, with its value and at its place.

#include <unordered_map>

#include "fuzz_support.h"

using orbana::Json;
using orbana::fuzz::as_text;

namespace {

// Every member as the text gives it, repeats included: an object becomes
// {"members": [[key, value], ...]}.
struct RawTree : nlohmann::json_sax<Json> {
  Json root;
  std::vector<Json*> open;
  std::string pending_key;

  Json* place(Json v) {
    if (open.empty()) return &(root = std::move(v));
    Json& top = *open.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& members = top["members"];
    members.push_back(Json::array({pending_key, std::move(v)}));
    return &members.back()[1];
  }
  bool put(Json v) { return place(std::move(v)), true; }

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    open.push_back(place({{"members", Json::array()}}));
    return true;
  }
  bool key(string_t& k) override {
    pending_key = k;
    return true;
  }
  bool end_object() override { return open.pop_back(), true; }
  bool start_array(std::size_t) override {
    open.push_back(place(Json::array()));
    return true;
  }
  bool end_array() override { return open.pop_back(), true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The document the rule makes of a raw tree.
Json settle(const Json& raw) {
  if (raw.is_array()) {
    Json out = Json::array();
    for (const auto& e : raw) out.push_back(settle(e));
    return out;
  }
  if (!raw.is_object()) return raw;
  const Json& members = raw.at("members");
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < members.size(); ++i) last[members[i][0].get<std::string>()] = i;
  Json out = Json::object();
  auto& kept = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& key = members[i][0].get_ref<const std::string&>();
    if (last[key] == i) kept.emplace_back(key, settle(members[i][1]));
  }
  return out;
}

}  // namespace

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
  RawTree raw;
  FUZZ_CHECK(Json::sax_parse(orbana::to_valid_utf8(text), &raw));
  FUZZ_CHECK(settle(raw.root) == value);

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
