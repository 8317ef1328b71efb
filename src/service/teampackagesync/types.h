#pragma once
// The records of team package sync: update checks, previews, single and
// batch syncs. Every key is always written; empty lists are [], failures
// and successes of batch items null in the other key.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "model/team_package_version.h"
#include "service/teampackage/manifest.h"

namespace orbana::teampackagesync {

// A team package as a marketplace offers it. `path` (the package folder in
// a local clone), `repository` and `source` are empty in update checks.
struct RemotePackage {
  std::string name{};
  std::string version{};
  std::string description{};
  std::string path{};
  std::string repository{};
  std::string source{};
};
Json to_json(const RemotePackage& p);

struct PackageUpdateInfo {
  model::TeamPackageVersion local{};
  RemotePackage remote{};
};
Json to_json(const PackageUpdateInfo& u);

struct UpdateCheckResult {
  std::vector<PackageUpdateInfo> need_update{};
  std::vector<RemotePackage> new_packages{};
  std::vector<std::string> removed{};  // installed names no enabled market offers
};
// needUpdate, newPackages, removed.
Json to_json(const UpdateCheckResult& r);

struct PreviewWorkflowInfo {
  std::string name{};
  std::string description{};
  bool exists = false;
};
struct PreviewRoleInfo {
  std::string name{};
  std::string role{};
  std::string description{};
  std::vector<std::string> assets{};  // "Skill: x", "Command: y", ...
  bool exists = false;
};
struct PreviewAssetInfo {
  std::string name{};
  std::string description{};
  bool exists = false;
};
// Indexed by teampackage::AssetKind: skills, commands, subagents, rules, settings.
struct PreviewAssetsInfo {
  std::vector<PreviewAssetInfo> lists[5];
  std::vector<PreviewAssetInfo>& of(teampackage::AssetKind k) { return lists[static_cast<int>(k)]; }
  const std::vector<PreviewAssetInfo>& of(teampackage::AssetKind k) const { return lists[static_cast<int>(k)]; }
};

struct PreviewPackageResponse {
  std::string package_name{};
  std::string version{};
  std::string description{};
  PreviewWorkflowInfo workflow{};
  std::vector<PreviewRoleInfo> roles{};
  PreviewAssetsInfo assets{};
  std::int64_t conflict_count = 0;  // true `exists` flags over all of the above
};
// packageName, version, description, workflow, roles, assets, conflictCount.
Json to_json(const PreviewPackageResponse& r);

// ---- batches ---------------------------------------------------------------

struct PreviewRequestItem {
  std::string name{};
  std::string market_id{};
};

struct SyncRequestItem {
  std::string name{};
  std::string market_id{};
  std::optional<teampackage::TeamPackageImportConfirm> confirm{};  // none: the default confirm
};

struct PreviewResult {
  std::string name{};
  std::optional<PreviewPackageResponse> data{};  // none on failure
  std::optional<std::string> error{};            // none on success
};

struct BatchPreviewResult {
  std::vector<PreviewResult> previews{};  // request order
  std::int64_t total_conflicts = 0;     // over successful previews only
  std::int64_t success_count = 0;
  std::int64_t failed_count = 0;
};
// previews [{name, data, error}], totalConflicts, successCount, failedCount.
Json to_json(const BatchPreviewResult& r);

struct SyncResult {
  std::string name{};
  std::optional<teampackage::ImportResult> data{};
  std::optional<std::string> error{};
};

struct BatchSyncResult {
  std::vector<SyncResult> results{};  // request order
  std::int64_t success_count = 0;
  std::int64_t failed_count = 0;
};
// results [{name, data, error}], successCount, failedCount.
Json to_json(const BatchSyncResult& r);

}  // namespace orbana::teampackagesync
