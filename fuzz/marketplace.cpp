// marketplace.json. A file written from texts carved from the input, with
// keys in any letter case and unknown members around them, reads back to
// those texts. For any text that reads, each top-level text field holds
// the value of the last member in the file whose key matches it without
// regard to letter case (null ones skipped), found here by walking the
// file's tokens in order, not through a parsed document.

#include "base/ascii.h"
#include "fuzz_support.h"
#include "service/market/marketplace.h"

using orbana::Json;
using orbana::fuzz::Input;
using orbana::fuzz::spelled;
using orbana::fuzz::carve_text;
namespace market = orbana::market;

namespace {

// The top-level members in file order: key (lower case) and, for text
// values, the text; null values are left out.
struct TopLevel : nlohmann::json_sax<Json> {
  std::vector<std::pair<std::string, std::optional<std::string>>> members;
  int depth = 0;
  std::string current;  // the last key seen
  bool wanted = false;

  void value(std::optional<std::string> text) {
    if (depth == 1 && wanted) members.emplace_back(current, std::move(text));
    wanted = false;
  }
  bool null() override {
    wanted = false;
    return true;
  }
  bool boolean(bool) override { return value(std::nullopt), true; }
  bool number_integer(number_integer_t) override { return value(std::nullopt), true; }
  bool number_unsigned(number_unsigned_t) override { return value(std::nullopt), true; }
  bool number_float(number_float_t, const string_t&) override { return value(std::nullopt), true; }
  bool string(string_t& s) override { return value(s), true; }
  bool binary(binary_t&) override { return value(std::nullopt), true; }
  bool start_object(std::size_t) override {
    value(std::nullopt);
    ++depth;
    return true;
  }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override {
    value(std::nullopt);
    ++depth;
    return true;
  }
  bool end_array() override { return --depth, true; }
  bool key(string_t& k) override {
    current = orbana::ascii_lower(k);
    wanted = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void check_last_wins(std::string_view text, const market::Marketplace& m) {
  TopLevel walk;
  if (!Json::sax_parse(text, &walk)) return;  // text the strict walker refuses (it repairs no UTF-8)
  const std::pair<const char*, const std::string*> fields[] = {
      {"name", &m.name}, {"version", &m.version}, {"description", &m.description}};
  for (const auto& [key, got] : fields) {
    std::optional<std::string> last;
    for (const auto& [k, v] : walk.members) {
      if (k == key) last = v;
    }
    FUZZ_CHECK(*got == last.value_or(""));
  }
}

void check_written(Input& in) {
  market::Marketplace want{carve_text(in, 24), carve_text(in, 24), carve_text(in, 24), {carve_text(in, 24)}, {}};
  want.plugins.resize(in.byte() % 4);
  for (auto& p : want.plugins) p = {carve_text(in, 24), carve_text(in, 24), carve_text(in, 24), carve_text(in, 24), carve_text(in, 24), carve_text(in, 24)};
  Json j = Json::object();
  j["$schema"] = carve_text(in, 24);
  j[spelled("name", in.byte())] = want.name;
  j[spelled("version", in.byte())] = want.version;
  j[spelled("description", in.byte())] = want.description;
  j[spelled("owner", in.byte())] = {{spelled("name", in.byte()), want.owner.name}, {"email", nullptr}};
  Json plugins = Json::array();
  for (const auto& p : want.plugins) {
    plugins.push_back({{spelled("name", in.byte()), p.name},           {spelled("description", in.byte()), p.description},
                       {spelled("version", in.byte()), p.version},     {spelled("repository", in.byte()), p.repository},
                       {spelled("source", in.byte()), p.source},       {spelled("category", in.byte()), p.category},
                       {"tags", Json::array({"x"})}});
  }
  j[spelled("plugins", in.byte())] = plugins;
  const auto got = market::decode_marketplace(orbana::dump_json(j, in.byte() % 3));
  FUZZ_CHECK(got.has_value());
  FUZZ_CHECK(got->name == want.name && got->version == want.version && got->description == want.description);
  FUZZ_CHECK(got->owner.name == want.owner.name);
  FUZZ_CHECK(got->plugins.size() == want.plugins.size());
  for (std::size_t i = 0; i < want.plugins.size(); ++i) {
    const auto& a = got->plugins[i];
    const auto& b = want.plugins[i];
    FUZZ_CHECK(a.name == b.name && a.description == b.description && a.version == b.version &&
               a.repository == b.repository && a.source == b.source && a.category == b.category);
    FUZZ_CHECK(market::is_team_package(a) == (orbana::ascii_lower(a.category) == "team"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orbana::fuzz::as_text(data, size);
  const auto m = market::decode_marketplace(text);
  if (m) {
    for (const auto& p : m->plugins) FUZZ_CHECK(orbana::is_valid_utf8(p.name) && orbana::is_valid_utf8(p.repository));
    check_last_wins(text, *m);
  } else {
    FUZZ_CHECK(m.error().kind() == orbana::ErrorKind::Invalid);
  }
  Input in(text);
  check_written(in);
  return 0;
}
