#pragma once
// Asset packages: a chosen set of catalogue assets, without roles or a
// team, as a zip with "manifest.json" at its root and each kind's folder
// ("skills", "commands", "subagents", "rules", "settings") beside it.
//
//   assetpackage::Service svc(repos, settings_svc, teampackage::CatalogueFolders::under(base), logger);
//   auto pkg = svc.export_assets(ctx, {.skill_ids = {"..."}});     // archive file + "asset-<stamp>.zip"
//   auto preview = svc.import_preview(ctx, archive_bytes);
//   auto result = svc.import_confirm(ctx, archive_bytes, {});        // every asset "overwrite"
//
// The import differs from the team package's on purpose: a skill keeps the
// package's source type, a skipped command or subagent gains no bindings,
// bindings are created without asking whether they exist, and no result
// line carries an id. The file, lookup and copy steps are shared
// (teampackage::PackageCatalogue).
//
// Stateless; each call works in a temporary folder of its own, removed on
// every way out. No lock is taken.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "log/logger.h"
#include "service/settings/service.h"
#include "service/teampackage/catalogue.h"
#include "service/teampackage/manifest.h"
#include "service/teampackage/service.h"

namespace orbana::assetpackage {

using teampackage::ImportResult;

// The body of an export: ids as UUID text; a missing list is empty.
struct ExportAssetPackageRequest {
  std::vector<std::string> skill_ids{};
  std::vector<std::string> command_ids{};
  std::vector<std::string> subagent_ids{};
  std::vector<std::string> rule_ids{};
  std::vector<std::string> settings_ids{};
};
Result<ExportAssetPackageRequest> export_request_from_json(const Json& j);

struct AssetPackageManifest {
  std::string exported_at{};
  teampackage::AssetLists assets{};
};
Json to_json(const AssetPackageManifest& m);
Result<AssetPackageManifest> asset_manifest_from_json(const Json& j);

// {"assets": {"skills": [...], ...}}: all five lists, [] when empty.
struct AssetPackagePreview {
  std::vector<teampackage::PreviewAsset> assets[5];
};
Json to_json(const AssetPackagePreview& p);

struct AssetPackageImportConfirm {
  std::string mode{};
  std::vector<teampackage::AssetAction> asset_actions{};
};
Result<AssetPackageImportConfirm> asset_confirm_from_json(const Json& j);

class Service {
 public:
  // `settings` is held for the routes' sake; no operation here calls it.
  // Times stored with new rows and the export's time are read from `clock`.
  Service(teampackage::CatalogueRepos repos, const settings::Service& settings,
          teampackage::CatalogueFolders folders, std::shared_ptr<log::Logger> logger,
          const Clock& clock = Clock::system());

  // An asset that cannot be exported is left out with a warning. Fails
  // with "创建临时目录失败: ...", "写入 manifest 失败: ..." or "创建 ZIP 失败: ...";
  // stops, failing Cancelled, once `ctx` ends.
  Result<teampackage::ExportedPackage> export_assets(const ContextPtr& ctx,
                                                     const ExportAssetPackageRequest& req) const;
  // Reads only the manifest; `exists` is true when a row of that kind and
  // exact name is found.
  Result<AssetPackagePreview> import_preview(const ContextPtr& ctx, const packagefs::ZipSource& archive) const;
  // Fails only while unpacking; every asset is one line of the result.
  Result<ImportResult> import_confirm(const ContextPtr& ctx, const packagefs::ZipSource& archive,
                                      const AssetPackageImportConfirm& confirm) const;

 private:
  teampackage::CatalogueRepos repos_;
  const settings::Service& settings_;
  teampackage::PackageCatalogue catalogue_;
  std::shared_ptr<log::Logger> logger_;
  const Clock& clock_;
};

}  // namespace orbana::assetpackage
