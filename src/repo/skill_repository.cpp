#include "repo/skill_repository.h"

#include <set>

#include "db/time_forms.h"
#include "model/record_bounds.h"
#include "repo/catalogue_rows.h"

namespace orbana::repo {

namespace {

constexpr std::string_view kSkillColumns =
    "id, name, description, tags, source_type, source_registry_id, author_id, project_id, supported_agents, "
    "use_count, status, is_public, created_at, updated_at";

// The pattern that finds one element of a stored JSON array of texts: the
// value between double quotes, anywhere in the text.
std::string element_pattern(std::string_view value) { return "%\"" + std::string(value) + "\"%"; }

}  // namespace

Result<model::Skill> scan_skill(const db::Row& row) {
  model::Skill s;
  std::string id;
  std::optional<std::string> description, tags, registry_id, author_id, project_id, agents;
  db::SQLiteTimeScanner created, updated;
  if (auto st = row.scan(id, s.name, description, tags, s.source_type, registry_id, author_id, project_id, agents,
                         s.use_count, s.status, s.is_public, created, updated);
      !st) {
    return tl::unexpected(st.error());
  }
  s.id = db::read_id(id);
  if (description) s.description = std::move(*description);
  db::decode_json_column(tags, s.tags);
  s.source_registry_id = db::read_optional_id(registry_id);
  s.author_id = db::read_optional_id(author_id);
  s.project_id = db::read_optional_id(project_id);
  db::decode_json_column(agents, s.supported_agents);
  s.created_at = created.time;
  s.updated_at = updated.time;
  return s;
}

Status SkillRepository::create(const ContextPtr& ctx, const model::Skill& s) const {
  const auto tags = db::encode_json_column(s.tags);
  const auto agents = db::encode_json_column(s.supported_agents);
  if (auto st = model::check_texts("skills", {{"description", s.description},
                                             {"tags", tags.value_or("")},
                                             {"supported_agents", agents.value_or("")}});
      !st) {
    return st;
  }
  auto r = base_.db.exec(
      ctx, "INSERT INTO skills (" + std::string(kSkillColumns) + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      s.id.to_string(), s.name, s.description, tags, s.source_type, detail::nil_as_null(s.source_registry_id),
      detail::nil_as_null(s.author_id), detail::nil_as_null(s.project_id), agents, s.use_count, s.status, s.is_public,
      s.created_at, s.updated_at);
  if (!r) return tl::unexpected(r.error());
  return {};
}

Result<model::Skill> SkillRepository::find_one(const ContextPtr& ctx, std::string_view column,
                                               std::string_view value) const {
  auto row = base_.db.query_one(
      ctx, "SELECT " + std::string(kSkillColumns) + " FROM skills WHERE " + std::string(column) + " = ?", value);
  Result<model::Skill> s = row ? scan_skill(*row) : Result<model::Skill>(tl::unexpected(row.error()));
  if (!s) return tl::unexpected(db::not_found_or_failed(s.error(), "skill not found", "failed to find skill"));
  return s;
}

Result<model::Skill> SkillRepository::find_by_id(const ContextPtr& ctx, const Uuid& id) const {
  return find_one(ctx, "id", id.to_string());
}

Result<model::Skill> SkillRepository::find_by_name(const ContextPtr& ctx, std::string_view name) const {
  return find_one(ctx, "name", name);
}

Result<ListPage<model::Skill>> SkillRepository::list(const ContextPtr& ctx, const model::SkillListQuery& q) const {
  detail::Filter filter;
  if (!q.tag.empty()) filter.add(detail::json_text(base_.db_type, "tags") + " LIKE ?", {element_pattern(q.tag)});
  if (!q.source_type.empty()) filter.add("source_type = ?", {q.source_type});
  if (!q.search.empty()) {
    // Both sides lowered: the MySQL tables compare in binary, where LIKE
    // alone would match case-sensitively and SQLite's would not.
    const std::string pattern = db::like_pattern(q.search);
    filter.add("(LOWER(name) LIKE LOWER(?) OR LOWER(description) LIKE LOWER(?))", {pattern, pattern});
  }
  if (!q.agent_type.empty()) {
    filter.add(detail::json_text(base_.db_type, "supported_agents") + " LIKE ?", {element_pattern(q.agent_type)});
  }
  const std::string clause = filter.clause();

  ListPage<model::Skill> out;
  {
    const auto args = filter.args();
    auto row = base_.db.query_one_args(ctx, "SELECT COUNT(*) FROM skills " + clause, args);
    Result<std::int64_t> total = row ? row->get<std::int64_t>(0) : tl::unexpected(row.error());
    if (!total) return fail_wrap("failed to count skills", total.error());
    out.total = *total;
  }
  const db::Page page = db::clamp_page(q.page, q.page_size);
  const auto args = filter.args({page.limit(), page.offset()});
  auto rows = base_.db.query_args(
      ctx, "SELECT " + std::string(kSkillColumns) + " FROM skills " + clause + " ORDER BY created_at DESC LIMIT ? OFFSET ?",
      args);
  if (!rows) return fail_wrap("failed to list skills", rows.error());
  auto items = detail::scan_all<model::Skill>(*rows, scan_skill, "failed to scan skill");
  if (!items) return tl::unexpected(items.error());
  out.items = std::move(*items);
  return out;
}

Status SkillRepository::update(const ContextPtr& ctx, model::Skill& s) const {
  s.updated_at = clock_.now();
  const auto tags = db::encode_json_column(s.tags);
  const auto agents = db::encode_json_column(s.supported_agents);
  if (auto st = model::check_texts("skills", {{"description", s.description},
                                             {"tags", tags.value_or("")},
                                             {"supported_agents", agents.value_or("")}});
      !st) {
    return st;
  }
  auto r = base_.db.exec(ctx,
                         "UPDATE skills SET name = ?, description = ?, tags = ?, source_type = ?, "
                         "source_registry_id = ?, author_id = ?, project_id = ?, supported_agents = ?, use_count = ?, "
                         "status = ?, is_public = ?, updated_at = ? WHERE id = ?",
                         s.name, s.description, tags, s.source_type, detail::nil_as_null(s.source_registry_id),
                         detail::nil_as_null(s.author_id), detail::nil_as_null(s.project_id), agents, s.use_count,
                         s.status, s.is_public, s.updated_at, s.id.to_string());
  if (!r) return tl::unexpected(r.error());
  return {};
}

Status SkillRepository::remove(const ContextPtr& ctx, const Uuid& id) const {
  auto r = base_.db.exec(ctx, "DELETE FROM skills WHERE id = ?", id.to_string());
  if (!r) return tl::unexpected(r.error());
  return {};
}

Status SkillRepository::increment_use_count(const ContextPtr& ctx, const Uuid& id) const {
  auto r = base_.db.exec(ctx, "UPDATE skills SET use_count = use_count + 1, updated_at = ? WHERE id = ?", clock_.now(),
                         id.to_string());
  if (!r) return tl::unexpected(r.error());
  return {};
}

Status SkillRepository::update_use_count(const ContextPtr& ctx, std::string_view id, std::int64_t count) const {
  auto r = base_.db.exec(ctx, "UPDATE skills SET use_count = ?, updated_at = ? WHERE id = ?", count, clock_.now(), id);
  if (!r) return tl::unexpected(r.error());
  return {};
}

Result<std::vector<std::string>> SkillRepository::get_all_tags(const ContextPtr& ctx) const {
  auto rows = base_.db.query(ctx, "SELECT DISTINCT tags FROM skills WHERE tags IS NOT NULL AND tags != '[]'");
  if (!rows) return fail_wrap("failed to get tags", rows.error());
  std::set<std::string> tags;
  for (const auto& row : *rows) {
    std::string text;
    if (!row.read(0, text)) continue;
    std::optional<std::vector<std::string>> list;
    db::decode_json_column(std::optional<std::string>(std::move(text)), list);
    if (list) tags.insert(list->begin(), list->end());
  }
  return std::vector<std::string>(tags.begin(), tags.end());
}

}  // namespace orbana::repo
