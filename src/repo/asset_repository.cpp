/*
 * Implements one repository template for four kinds of named asset: commands, rules, subagents and
 * settings. A traits type supplies the table, the nouns for messages, the scan function and flags
 * for where the kinds differ, and `if constexpr` or a requires clause picks the code for each. SQL
 * text is put together from the traits, while values are bound as parameters. The definitions stay
 * in this file, so the instantiations at its end are what other files link against.
 */
#include "repo/asset_repository.h"

#include "db/time_forms.h"
#include "model/record_bounds.h"
#include "repo/catalogue_rows.h"
#include "repo/command_repository.h"
#include "repo/rule_repository.h"
#include "repo/settings_repository.h"
#include "repo/subagent_repository.h"

namespace orbana::repo {

namespace {

// Serves the kinds without a directory column. It scans by position, in the order that columns()
// gives for them. The record's content is not filled, since it is not among those columns.
template <class Record>
Result<Record> scan_named(const db::Row& row) {
  Record r;
  std::string id;
  std::optional<std::string> description;
  db::SQLiteTimeScanner created, updated;
  if (auto s = row.scan(id, r.name, description, created, updated); !s) return tl::unexpected(s.error());
  r.id = db::read_id(id);
  if (description) r.description = std::move(*description);
  r.created_at = created.time;
  r.updated_at = updated.time;
  return r;
}

// The order here is the contract with the scan functions: directory_path sits between description
// and created_at, just where scan_settings expects it.
template <class Traits>
std::string columns() {
  return Traits::kHasDirectory ? "id, name, description, directory_path, created_at, updated_at"
                               : "id, name, description, created_at, updated_at";
}

// Two string_views can't be joined with +, so this builds the string; the empty defaults let one
// function join two parts or three.
std::string cat(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::string s(a);
  s += b;
  s += c;
  return s;
}

}  // namespace

Result<model::Command> scan_command(const db::Row& row) { return scan_named<model::Command>(row); }
Result<model::Rule> scan_rule(const db::Row& row) { return scan_named<model::Rule>(row); }
Result<model::Subagent> scan_subagent(const db::Row& row) { return scan_named<model::Subagent>(row); }

// Kept apart from scan_named because of the extra directory column. A NULL description or
// directory leaves the field at its default.
Result<model::Settings> scan_settings(const db::Row& row) {
  model::Settings r;
  std::string id;
  std::optional<std::string> description, directory;
  db::SQLiteTimeScanner created, updated;
  if (auto s = row.scan(id, r.name, description, directory, created, updated); !s) return tl::unexpected(s.error());
  r.id = db::read_id(id);
  if (description) r.description = std::move(*description);
  if (directory) r.directory_path = std::move(*directory);
  r.created_at = created.time;
  r.updated_at = updated.time;
  return r;
}

namespace {

// The record's texts against their bounds: a Markdown asset's content,
// which its file keeps, when the record carries it.
template <class Traits>
Status check_asset_bounds(const typename Traits::Record& r) {
  // Has to be `if constexpr`: the branch not taken is never instantiated, so a record without
  // directory_path, or without content, still compiles.
  if constexpr (Traits::kHasDirectory) {
    return model::check_texts(Traits::kTable, {{"description", r.description}, {"directory_path", r.directory_path}});
  } else {
    return model::check_texts(Traits::kTable, {{"description", r.description}, {"content", r.content}});
  }
}

}  // namespace

template <class Traits>
Status AssetRepository<Traits>::create(const ContextPtr& ctx, const Record& r) const {
  if (auto st = check_asset_bounds<Traits>(r); !st) return st;
  const std::string table(Traits::kTable);
  // Declared ahead of the branches so both statements share the error handling below. The id and
  // both times are written as the caller set them.
  Result<db::ExecResult> done;
  if constexpr (Traits::kHasDirectory) {
    done = base_.db.exec(ctx,
                         "INSERT INTO " + table +
                             " (id, name, description, directory_path, created_at, updated_at) "
                             "VALUES (?, ?, ?, ?, ?, ?)",
                         r.id.to_string(), r.name, r.description, r.directory_path, r.created_at, r.updated_at);
  } else {
    done = base_.db.exec(
        ctx, "INSERT INTO " + table + " (id, name, description, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
        r.id.to_string(), r.name, r.description, r.created_at, r.updated_at);
  }
  if (!done) return tl::unexpected(done.error());
  return {};
}

// The column name becomes part of the SQL text, so it must be a fixed name from the code and never
// input; the callers here pass "id" and "name". The value is bound.
template <class Traits>
Result<typename Traits::Record> AssetRepository<Traits>::find_one(const ContextPtr& ctx, std::string_view column,
                                                                  std::string_view value) const {
  const std::string sql =
      "SELECT " + columns<Traits>() + " FROM " + std::string(Traits::kTable) + " WHERE " + std::string(column) + " = ?";
  auto row = base_.db.query_one(ctx, sql, value);
  // Folds a failed query, a missing row included, and a failed scan into one result, so a single
  // place words the error. For a noun X the two messages on offer are "X not found" and "failed to
  // find X".
  Result<Record> r = row ? Traits::scan(*row) : Result<Record>(tl::unexpected(row.error()));
  if (!r) {
    return tl::unexpected(
        db::not_found_or_failed(r.error(), cat(Traits::kNoun, " not found"), cat("failed to find ", Traits::kNoun)));
  }
  return r;
}

template <class Traits>
Result<typename Traits::Record> AssetRepository<Traits>::find_by_id(const ContextPtr& ctx, const Uuid& id) const {
  return find_one(ctx, "id", id.to_string());
}

template <class Traits>
Result<typename Traits::Record> AssetRepository<Traits>::find_by_name(const ContextPtr& ctx,
                                                                      std::string_view name) const {
  return find_one(ctx, "name", name);
}

template <class Traits>
Result<ListPage<typename Traits::Record>> AssetRepository<Traits>::list(const ContextPtr& ctx,
                                                                        const ListQuery& q) const {
  const std::string table(Traits::kTable);
  detail::Filter filter;
  if (!q.search.empty()) {
    // Both sides lowered: the MySQL tables compare in binary, where LIKE
    // alone would match case-sensitively and SQLite's would not.
    const std::string pattern = db::like_pattern(q.search);
    // The pattern is given twice, once for each placeholder. An empty search adds no condition, so
    // the list then covers the whole table.
    filter.add("(LOWER(name) LIKE LOWER(?) OR LOWER(description) LIKE LOWER(?))", {pattern, pattern});
  }
  const std::string clause = filter.clause();

  ListPage<Record> out;
  {
    // Counted with the same clause and arguments as the page but without its limit, so total is
    // the number of all matches and not of the items returned.
    const auto args = filter.args();
    auto row = base_.db.query_one_args(ctx, "SELECT COUNT(*) FROM " + table + " " + clause, args);
    Result<std::int64_t> total = row ? row->template get<std::int64_t>(0) : tl::unexpected(row.error());
    if (!total) return fail_wrap(cat("failed to count ", Traits::kPlural), total.error());
    out.total = *total;
  }

  const db::Page page = db::clamp_page(q.page, q.page_size);
  // The limit and offset come after the filter's own arguments, as their placeholders do in the
  // SQL. With a search the order is pattern, pattern, limit, offset.
  const auto args = filter.args({page.limit(), page.offset()});
  auto rows = base_.db.query_args(
      ctx,
      "SELECT " + columns<Traits>() + " FROM " + table + " " + clause + " ORDER BY created_at DESC LIMIT ? OFFSET ?",
      args);
  if (!rows) return fail_wrap(cat("failed to list ", Traits::kPlural), rows.error());
  auto items = detail::scan_all<Record>(*rows, Traits::scan, cat("failed to scan ", Traits::kNoun));
  if (!items) return tl::unexpected(items.error());
  // Only the kinds whose traits ask for it report a broken iteration here, under its own message.
  if constexpr (Traits::kCheckIteration) {
    if (rows->step_error()) {
      return fail_wrap(cat("error iterating ", Traits::kNoun, " rows"), *rows->step_error());
    }
  }
  out.items = std::move(*items);
  return out;
}

// The requires clause removes the method for kinds without kHasUpdate, and the explicit
// instantiations below then skip it for them.
template <class Traits>
Status AssetRepository<Traits>::update(const ContextPtr& ctx, Record& r) const requires Traits::kHasUpdate {
  // Without kStampUpdate the time already in the record is written. The stamp comes before the
  // bounds check, so a refused record keeps the new time.
  if constexpr (Traits::kStampUpdate) r.updated_at = clock_.now();
  if (auto st = check_asset_bounds<Traits>(r); !st) return st;
  auto done = base_.db.exec(
      ctx, "UPDATE " + std::string(Traits::kTable) + " SET name = ?, description = ?, updated_at = ? WHERE id = ?",
      r.name, r.description, r.updated_at, r.id.to_string());
  if (!done) return tl::unexpected(done.error());
  return {};
}

template <class Traits>
Status AssetRepository<Traits>::remove(const ContextPtr& ctx, const Uuid& id) const {
  // The number of rows deleted is not looked at, so an id without a row still counts as success.
  auto done = base_.db.exec(ctx, "DELETE FROM " + std::string(Traits::kTable) + " WHERE id = ?", id.to_string());
  if (!done) return tl::unexpected(done.error());
  return {};
}

// A new kind needs a line here, or its uses in other files fail to link. These come last because
// an instantiation covers only the members defined before it.
template class AssetRepository<CommandTraits>;
template class AssetRepository<RuleTraits>;
template class AssetRepository<SubagentTraits>;
template class AssetRepository<SettingsTraits>;

}  // namespace orbana::repo
