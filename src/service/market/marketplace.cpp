/*
 * Turns JSON text into a Marketplace record. decode_marketplace checks the outer value, then a
 * FoldedReader copies matching members into fields; read_plugin does the same for one list entry.
 * Readers keep their error instead of returning it, so callers make their calls in a row and must
 * check error() before using what was filled in.
 */
#include "service/market/marketplace.h"

#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/json.h"

namespace orbana::market {

namespace {

// Members of one JSON object matched to fields by ASCII-insensitive key, the
// way a typed decoder fills a record: null leaves the field alone, another
// type than the field's fails, later spellings of a key win.
class FoldedReader {
 public:
  // Keeps a reference, so the object must outlive the reader.
  explicit FoldedReader(const Json& obj) : obj_(obj) {}

  void text(std::string_view key, std::string& out) {
    each(key, [&](const Json& v) {
      if (!v.is_string()) return fail(key, v, "string");
      out = v.get_ref<const std::string&>();
    });
  }

  template <class Fn>
  void object(std::string_view key, Fn&& read) {
    each(key, [&](const Json& v) {
      if (!v.is_object()) return fail(key, v, "object");
      read(v);
    });
  }

  template <class Fn>
  void array(std::string_view key, Fn&& read) {
    each(key, [&](const Json& v) {
      if (!v.is_array()) return fail(key, v, "array");
      read(v);
    });
  }

  std::optional<Error>& error() { return error_; }

 private:
  template <class Fn>
  void each(std::string_view key, Fn&& fn) {
    // Walks on after a match, so that a later spelling overwrites an earlier one. The first error
    // ends the walk and keeps later calls from reading, so it is the one reported.
    for (const auto& [name, value] : obj_.items()) {
      if (error_) return;
      if (!iequals(name, key) || value.is_null()) continue;
      fn(value);
    }
  }
  void fail(std::string_view key, const Json& got, std::string_view want) {
    error_ = json_detail::field_type_error(key, got, want);
  }

  const Json& obj_;
  std::optional<Error> error_;
};

Result<Plugin> read_plugin(const Json& j) {
  Plugin p;
  // A null entry still takes its place in the list, as a package with empty fields.
  if (j.is_null()) return p;
  if (!j.is_object()) return tl::unexpected(json_detail::not_object_error("plugins", j));
  FoldedReader r(j);
  r.text("name", p.name);
  r.text("description", p.description);
  r.text("version", p.version);
  r.text("repository", p.repository);
  r.text("source", p.source);
  r.text("category", p.category);
  if (r.error()) return tl::unexpected(*r.error());
  return p;
}

}  // namespace

Result<Marketplace> decode_marketplace(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return tl::unexpected(doc.error());
  Marketplace m;
  if (doc->is_null()) return m;
  if (!doc->is_object()) {
    return fail(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(json_detail::kind_name(*doc)) +
                                        " into value of type Marketplace");
  }
  FoldedReader r(*doc);
  r.text("name", m.name);
  r.text("version", m.version);
  r.text("description", m.description);
  r.object("owner", [&](const Json& owner) {
    FoldedReader o(owner);
    o.text("name", m.owner.name);
    // The owner has a reader of its own, so its error must be carried to the outer one. A second
    // owner object without a name leaves the first one's name standing.
    if (o.error()) r.error() = o.error();
  });
  r.array("plugins", [&](const Json& list) {
    // Built apart and moved in whole: a second "plugins" key replaces the first list rather than
    // adding to it.
    std::vector<Plugin> plugins;
    plugins.reserve(list.size());
    for (const auto& item : list) {
      auto p = read_plugin(item);
      if (!p) {
        r.error() = p.error();
        return;
      }
      plugins.push_back(std::move(*p));
    }
    m.plugins = std::move(plugins);
  });
  if (r.error()) return tl::unexpected(*r.error());
  return m;
}

bool is_team_package(const Plugin& p) { return ascii_lower(p.category) == "team"; }

}  // namespace orbana::market
