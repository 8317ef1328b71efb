/*
 * Exports a team workflow with its roles and assets as a zip, previews such a zip against the
 * local data, and imports it. Export collects names outward from the workflow: roles, their
 * bindings, then the skills that commands and subagents use. Import runs the other way, assets
 * first, then roles, then bindings, and the workflow last, because each step needs local ids that
 * earlier steps put in the shared Tables. Once the manifest is read, an item that cannot be
 * imported is reported in the result or the log and does not end the import.
 */
#include "service/teampackage/service.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/time.h"
#include "service/packagefs/zip.h"
#include "service/teampackage/staging.h"

namespace orbana::teampackage {

// Local ids found or created during one import. import_assets and import_roles fill it;
// restore_bindings and import_workflow read it. A name or id that is absent means the item has no
// known local row.
struct Service::Tables {
  // One table per kind, indexed by the enumerator's value, so the AssetKind values must stay
  // within 0 to 4.
  NameTable assets[5];
  // Used to restore bindings, which look a role up by its name.
  std::map<std::string, Uuid> role_by_name;
  // Keyed by the id text as the package wrote it, valid or not: a role with id "abc" gets a new
  // UUID, and a workflow naming "abc" is mapped to it.
  std::map<std::string, Uuid> role_by_package_id;
  // The package's roles whose write failed, by package id: their names.
  std::map<std::string, std::string> failed_role_by_package_id;

