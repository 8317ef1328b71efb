/*
 * Compares installed team packages with what the enabled markets offer, and previews or installs
 * one package from its repository. Preview and sync share locate(), which reads the market's
 * marketplace file, finds the package and clones its repository; preview then reads the manifest
 * from that folder, while sync zips the folder, imports the archive and records the installed
 * version. A Clones object in each operation decides who removes the folders: the operation
 * itself, or, when a CloneCache is passed, the later cleanup_cache() call.
 */
#include "service/teampackagesync/service.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/uuid.h"
#include "platform/paths.h"
#include "service/packagefs/zip.h"
#include "service/teampackagesync/version.h"

namespace orbana::teampackagesync {

namespace {

namespace pp = platform::posixpath;
using teampackage::AssetKind;

// Package repositories are cloned at this branch, whatever the market uses.
constexpr std::string_view kPackageBranch = "master";

// Expects cleaned paths without a trailing slash. The separator check keeps siblings out: with
// root "/t/ab", "/t/ab/x" is inside, but "/t/abc" is not, although it starts with the same text.
bool inside(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// The package folder `source` names in `clone`, or none when it leads
// outside the clone, by its text or through a symbolic link.
std::optional<std::string> package_folder(const std::string& clone, const std::string& source) {
  // Both sides are cleaned before they are compared, so dot segments are resolved first: clone
  // "/t/c" with source "../x" becomes "/t/x" and is refused, while "a/../b" becomes "/t/c/b" and
  // passes.
  const std::string root = pp::clean(clone);
  const std::string joined = pp::clean(pp::join(root, source));
  if (!inside(joined, root)) return std::nullopt;
  // With a null second argument realpath allocates its result, so both pointers must be freed on
  // every path; it returns null when the path cannot be resolved. The resolved paths serve only
  // for the check, and the function returns the unresolved joined path.
  char* real_root = ::realpath(root.c_str(), nullptr);
  char* real_dir = ::realpath(joined.c_str(), nullptr);
  std::optional<std::string> out = joined;
  // A folder that does not exist fails when it is read; one that exists
  // must stay inside once its links are followed.
  if (real_root != nullptr && real_dir != nullptr && !inside(real_dir, real_root)) out.reset();
  ::free(real_root);
  ::free(real_dir);
  return out;
}

// Reading, parsing and converting the manifest stop at the first failure. Bad JSON and JSON of the
// wrong shape carry the same "parse manifest.json" prefix, with the cause after it.
Result<teampackage::TeamPackageManifest> read_manifest(const std::string& folder) {
  auto text = teampackage::read_manifest_text(folder);
  if (!text) return fail_wrap("read manifest.json", text.error());
  auto doc = parse_json(*text);
  if (!doc) return fail_wrap("parse manifest.json", doc.error());
  auto m = teampackage::team_manifest_from_json(*doc);
  if (!m) return fail_wrap("parse manifest.json", m.error());
  return m;
}

// The package folder's contents as a zip archive (no entry for the folder
// itself) in a temporary file, refused before anything is packed when the
// import could not unpack it: a package of any size is never held in
// memory.
Result<packagefs::ZipFile> package_zip(const ContextPtr& ctx, const std::string& folder,
                                       const std::shared_ptr<log::Logger>& logger) {
  if (auto st = packagefs::check_packable(folder); !st) return tl::unexpected(st.error());
  std::error_code ec;
  // The error_code overload reports a missing temporary directory as a value instead of throwing,
  // so it can be returned like the other failures.
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  // The stop callback lets a cancelled context end the packing of a large folder early; a null
  // context never stops it. Entries that are not regular files are logged with their path.
  return packagefs::write_zip_to_temp(
      folder, tmp.string(), "team-package-sync-",
      {.root_entry = false,
       .on_skipped = [&](const std::string& path) {
         logger->warn("skipping non-regular file in package", {log::str("path", path)});
       },
       .stopped = [&ctx] { return ctx && ctx->done(); }});
}

// Prefix for the asset lines shown under a role in the preview, for example "Skill: lint" for a
// skill named lint. The switch has no default, so compilers that warn about unhandled enumerators
// point here when a kind is added.
std::string_view asset_label(AssetKind kind) {
  switch (kind) {
    case AssetKind::Skill: return "Skill: ";
    case AssetKind::Command: return "Command: ";
    case AssetKind::Subagent: return "Subagent: ";
    case AssetKind::Rule: return "Rule: ";
    case AssetKind::Settings: return "Settings: ";
  }
  return "";
}

// The choices a sync uses when its caller passes none: existing things are overwritten without
// asking.
teampackage::TeamPackageImportConfirm default_confirm() {
  return {.mode = "overwrite",
          .workflow_action = "overwrite",
          .role_actions = {},
          .asset_actions = {{.asset_type = "skill", .name = "*", .action = "overwrite"},
                            {.asset_type = "command", .name = "*", .action = "overwrite"},
                            {.asset_type = "rule", .name = "*", .action = "overwrite"}}};
}

}  // namespace

// ---- clones of one operation -------------------------------------------------

struct SyncService::Located {
  RemotePackage remote;  // `path` is the package folder
};

// The clones one preview or sync makes. Without a cache they are its own
// and go when it ends, the package clone before the market clone.
class SyncService::Clones {
 public:
  // Keeps a reference to the client and the bare cache pointer, so both must outlive this object.
  // A null cache is allowed and switches on the cleanup in the destructor.
  Clones(const GitClient& git, CloneCache* cache) : git_(git), cache_(cache) {}
  ~Clones() {
    for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) git_.cleanup(*it);
  }
  Clones(const Clones&) = delete;
  Clones& operator=(const Clones&) = delete;

