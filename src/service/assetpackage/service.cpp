/*
 * Turns chosen asset ids into a zip, and a zip back into catalogue assets. Both ways pass through
 * the manifest: an export fills its lists while the catalogue copies files into a staging folder,
 * then writes it and zips the folder; preview and confirm unpack into staging and read it back.
 * The kinds are walked in the order of kAssetKinds, and the import needs skills before commands
 * and subagents, because bindings are resolved through a name table that the skills fill. Trouble
 * with one asset becomes a warning or a result line, while trouble with staging, manifest or
 * archive ends the call.
 */
#include "service/assetpackage/service.h"

#include <chrono>

#include "base/time.h"
#include "service/packagefs/zip.h"
#include "service/teampackage/staging.h"

namespace orbana::assetpackage {

using teampackage::AssetKind;
using teampackage::kAssetKinds;

namespace {

// The log wording of one asset kind. The views point at string literals, so copies may be kept
// freely.
struct ExportTexts {
  std::string_view parse_failed;     // "解析技能ID失败，跳过"
  std::string_view read_failed;      // "导出技能失败，跳过"
  std::string_view id_key;           // "skillId"
  std::string_view bindings_failed;  // commands and subagents
};

// Skills, rules and settings leave the last text empty, since export_assets reads bindings only
// for commands and subagents.
ExportTexts texts(AssetKind k) {
  switch (k) {
    case AssetKind::Skill: return {"解析技能ID失败，跳过", "导出技能失败，跳过", "skillId", ""};
    case AssetKind::Command: return {"解析命令ID失败，跳过", "导出命令失败，跳过", "commandId", "获取命令绑定的技能失败"};
    case AssetKind::Subagent:
      return {"解析子代理ID失败，跳过", "导出子代理失败，跳过", "subagentId", "获取子代理绑定的技能失败"};
    case AssetKind::Rule: return {"解析规约ID失败，跳过", "导出规约失败，跳过", "ruleId", ""};
    case AssetKind::Settings: return {"解析配置ID失败，跳过", "导出配置失败，跳过", "settingsId", ""};
  }
  // Reached only by a value outside the five kinds; every text is then empty.
  return {};
}

// Returns a reference into the request, so the request must outlive its use.
const std::vector<std::string>& ids_of(const ExportAssetPackageRequest& r, AssetKind k) {
  switch (k) {
    case AssetKind::Skill: return r.skill_ids;
    case AssetKind::Command: return r.command_ids;
    case AssetKind::Subagent: return r.subagent_ids;
    case AssetKind::Rule: return r.rule_ids;
    case AssetKind::Settings: return r.settings_ids;
  }
  // A reference has to name some list, so a value outside the five kinds falls back to the skills.
  return r.skill_ids;
}

std::int64_t count(const teampackage::AssetLists& a, AssetKind k) { return static_cast<std::int64_t>(a.of(k).size()); }

}  // namespace

Result<ExportAssetPackageRequest> export_request_from_json(const Json& j) {
  ExportAssetPackageRequest r;
  // The table points into the local `r`, so each list is filled in place; the first key that fails
  // to read ends the whole request.
  const std::pair<const char*, std::vector<std::string>*> keys[] = {{"skillIds", &r.skill_ids},
                                                                    {"commandIds", &r.command_ids},
                                                                    {"subagentIds", &r.subagent_ids},
                                                                    {"ruleIds", &r.rule_ids},
                                                                    {"settingsIds", &r.settings_ids}};
  for (const auto& [key, out] : keys) {
    auto f = read_field<std::vector<std::string>>(j, key);
    if (!f) return tl::unexpected(f.error());
    // A field without a value leaves its list empty, which exports nothing of that kind.
    if (f->has_value()) *out = std::move(f->value);
  }
  return r;
}

// The keys are set in the order they are dumped: the export test compares the text with exportedAt
// before assets.
Json to_json(const AssetPackageManifest& m) {
  Json j = Json::object();
  j["exportedAt"] = m.exported_at;
  j["assets"] = teampackage::assets_to_json(m.assets);
  return j;
}

Result<AssetPackageManifest> asset_manifest_from_json(const Json& j) {
  AssetPackageManifest m;
  auto at = read_field<std::string>(j, "exportedAt");
  if (!at) return tl::unexpected(at.error());
  m.exported_at = at->value;
  const auto it = j.find("assets");
  if (it != j.end()) {
    // A missing key leaves all lists empty and null is passed on, but another type, such as the
    // array in {"assets":[]}, fails here with an error that names the key.
    if (!it->is_null() && !it->is_object()) {
      return tl::unexpected(json_detail::field_type_error("assets", *it, "object"));
    }
    auto a = teampackage::assets_from_json(*it);
    if (!a) return tl::unexpected(a.error());
    m.assets = std::move(*a);
  }
  return m;
}

Json to_json(const AssetPackagePreview& p) {
  Json assets = Json::object();
  for (AssetKind k : kAssetKinds) {
    Json list = Json::array();
    // The kind's enum value is the index into the five lists, the same one import_preview fills
    // them by, so it must stay within 0 to 4.
    for (const auto& a : p.assets[static_cast<int>(k)]) list.push_back(Json{{"name", a.name}, {"exists", a.exists}});
    assets[std::string(teampackage::list_key(k))] = std::move(list);
  }
  return Json{{"assets", std::move(assets)}};
}

Result<AssetPackageImportConfirm> asset_confirm_from_json(const Json& j) {
  AssetPackageImportConfirm c;
  auto mode = read_field<std::string>(j, "mode");
  if (!mode) return tl::unexpected(mode.error());
  c.mode = mode->value;
  auto actions = teampackage::asset_actions_from_json(j);
  if (!actions) return tl::unexpected(actions.error());
  c.asset_actions = std::move(*actions);
  return c;
}

// catalogue_ is declared before logger_, so it copies the logger before the move empties the
// parameter; swapping the two members would hand it a null one. The settings service and the clock
// are kept by reference and must outlive this object.
Service::Service(teampackage::CatalogueRepos repos, const settings::Service& settings,
                 teampackage::CatalogueFolders folders, std::shared_ptr<log::Logger> logger, const Clock& clock)
    : repos_(repos),
      settings_(settings),
      catalogue_(repos, std::move(folders), logger, clock),
      logger_(std::move(logger)),
      clock_(clock) {}

Result<teampackage::ExportedPackage> Service::export_assets(const ContextPtr& ctx,
                                                            const ExportAssetPackageRequest& req) const {
  // Read once, so the manifest's time and the stamp in the file name are the same instant.
  const auto now = clock_.now();
  auto staging = teampackage::StagingDir::create("asset-package-export-");
  if (!staging) return tl::unexpected(staging.error());

  AssetPackageManifest m;
  m.exported_at = format_rfc3339(now);
  for (AssetKind k : kAssetKinds) {
    const ExportTexts t = texts(k);
    // Ids are taken as listed, without removing repeats: a rule listed twice gets two manifest
    // entries.
    for (const auto& text : ids_of(req, k)) {
      // Each asset's files are a copy: none once nobody waits for them.
      if (auto gone = ctx->err()) return tl::unexpected(*gone);
      auto id = Uuid::parse(text);
      if (!id) {
        logger_->warn(t.parse_failed, {log::str(t.id_key, text), log::err(id.error())});
        continue;
      }
      auto row = catalogue_.find_by_id(ctx, k, *id);
      if (!row) {
        logger_->warn(t.read_failed, {log::str(t.id_key, text), log::err(row.error())});
        continue;
      }
      // The files go first: an asset whose copy fails never reaches the manifest.
      if (!catalogue_.export_files(k, *row, staging->path())) continue;
      if (k == AssetKind::Command || k == AssetKind::Subagent) {
        auto bound = catalogue_.bound_skill_names(ctx, k, row->id);
        if (bound) {
          // Bindings travel as skill names, because an import gives skills ids of its own and
          // matches them by name.
          row->item.bound_skills = std::move(*bound);
        } else {
          // The asset still goes into the package; only its bound skills are not filled in.
          logger_->warn(t.bindings_failed, {log::str(t.id_key, text), log::err(bound.error())});
        }
      }
      m.assets.of(k).push_back(std::move(row->item));
    }
  }

  // Written after the loop, when the lists are complete, and before the zip, which has to contain
  // it.
  if (auto st = staging->write_manifest(to_json(m)); !st) return tl::unexpected(st.error());
  auto archive = staging->zip(ctx);
  if (!archive) return tl::unexpected(archive.error());
  teampackage::ExportedPackage out{std::move(*archive), "asset-" + teampackage::file_stamp(now) + ".zip"};
  logger_->info("导出资产包成功", {log::str("filename", out.file_name), log::i64("skills", count(m.assets, AssetKind::Skill)),
                                  log::i64("commands", count(m.assets, AssetKind::Command)),
                                  log::i64("subagents", count(m.assets, AssetKind::Subagent)),
                                  log::i64("rules", count(m.assets, AssetKind::Rule)),
                                  log::i64("settings", count(m.assets, AssetKind::Settings))});
  return out;
}

namespace {

// Only a manifest of the wrong shape gets the parse prefix; errors from unpacking keep their own
// text. The unpacked files stay in `staging`, where import_asset reads them afterwards.
Result<AssetPackageManifest> unpack_manifest(const teampackage::StagingDir& staging, const packagefs::ZipSource& archive) {
  auto json = staging.unpack(archive);
  if (!json) return tl::unexpected(json.error());
  auto m = asset_manifest_from_json(*json);
  if (!m) return fail_wrap("解析 manifest 失败", m.error());
  return m;
}

}  // namespace

Result<AssetPackagePreview> Service::import_preview(const ContextPtr& ctx, const packagefs::ZipSource& archive) const {
  auto staging = teampackage::StagingDir::create("asset-package-preview-");
  if (!staging) return tl::unexpected(staging.error());
  auto m = unpack_manifest(*staging, archive);
  if (!m) return tl::unexpected(m.error());
  AssetPackagePreview p;
  for (AssetKind k : kAssetKinds) {
    for (const auto& item : m->assets.of(k)) {
      // Repeated names keep one entry each, and a lookup that brings no row counts as not
      // existing.
      p.assets[static_cast<int>(k)].push_back({item.name, catalogue_.find_by_name(ctx, k, item.name).has_value()});
    }
  }
  logger_->info("资产包预览完成", {log::i64("skills", count(m->assets, AssetKind::Skill)),
                                  log::i64("commands", count(m->assets, AssetKind::Command)),
                                  log::i64("subagents", count(m->assets, AssetKind::Subagent)),
                                  log::i64("rules", count(m->assets, AssetKind::Rule)),
                                  log::i64("settings", count(m->assets, AssetKind::Settings))});
  return p;
}

Result<ImportResult> Service::import_confirm(const ContextPtr& ctx, const packagefs::ZipSource& archive,
                                             const AssetPackageImportConfirm& confirm) const {
  auto staging = teampackage::StagingDir::create("asset-package-import-");
  if (!staging) return tl::unexpected(staging.error());
  auto m = unpack_manifest(*staging, archive);
  if (!m) return tl::unexpected(m.error());

  ImportResult result;
  // Skill name to id in this installation; bind_skills resolves a command's or subagent's bound
  // skills through it.
  teampackage::NameTable skill_name_to_id;
  // A skipped skill may already exist here. Its local id is noted so that later commands and
  // subagents can still bind it; if there is none, the name stays out of the table.
  auto remember_local_skill = [&](const std::string& name) {
    if (auto local = catalogue_.find_by_name(ctx, AssetKind::Skill, name)) skill_name_to_id[name] = local->id;
  };
  for (AssetKind k : kAssetKinds) {
    for (const auto& item : m->assets.of(k)) {
      const std::string action = teampackage::get_asset_action(confirm.asset_actions, k, item.name);
      if (action == "skip") {
        if (k == AssetKind::Skill) remember_local_skill(item.name);
        result.add({.asset_type = std::string(teampackage::type_word(k)),
                    .name = item.name,
                    .status = std::string(teampackage::kStatusSkipped),
                    .message = std::string(teampackage::kUserSkipped)});
        continue;
      }
      // Only the exact word "overwrite" passes true. With "merge", an asset whose name already
      // exists comes back as skipped.
      auto [id, detail] = catalogue_.import_asset(ctx, k, staging->path(), action == "overwrite", item,
                                                  teampackage::SkillSource::FromPackage);
      // Result lines carry no id; the separate `id` is what the steps below use.
      detail.id.clear();
      // Copied before `detail` is moved into the result.
      const std::string status = detail.status;
      result.add(std::move(detail));
      if (status == teampackage::kStatusSkipped && k == AssetKind::Skill) remember_local_skill(item.name);
      // Past this line the import succeeded, so `id` may be dereferenced; skipped and failed
      // assets gain no bindings.
      if (status != teampackage::kStatusSuccess) continue;
      if (k == AssetKind::Skill) skill_name_to_id[item.name] = *id;
      if (k == AssetKind::Command || k == AssetKind::Subagent) {
        // A skill listed twice in bound_skills is bound twice.
        catalogue_.bind_skills(ctx, k, item.bound_skills, skill_name_to_id, *id, false);
      }
    }
  }
  logger_->info("导入资产包完成", {log::i64("success", result.success), log::i64("skipped", result.skipped),
                                  log::i64("failed", result.failed)});
  return result;
}

}  // namespace orbana::assetpackage