  NameTable& of(AssetKind k) { return assets[static_cast<int>(k)]; }
  const NameTable& of(AssetKind k) const { return assets[static_cast<int>(k)]; }
};

namespace {

// The views point at string literals, so they stay valid after texts() returns.
struct KindTexts {
  std::string_view export_failed;   // the row cannot be read
  std::string_view bindings_failed; // a role's bindings cannot be listed
  std::string_view bind_failed;     // a binding cannot be made
  std::string_view bind_missing;    // the name is not in the table
};

KindTexts texts(AssetKind k) {
  switch (k) {
    case AssetKind::Skill:
      return {"导出技能失败，跳过", "获取角色绑定的技能失败", "绑定技能失败", "技能ID未找到，无法绑定"};
    case AssetKind::Command:
      return {"导出命令失败，跳过", "获取角色绑定的命令失败", "绑定命令失败", "命令ID未找到，无法绑定"};
    case AssetKind::Subagent:
      return {"导出子代理失败，跳过", "获取角色绑定的子代理失败", "绑定子代理失败", "子代理ID未找到，无法绑定"};
    case AssetKind::Rule:
      return {"导出规约失败，跳过", "获取角色绑定的规约失败", "绑定规约失败", "规约ID未找到，无法绑定"};
    case AssetKind::Settings:
      return {"导出配置失败，跳过", "获取角色绑定的配置失败", "绑定配置失败", "配置ID未找到，无法绑定"};
  }
  // Reached only by a value outside the enumerators; the texts are then empty.
  return {};
}

// Only these two kinds carry skills of their own; export and import both ask here before touching
// bound_skills.
bool binds_skills(AssetKind k) { return k == AssetKind::Command || k == AssetKind::Subagent; }

// A stored list document: nothing, empty text and "null" give no list; a
// document that does not decode gives an empty list and a warning.
template <class T, class Parse>
std::optional<std::vector<T>> stored_list(const std::optional<std::string>& raw, Parse parse,
                                          log::Logger& logger, std::string_view warning) {
  // The caller sees the difference: absent or "" gives no list, while a broken text such as "{"
  // gives an empty list and a warning.
  if (!raw || raw->empty()) return std::nullopt;
  auto doc = parse_json(*raw);
  // Checked before parse runs, so that a stored "null" stays "no list" and does not depend on how
  // the parser treats it.
  if (doc && doc->is_null()) return std::nullopt;
  // A syntax error is carried over as the list's error, so bad JSON and a wrong shape share the
  // warning below.
  auto list = doc ? parse(raw) : Result<std::vector<T>>(tl::unexpected(doc.error()));
  if (!list) {
    logger.warn(warning, {log::err(list.error())});
    return std::vector<T>{};
  }
  return std::move(*list);
}

// An id outside the table comes back unchanged, which keeps a workflow's references to roles the
// package does not carry.
std::string map_id(const std::map<std::string, Uuid>& table, const std::string& id) {
  const auto it = table.find(id);
  return it == table.end() ? id : it->second.to_string();
}

}  // namespace

// The catalogue gets a copy of logger before logger_ takes it by move. Members initialise in
// declaration order, so catalogue_ must stay declared before logger_, or it would receive an empty
// pointer.
Service::Service(Repos repos, agent::ConfigService& roles, CatalogueFolders folders,
                 std::shared_ptr<log::Logger> logger, const Clock& clock)
    : repos_(repos),
      roles_(roles),
      catalogue_(repos.catalogue, std::move(folders), logger, clock),
      logger_(std::move(logger)),
      clock_(clock) {}

// ---- export ------------------------------------------------------------------

std::vector<std::string> Service::role_binding_names(const ContextPtr& ctx, AssetKind kind,
                                                     const Uuid& role_id) const {
  // Starts as an empty success, so a kind outside the switch yields no names and no warning.
  Result<std::vector<Uuid>> ids = std::vector<Uuid>{};
  switch (kind) {
    case AssetKind::Skill: ids = repos_.agent_skills.find_by_agent_role_id(ctx, role_id); break;
    case AssetKind::Command: ids = repos_.agent_commands.find_by_agent_role_id(ctx, role_id); break;
    case AssetKind::Subagent: ids = repos_.agent_subagents.find_by_agent_role_id(ctx, role_id); break;
    case AssetKind::Rule: ids = repos_.agent_rules.find_by_agent_role_id(ctx, role_id); break;
    case AssetKind::Settings: ids = repos_.agent_settings.find_by_agent_role_id(ctx, role_id); break;
  }
  std::vector<std::string> names;
  // A failed listing costs the role its bindings of this kind but does not stop the export.
  if (!ids) {
    logger_->warn(texts(kind).bindings_failed, {log::err(ids.error())});
    return names;
  }
  for (const auto& id : *ids) {
    // Bindings travel as names, because import finds assets by name. An id whose row cannot be
    // read is left out.
    if (auto row = catalogue_.find_by_id(ctx, kind, id)) names.push_back(std::move(row->item.name));
  }
  return names;
}

// Only a bad workflow id, an unreadable workflow, a staging, manifest or zip error, or a cancelled
// context fails the export. Roles and assets that cannot be read are logged and left out.
Result<ExportedPackage> Service::export_team(const ContextPtr& ctx, std::string_view workflow_id) const {
  // Read once, so the manifest's export time and the stamp in the file name agree.
  const auto now = clock_.now();
  auto id = Uuid::parse(workflow_id);
  if (!id) return fail_wrap("无效的工作流ID", id.error());
  auto tpl = repos_.workflows.find_by_id(ctx, *id);
  if (!tpl) return fail_wrap("获取工作流失败", tpl.error());
  auto staging = StagingDir::create("team-package-export-");
  if (!staging) return tl::unexpected(staging.error());

  TeamPackageManifest m;
  m.exported_at = format_rfc3339(now);
  m.workflow = PackageWorkflow{
      .id = tpl->id.to_string(),
      .name = tpl->name,
      .description = tpl->description,
      .agent_ids = stored_list<std::string>(tpl->agent_ids, model::parse_id_list, *logger_, "解析 AgentIDs 失败"),
      .transitions = stored_list<model::Transition>(tpl->transitions, model::parse_transitions, *logger_,
                                                    "解析 Transitions 失败"),
      .checkpoints =
          stored_list<std::string>(tpl->checkpoints, model::parse_id_list, *logger_, "解析 Checkpoints 失败"),
      .estimated_time = tpl->estimated_time,
      .is_system = tpl->is_system,
      .is_default = tpl->is_default,
  };

  // Sets, one per kind: a skill bound to two roles is exported once, and assets come out in name
  // order.
  std::set<std::string> names[5];
  for (const auto& agent_id : m.workflow.agent_ids.value_or(std::vector<std::string>{})) {
    // A skipped role is missing from the manifest's roles, but its id stays in the workflow's
    // agent list, which was filled above.
    auto role_id = Uuid::parse(agent_id);
    if (!role_id) {
      logger_->warn("解析角色ID失败，跳过", {log::err(role_id.error()), log::str("agentId", agent_id)});
      continue;
    }
    auto role = repos_.agents.find_by_id(ctx, *role_id);
    if (!role) {
      logger_->warn("获取角色失败，跳过", {log::err(role.error()), log::str("agentId", agent_id)});
      continue;
    }
    PackageRole r{.id = role->id.to_string(),
                  .name = role->name,
                  .role = role->role,
                  .description = role->description,
                  .system_prompt = role->system_prompt,
                  .max_tokens = role->max_tokens,
                  .temperature = role->temperature,
                  .requires_human = role->requires_human,
                  .mention_patterns = role->mention_patterns};
    for (AssetKind k : kAssetKinds) {
      r.bindings.of(k) = role_binding_names(ctx, k, role->id);
      // The names serve twice: the role keeps its own list, and the sets decide which assets are
      // packed.
      names[static_cast<int>(k)].insert(r.bindings.of(k).begin(), r.bindings.of(k).end());
    }
    m.roles.push_back(std::move(r));
  }

  // Skills reach the package through the commands and subagents too.
  for (AssetKind k : {AssetKind::Command, AssetKind::Subagent}) {
    for (const auto& name : names[static_cast<int>(k)]) {
      auto row = catalogue_.find_by_name(ctx, k, name);
      // Silent here, because the loop below looks the same name up again and logs the failure
      // there.
      if (!row) continue;
      if (auto bound = catalogue_.bound_skill_names(ctx, k, row->id)) {
        names[static_cast<int>(AssetKind::Skill)].insert(bound->begin(), bound->end());
      }
    }
  }

  const std::string assets_root = staging->path() + "/assets";
  for (AssetKind k : kAssetKinds) {
    for (const auto& name : names[static_cast<int>(k)]) {
      // Each asset's files are a copy: none once nobody waits for them.
      if (auto gone = ctx->err()) return tl::unexpected(*gone);
      // Looked up by name, since the sets no longer hold ids.
      auto row = catalogue_.find_by_name(ctx, k, name);
      if (!row) {
        logger_->warn(texts(k).export_failed, {log::err(row.error()), log::str(type_word(k), name)});
        continue;
      }
      // An asset whose files are not exported gets no manifest entry either.
      if (!catalogue_.export_files(k, *row, assets_root)) continue;
      // Must come before the move below, and uses the row's id. If the skills cannot be listed,
      // the item goes out with an empty list.
      if (binds_skills(k)) row->item.bound_skills = catalogue_.bound_skill_names(ctx, k, row->id).value_or(std::vector<std::string>{});
      m.assets.of(k).push_back(std::move(row->item));
    }
  }

  // Written after the asset loop, because only then is it known which assets made it into the
  // package; the zip has to follow the manifest.
  if (auto st = staging->write_manifest(to_json(m)); !st) return tl::unexpected(st.error());
  auto archive = staging->zip(ctx);
  if (!archive) return tl::unexpected(archive.error());

  // A workflow named "dev" gives "team-dev-", then the stamp, then ".zip".
  ExportedPackage out{std::move(*archive), "team-" + tpl->name + "-" + file_stamp(now) + ".zip"};
  logger_->info("导出团队包成功",
                {log::str("filename", out.file_name), log::str("workflow", tpl->name),
                 log::i64("roles", static_cast<std::int64_t>(m.roles.size())),
                 log::i64("skills", static_cast<std::int64_t>(m.assets.of(AssetKind::Skill).size())),
                 log::i64("commands", static_cast<std::int64_t>(m.assets.of(AssetKind::Command).size())),
                 log::i64("subagents", static_cast<std::int64_t>(m.assets.of(AssetKind::Subagent).size())),
                 log::i64("rules", static_cast<std::int64_t>(m.assets.of(AssetKind::Rule).size())),
                 log::i64("settings", static_cast<std::int64_t>(m.assets.of(AssetKind::Settings).size()))});
  return out;
}

// ---- preview -------------------------------------------------------------------

namespace {

// Shared by preview and import, so both accept and refuse the same archives. An unpacking error
// passes through as it is; only a manifest that does not decode gets the extra prefix.
Result<TeamPackageManifest> unpack_manifest(const StagingDir& staging, const packagefs::ZipSource& archive) {
  auto json = staging.unpack(archive);
  if (!json) return tl::unexpected(json.error());
  auto m = team_manifest_from_json(*json);
  if (!m) return fail_wrap("解析 manifest 失败", m.error());
  return m;
}

}  // namespace

// Compares the package with local rows using lookups only. The staging directory lives just for
// this call, so a later import unpacks the archive again.
Result<TeamPackagePreview> Service::import_preview(const ContextPtr& ctx, const packagefs::ZipSource& archive) const {
  auto staging = StagingDir::create("team-package-preview-");
  if (!staging) return tl::unexpected(staging.error());
  auto m = unpack_manifest(*staging, archive);
  if (!m) return tl::unexpected(m.error());

  TeamPackagePreview p;
  p.workflow_name = m->workflow.name;
  // Outer check: did the lookup work. Inner value: is there such a workflow. A failed lookup is
  // logged and leaves workflow_exists at its default, and the preview continues.
  if (auto named = repos_.workflows.find_id_by_name(ctx, m->workflow.name)) {
    p.workflow_exists = named->has_value();
  } else {
    logger_->warn("获取工作流列表失败", {log::err(named.error())});
  }
  for (const auto& role : m->roles) {
    PreviewRole r{.name = role.name};
    // Roles are matched by id, as in plan_role, so a local role with the same name but another id
    // is not reported as existing. An id that is no UUID cannot match.
    if (auto id = Uuid::parse(role.id)) {
      if (auto local = repos_.agents.find_by_id(ctx, *id)) {
        r.exists = true;
        r.local_id = local->id.to_string();
      }
    }
    p.roles.push_back(std::move(r));
  }
  for (AssetKind k : kAssetKinds) {
    for (const auto& item : m->assets.of(k)) {
      // Assets are matched by name, the key the import uses for them too.
      p.assets[static_cast<int>(k)].push_back({item.name, catalogue_.find_by_name(ctx, k, item.name).has_value()});
    }
  }
  logger_->info("团队包预览完成", {log::str("workflow", p.workflow_name),
                                   log::str("workflowExists", p.workflow_exists ? "true" : "false"),
                                   log::i64("roles", static_cast<std::int64_t>(p.roles.size()))});
  return p;
}

// ---- import --------------------------------------------------------------------

Result<ImportResult> Service::import_confirm(const ContextPtr& ctx, const packagefs::ZipSource& archive,
                                             const TeamPackageImportConfirm& confirm) const {
  auto staging = StagingDir::create("team-package-import-");
  if (!staging) return tl::unexpected(staging.error());
  auto m = unpack_manifest(*staging, archive);
  if (!m) return tl::unexpected(m.error());
  logger_->info("解析团队包 manifest 完成",
                {log::i64("roles", static_cast<std::int64_t>(m->roles.size())),
                 log::i64("skills", static_cast<std::int64_t>(m->assets.of(AssetKind::Skill).size())),
                 log::i64("commands", static_cast<std::int64_t>(m->assets.of(AssetKind::Command).size())),
                 log::i64("subagents", static_cast<std::int64_t>(m->assets.of(AssetKind::Subagent).size()))});

  ImportResult result;
  Tables tables;
  // Assets go first: restoring role bindings needs the asset ids that this call puts in tables.
  import_assets(ctx, staging->path() + "/assets", *m, confirm, tables, result);
  import_roles(ctx, *m, confirm, tables, result);
  // Adds nothing to result; bindings that cannot be restored appear only in the log.
  restore_bindings(ctx, *m, tables);
  // Other values go on to import_workflow, which itself skips a team whose name is already taken.
  if (confirm.workflow_action == "skip") {
    result.add({.asset_type = "workflow",
                .name = m->workflow.name,
                .status = std::string(kStatusSkipped),
                .message = std::string(kUserSkipped)});
  } else {
    result.add(import_workflow(ctx, tables, m->workflow));
  }
  logger_->info("导入团队包完成", {log::i64("success", result.success), log::i64("skipped", result.skipped),
                                   log::i64("failed", result.failed)});
  return result;
}

void Service::import_assets(const ContextPtr& ctx, const std::string& root, const TeamPackageManifest& m,
                            const TeamPackageImportConfirm& confirm, Tables& t, ImportResult& result) const {
  // Commands and subagents resolve their skills through the Skill table, so kAssetKinds must list
  // Skill before them; otherwise that table would still be empty here.
  for (AssetKind k : kAssetKinds) {
    // An asset that ends up here under the item's name: recorded, and a
    // command or subagent gains the item's skills (kept when bound).
    auto adopt = [&](const AssetItem& item, const Uuid& id) {
      t.of(k)[item.name] = id;
      if (binds_skills(k)) catalogue_.bind_skills(ctx, k, item.bound_skills, t.of(AssetKind::Skill), id, true);
    };
    auto adopt_local = [&](const AssetItem& item) {
      // With no local row the name stays out of the table, and a role binding that uses it is
      // later logged as missing.
      if (auto local = catalogue_.find_by_name(ctx, k, item.name)) adopt(item, local->id);
    };
    for (const auto& item : m.assets.of(k)) {
      const std::string action = get_asset_action(confirm.asset_actions, k, item.name);
      if (action == "skip") {
        // The user's skip leaves the local asset in place but still records its id, so the
        // package's roles can be bound to it.
        adopt_local(item);
        result.add({.asset_type = std::string(type_word(k)),
                    .name = item.name,
                    .status = std::string(kStatusSkipped),
                    .message = std::string(kUserSkipped)});
        continue;
      }
      auto [id, detail] = catalogue_.import_asset(ctx, k, root, action == "overwrite", item, SkillSource::Personal);
      // Copied first, because detail is moved into the result on the next line and its status is
      // still needed.
      const std::string status = detail.status;
      result.add(std::move(detail));
      if (status == kStatusSkipped) adopt_local(item);
      // The id is read only on success. A failed asset is recorded nowhere, so bindings to it are
      // logged and passed over.
      if (status == kStatusSuccess) adopt(item, *id);
    }
  }
}

void Service::import_roles(const ContextPtr& ctx, const TeamPackageManifest& m,
                           const TeamPackageImportConfirm& confirm, Tables& t, ImportResult& result) const {
  // Fills both tables together. For two roles with the same name, the later one wins in
  // role_by_name, while each keeps its own package id.
  auto record = [&](const PackageRole& role, const Uuid& id) {
    t.role_by_name[role.name] = id;
    t.role_by_package_id[role.id] = id;
  };
  const std::size_t n = m.roles.size();
  std::vector<std::string> actions(n);
  // Packages installed side by side may carry the same role: the second
  // waits and finds the first's row instead of racing it for the id. Every
  // id of the package is held for the whole batch, taken in one order so
  // that two imports never wait on each other.
  std::set<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) {
    actions[i] = get_role_action(confirm.role_actions, m.roles[i].name);
    if (actions[i] == "skip") continue;
    // Stored in the UUID's canonical form, so two spellings of one id take one lock. Skipped
    // roles, and roles whose id is no UUID, need none.
    if (auto id = Uuid::parse(m.roles[i].id)) ids.insert(id->to_string());
  }
  std::vector<KeyLocks<std::string>::Guard> held;
  held.reserve(ids.size());
  // The set iterates in sorted order, which gives the single locking order. The guards stay in
  // held until the function returns, past the batch write.
  for (const auto& id : ids) held.push_back(importing_roles_.lock(id));

