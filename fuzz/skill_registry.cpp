// What skill registries answer. Any bytes read as an "api" answer or a
// folder listing either fail with kind Invalid or give entries that, written
// back as an answer, read to the same entries. An answer written from
// carved skills and entries (members in any order, unknown and null
// members, null entries) reads back to exactly them; a member given twice
// reads as its last. A download address's last path part, percent-encoded,
// names its skill.

#include <algorithm>
#include <cctype>

#include "fuzz_support.h"
#include "service/skill/registry_reply.h"

using orbana::Json;
using orbana::fuzz::Input;
using orbana::fuzz::carve_text;
namespace skill = orbana::skill;

namespace {

Json texts_json(const std::optional<std::vector<std::string>>& v) { return v ? orbana::to_json_array(*v) : Json(); }

Json answer_of(const std::vector<skill::RemoteSkill>& skills) {
  Json list = Json::array();
  for (const auto& s : skills) {
    list.push_back({{"name", s.name},
                    {"description", s.description},
                    {"tags", texts_json(s.tags)},
                    {"supported_agents", texts_json(s.supported_agents)},
                    {"version", s.version}});
  }
  return {{"skills", list}};
}

Json listing_of(const std::vector<skill::ListingEntry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back({{"name", e.name}, {"type", e.type}, {"download_url", e.download_url}});
  return list;
}

bool same(const skill::RemoteSkill& a, const skill::RemoteSkill& b) {
  return a.name == b.name && a.description == b.description && a.tags == b.tags &&
         a.supported_agents == b.supported_agents && a.version == b.version;
}

bool same(const skill::ListingEntry& a, const skill::ListingEntry& b) {
  return a.name == b.name && a.type == b.type && a.download_url == b.download_url;
}

template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const T& x, const T& y) { return same(x, y); });
}

void check_failure(const orbana::Error& e) {
  FUZZ_CHECK(e.kind() == orbana::ErrorKind::Invalid);
  FUZZ_CHECK(e.message().starts_with("json: ") || e.message().starts_with("invalid JSON: "));
}

void check_any(std::string_view text) {
  if (const auto skills = skill::decode_api_answer(text)) {
    const auto again = skill::decode_api_answer(orbana::dump_json(answer_of(*skills)));
    FUZZ_CHECK(again && same(*again, *skills));
  } else {
    check_failure(skills.error());
  }
  if (const auto entries = skill::decode_listing(text)) {
    const auto again = skill::decode_listing(orbana::dump_json(listing_of(*entries)));
    FUZZ_CHECK(again && same(*again, *entries));
  } else {
    check_failure(entries.error());
  }
}

std::optional<std::vector<std::string>> carve_texts(Input& in) {
  const auto n = in.byte() % 5;
  if (n == 0) return std::nullopt;
  std::vector<std::string> out(n - 1);
  for (auto& t : out) t = carve_text(in, 12);
  return out;
}

// The text of an object of `members` in an order the input picks, with
// unknown members, nulls and a member given twice (the first time wrongly
// typed or with another value) among them.
std::string object_of(Input& in, std::vector<std::pair<std::string, Json>> members) {
  for (std::size_t i = members.size(); i > 1; --i) std::swap(members[i - 1], members[in.byte() % i]);
  std::string out = "{";
  const auto add = [&](const std::string& key, const Json& v) {
    if (out.size() > 1) out += ',';
    out += orbana::dump_json(key) + ":" + orbana::dump_json(v);
  };
  const std::size_t twice = in.byte() % (members.size() + 1);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [key, v] = members[i];
    if (i == twice) add(key, in.byte() & 1 ? Json(7) : Json("earlier"));
    if (in.byte() % 4 == 0) add("x-" + std::to_string(i), Json::array({1, "two", nullptr}));
    // An empty text or an absent list may go as null or be left out.
    const bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
    if (empty && in.byte() & 1) {
      if (i == twice) add(key, nullptr);
      continue;
    }
    add(key, v);
  }
  return out + "}";
}

void check_written(Input& in) {
  std::vector<skill::RemoteSkill> skills(in.byte() % 4);
  std::string list;
  for (auto& s : skills) {
    s = {carve_text(in, 16), carve_text(in, 16), carve_texts(in), carve_texts(in), carve_text(in, 8)};
    if (in.byte() % 4 == 0) list += "null,";
    list += object_of(in, {{"name", s.name},
                           {"description", s.description},
                           {"tags", texts_json(s.tags)},
                           {"supported_agents", texts_json(s.supported_agents)},
                           {"version", s.version}}) +
            ",";
  }
  if (!list.empty()) list.pop_back();
  const auto got = skill::decode_api_answer("{\"total\":" + std::to_string(skills.size()) + ",\"skills\":[" + list + "]}");
  FUZZ_CHECK(got && same(*got, skills));

  std::vector<skill::ListingEntry> entries(in.byte() % 4);
  std::string listing;
  for (auto& e : entries) {
    e = {carve_text(in, 16), carve_text(in, 6), carve_text(in, 24)};
    if (in.byte() % 4 == 0) listing += "null,";
    listing += object_of(in, {{"name", e.name},
                              {"path", "skills/" + e.name},
                              {"type", e.type},
                              {"download_url", e.download_url}}) +
               ",";
  }
  if (!listing.empty()) listing.pop_back();
  const auto read = skill::decode_listing("[" + listing + "]");
  FUZZ_CHECK(read && same(*read, entries));
}

std::string path_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

void check_names(Input& in, std::string_view text) {
  // A name percent-encoded in the last part of a path.
  const std::string name = carve_text(in, 20);
  FUZZ_CHECK(skill::skill_name_from_path("/owner/repo/main/skills/" + path_escape(name + ".md")) == name);
  // Any path: a part without "%" is taken as it is, less its ".md".
  const std::string_view last = text.substr(text.rfind('/') == std::string_view::npos ? 0 : text.rfind('/') + 1);
  if (last.find('%') == std::string_view::npos) {
    FUZZ_CHECK(skill::skill_name_from_path(text) == (last.ends_with(".md") ? last.substr(0, last.size() - 3) : last));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orbana::fuzz::as_text(data, size);
  check_any(text);
  Input in(text);
  check_written(in);
  check_names(in, text);
  return 0;
}
