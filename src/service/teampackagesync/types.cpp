/*
 * Turns the records of update checks, previews and batch syncs into JSON. The larger converters
 * build on the smaller ones: an update check hands its items to the package converters, and a
 * batch preview hands each successful item to the single-package one. Lists go through list_json
 * and optional error texts through text_or_null. Counts are written as the record holds them, not
 * worked out again from the lists.
 */
#include "service/teampackagesync/types.h"

namespace orbana::teampackagesync {

namespace {

// Starts from an explicit array, so an empty vector gives [] and not null. Items keep their order.
template <class T, class Fn>
Json list_json(const std::vector<T>& items, Fn&& one) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(one(item));
  return out;
}

// An absent text becomes null, while one that is present but empty stays "".
Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

}  // namespace

Json to_json(const RemotePackage& p) {
  Json j = Json::object();
  j["name"] = p.name;
  j["version"] = p.version;
  j["description"] = p.description;
  j["path"] = p.path;
  j["repository"] = p.repository;
  j["source"] = p.source;
  return j;
}

Json to_json(const PackageUpdateInfo& u) {
  Json j = Json::object();
  j["local"] = model::to_json(u.local);
  j["remote"] = to_json(u.remote);
  return j;
}

Json to_json(const UpdateCheckResult& r) {
  Json j = Json::object();
  j["needUpdate"] = list_json(r.need_update, [](const PackageUpdateInfo& u) { return to_json(u); });
  j["newPackages"] = list_json(r.new_packages, [](const RemotePackage& p) { return to_json(p); });
  j["removed"] = to_json_array(r.removed);
  return j;
}

Json to_json(const PreviewPackageResponse& r) {
  Json workflow = Json::object();
  workflow["name"] = r.workflow.name;
  workflow["description"] = r.workflow.description;
  workflow["exists"] = r.workflow.exists;

  Json roles = list_json(r.roles, [](const PreviewRoleInfo& role) {
    Json j = Json::object();
    j["name"] = role.name;
    j["role"] = role.role;
    j["description"] = role.description;
    j["assets"] = to_json_array(role.assets);
    j["exists"] = role.exists;
    return j;
  });

  Json assets = Json::object();
  // A kind with no assets still gets its key, with []. The list is picked by the kind's number,
  // and PreviewAssetsInfo has five slots, so each kind must number from 0 to 4.
  for (auto kind : teampackage::kAssetKinds) {
    assets[std::string(teampackage::list_key(kind))] = list_json(r.assets.of(kind), [](const PreviewAssetInfo& a) {
      Json j = Json::object();
      j["name"] = a.name;
      j["description"] = a.description;
      j["exists"] = a.exists;
      return j;
    });
  }

  Json j = Json::object();
  j["packageName"] = r.package_name;
  j["version"] = r.version;
  j["description"] = r.description;
  j["workflow"] = std::move(workflow);
  j["roles"] = std::move(roles);
  j["assets"] = std::move(assets);
  j["conflictCount"] = r.conflict_count;
  return j;
}

Json to_json(const BatchPreviewResult& r) {
  Json j = Json::object();
  j["previews"] = list_json(r.previews, [](const PreviewResult& p) {
    Json item = Json::object();
    item["name"] = p.name;
    // The key is written for a failed item too, with null as its value.
    item["data"] = p.data ? to_json(*p.data) : Json();
    item["error"] = text_or_null(p.error);
    return item;
  });
  j["totalConflicts"] = r.total_conflicts;
  j["successCount"] = r.success_count;
  j["failedCount"] = r.failed_count;
  return j;
}

Json to_json(const BatchSyncResult& r) {
  Json j = Json::object();
  j["results"] = list_json(r.results, [](const SyncResult& s) {
    Json item = Json::object();
    item["name"] = s.name;
    // This data is the import's own result type, so the converter comes from teampackage.
    item["data"] = s.data ? teampackage::to_json(*s.data) : Json();
    item["error"] = text_or_null(s.error);
    return item;
  });
  j["successCount"] = r.success_count;
  j["failedCount"] = r.failed_count;
  return j;
}

}  // namespace orbana::teampackagesync
