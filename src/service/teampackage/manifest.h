#pragma once
// The records packages carry and the import reports, with their JSON forms.
// The asset item records and ImportResult are shared with asset packages.
//
// Writers keep the documented key order and omissions: an item's optional
// keys go when empty, a role's binding lists go when empty, `agentIds`,
// `transitions` and `checkpoints` are null when the team had none, `roles`
// is [] when empty and `assets` {} when it holds nothing. Readers ignore
// unknown keys, leave missing ones empty and refuse a value of the wrong
// JSON type (ErrorKind::Invalid, naming the key).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/workflow_template.h"

namespace orbana::teampackage {

enum class AssetKind { Skill, Command, Subagent, Rule, Settings };
inline constexpr AssetKind kAssetKinds[] = {AssetKind::Skill, AssetKind::Command, AssetKind::Subagent,
                                            AssetKind::Rule, AssetKind::Settings};

// "skill", "command", "subagent", "rule", "settings": the `assetType` word.
std::string_view type_word(AssetKind kind);
// "skills", "commands", ...: the key of the kind's list in manifests and
// previews, and its folder name in packages.
std::string_view list_key(AssetKind kind);

// One asset in a manifest. Which keys a kind writes: skills name,
// description, tags, supportedAgents, isPublic, sourceType; commands and
// subagents name, description, boundSkills; rules and settings name,
// description.
struct AssetItem {
  std::string name{};
  std::string description{};
  std::optional<std::vector<std::string>> tags{};
  std::optional<std::vector<std::string>> supported_agents{};
  bool is_public = false;
  std::string source_type{};
  std::vector<std::string> bound_skills{};
};

Json item_to_json(AssetKind kind, const AssetItem& item);
Result<AssetItem> item_from_json(AssetKind kind, const Json& j);

// The five asset lists, indexed by AssetKind.
struct AssetLists {
  std::vector<AssetItem> lists[5];
  std::vector<AssetItem>& of(AssetKind k) { return lists[static_cast<int>(k)]; }
  const std::vector<AssetItem>& of(AssetKind k) const { return lists[static_cast<int>(k)]; }
};
// An object holding each non-empty list under its key ({} when none).
Json assets_to_json(const AssetLists& a);
// A missing or null value reads as no assets.
Result<AssetLists> assets_from_json(const Json& j);

struct PackageWorkflow {
  std::string id{};
  std::string name{};
  std::string description{};
  std::optional<std::vector<std::string>> agent_ids{};
  std::optional<std::vector<model::Transition>> transitions{};
  std::optional<std::vector<std::string>> checkpoints{};
  std::string estimated_time{};
  bool is_system = false;
  bool is_default = false;
};

// A role's bound assets by name, indexed by AssetKind.
struct RoleBindings {
  std::vector<std::string> names[5];
  std::vector<std::string>& of(AssetKind k) { return names[static_cast<int>(k)]; }
  const std::vector<std::string>& of(AssetKind k) const { return names[static_cast<int>(k)]; }
};

struct PackageRole {
  std::string id{};
  std::string name{};
  std::string role{};
  std::string description{};
  std::string system_prompt{};
  std::int64_t max_tokens = 0;
  double temperature = 0;
  bool requires_human = false;
  std::optional<std::vector<std::string>> mention_patterns{};
  RoleBindings bindings{};
};

struct TeamPackageManifest {
  std::string exported_at{};
  PackageWorkflow workflow{};
  std::vector<PackageRole> roles{};
  AssetLists assets{};
};

Json to_json(const TeamPackageManifest& m);
Result<TeamPackageManifest> team_manifest_from_json(const Json& j);

// ---- preview and import ----------------------------------------------------

struct PreviewAsset {
  std::string name{};
  bool exists = false;
};

struct PreviewRole {
  std::string name{};
  bool exists = false;
  std::string local_id{};  // left out when empty
};

struct TeamPackagePreview {
  std::string workflow_name{};
  bool workflow_exists = false;
  std::vector<PreviewRole> roles{};
  std::vector<PreviewAsset> assets[5];
};
Json to_json(const TeamPackagePreview& p);

struct RoleAction {
  std::string name{};
  std::string action{};
};
struct AssetAction {
  std::string asset_type{};
  std::string name{};
  std::string action{};
};

struct TeamPackageImportConfirm {
  std::string mode{};
  std::string workflow_action{};
  std::vector<RoleAction> role_actions{};
  std::vector<AssetAction> asset_actions{};
};
Result<TeamPackageImportConfirm> team_confirm_from_json(const Json& j);
Result<std::vector<AssetAction>> asset_actions_from_json(const Json& j);

// The action for one item: the first entry whose kind and name equal the
// item's byte for byte, else "overwrite". No wildcards.
std::string get_asset_action(const std::vector<AssetAction>& actions, AssetKind kind, std::string_view name);
std::string get_role_action(const std::vector<RoleAction>& actions, std::string_view name);

inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusSkipped = "skipped";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kUserSkipped = "用户选择跳过";

struct ImportDetail {
  std::string asset_type{};
  std::string name{};
  std::string id{};  // left out when empty
  std::string status{};
  std::string message{};  // left out when empty
};

struct ImportResult {
  int success = 0;
  int skipped = 0;
  int failed = 0;
  std::vector<ImportDetail> details{};

  // Appends the detail and counts it by its status.
  void add(ImportDetail d);
};
Json to_json(const ImportDetail& d);
Json to_json(const ImportResult& r);

// "20261215-013045": the local date and time of `t`, for package file names.
std::string file_stamp(std::chrono::system_clock::time_point t);

}  // namespace orbana::teampackage