  // The roles to write, all in one batch (the mention patterns are rebuilt
  // once for the package, not once a role).
  std::vector<std::optional<PlannedRole>> plans(n);
  std::vector<model::AgentRoleConfig> packaged;
  std::set<std::string> planned;  // ids this package writes
  for (std::size_t i = 0; i < n; ++i) {
    if (actions[i] == "skip") continue;
    // Must run with the locks held, because it checks whether the id already exists.
    auto plan = plan_role(ctx, actions[i] == "overwrite", m.roles[i], planned);
    // Tests whether an index is present, not its value, so 0 counts as a write. The real index
    // replaces it: with the first of three roles skipped and two to write, they get 0 and 1.
    if (plan.write) {
      plan.write = packaged.size();
      packaged.push_back(role_record(plan.id, m.roles[i]));
    }
    plans[i] = std::move(plan);
  }
  // Results are read back by position, so written[i] must belong to packaged[i].
  const auto written = roles_.import_roles(ctx, packaged);

  for (std::size_t i = 0; i < n; ++i) {
    const PackageRole& role = m.roles[i];
    if (!plans[i]) {
      // A skipped role that exists here is still recorded, so restore_bindings adds the package's
      // bindings to it and the workflow can refer to it.
      if (auto id = Uuid::parse(role.id)) {
        if (auto local = repos_.agents.find_by_id(ctx, *id)) record(role, local->id);
      }
      result.add({.asset_type = "role",
                  .name = role.name,
                  .status = std::string(kStatusSkipped),
                  .message = std::string(kUserSkipped)});
      continue;
    }
    const PlannedRole& plan = *plans[i];
    ImportDetail d{.asset_type = "role", .name = role.name};
    if (!plan.write) {
      d.status = kStatusSkipped;
      d.message = "已存在相同ID的 Role";
      if (auto named = repos_.agents.find_id_by_name(ctx, role.name); named && *named) record(role, **named);
    } else if (const auto& w = written[*plan.write]; !w) {
      d.status = kStatusFailed;
      d.message = (plan.existing ? "更新 Role 记录失败: " : "创建 Role 记录失败: ") + w.error().message();
      // Lets import_workflow refuse a team that needs this role, and name the role in its message.
      t.failed_role_by_package_id[role.id] = role.name;
    } else {
      d.status = kStatusSuccess;
      d.id = plan.id.to_string();
      // When the package's id was no UUID, the message tells the user which new id the role
      // received.
      d.message = plan.parsed ? "角色导入成功" : "角色导入成功（原ID无效，已生成新ID: " + plan.id.to_string() + "）";
      record(role, plan.id);
    }
    result.add(std::move(d));
  }
}

