#pragma once
// What both package services do with one catalogue asset, whatever the
// package: find it, copy it into a package, install it from one, bind a
// command's or subagent's skills. The services decide when each step runs
// (their rules differ on purpose); the steps themselves, their file layout
// and their texts exist once, here.
//
// A name becomes a file or folder name only when it is one plain path
// component; any other name is never used as a path. Copies leave out
// symbolic links and special files, with a warning. Stateless apart from
// the references it holds; safe to share between requests.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/key_locks.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/rule_repository.h"
#include "repo/settings_repository.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"
#include "service/teampackage/manifest.h"

namespace orbana::teampackage {

struct CatalogueRepos {
  const repo::SkillRepository& skills;
  const repo::CommandRepository& commands;
  const repo::SubagentRepository& subagents;
  const repo::RuleRepository& rules;
  const repo::SettingsRepository& settings;
  const repo::CommandSkillBindingRepository& command_skills;
  const repo::SubagentSkillBindingRepository& subagent_skills;
};

// The catalogue folders: `agent_assets.base_path` followed by "/skills",
// "/subagents", "/commands", "/rules" and "/settings".
struct CatalogueFolders {
  std::string skills;
  std::string subagents;
  std::string commands;
  std::string rules;
  std::string settings;

  static CatalogueFolders under(const std::string& base_path);
};

// A catalogue row of any kind, with what a manifest item carries.
struct AssetRow {
  Uuid id;
  AssetItem item;
  std::string directory_path;  // settings only
};

// How an installed skill's source type is chosen.
enum class SkillSource {
  Personal,     // always "personal"
  FromPackage,  // the item's, "personal" when it has none
};

// Name of a skill -> its local id, filled during one import.
using NameTable = std::map<std::string, Uuid>;

class PackageCatalogue {
 public:
  // Times stored with new rows are read from `clock`.
  PackageCatalogue(CatalogueRepos repos, CatalogueFolders folders, std::shared_ptr<log::Logger> logger,
                   const Clock& clock = Clock::system())
      : repos_(repos), folders_(std::move(folders)), logger_(std::move(logger)), clock_(clock) {}

  Result<AssetRow> find_by_id(const ContextPtr& ctx, AssetKind kind, const Uuid& id) const;
  // The repository's errors unchanged ("<kind> not found: ..." for a
  // missing row).
  Result<AssetRow> find_by_name(const ContextPtr& ctx, AssetKind kind, std::string_view name) const;

  // Names of the skills bound to a command or subagent, in the binding
  // table's order; bound skills that cannot be read are dropped.
  Result<std::vector<std::string>> bound_skill_names(const ContextPtr& ctx, AssetKind kind, const Uuid& id) const;

  // Copies the asset's file or folder to <package_root>/<list key>/<name>
  // (".md" for files). False, with the kind's copy warning logged, when
  // the name is not one plain component or the copy fails. A settings
  // package without a stored folder copies nothing and succeeds.
  bool export_files(AssetKind kind, const AssetRow& row, const std::string& package_root) const;

  // Installs one item from <package_root>/<list key>/ under `overwrite`,
  // with the messages both imports share. Returns the new id on success;
  // the detail's `id` is set then too. Installs of one kind and name are
  // serialised (parallel package installs may share an asset), so the
  // second finds the first's row instead of racing it for the name.
  std::pair<std::optional<Uuid>, ImportDetail> import_asset(const ContextPtr& ctx, AssetKind kind,
                                                            const std::string& package_root, bool overwrite,
                                                            const AssetItem& item, SkillSource source) const;

  // Binds the named skills (through `skills`) to a command or subagent.
  // Names the table lacks are logged and skipped. With `check_existing`
  // a pair already bound is left alone; without it every name is bound.
  void bind_skills(const ContextPtr& ctx, AssetKind kind, const std::vector<std::string>& names,
                   const NameTable& skills, const Uuid& owner, bool check_existing) const;

  // The catalogue path of an asset of that name (file or folder).
  std::string catalogue_path(AssetKind kind, std::string_view name) const;

 private:
  Status remove_row(const ContextPtr& ctx, AssetKind kind, const Uuid& id) const;
  Status create_row(const ContextPtr& ctx, AssetKind kind, const AssetItem& item, SkillSource source,
                    const std::string& target, const Uuid& id) const;
  Status copy_in(AssetKind kind, const std::string& source, const std::string& target) const;
  void warn_skipped(const std::string& path, std::string_view why) const;

  CatalogueRepos repos_;
  CatalogueFolders folders_;
  std::shared_ptr<log::Logger> logger_;
  const Clock& clock_;
  mutable KeyLocks<std::string> installing_;  // "<kind>/<name>"
};

// True for one plain path component: not empty, not "." or "..", no "/",
// "\" or NUL, no drive prefix.
bool is_plain_name(std::string_view name);

// Makes `detail` a failure for a name that cannot be a path.
ImportDetail traversal_detail(AssetKind kind, const std::string& name);

}  // namespace orbana::teampackage