  Result<std::string> clone(const ContextPtr& ctx, std::string_view url, std::string_view branch,
                            platform::GitProtocols protocols) {
    auto dir = git_.clone_with_cache(ctx, url, branch, cache_, protocols);
    // Only folders cloned without a cache are remembered for removal. A cached folder may be in
    // use by another operation of the batch, and deleting it here would pull it out from under
    // that operation.
    if (dir && cache_ == nullptr) owned_.push_back(*dir);
    return dir;
  }

 private:
  const GitClient& git_;
  CloneCache* cache_;
  std::vector<std::string> owned_;
};

// ---- service -----------------------------------------------------------------

SyncService::SyncService(SyncDeps deps, std::shared_ptr<log::Logger> logger, const Clock& clock)
    : deps_(deps), logger_(std::move(logger)), clock_(clock) {}

// Puts the installed records in a map by name and takes a record out once a market's package
// matches it. Packages without a record are new, and matched ones with a lower local version need
// an update. Failing to list the records or the markets fails the whole check.
Result<UpdateCheckResult> SyncService::check_updates(const ContextPtr& ctx) const {
  auto versions = deps_.versions.list_all(ctx);
  if (!versions) return fail_wrap("get local versions", versions.error());
  UpdateCheckResult result;
  auto markets = deps_.markets.list_markets(ctx);
  if (!markets) return fail_wrap("list markets", markets.error());

  std::map<std::string, model::TeamPackageVersion> installed;
  // The store may return no list at all; that is treated like an empty one, so every team package
  // found counts as new.
  if (*versions) {
    for (auto& v : **versions) installed.insert_or_assign(v.name, std::move(v));
  }
  for (const auto& m : *markets) {
    if (!m.enabled) continue;
    auto mp = deps_.markets.refresh_market(ctx, m.id);
    // One market that cannot be refreshed is logged and passed over, so the others still get
    // checked.
    if (!mp) {
      logger_->warn("failed to refresh market for update check", {log::str("market", m.name), log::err(mp.error())});
      continue;
    }
    for (const auto& p : mp->plugins) {
      // A marketplace can list other kinds of plugins too; those take no part in the comparison.
      if (!market::is_team_package(p)) continue;
      RemotePackage remote{.name = p.name, .version = p.version, .description = p.description};
      auto it = installed.find(p.name);
      if (it == installed.end()) {
        result.new_packages.push_back(std::move(remote));
        continue;
      }
      // Versions are compared part by part as numbers, not as text: local "1.9" against remote
      // "1.10" is an update, while "v1.2" against "1.2.0" is equal and adds nothing.
      if (compare_versions(it->second.version, p.version) < 0) {
        result.need_update.push_back({.local = it->second, .remote = std::move(remote)});
      }
      // Must come after the result has copied the record, because erasing invalidates the
      // iterator.
      installed.erase(it);
    }
  }
  // Reports the records still in the map, in name order because the map is sorted.
  for (const auto& [name, record] : installed) result.removed.push_back(name);
  return result;
}

Result<std::optional<std::vector<model::TeamPackageVersion>>> SyncService::get_local_versions(
    const ContextPtr& ctx) const {
  auto versions = deps_.versions.list_all(ctx);
  if (!versions) return fail_wrap("list local versions", versions.error());
  // An absent list is passed on as it is, so the caller can still tell it from an empty one.
  return versions;
}

// Goes from a market id and a package name to a folder on disk in two clones: the market's, to
// read its marketplace file, then the package's own. The folder belongs to `clones` or its cache,
// so the returned path is usable only while that owner keeps it.
Result<SyncService::Located> SyncService::locate(const ContextPtr& ctx, std::string_view name,
                                                 std::string_view market_id, Clones& clones) const {
  if (market_id.empty()) return fail(ErrorKind::Invalid, "marketId is required");
  auto id = Uuid::parse(market_id);
  if (!id) return fail_wrap("invalid market id", id.error());
  auto found = deps_.markets.get_market_by_id(ctx, *id);
  if (!found) return fail_wrap("get market", found.error());
  if (!*found) return fail(ErrorKind::NotFound, "market not found: " + std::string(market_id));
  // Refers into `found`, which must therefore stay alive and unchanged while the callback below
  // uses the market's address and branch.
  const model::Market& m = **found;

  // Market addresses are the user's own choice; package addresses come out
  // of the downloaded marketplace file and may not name local folders.
  // The outcome is recorded on the market, as a refresh's is.
  auto mp = deps_.markets.read_recorded(ctx, m.id, [&]() -> Result<market::Marketplace> {
    auto market_dir = clones.clone(ctx, m.url, m.branch, platform::GitProtocols::Any);
    if (!market_dir) return fail_wrap("clone market repo", market_dir.error());
    auto read = market::read_marketplace(*market_dir);
    if (!read) return fail_wrap("parse marketplace.json", read.error());
    return read;
  });
  // Failures inside the callback already name the step that failed, so no further prefix is added.
  if (!mp) return tl::unexpected(mp.error());

  // Points into the plugin list of `mp` and stays valid only as long as `mp` does; the result
  // below copies the strings it needs. If several team packages share the name, the first one
  // listed wins.
  const market::Plugin* plugin = nullptr;
  for (const auto& p : mp->plugins) {
    if (market::is_team_package(p) && p.name == name) {
      plugin = &p;
      break;
    }
  }
  if (plugin == nullptr) return fail(ErrorKind::NotFound, "package not found in marketplace: " + std::string(name));

  // The cache key holds only address and branch, not the source folder, so with a cache several
  // packages kept in one repository share a single clone and differ only in the folder picked
  // below.
  auto package_dir = clones.clone(ctx, plugin->repository, kPackageBranch, platform::GitProtocols::Remote);
  if (!package_dir) return fail_wrap("clone package repo", package_dir.error());
  auto folder = package_folder(*package_dir, plugin->source);
  if (!folder) {
    return fail(ErrorKind::Invalid, "package source leads outside its repository: " + plugin->source);
  }
  // Name, version and description come from the marketplace entry, not from the package's own
  // manifest, so the version recorded after a sync is the same one the update check compares
  // against.
  return Located{.remote = {.name = plugin->name,
                            .version = plugin->version,
                            .description = plugin->description,
                            .path = std::move(*folder),
                            .repository = plugin->repository,
                            .source = plugin->source}};
}

Result<PreviewPackageResponse> SyncService::preview_package_with_cache(const ContextPtr& ctx, std::string_view name,
                                                                       std::string_view market_id,
                                                                       CloneCache* cache) const {
  // Declared before anything that reads the folders: without a cache its destructor removes them
  // on return, so the manifest must be read while it is alive.
  Clones clones(deps_.git, cache);
  auto located = locate(ctx, name, market_id, clones);
  if (!located) return tl::unexpected(located.error());
  auto manifest = read_manifest(located->remote.path);
  if (!manifest) return tl::unexpected(manifest.error());
  return build_preview_response(ctx, name, located->remote, *manifest);
}

// Gives a plain yes or no and passes no error on: a lookup that yields no value counts as not
// existing.
bool SyncService::asset_exists(const ContextPtr& ctx, AssetKind kind, const std::string& name) const {
  switch (kind) {
    case AssetKind::Skill: return deps_.skills.find_by_name(ctx, name).has_value();
    case AssetKind::Command: return deps_.commands.find_by_name(ctx, name).has_value();
    case AssetKind::Subagent: return deps_.subagents.find_by_name(ctx, name).has_value();
    case AssetKind::Rule: return deps_.rules.find_by_name(ctx, name).has_value();
    case AssetKind::Settings: return deps_.settings.find_by_name(ctx, name).has_value();
  }
  return false;
}

// Combines the marketplace entry, the manifest and lookups of what is already installed. Each
// existing workflow, role and asset adds one to conflict_count: an existing workflow, one existing
// role out of two and three existing skills give 1 + 1 + 3 = 5.
Result<PreviewPackageResponse> SyncService::build_preview_response(
    const ContextPtr& ctx, std::string_view name, const RemotePackage& remote,
    const teampackage::TeamPackageManifest& manifest) const {
  PreviewPackageResponse r;
  r.package_name = remote.name;
  r.version = remote.version;
  r.description = remote.description;
  r.workflow.name = manifest.workflow.name;
  r.workflow.description = manifest.workflow.description;

  // Unlike the role and asset lookups below, a failure here ends the preview with an error.
  auto named = deps_.workflows.find_id_by_name(ctx, manifest.workflow.name);
  if (!named) return fail_wrap("获取工作流列表失败", named.error());
  r.workflow.exists = named->has_value();
  if (r.workflow.exists) ++r.conflict_count;

  for (const auto& role : manifest.roles) {
    PreviewRoleInfo info{.name = role.name, .role = role.role, .description = role.description};
    // Lists the role's assets grouped by kind, in the order of kAssetKinds. These lines are for
    // display only; conflicts are counted from the manifest's asset list, so an asset bound to two
    // roles is not counted twice for it.
    for (auto kind : teampackage::kAssetKinds) {
      for (const auto& asset : role.bindings.of(kind)) info.assets.push_back(std::string(asset_label(kind)) + asset);
    }
    // Roles are matched by id, not by name. An id that is not a valid UUID skips the lookup
    // instead of failing the preview.
    if (auto id = Uuid::parse(role.id)) info.exists = deps_.agents.find_by_id(ctx, *id).has_value();
    if (info.exists) ++r.conflict_count;
    r.roles.push_back(std::move(info));
  }

  for (auto kind : teampackage::kAssetKinds) {
    for (const auto& item : manifest.assets.of(kind)) {
      PreviewAssetInfo info{.name = item.name, .description = item.description,
                            .exists = asset_exists(ctx, kind, item.name)};
      if (info.exists) ++r.conflict_count;
      r.assets.of(kind).push_back(std::move(info));
    }
  }

  logger_->info("团队包预览完成",
                {log::str("package", name), log::i64("roles", static_cast<std::int64_t>(r.roles.size())),
                 log::i64("skills", static_cast<std::int64_t>(r.assets.of(AssetKind::Skill).size()))});
  return r;
}

Result<teampackage::ImportResult> SyncService::sync_package_with_cache(
    const ContextPtr& ctx, std::string_view name, std::string_view market_id,
    const std::optional<teampackage::TeamPackageImportConfirm>& confirm, CloneCache* cache) const {
  // Must outlive the packing below, which reads the package folder; without a cache that folder is
  // removed when this object is destroyed, on error returns too.
  Clones clones(deps_.git, cache);
  auto located = locate(ctx, name, market_id, clones);
  if (!located) return tl::unexpected(located.error());

  auto zip = package_zip(ctx, located->remote.path, logger_);
  if (!zip) return fail_wrap("create zip", zip.error());
  // The source reads from the file that `zip` owns, so `zip` has to stay alive until the import
  // has finished.
  auto source = packagefs::ZipSource::file(zip->file.get());
  if (!source) return fail_wrap("create zip", source.error());

  // The caller's choices replace the defaults as a whole; the two are not merged.
  auto result = deps_.team_packages.import_confirm(ctx, *source, confirm ? *confirm : default_confirm());
  if (!result) return fail_wrap("import confirm", result.error());
  // A package some part of which failed is not installed at that version:
  // a record would stop the update check from offering it again.
  if (result->failed > 0) {
    logger_->warn("package import had failures, version record left unchanged",
                  {log::str("package", name), log::i64("failed", result->failed)});
    return result;
  }
  // By now the import has taken effect, so a failure to write the record is only logged and the
  // caller still gets the import result.
  if (auto st = update_version_record(ctx, name, located->remote, *result); !st) {
    logger_->warn("failed to update version record", {log::err(st.error())});
  }
  return result;
}

// Updates the record found under this name or creates one. An update can do without a workflow id
// from the import, while a new record needs one.
Status SyncService::update_version_record(const ContextPtr& ctx, std::string_view name, const RemotePackage& remote,
                                          const teampackage::ImportResult& result) const {
  auto existing = deps_.versions.find_by_name(ctx, name);
  if (!existing) return tl::unexpected(existing.error());

  std::string workflow_id;
  for (const auto& d : result.details) {
    // Takes the first workflow entry that has an id. A skipped workflow counts as well as an
    // imported one, so a sync that leaves the workflow untouched can still link the record to it.
    if (d.asset_type == "workflow" &&
        (d.status == teampackage::kStatusSuccess || d.status == teampackage::kStatusSkipped) && !d.id.empty()) {
      workflow_id = d.id;
      break;
    }
  }

  if (*existing) {
    model::TeamPackageVersion& v = **existing;
    v.version = remote.version;
    v.description = remote.description;
    v.last_synced_at = clock_.now();
    // Without an id from this import the record keeps the workflow it already points to.
    if (!workflow_id.empty()) {
      auto id = Uuid::parse(workflow_id);
      // Returns before the store is called, so the changes made to `v` above are not saved.
      if (!id) return fail_wrap("parse workflow ID", id.error());
      v.workflow_id = *id;
    }
    return deps_.versions.update(ctx, v);
  }
  // Reported as success after the warning. No record is created here, so as long as none exists an
  // update check that meets this package lists it as new.
  if (workflow_id.empty()) {
    logger_->warn("cannot create version record without workflow ID", {log::str("package", name)});
    return {};
  }
  auto id = Uuid::parse(workflow_id);
  if (!id) return fail_wrap("parse workflow ID", id.error());
  model::TeamPackageVersion v;
  v.workflow_id = *id;
  v.name = std::string(name);
  v.version = remote.version;
  v.description = remote.description;
  v.last_synced_at = clock_.now();
  return deps_.versions.create(ctx, v);
}

// Ends a batch that shared a cache; call it once all operations using the cache are done, since it
// deletes folders they may still be reading. A null cache is ignored.
void SyncService::cleanup_cache(CloneCache* cache) const {
  if (cache == nullptr) return;
  // The paths are copied out before clear(), which forgets them. The count logged below is of
  // folders handed to cleanup, which does not report back whether a removal failed.
  const auto dirs = cache->get_all_dirs();
  for (const auto& d : dirs) deps_.git.cleanup(d);
  cache->clear();
  logger_->info("clone cache cleaned up", {log::i64("dirs", static_cast<std::int64_t>(dirs.size()))});
}

}  // namespace orbana::teampackagesync