// Bindings are added and none removed here; for an overwritten role, plan_role has already deleted
// the old ones.
void Service::restore_bindings(const ContextPtr& ctx, const TeamPackageManifest& m, const Tables& t) const {
  for (const auto& role : m.roles) {
    const auto rid = t.role_by_name.find(role.name);
    // The case for a role whose write failed, or one that was skipped and has no local row.
    if (rid == t.role_by_name.end()) {
      logger_->warn("角色ID未找到，无法恢复绑定", {log::str("role", role.name)});
      continue;
    }
    for (AssetKind k : kAssetKinds) {
      for (const auto& name : role.bindings.of(k)) {
        const auto aid = t.of(k).find(name);
        if (aid == t.of(k).end()) {
          logger_->warn(texts(k).bind_missing, {log::str(type_word(k), name)});
          continue;
        }
        // A failed binding is logged and the next is tried, so one bad pair does not cost the role
        // its other bindings.
        if (auto st = create_agent_binding(ctx, k, rid->second, aid->second); !st) {
          logger_->warn(texts(k).bind_failed, {log::err(st.error())});
        }
      }
    }
  }
}

// Decides the id a role gets and whether it is written. It also deletes the old bindings of a role
// to be overwritten, so calling it is not free of effects.
Service::PlannedRole Service::plan_role(const ContextPtr& ctx, bool overwrite, const PackageRole& role,
                                       std::set<std::string>& planned) const {
  PlannedRole plan;
  auto parsed = Uuid::parse(role.id);
  plan.parsed = parsed.has_value();
  plan.id = parsed ? *parsed : Uuid::random();
  // A placeholder that only says "write this"; import_roles puts in the real position.
  plan.write = 0;
  // A fresh random id needs no search for an existing row and is not added to planned.
  if (!parsed) {
    logger_->info("角色ID不是有效UUID，生成新ID", {log::str("originalID", role.id), log::str("newID", plan.id.to_string()),
                                                   log::str("roleName", role.name)});
    return plan;
  }
  const std::string key = plan.id.to_string();
  // A role an earlier entry of this package writes stands as one stored.
  if (planned.contains(key) || repos_.agents.find_by_id(ctx, plan.id)) {
    if (!overwrite) {
      plan.write.reset();
      return plan;
    }
    plan.existing = true;
    // The package's bindings replace the role's; the role itself is
    // changed in place, so its base agent, default flag and place in teams
    // stay, and its runs read the new content from the role service.
    if (auto st = delete_role_bindings(ctx, plan.id); !st) {
      // Only logged: the role is still planned for writing when its old bindings could not be
      // removed.
      logger_->warn("删除旧角色绑定关系失败", {log::err(st.error())});
    }
  }
  planned.insert(key);
  return plan;
}

