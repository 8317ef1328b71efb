/*
 * Reads and writes the rows of `agent_configs`, and keeps a bounded record of deleted ones in
 * `removed_agent_roles`. Full records and the lighter addresses each have a column list and a scan
 * function that must agree on order; the finders add their own WHERE or ORDER BY to the list and
 * hand the rows to the shared helpers. Long lists can be read in two steps, first the ids in
 * order, then the records for a slice of them. The writes of whole records check the bounds before
 * they reach the database, and a removal does its copying, deleting and trimming in one
 * transaction.
 */
#include "repo/agent_config_repository.h"

#include "db/store_error.h"
#include "db/time_forms.h"
#include "model/record_bounds.h"
#include "repo/catalogue_rows.h"

namespace orbana::repo {

namespace {

// The order must match the arguments of row.scan in scan_agent_config, since columns are read by
// position. The blank at the end matters too: callers append "WHERE" or "ORDER BY" straight after
// it.
constexpr std::string_view kAgentConfigColumns =
    "SELECT id, name, role, description, system_prompt, max_tokens, temperature, base_agent_id, is_default, "
    "is_system, requires_human, mention_patterns, config_generated_at, config_path, created_at, updated_at "
    "FROM agent_configs ";

// Read by scan_address in this order. It leaves out system_prompt and the other long texts, so a
// list of addresses does not load them.
constexpr std::string_view kAddressColumns = "SELECT id, name, is_default, mention_patterns, is_system, role FROM agent_configs ";

Result<RoleAddress> scan_address(const db::Row& row) {
  RoleAddress a;
  std::string id;
  std::optional<std::string> patterns;
  if (auto s = row.scan(id, a.name, a.is_default, patterns, a.is_system, a.role); !s) return tl::unexpected(s.error());
  a.id = db::read_id(id);
  db::decode_json_column(patterns, a.mention_patterns);
  return a;
}

Result<model::AgentRoleConfig> scan_agent_config(const db::Row& row) {
  model::AgentRoleConfig c;
  std::string id;
  // Columns that may be NULL go through optionals. A NULL then leaves the model's own default in
  // place instead of failing the scan.
  std::optional<std::string> description, system_prompt, base_agent_id, patterns, generated_at, config_path;
  std::optional<std::int64_t> max_tokens;
  std::optional<double> temperature;
  db::SQLiteTimeScanner created, updated;
  if (auto s =
          row.scan(id, c.name, c.role, description, system_prompt, max_tokens, temperature, base_agent_id, c.is_default,
                   c.is_system, c.requires_human, patterns, generated_at, config_path, created, updated);
      !s) {
    return tl::unexpected(s.error());
  }
  c.id = db::read_id(id);
  // The counterpart of detail::nil_as_null in create and update: a base agent stored as NULL comes
  // back as the field's default.
  if (base_agent_id) c.base_agent_id = db::read_id(*base_agent_id);
  if (description) c.description = std::move(*description);
  if (system_prompt) c.system_prompt = std::move(*system_prompt);
  if (max_tokens) c.max_tokens = *max_tokens;
  if (temperature) c.temperature = *temperature;
  // The column stays NULL until update_config_generated_at has run for the row, so it is scanned
  // as optional text and parsed here. A time that parses to zero also counts as not generated.
  if (generated_at) {
    const auto t = db::parse_sqlite_time(*generated_at);
    if (!db::is_zero_time(t)) c.config_generated_at = t;
  }
  if (config_path) c.config_path = std::move(*config_path);
  c.created_at = created.time;
  c.updated_at = updated.time;
  db::decode_json_column(patterns, c.mention_patterns);
  return c;
}

}  // namespace

Status AgentConfigRepository::create(const ContextPtr& ctx, const model::AgentRoleConfig& c) const {
  if (auto st = model::check_bounds(c); !st) return st;
  // Encoded once, outside the retried lambda, so each attempt binds the same text.
  const auto patterns = db::encode_json_column(c.mention_patterns);
  // The count's check and the insert are one statement: two creates at
  // once cannot both take the last place. MySQL may make one of them a
  // deadlock's victim, which is tried again.
  auto r = db::retry_deadlocks(ctx, [&] {
    // The inner SELECT yields exactly one row, holding the count n, so the outer one yields the
    // new record once or not at all. With a limit of N, a table of N - 1 rows takes the insert and
    // a table of N rows adds nothing. The fourteen values are bound in column order, and the limit
    // comes last.
    return base_.db.exec(ctx,
                         "INSERT INTO agent_configs (id, name, role, description, system_prompt, max_tokens, "
                         "temperature, base_agent_id, is_default, is_system, requires_human, mention_patterns, "
                         "created_at, updated_at) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? "
                         "FROM (SELECT COUNT(*) AS n FROM agent_configs) AS c WHERE c.n < ?",
                         c.id.to_string(), c.name, c.role, c.description, c.system_prompt, c.max_tokens,
                         c.temperature, detail::nil_as_null(c.base_agent_id), c.is_default, c.is_system,
                         c.requires_human, patterns, c.created_at, c.updated_at,
                         static_cast<std::int64_t>(model::kMaxAgentRoles));
  });
  if (!r) return tl::unexpected(r.error());
  // The statement succeeded, so no inserted row can only mean that the count had reached the
  // limit. Other refusals, such as a broken constraint, arrive as an error above.
  if (r->rows_affected == 0) return tl::unexpected(model::too_many_agent_roles());
  return {};
}

Result<model::AgentRoleConfig> AgentConfigRepository::find_by_id(const ContextPtr& ctx, const Uuid& id) const {
  auto row = base_.db.query_one(ctx, std::string(kAgentConfigColumns) + "WHERE id = ?", id.to_string());
  if (!row) return fail_wrap("failed to find agent config", row.error());
  auto c = scan_agent_config(*row);
  if (!c) return fail_wrap("failed to find agent config", c.error());
  return c;
}

Result<std::vector<Uuid>> AgentConfigRepository::find_ids_by_role(const ContextPtr& ctx, std::string_view role) const {
  // The sort must stay the same as in find_first_by_role, which promises the first row of this
  // list. is_default DESC puts true before false.
  auto rows = base_.db.query(ctx, "SELECT id FROM agent_configs WHERE role = ? ORDER BY is_default DESC, name", role);
  if (!rows) return fail_wrap("failed to find agent configs", rows.error());
  return detail::scan_ids(*rows, "failed to scan agent config");
}

Result<std::optional<model::AgentRoleConfig>> AgentConfigRepository::find_first_by_role(const ContextPtr& ctx,
                                                                                        std::string_view role) const {
  // Uses query with LIMIT 1 and not query_one, because a role without a row is an ordinary answer
  // here and not an error.
  auto rows = base_.db.query(
      ctx, std::string(kAgentConfigColumns) + "WHERE role = ? ORDER BY is_default DESC, name LIMIT 1", role);
  if (!rows) return fail_wrap("failed to find agent configs", rows.error());
  auto found = detail::scan_all<model::AgentRoleConfig>(*rows, scan_agent_config, "failed to scan agent config");
  if (!found) return tl::unexpected(found.error());
  // The empty case has to be settled before front(), which is undefined on an empty vector.
  if (found->empty()) return std::nullopt;
  return std::move(found->front());
}

Result<std::optional<Uuid>> AgentConfigRepository::find_id_by_name(const ContextPtr& ctx, std::string_view name) const {
  // MySQL's `=` ignores trailing blanks: the few rows it lets through are
  // compared here, byte for byte.
  auto rows = base_.db.query(
      ctx, "SELECT id, name FROM agent_configs WHERE name = ? ORDER BY is_system DESC, role, name", name);
  if (!rows) return fail_wrap("failed to find agent configs", rows.error());
  return detail::first_id_named(*rows, name, "failed to find agent configs");
}

Result<std::vector<model::AgentRoleConfig>> AgentConfigRepository::list(const ContextPtr& ctx) const {
  auto rows = base_.db.query(ctx, std::string(kAgentConfigColumns) + "ORDER BY is_system DESC, role, name");
  if (!rows) return fail_wrap("failed to list agent configs", rows.error());
  return detail::scan_all<model::AgentRoleConfig>(*rows, scan_agent_config, "failed to scan agent config");
}

Result<std::vector<RoleAddress>> AgentConfigRepository::list_addresses(const ContextPtr& ctx) const {
  // The same order as list, which find_id_by_name and list_ids also use. A change to one sort has
  // to be made in all four.
  auto rows = base_.db.query(ctx, std::string(kAddressColumns) + "ORDER BY is_system DESC, role, name");
  if (!rows) return fail_wrap("failed to list agent configs", rows.error());
  return detail::scan_all<RoleAddress>(*rows, scan_address, "failed to scan agent config");
}

Result<std::vector<RoleAddress>> AgentConfigRepository::find_addresses_by_ids(const ContextPtr& ctx,
                                                                             std::span<const Uuid> ids) const {
  // The column list goes in without a WHERE clause, as the ids are handed to the helper
  // separately. A scan failure gets its own message inside and the list message around it below.
  auto found = detail::find_in_order<RoleAddress>(base_.db, ctx, std::string(kAddressColumns), ids, scan_address,
                                                  "failed to scan agent config");
  if (!found) return fail_wrap("failed to list agent configs", found.error());
  return found;
}

Result<std::vector<Uuid>> AgentConfigRepository::list_ids(const ContextPtr& ctx) const {
  // Because the sort is list's own, a slice of these ids passed to find_by_ids gives the matching
  // slice of list. With pages of 20, the third page is the ids at positions 40 to 59.
  auto rows = base_.db.query(ctx, "SELECT id FROM agent_configs ORDER BY is_system DESC, role, name");
  if (!rows) return fail_wrap("failed to list agent configs", rows.error());
  return detail::scan_ids(*rows, "failed to scan agent config");
}

Result<std::vector<model::AgentRoleConfig>> AgentConfigRepository::find_by_ids(const ContextPtr& ctx,
                                                                               std::span<const Uuid> ids) const {
  auto found = detail::find_in_order<model::AgentRoleConfig>(base_.db, ctx, std::string(kAgentConfigColumns), ids,
                                                             scan_agent_config, "failed to scan agent config");
  if (!found) return fail_wrap("failed to list agent configs", found.error());
  return found;
}

Status AgentConfigRepository::update(const ContextPtr& ctx, model::AgentRoleConfig& c) const {
  // Stamped before the bounds check, so the caller's record carries the new time even when the
  // check refuses it.
  c.updated_at = clock_.now();
  if (auto st = model::check_bounds(c); !st) return st;
  const auto patterns = db::encode_json_column(c.mention_patterns);
  // config_generated_at and config_path are left out on purpose of the SET list: they belong to
  // update_config_generated_at, and a record read earlier would otherwise put back old values.
  auto r = base_.db.exec(ctx,
                         "UPDATE agent_configs SET name = ?, role = ?, description = ?, system_prompt = ?, "
                         "max_tokens = ?, temperature = ?, base_agent_id = ?, is_default = ?, is_system = ?, "
                         "requires_human = ?, mention_patterns = ?, updated_at = ? WHERE id = ?",
                         c.name, c.role, c.description, c.system_prompt, c.max_tokens, c.temperature,
                         detail::nil_as_null(c.base_agent_id), c.is_default, c.is_system, c.requires_human, patterns,
                         c.updated_at, c.id.to_string());
  if (!r) return tl::unexpected(r.error());
  return {};
}

Status AgentConfigRepository::remove(const ContextPtr& ctx, const Uuid& id) const {
  const std::string key = id.to_string();
  // Every statement below goes through tx and not base_.db; one sent past it would not be undone
  // with the rest.
  auto tx = base_.db.begin(ctx);
  if (!tx) return tl::unexpected(tx.error());
  // Rolled back by the transaction's destructor on every early return.
  if (auto r = tx->exec(ctx, "DELETE FROM removed_agent_roles WHERE id = ?", key); !r) return tl::unexpected(r.error());
  // Must run before the row is deleted from agent_configs, since the SELECT copies the name and
  // patterns from there. Any entry left by an earlier removal of this id was deleted just above,
  // so the id does not end up with two.
  if (auto r = tx->exec(ctx,
                        "INSERT INTO removed_agent_roles (id, name, mention_patterns, removed_at) "
                        "SELECT id, name, mention_patterns, ? FROM agent_configs WHERE id = ?",
                        clock_.now(), key);
      !r) {
    return tl::unexpected(r.error());
  }
  if (auto r = tx->exec(ctx, "DELETE FROM agent_configs WHERE id = ?", key); !r) return tl::unexpected(r.error());
  // The oldest beyond the bound go, by their keys.
  auto old = tx->query(ctx,
                       "SELECT id FROM removed_agent_roles ORDER BY removed_at DESC, id DESC LIMIT 1000000 OFFSET " +
                           std::to_string(kRemovedKept));
  if (!old) return tl::unexpected(old.error());
  // With 256 kept, a table of 257 entries skips the 256 newest and returns the single oldest. The
  // large LIMIT is there because MySQL and SQLite accept OFFSET only together with a LIMIT. The
  // keys are gathered first, so the deletes run after the result has been read to its end.
  std::vector<std::string> dropped;
  for (const auto& row : *old) {
    if (auto s = row.scan(dropped.emplace_back()); !s) return s;
  }
  // The loop also ends when reading a row fails. Without this check a partial list would pass for
  // the whole, and the transaction would commit with too many entries kept.
  if (old->step_error()) return tl::unexpected(*old->step_error());
  for (const auto& gone : dropped) {
    if (auto r = tx->exec(ctx, "DELETE FROM removed_agent_roles WHERE id = ?", gone); !r) {
      return tl::unexpected(r.error());
    }
  }
  // Nothing above lasts until this succeeds, so its result is the method's result.
  return tx->commit();
}

Result<std::vector<RemovedAgentRole>> AgentConfigRepository::list_removed(const ContextPtr& ctx) const {
  // create does not clear an entry when a removed id is inserted again, so the NOT EXISTS hides
  // such entries at reading time. The sort is the one remove trims by, with the id settling equal
  // times.
  auto rows = base_.db.query(ctx,
                             "SELECT r.id, r.name, r.mention_patterns FROM removed_agent_roles r "
                             "WHERE NOT EXISTS (SELECT 1 FROM agent_configs c WHERE c.id = r.id) "
                             "ORDER BY r.removed_at DESC, r.id DESC");
  if (!rows) return fail_wrap("failed to list removed agent roles", rows.error());
  std::vector<RemovedAgentRole> out;
  for (const auto& row : *rows) {
    std::string id;
    std::optional<std::string> patterns;
    // The reference holds only until the next emplace_back, which may move the vector's storage,
    // so each pass takes a new one. On a failed scan the half-filled entry is discarded with the
    // whole vector.
    RemovedAgentRole& r = out.emplace_back();
    if (auto s = row.scan(id, r.name, patterns); !s) return fail_wrap("failed to list removed agent roles", s.error());
    r.id = db::read_id(id);
    db::decode_json_column(patterns, r.mention_patterns);
  }
  if (rows->step_error()) return fail_wrap("failed to list removed agent roles", *rows->step_error());
  return out;
}

Status AgentConfigRepository::update_config_generated_at(const ContextPtr& ctx, const Uuid& id,
                                                         std::string_view config_path) const {
  // There is no full record here for check_bounds, so the one text being written is checked by its
  // table and column name.
  if (auto st = model::check_texts("agent_configs", {{"config_path", config_path}}); !st) return st;
  const auto now = clock_.now();
  // In this class only this statement writes the two generation columns; create leaves them NULL
  // and update passes them by.
  auto r = base_.db.exec(ctx,
                         "UPDATE agent_configs SET config_generated_at = ?, config_path = ?, updated_at = ? "
                         "WHERE id = ?",
                         now, config_path, now, id.to_string());
  if (!r) return tl::unexpected(r.error());
  return {};
}

}  // namespace orbana::repo
