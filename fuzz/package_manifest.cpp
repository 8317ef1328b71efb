// Team and asset package manifests, and the import confirmations sent
// with them. Whatever a reader accepts writes back to a document the
// reader takes to the same record (to_json after from_json is a fixed
// point), and every text the record holds is one the document gave: a
// reader invents nothing. The asset package manifest is the asset lists
// under "assets" beside "exportedAt"; its lists are read by the same
// assets_from_json as a team manifest's.

#include <set>

#include "fuzz_support.h"
#include "service/teampackage/manifest.h"

using orbana::Json;
namespace tp = orbana::teampackage;

namespace {

void collect(const Json& j, std::set<std::string>& out) {
  if (j.is_string()) out.insert(j.get<std::string>());
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) collect(v, out);
  }
  if (j.is_array()) {
    for (const auto& v : j) collect(v, out);
  }
}

// Every text in `written` that is not a key's fixed word came from `given`.
void check_contained(const Json& written, const std::set<std::string>& given) {
  std::set<std::string> texts;
  collect(written, texts);
  for (const auto& t : texts) {
    if (t.empty()) continue;
    FUZZ_CHECK(given.contains(t));
  }
}

template <class Record>
void check_fixed_point(const Json& doc, orbana::Result<Record> (*read)(const Json&)) {
  const auto first = read(doc);
  if (!first) {
    FUZZ_CHECK(first.error().kind() == orbana::ErrorKind::Invalid);
    return;
  }
  const Json written = tp::to_json(*first);
  const auto second = read(written);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(tp::to_json(*second) == written);
  std::set<std::string> given;
  collect(doc, given);
  check_contained(written, given);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto doc = orbana::parse_json(orbana::fuzz::as_text(data, size));
  if (!doc) return 0;
  check_fixed_point<tp::TeamPackageManifest>(*doc, &tp::team_manifest_from_json);

  // The asset lists alone, as an asset package carries them.
  if (doc->is_object() && doc->contains("assets")) {
    const auto lists = tp::assets_from_json((*doc)["assets"]);
    if (lists) {
      const Json written = tp::assets_to_json(*lists);
      const auto again = tp::assets_from_json(written);
      FUZZ_CHECK(again.has_value() && tp::assets_to_json(*again) == written);
      std::set<std::string> given;
      collect((*doc)["assets"], given);
      check_contained(written, given);
    }
  }

  // Import confirmations: every action read is one the document named,
  // and the first matching entry decides.
  if (const auto confirm = tp::team_confirm_from_json(*doc)) {
    std::set<std::string> given;
    collect(*doc, given);
    for (const auto& a : confirm->asset_actions) {
      FUZZ_CHECK(a.asset_type.empty() || given.contains(a.asset_type));
      FUZZ_CHECK(a.name.empty() || given.contains(a.name));
    }
    for (const auto& r : confirm->role_actions) {
      FUZZ_CHECK(r.name.empty() || given.contains(r.name));
      const std::string action = tp::get_role_action(confirm->role_actions, r.name);
      for (const auto& first : confirm->role_actions) {
        if (first.name == r.name) {
          FUZZ_CHECK(action == first.action);
          break;
        }
      }
    }
  }
  if (const auto actions = tp::asset_actions_from_json(*doc)) {
    for (const auto& a : *actions) {
      for (const tp::AssetKind k : tp::kAssetKinds) {
        if (tp::type_word(k) != a.asset_type) continue;
        const std::string got = tp::get_asset_action(*actions, k, a.name);
        for (const auto& first : *actions) {
          if (first.asset_type == a.asset_type && first.name == a.name) {
            FUZZ_CHECK(got == first.action);
            break;
          }
        }
      }
    }
  }
  return 0;
}
