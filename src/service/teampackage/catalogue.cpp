/*
 * Moves single assets between a team package folder and the local catalogue, where an asset is a
 * database row with a file or folder beside it. find_row() turns the rows of five repositories
 * into one AssetRow, so export and import can treat the kinds alike and branch only where they
 * differ. Export copies files out. Import checks name and bounds, takes a lock for the kind and
 * name, skips or replaces a local asset, copies the content and then inserts the row. Bindings to
 * skills are made separately by bind_skills(), from a table of names and ids.
 */
#include "service/teampackage/catalogue.h"

#include <chrono>
#include <filesystem>

#include "model/record_bounds.h"
#include "service/packagefs/copy.h"

namespace orbana::teampackage {

namespace {

// Decides three things together: whether content is copied as a folder or a file, whether the
// entry name ends in ".md", and whether a content size is checked.
bool is_folder_kind(AssetKind k) { return k == AssetKind::Skill || k == AssetKind::Settings; }

// "Skill", "Command", ...: the word in import messages.
std::string_view title_word(AssetKind k) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a kind is added. The final return serves only values outside the enum.
  switch (k) {
    case AssetKind::Skill: return "Skill";
    case AssetKind::Command: return "Command";
    case AssetKind::Subagent: return "Subagent";
    case AssetKind::Rule: return "Rule";
    case AssetKind::Settings: return "Settings";
  }
  return "";
}

// Used both when the copy fails and when export refuses the name.
std::string_view export_copy_warning(AssetKind k) {
  switch (k) {
    case AssetKind::Skill: return "复制技能目录失败，跳过";
    case AssetKind::Command: return "复制命令文件失败，跳过";
    case AssetKind::Subagent: return "复制子代理文件失败，跳过";
    case AssetKind::Rule: return "复制规约文件失败，跳过";
    case AssetKind::Settings: return "复制配置目录失败，跳过";
  }
  return "";
}

// The table of the kind's rows, whose bounds its texts keep.
std::string_view table_of(AssetKind k) {
  switch (k) {
    case AssetKind::Skill: return "skills";
    case AssetKind::Command: return "commands";
    case AssetKind::Subagent: return "subagents";
    case AssetKind::Rule: return "rules";
    case AssetKind::Settings: return "settings";
  }
  return "";
}

// The item's description and, for a kind whose content is one file, that
// file's size against their bounds, as the kind's routes keep them.
Status item_within_bounds(AssetKind kind, const AssetItem& item, const std::string& file) {
  if (auto st = model::check_texts(table_of(kind), {{"description", item.description}}); !st) return st;
  // A folder has no single file to measure, so only its description is checked.
  if (is_folder_kind(kind)) return {};
  std::error_code ec;
  // The error_code overload reports a missing file through ec instead of throwing out of the
  // import.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return {};  // the copy names what is wrong with it
  return model::check_text_size(table_of(kind), "content", size);
}

// Package entry name of an asset: the folder itself or "<name>.md".
std::string entry_name(AssetKind k, std::string_view name) {
  // A skill "review" is the entry "review"; a rule "review" is "review.md". The catalogue and the
  // package use the same entry names.
  return is_folder_kind(k) ? std::string(name) : std::string(name) + ".md";
}

// Copies the fields all five kinds share. The others keep their defaults, so directory_path stays
// empty except where find_row() fills it for settings.
template <class Row>
AssetRow plain_row(const Row& r) {
  AssetRow out;
  out.id = r.id;
  out.item.name = r.name;
  out.item.description = r.description;
  return out;
}

AssetRow skill_row(const model::Skill& s) {
  AssetRow out = plain_row(s);
  out.item.tags = s.tags;
  out.item.supported_agents = s.supported_agents;
  out.item.is_public = s.is_public;
  out.item.source_type = s.source_type;
  return out;
}

template <class Lookup>
Result<AssetRow> find_row(const CatalogueRepos& r, AssetKind kind, Lookup&& lookup) {
  // Each repository returns its own result type, so this generic lambda converts a found row to
  // AssetRow. An error is passed on unchanged, which lets import_asset() still recognise "not
  // found".
  auto wrap_row = [](auto&& found, auto&& convert) -> Result<AssetRow> {
    if (!found) return tl::unexpected(found.error());
    return convert(*found);
  };
  switch (kind) {
    case AssetKind::Skill: return wrap_row(lookup(r.skills), skill_row);
    case AssetKind::Command: return wrap_row(lookup(r.commands), plain_row<model::Command>);
    case AssetKind::Subagent: return wrap_row(lookup(r.subagents), plain_row<model::Subagent>);
    case AssetKind::Rule: return wrap_row(lookup(r.rules), plain_row<model::Rule>);
    case AssetKind::Settings:
      return wrap_row(lookup(r.settings), [](const model::Settings& s) {
        AssetRow out = plain_row(s);
        out.directory_path = s.directory_path;
        return out;
      });
  }
  return fail("unknown asset kind");
}

// Ignores errors. A path that does not exist is not an error for remove_all, so a row whose files
// are already gone can still be replaced.
void remove_path(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

// The values fill the struct by position, with subagents before commands, unlike the order of the
// switches here. Reordering the struct's fields would swap folders without a compile error.
CatalogueFolders CatalogueFolders::under(const std::string& base_path) {
  return {base_path + "/skills", base_path + "/subagents", base_path + "/commands", base_path + "/rules",
          base_path + "/settings"};
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // Refuses a drive prefix such as "C:notes", which contains no separator and so passes the check
  // above. "1:x" is accepted, since the first character is not a letter.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
  return !drive;
}

ImportDetail traversal_detail(AssetKind kind, const std::string& name) {
  return ImportDetail{.asset_type = std::string(type_word(kind)),
                      .name = name,
                      .status = std::string(kStatusFailed),
                      .message = "检测到路径遍历攻击: " + name};
}

Result<AssetRow> PackageCatalogue::find_by_id(const ContextPtr& ctx, AssetKind kind, const Uuid& id) const {
  // The generic lambda is compiled once per repository type, and find_row() calls it with the one
  // that fits the kind.
  return find_row(repos_, kind, [&](const auto& repo) { return repo.find_by_id(ctx, id); });
}

Result<AssetRow> PackageCatalogue::find_by_name(const ContextPtr& ctx, AssetKind kind, std::string_view name) const {
  return find_row(repos_, kind, [&](const auto& repo) { return repo.find_by_name(ctx, name); });
}

Result<std::vector<std::string>> PackageCatalogue::bound_skill_names(const ContextPtr& ctx, AssetKind kind,
                                                                     const Uuid& id) const {
  // Any kind other than Command is looked up as a subagent, so callers pass only those two.
  auto ids = kind == AssetKind::Command ? repos_.command_skills.find_by_command_id(ctx, id)
                                        : repos_.subagent_skills.find_by_subagent_id(ctx, id);
  if (!ids) return tl::unexpected(ids.error());
  std::vector<std::string> names;
  for (const auto& skill_id : *ids) {
    // A skill that cannot be read is left out, so there may be fewer names than bindings.
    if (auto s = repos_.skills.find_by_id(ctx, skill_id)) names.push_back(s->name);
  }
  return names;
}

// Only joins text: a command "build" gives "<commands folder>/build.md". The kind must be one of
// the five, and a name from outside has to pass is_plain_name() first.
std::string PackageCatalogue::catalogue_path(AssetKind kind, std::string_view name) const {
  const std::string* folder = nullptr;
  switch (kind) {
    case AssetKind::Skill: folder = &folders_.skills; break;
    case AssetKind::Command: folder = &folders_.commands; break;
    case AssetKind::Subagent: folder = &folders_.subagents; break;
    case AssetKind::Rule: folder = &folders_.rules; break;
    case AssetKind::Settings: folder = &folders_.settings; break;
  }
  return *folder + "/" + entry_name(kind, name);
}

void PackageCatalogue::warn_skipped(const std::string& path, std::string_view why) const {
  logger_->warn("跳过非普通文件", {log::str("path", path), log::str("reason", why)});
}

// Serves both directions: export copies from the catalogue to the package, import the other way.
// For folders, what copy_dir reports as skipped is logged with its path and reason.
Status PackageCatalogue::copy_in(AssetKind kind, const std::string& source, const std::string& target) const {
  if (!is_folder_kind(kind)) return packagefs::copy_file(source, target);
  return packagefs::copy_dir(source, target,
                             [this](const std::string& path, std::string_view why) { warn_skipped(path, why); });
}

bool PackageCatalogue::export_files(AssetKind kind, const AssetRow& row, const std::string& package_root) const {
  const std::string& name = row.item.name;
  const auto key = type_word(kind);
  // Names from the database are checked as well, since the name becomes part of the target path
  // and, except for settings, of the source path.
  if (!is_plain_name(name)) {
    logger_->warn(export_copy_warning(kind), {log::str(key, name), log::err("检测到路径遍历攻击: " + name)});
    return false;
  }
  // A settings row records its own folder, which need not be the one catalogue_path() would give.
  std::string source = kind == AssetKind::Settings ? row.directory_path : catalogue_path(kind, name);
  // Settings without a folder have nothing to copy, which counts as success.
  if (kind == AssetKind::Settings && source.empty()) return true;
  // The same layout import_asset() reads: list key, then entry name.
  const std::string target = package_root + "/" + std::string(list_key(kind)) + "/" + entry_name(kind, name);
  if (auto st = copy_in(kind, source, target); !st) {
    logger_->warn(export_copy_warning(kind), {log::str(key, name), log::err(st.error())});
    return false;
  }
  return true;
}

// Deletes the row only; removing the files is left to the caller.
Status PackageCatalogue::remove_row(const ContextPtr& ctx, AssetKind kind, const Uuid& id) const {
  switch (kind) {
    case AssetKind::Skill: return repos_.skills.remove(ctx, id);
    case AssetKind::Command: return repos_.commands.remove(ctx, id);
    case AssetKind::Subagent: return repos_.subagents.remove(ctx, id);
    case AssetKind::Rule: return repos_.rules.remove(ctx, id);
    case AssetKind::Settings: return repos_.settings.remove(ctx, id);
  }
  return fail("unknown asset kind");
}

Status PackageCatalogue::create_row(const ContextPtr& ctx, AssetKind kind, const AssetItem& item,
                                    SkillSource source, const std::string& target, const Uuid& id) const {
  const auto now = clock_.now();
  // Fills the fields common to every row type. Both timestamps take the same `now`, so a new row
  // has equal creation and update times.
  auto named = [&](auto row) {
    row.id = id;
    row.name = item.name;
    row.description = item.description;
    row.created_at = row.updated_at = now;
    return row;
  };
  switch (kind) {
    case AssetKind::Skill: {
      model::Skill s = named(model::Skill{});
      s.tags = item.tags;
      s.supported_agents = item.supported_agents;
      s.is_public = item.is_public;
      // The package's own source type is kept only for FromPackage and only when it is not empty;
      // otherwise the skill becomes "personal".
      s.source_type = source == SkillSource::FromPackage && !item.source_type.empty() ? item.source_type : "personal";
      s.status = "active";
      s.use_count = 0;
      return repos_.skills.create(ctx, s);
    }
    case AssetKind::Command: return repos_.commands.create(ctx, named(model::Command{}));
    case AssetKind::Subagent: return repos_.subagents.create(ctx, named(model::Subagent{}));
    case AssetKind::Rule: return repos_.rules.create(ctx, named(model::Rule{}));
    case AssetKind::Settings: {
      model::Settings s = named(model::Settings{});
      // Only settings store their path; for the other kinds it is worked out from the name each
      // time.
      s.directory_path = target;
      return repos_.settings.create(ctx, s);
    }
  }
  return fail("unknown asset kind");
}

std::pair<std::optional<Uuid>, ImportDetail> PackageCatalogue::import_asset(const ContextPtr& ctx, AssetKind kind,
                                                                            const std::string& package_root,
                                                                            bool overwrite, const AssetItem& item,
                                                                            SkillSource source) const {
  const std::string title(title_word(kind));
  ImportDetail d{.asset_type = std::string(type_word(kind)), .name = item.name};
  // Returns a copy of the detail with no id, so every failure below still carries the asset's type
  // and name.
  auto failed = [&](std::string message) {
    d.status = kStatusFailed;
    d.message = std::move(message);
    return std::pair{std::optional<Uuid>(), d};
  };
  // Comes before any path is built from the name.
  if (!is_plain_name(item.name)) return {std::nullopt, traversal_detail(kind, item.name)};

  const std::string from = package_root + "/" + std::string(list_key(kind)) + "/" + entry_name(kind, item.name);
  // Before a local asset of that name is replaced.
  if (auto st = item_within_bounds(kind, item, from); !st) return failed(st.error().message());

  // Held until return, so the lookup, removal, copy and insert for one kind and name run as a
  // unit. Otherwise two imports of the same name could both find it free. A plain name has no "/",
  // so the separator keeps keys unambiguous.
  const auto held = installing_.lock(d.asset_type + "/" + item.name);
  auto local = find_by_name(ctx, kind, item.name);
  // For settings only "not found" means the name is free; any other lookup error stops the import
  // before files are touched.
  if (!local && kind == AssetKind::Settings && !is_not_found(local.error())) {
    return failed("检查配置名称失败: " + local.error().message());
  }
  if (local) {
    if (!overwrite) {
      d.status = kStatusSkipped;
      d.message = "已存在相同名称的 " + title;
      return {std::nullopt, d};
    }
    if (kind == AssetKind::Settings && !local->directory_path.empty()) remove_path(local->directory_path);
    if (auto st = remove_row(ctx, kind, local->id); !st) {
      return failed("删除旧 " + title + " 记录失败: " + st.error().message());
    }
    // Done after the row is deleted, so a failed deletion leaves the old asset with its files.
    // Clearing the path also keeps old files from mixing with the new copy.
    if (kind != AssetKind::Settings) remove_path(catalogue_path(kind, local->item.name));
  }

  const std::string target = catalogue_path(kind, item.name);
  // The content is copied before the row is inserted, so a row appears only once its files are in
  // place.
  if (auto st = copy_in(kind, from, target); !st) {
    return failed("复制 " + title + (is_folder_kind(kind) ? " 目录" : " 文件") + "失败: " + st.error().message());
  }
  const Uuid id = Uuid::random();
  if (auto st = create_row(ctx, kind, item, source, target, id); !st) {
    // Undoes the copy, so no files stay behind without a row.
    remove_path(target);
    return failed("创建 " + title + " 记录失败: " + st.error().message());
  }
  d.status = kStatusSuccess;
  d.id = id.to_string();
  return {id, d};
}

void PackageCatalogue::bind_skills(const ContextPtr& ctx, AssetKind kind, const std::vector<std::string>& names,
                                   const NameTable& skills, const Uuid& owner, bool check_existing) const {
  // As in bound_skill_names(), everything that is not a command is treated as a subagent, and
  // `owner` must be an id of that kind.
  const bool command = kind == AssetKind::Command;
  for (const auto& name : names) {
    const auto it = skills.find(name);
    // One missing skill is logged and passed over; the remaining names are still bound.
    if (it == skills.end()) {
      logger_->warn(command ? "绑定技能到命令失败，技能不存在" : "绑定技能到子代理失败，技能不存在",
                    {log::str("skill", name)});
      continue;
    }
    if (check_existing) {
      auto bound = command ? repos_.command_skills.exists_binding(ctx, owner, it->second)
                           : repos_.subagent_skills.exists_binding(ctx, owner, it->second);
      // Skips only a binding known to exist. If the check itself fails, the insert is tried and
      // reports its own error.
      if (bound && *bound) continue;
    }
    const auto now = clock_.now();
    // The braces fill the binding by position: its own id, the owner, the skill, then the time.
    // Swapping the two middle ids would still compile.
    const Status st = command ? repos_.command_skills.create(ctx, {Uuid::random(), owner, it->second, now})
                              : repos_.subagent_skills.create(ctx, {Uuid::random(), owner, it->second, now});
    if (!st) logger_->warn(command ? "创建命令技能绑定失败" : "创建子代理技能绑定失败", {log::err(st.error())});
  }
}

}  // namespace orbana::teampackage