// Copies just the fields a package carries; the others keep the struct's defaults. A new role
// field has to be added both here and where export_team fills PackageRole.
model::AgentRoleConfig Service::role_record(const Uuid& id, const PackageRole& role) {
  model::AgentRoleConfig packaged;
  packaged.id = id;
  packaged.name = role.name;
  packaged.role = role.role;
  packaged.description = role.description;
  packaged.system_prompt = role.system_prompt;
  packaged.max_tokens = role.max_tokens;
  packaged.temperature = role.temperature;
  packaged.requires_human = role.requires_human;
  packaged.mention_patterns = role.mention_patterns;
  return packaged;
}

// Creates the team with the package's role ids replaced by local ones. Outcomes, including
// failures, are returned as a detail and not as an error.
ImportDetail Service::import_workflow(const ContextPtr& ctx, const Tables& t, const PackageWorkflow& w) const {
  const std::map<std::string, Uuid>& role_ids = t.role_by_package_id;
  ImportDetail d{.asset_type = "workflow", .name = w.name};
  // The existing team is left unchanged, and its id is returned so the user can find it.
  if (auto named = repos_.workflows.find_id_by_name(ctx, w.name); named && *named) {
    d.status = kStatusSkipped;
    d.message = "已存在相同名称的 Team";
    d.id = (*named)->to_string();
    return d;
  }
  // A team would name roles this import failed to write, which exist
  // nowhere: it is not created, and says which.
  std::vector<std::string> missing;
  const auto note_missing = [&](const std::string& id) {
    // Checked first, so an id that has a local role is accepted even if another entry with the
    // same id failed.
    if (role_ids.contains(id)) return;
    const auto failed = t.failed_role_by_package_id.find(id);
    // An id in neither table belongs to no role this import tried to write, so it does not block
    // the team.
    if (failed == t.failed_role_by_package_id.end()) return;
    // Names are listed once, in order of first mention: a failed role used as an agent and in two
    // transitions appears one time.
    if (std::find(missing.begin(), missing.end(), failed->second) == missing.end()) missing.push_back(failed->second);
  };
  for (const auto& id : w.agent_ids.value_or(std::vector<std::string>{})) note_missing(id);
  // Transitions are checked as well, since they may name a role that the agent list does not.
  for (const auto& tr : w.transitions.value_or(std::vector<model::Transition>{})) {
    note_missing(tr.from_agent_id);
    note_missing(tr.to_agent_id);
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& n : missing) names += (names.empty() ? "" : ", ") + n;
    d.status = kStatusFailed;
    d.message = "Team 的角色导入失败，未创建 Team: " + names;
    return d;
  }
  Json agents = Json::array();
  // A package without an agent list is stored as an empty array, because the array is built before
  // the loop.
  for (const auto& id : w.agent_ids.value_or(std::vector<std::string>{})) {
    const std::string mapped = map_id(role_ids, id);
    if (mapped != id) logger_->info("更新 workflow agentId", {log::str("originalID", id), log::str("newID", mapped)});
    agents.push_back(mapped);
  }
  Json transitions = Json::array();
  // Taken by value, so the manifest is not changed. This t hides the tables parameter, but
  // role_ids was taken from it at the top.
  for (auto t : w.transitions.value_or(std::vector<model::Transition>{})) {
    t.from_agent_id = map_id(role_ids, t.from_agent_id);
    t.to_agent_id = map_id(role_ids, t.to_agent_id);
    transitions.push_back(model::to_json(t));
  }
  // The package's is_system and is_default are not copied; the new team keeps the template's own
  // defaults for them.
  model::WorkflowTemplate tpl;
  // The team gets a new id, unlike roles, which keep a valid package id.
  tpl.id = Uuid::random();
  tpl.name = w.name;
  tpl.description = w.description;
  tpl.agent_ids = dump_json(agents);
  tpl.transitions = dump_json(transitions);
  tpl.checkpoints = dump_json(array_or_null(w.checkpoints));
  tpl.estimated_time = w.estimated_time;
  tpl.created_at = tpl.updated_at = clock_.now();
  if (auto st = repos_.workflows.create(ctx, tpl); !st) {
    d.status = kStatusFailed;
    d.message = "创建 Team 记录失败: " + st.error().message();
    return d;
  }
  d.status = kStatusSuccess;
  d.id = tpl.id.to_string();
  return d;
}

