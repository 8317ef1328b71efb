#pragma once
// Team package sync: keeps installed market team packages in step with what
// the enabled markets offer. It checks for updates against the installed
// version records, previews one market package against the local
// catalogue, and installs one by cloning the market and the package's own
// repository, zipping the package folder into a temporary file and handing
// that to the team package import, then recording the installed version. Batches run
// several previews or syncs at once and share their clones.
//
//   teampackagesync::SyncService sync({.versions = version_repo, ..., .markets = market_svc, .git = git}, logger);
//   auto check = sync.check_updates(ctx);
//   auto preview = sync.preview_package(ctx, "dev-team", market_id_text);
//   auto result = sync.sync_package(ctx, "dev-team", market_id_text, std::nullopt);  // default confirm
//
// Locating a package fails, in this order, with "marketId is required",
// "invalid market id: ...", "get market: ...", "market not found: <id>",
// "clone market repo: ...", "parse marketplace.json: " with the failure of
// market::read_marketplace (an index over 64 KiB is "marketplace.json too
// large: N bytes (max 64KB)" and is not read), "package not found in
// marketplace: <name>", "clone package repo: ..." and "package source leads
// outside its repository: <source>"; the package repository is cloned at
// "master" and may not be a local path or file:// URL. How the market's
// own clone and file read ended is recorded on the market, as a refresh's
// is (market::Service::read_recorded). Preview then fails
// with "read manifest.json: ..." (teampackage::read_manifest_text: a
// manifest over its bound is refused unread) or "parse manifest.json: ...";
// sync with "create zip: ..." (a folder the import could not unpack,
// packagefs::check_packable, is refused before it is packed) or "import
// confirm: ..." (nothing is imported before the zip exists). The limits'
// refusals are Invalid. A version record that cannot be written is a warning only.
//
// Holds no mutable state: every call may run concurrently with any other.
// Without a clone cache each call removes its clones on every way out;
// with one the cache's owner removes them (cleanup_cache()).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "model/team_package_version.h"
#include "repo/agent_config_repository.h"
#include "repo/command_repository.h"
#include "repo/rule_repository.h"
#include "repo/settings_repository.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"
#include "repo/team_package_version_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/market/service.h"
#include "service/teampackage/service.h"
#include "service/teampackagesync/clone_cache.h"
#include "service/teampackagesync/git_client.h"
#include "service/teampackagesync/types.h"

namespace orbana::teampackagesync {

struct SyncDeps {
  const repo::TeamPackageVersionRepository& versions;
  const repo::WorkflowTemplateRepository& workflows;
  const repo::AgentConfigRepository& agents;
  const repo::SkillRepository& skills;
  const repo::CommandRepository& commands;
  const repo::SubagentRepository& subagents;
  const repo::RuleRepository& rules;
  const repo::SettingsRepository& settings;
  const teampackage::Service& team_packages;
  const market::Service& markets;
  const GitClient& git;
};

class SyncService {
 public:
  // At most this many items of one batch run at once.
  static constexpr std::size_t kPreviewSlots = 5;
  static constexpr std::size_t kSyncSlots = 3;

  // The sync time of version records is read from `clock`.
  SyncService(SyncDeps deps, std::shared_ptr<log::Logger> logger, const Clock& clock = Clock::system());

  // Installed packages against every enabled market (refreshing each; one
  // that fails is skipped with a warning, so its packages come out as
  // removed). Fails only with "get local versions: ..." or "list markets: ...".
  Result<UpdateCheckResult> check_updates(const ContextPtr& ctx) const;

  // Every version record, newest first; none when there are no records.
  // "list local versions: ...".
  Result<std::optional<std::vector<model::TeamPackageVersion>>> get_local_versions(const ContextPtr& ctx) const;

  Result<PreviewPackageResponse> preview_package_with_cache(const ContextPtr& ctx, std::string_view name,
                                                            std::string_view market_id, CloneCache* cache) const;
  Result<PreviewPackageResponse> preview_package(const ContextPtr& ctx, std::string_view name,
                                                 std::string_view market_id) const {
    return preview_package_with_cache(ctx, name, market_id, nullptr);
  }

  // Without a confirm every asset, role and the team are overwritten.
  Result<teampackage::ImportResult> sync_package_with_cache(
      const ContextPtr& ctx, std::string_view name, std::string_view market_id,
      const std::optional<teampackage::TeamPackageImportConfirm>& confirm, CloneCache* cache) const;
  Result<teampackage::ImportResult> sync_package(
      const ContextPtr& ctx, std::string_view name, std::string_view market_id,
      const std::optional<teampackage::TeamPackageImportConfirm>& confirm) const {
    return sync_package_with_cache(ctx, name, market_id, confirm, nullptr);
  }

  // Removes every clone folder the cache holds and empties it; null does
  // nothing.
  void cleanup_cache(CloneCache* cache) const;

  // One item per request, in request order, each failure inside its item;
  // at most `parallel` at once (and never more than kPreviewSlots /
  // kSyncSlots) over one shared clone cache, whose folders are removed when
  // the batch ends.
  BatchPreviewResult preview_packages_batch(const ContextPtr& ctx, const std::vector<PreviewRequestItem>& items,
                                            std::size_t parallel = kPreviewSlots) const;
  BatchSyncResult sync_packages_batch(const ContextPtr& ctx, const std::vector<SyncRequestItem>& items,
                                      std::size_t parallel = kSyncSlots) const;

 private:
  struct Located;
  class Clones;

  Result<Located> locate(const ContextPtr& ctx, std::string_view name, std::string_view market_id,
                         Clones& clones) const;
  Result<PreviewPackageResponse> build_preview_response(const ContextPtr& ctx, std::string_view name,
                                                        const RemotePackage& remote,
                                                        const teampackage::TeamPackageManifest& manifest) const;
  bool asset_exists(const ContextPtr& ctx, teampackage::AssetKind kind, const std::string& name) const;
  Status update_version_record(const ContextPtr& ctx, std::string_view name, const RemotePackage& remote,
                               const teampackage::ImportResult& result) const;

  SyncDeps deps_;
  std::shared_ptr<log::Logger> logger_;
  const Clock& clock_;
};

}  // namespace orbana::teampackagesync
