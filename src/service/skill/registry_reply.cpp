/*
 * Decodes two kinds of JSON reply into typed records, and separately derives a skill name from a
 * path. Both decoders parse the body, check its outer shape and read each entry through the shared
 * field readers. One wrongly typed field fails the whole reply, so callers get a full list or an
 * error.
 */
#include "service/skill/registry_reply.h"

#include "base/json.h"
#include "http/message.h"

namespace orbana::skill {

namespace {

Error decode_error(std::string_view what) { return Error(ErrorKind::Invalid, "json: " + std::string(what)); }

// An absent or null key leaves `out` as it came and still succeeds.
Status read_text(const Json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return tl::unexpected(decode_error("cannot unmarshal into field " + std::string(key) + " of type string"));
  out = it->get<std::string>();
  return {};
}

// Fills a local list first, so a bad element leaves `out` untouched. An absent key also leaves it
// alone, while [] sets an empty list; a null element is an error.
Status read_texts(const Json& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return tl::unexpected(decode_error("cannot unmarshal into field " + std::string(key) + " of type []string"));
  std::vector<std::string> v;
  for (const auto& e : *it) {
    if (!e.is_string()) return tl::unexpected(decode_error("cannot unmarshal into field " + std::string(key) + " of type string"));
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
  return {};
}

}  // namespace

Result<std::vector<RemoteSkill>> decode_api_answer(std::string_view body) {
  auto doc = parse_json(body);
  if (!doc) return tl::unexpected(doc.error());
  if (!doc->is_object()) return tl::unexpected(decode_error("cannot unmarshal " + std::string(json_detail::kind_name(*doc)) + " into an object"));
  std::vector<RemoteSkill> out;
  auto it = doc->find("skills");
  if (it == doc->end() || it->is_null()) return out;
  if (!it->is_array()) return tl::unexpected(decode_error("cannot unmarshal into field skills of type list"));
  for (const auto& e : *it) {
    if (e.is_null()) continue;  // carries no skill
    if (!e.is_object()) return tl::unexpected(decode_error("cannot unmarshal a skill entry that is not an object"));
    RemoteSkill s;
    // The braces run all five reads, in order, before the loop starts; the first failure in that
    // order is the one returned.
    for (auto st : {read_text(e, "name", s.name), read_text(e, "description", s.description),
                    read_texts(e, "tags", s.tags), read_texts(e, "supported_agents", s.supported_agents),
                    read_text(e, "version", s.version)}) {
      if (!st) return tl::unexpected(st.error());
    }
    out.push_back(std::move(s));
  }
  return out;
}


Result<std::vector<ListingEntry>> decode_listing(std::string_view body) {
  auto doc = parse_json(body);
  if (!doc) return tl::unexpected(doc.error());
  std::vector<ListingEntry> out;
  // A bare null counts as an empty list here, while decode_api_answer refuses it.
  if (doc->is_null()) return out;
  if (!doc->is_array()) return tl::unexpected(decode_error("cannot unmarshal " + std::string(json_detail::kind_name(*doc)) + " into a list"));
  for (const auto& e : *doc) {
    if (e.is_null()) continue;
    if (!e.is_object()) return tl::unexpected(decode_error("cannot unmarshal a listing entry that is not an object"));
    ListingEntry l;
    std::string path;
    for (auto st : {read_text(e, "name", l.name), read_text(e, "path", path), read_text(e, "type", l.type),
                    read_text(e, "download_url", l.download_url)}) {
      if (!st) return tl::unexpected(st.error());
    }
    out.push_back(std::move(l));
  }
  return out;
}

// "skills/a%20b.md" is cut to "a%20b.md", decoded to "a b.md" and returned as "a b". A segment
// that does not decode is kept as written.
std::string skill_name_from_path(std::string_view path) {
  std::string name(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
  if (auto decoded = http::percent_decode(name)) name = *decoded;
  if (name.size() > 2 && name.ends_with(".md")) name.resize(name.size() - 3);
  return name;
}

}  // namespace orbana::skill