// Stops at the first error, so the bindings of later kinds then remain; plan_role logs that error.
Status Service::delete_role_bindings(const ContextPtr& ctx, const Uuid& role_id) const {
  if (auto st = repos_.agent_skills.delete_by_agent_role_id(ctx, role_id); !st) return st;
  if (auto st = repos_.agent_commands.delete_by_agent_role_id(ctx, role_id); !st) return st;
  if (auto st = repos_.agent_subagents.delete_by_agent_role_id(ctx, role_id); !st) return st;
  if (auto st = repos_.agent_rules.delete_by_agent_role_id(ctx, role_id); !st) return st;
  return repos_.agent_settings.delete_by_agent_role_id(ctx, role_id);
}

namespace {

// Asks whether the pair is bound and, when it is not, binds it.
template <class Repo, class Binding>
Status bind_once(const ContextPtr& ctx, const Repo& repo, const Uuid& role_id, const Uuid& asset_id,
                 Clock::WallTime now) {
  // Makes repeats harmless: a binding that is already there, or a name listed twice, ends as
  // success with no second row. If the question itself fails, nothing is created.
  auto bound = repo.exists_binding(ctx, role_id, asset_id);
  if (!bound) return tl::unexpected(bound.error());
  if (*bound) return {};
  return repo.create(ctx, Binding{Uuid::random(), role_id, asset_id, now});
}

}  // namespace

