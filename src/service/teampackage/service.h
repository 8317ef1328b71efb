#pragma once
// Team packages: one team (workflow template), the agent roles it lists,
// their bindings by asset name and every bound asset with its files, as a
// zip with a "manifest.json" at its root and the assets under "assets/".
//
//   teampackage::Service svc(repos, role_service, teampackage::CatalogueFolders::under(cfg.agent_assets.base_path),
//                            logger);
//   auto pkg = svc.export_team(ctx, workflow_id_text);          // archive file + "team-<name>-<stamp>.zip"
//   auto preview = svc.import_preview(ctx, archive_bytes);
//   auto result = svc.import_confirm(ctx, archive_bytes, {.workflow_action = "overwrite"});
//
// Export reads rows and catalogue folders and writes only in its own
// temporary folder; an asset that cannot be read or copied is left out
// with a warning. Preview and import fail as a whole only while unpacking
// (before anything changes); after that every item ends as a detail and
// the import goes on: assets first, then roles, then bindings, then the
// team. Nothing is undone at the end: there is no transaction.
//
// Every call has its own temporary folder, so calls run concurrently; the
// import of one asset (by kind and name) or one role (by id) waits for
// another import of the same one, so the second finds the first's row. The
// roles of one import are written as one batch (the mention patterns are
// rebuilt once for them all; a batch past their bound writes no role).
// Two teams of one name imported at once may both be created.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/key_locks.h"
#include "log/logger.h"
#include "repo/agent_config_repository.h"
#include "repo/binding_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/agent/config_service.h"
#include "service/teampackage/catalogue.h"
#include "service/teampackage/staging.h"
#include "service/teampackage/manifest.h"

namespace orbana::teampackage {

struct Repos {
  const repo::WorkflowTemplateRepository& workflows;
  const repo::AgentConfigRepository& agents;
  CatalogueRepos catalogue;
  const repo::AgentSkillBindingRepository& agent_skills;
  const repo::AgentCommandBindingRepository& agent_commands;
  const repo::AgentSubagentBindingRepository& agent_subagents;
  const repo::AgentRuleBindingRepository& agent_rules;
  const repo::AgentSettingsBindingRepository& agent_settings;
};

// An export's archive, in a temporary file that goes when `archive.file`
// closes.
struct ExportedPackage {
  StagingDir::Archive archive;
  std::string file_name;
};

class Service {
 public:
  // Roles are written through `roles` (which must outlive the service), so
  // its cache, and every run that reads a role through it, follow at once.
  // Times stored with new rows are read from `clock`.
  Service(Repos repos, agent::ConfigService& roles, CatalogueFolders folders, std::shared_ptr<log::Logger> logger,
          const Clock& clock = Clock::system());

  // Fails with "无效的工作流ID: ...", "获取工作流失败: ...", "创建临时目录失败:
  // ...", "写入 manifest 失败: ..." or "创建 ZIP 失败: ..."; stops, failing
  // Cancelled, once `ctx` ends (the client went away, or the server stops).
  Result<ExportedPackage> export_team(const ContextPtr& ctx, std::string_view workflow_id) const;

  // The archive is checked whole against the archive limits before
  // anything is unpacked (StagingDir::unpack). Roles exist by id, assets by
  // name, the team by name.
  Result<TeamPackagePreview> import_preview(const ContextPtr& ctx, const packagefs::ZipSource& archive) const;

  Result<ImportResult> import_confirm(const ContextPtr& ctx, const packagefs::ZipSource& archive,
                                      const TeamPackageImportConfirm& confirm) const;

 private:
  struct Tables;

  std::vector<std::string> role_binding_names(const ContextPtr& ctx, AssetKind kind, const Uuid& role_id) const;
  void import_assets(const ContextPtr& ctx, const std::string& root, const TeamPackageManifest& m,
                     const TeamPackageImportConfirm& confirm, Tables& t, ImportResult& result) const;
  void import_roles(const ContextPtr& ctx, const TeamPackageManifest& m, const TeamPackageImportConfirm& confirm,
                    Tables& t, ImportResult& result) const;
  void restore_bindings(const ContextPtr& ctx, const TeamPackageManifest& m, const Tables& t) const;

  // What the import does with one role: write it under `id` (`write`
  // holds its place among the roles written; none: skipped, a role of that
  // id is there and is not to be overwritten). `existing`: over a role.
  struct PlannedRole {
    Uuid id{};
    bool parsed = false;  // the package's id is a UUID
    bool existing = false;
    std::optional<std::size_t> write;
  };
  // The steps for one role and the team; see the .cpp. `planned`: the ids
  // the package writes so far.
  PlannedRole plan_role(const ContextPtr& ctx, bool overwrite, const PackageRole& role,
                        std::set<std::string>& planned) const;
  static model::AgentRoleConfig role_record(const Uuid& id, const PackageRole& role);
  ImportDetail import_workflow(const ContextPtr& ctx, const Tables& t, const PackageWorkflow& w) const;
  Status delete_role_bindings(const ContextPtr& ctx, const Uuid& role_id) const;
  Status create_agent_binding(const ContextPtr& ctx, AssetKind kind, const Uuid& role_id, const Uuid& asset_id) const;

  Repos repos_;
  agent::ConfigService& roles_;
  PackageCatalogue catalogue_;
  std::shared_ptr<log::Logger> logger_;
  const Clock& clock_;
  mutable KeyLocks<std::string> importing_roles_;  // role ids
};

}  // namespace orbana::teampackage