Status Service::create_agent_binding(const ContextPtr& ctx, AssetKind kind, const Uuid& role_id,
                                     const Uuid& asset_id) const {
  // Each kind has its own repository and record type, so bind_once needs both named; its brace
  // initialisation relies on the field order id, role, asset, time.
  switch (kind) {
    case AssetKind::Skill: return bind_once<repo::AgentSkillBindingRepository, model::AgentSkillBinding>(ctx, repos_.agent_skills, role_id, asset_id, clock_.now());
    case AssetKind::Command: return bind_once<repo::AgentCommandBindingRepository, model::AgentCommandBinding>(ctx, repos_.agent_commands, role_id, asset_id, clock_.now());
    case AssetKind::Subagent: return bind_once<repo::AgentSubagentBindingRepository, model::AgentSubagentBinding>(ctx, repos_.agent_subagents, role_id, asset_id, clock_.now());
    case AssetKind::Rule: return bind_once<repo::AgentRuleBindingRepository, model::AgentRuleBinding>(ctx, repos_.agent_rules, role_id, asset_id, clock_.now());
    case AssetKind::Settings: return bind_once<repo::AgentSettingsBindingRepository, model::AgentSettingsBinding>(ctx, repos_.agent_settings, role_id, asset_id, clock_.now());
  }
  // Reached only by a value outside the enumerators.
  return fail("unknown asset kind");
}

}  // namespace orbana::teampackage
