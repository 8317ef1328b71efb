/*
 * Stores and loads base_agents rows, keeping the API token sealed in the table and plain in the
 * records callers hold. Every write of a whole record goes through sealed_token before any SQL
 * runs, and every read of one goes through scan_base_agent over a shared column list. The default
 * flag is written as given by create and update; set_default is what moves it from one row to
 * another. Roles in agent_configs that name no base agent depend on that flag, so remove_unused
 * takes it into account.
 */
#include "repo/base_agent_repository.h"

#include "db/time_forms.h"
#include "model/record_bounds.h"
#include "repo/catalogue_rows.h"

namespace orbana::repo {

namespace {

// The order of these columns is the order scan_base_agent reads them in, so change both together.
// The trailing space lets each caller append its own clause directly.
constexpr std::string_view kBaseAgentColumns =
    "SELECT id, name, type, api_url, api_token, default_model, cli_path, git_bash_path, max_tokens, "
    "timeout_minutes, is_default, created_at, updated_at FROM base_agents ";

Result<model::BaseAgent> scan_base_agent(const db::Row& row, const SecretBox& secrets) {
  model::BaseAgent a;
  std::string id;
  // Columns that may be NULL are read into optionals first; a NULL leaves the record's field as
  // model::BaseAgent initialises it.
  std::optional<std::string> api_url, api_token, default_model, cli_path, git_bash_path;
  db::SQLiteTimeScanner created, updated;
  if (auto s = row.scan(id, a.name, a.type, api_url, api_token, default_model, cli_path, git_bash_path, a.max_tokens,
                        a.timeout_minutes, a.is_default, created, updated);
      !s) {
    return tl::unexpected(s.error());
  }
  a.id = db::read_id(id);
  if (api_url) a.api_url = std::move(*api_url);
  // A NULL token is never unsealed. One that fails to unseal fails the whole row, so a caller
  // can't mistake it for a record without a token and save that back.
  if (api_token) {
    auto plain = secrets.unseal(*api_token);
    if (!plain) return fail_wrap("api_token", plain.error());
    a.api_token = std::move(*plain);
  }
  if (default_model) a.default_model = std::move(*default_model);
  if (cli_path) a.cli_path = std::move(*cli_path);
  if (git_bash_path) a.git_bash_path = std::move(*git_bash_path);
  a.created_at = created.time;
  a.updated_at = updated.time;
  return a;
}

}  // namespace

// The record's token sealed as it is stored, once the record's texts are
// within their bounds (the sealed token measured as stored).
Result<std::string> BaseAgentRepository::sealed_token(const model::BaseAgent& a) const {
  auto token = secrets_.seal(a.api_token);
  if (!token) return fail_wrap("failed to seal api_token", token.error());
  // Runs before either caller's statement, so a text over its bound is refused with no row
  // touched.
  if (auto st = model::check_texts("base_agents", {{"api_url", a.api_url},
                                                  {"api_token", *token},
                                                  {"cli_path", a.cli_path},
                                                  {"git_bash_path", a.git_bash_path}});
      !st) {
    return tl::unexpected(st.error());
  }
  return token;
}

Status BaseAgentRepository::create(const ContextPtr& ctx, const model::BaseAgent& a) const {
  auto token = sealed_token(a);
  if (!token) return tl::unexpected(token.error());
  // The thirteen values are bound in the order of the column list. Inserting a record with
  // is_default set leaves the flag of other rows alone.
  auto r = base_.db.exec(ctx,
                         "INSERT INTO base_agents (id, name, type, api_url, api_token, default_model, cli_path, "
                         "git_bash_path, max_tokens, timeout_minutes, is_default, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         a.id.to_string(), a.name, a.type, a.api_url, *token, a.default_model, a.cli_path,
                         a.git_bash_path, a.max_tokens, a.timeout_minutes, a.is_default, a.created_at, a.updated_at);
  if (!r) return tl::unexpected(r.error());
  return {};
}

Result<model::BaseAgent> BaseAgentRepository::find_by_id(const ContextPtr& ctx, const Uuid& id) const {
  auto row = base_.db.query_one(ctx, std::string(kBaseAgentColumns) + "WHERE id = ?", id.to_string());
  if (!row) return fail_wrap("failed to find base agent", row.error());
  auto a = scan_base_agent(*row, secrets_);
  // Reading the row shares the prefix of the query, so a token that can't be unsealed gives
  // "failed to find base agent: api_token: <cause>".
  if (!a) return fail_wrap("failed to find base agent", a.error());
  return a;
}

Result<std::vector<model::BaseAgent>> BaseAgentRepository::list(const ContextPtr& ctx) const {
  // True sorts as 1 and false as 0, hence DESC to put the default first.
  auto rows = base_.db.query(ctx, std::string(kBaseAgentColumns) + "ORDER BY is_default DESC, type, name");
  if (!rows) return fail_wrap("failed to list base agents", rows.error());
  return detail::scan_all<model::BaseAgent>(
      *rows, [this](const db::Row& row) { return scan_base_agent(row, secrets_); }, "failed to scan base agent");
}

Status BaseAgentRepository::update(const ContextPtr& ctx, model::BaseAgent& a) const {
  // Stamped on the caller's record before sealing, so the new time stays there even when sealing
  // or the bounds check stops the update.
  a.updated_at = clock_.now();
  auto token = sealed_token(a);
  if (!token) return tl::unexpected(token.error());
  // The stored token is replaced with a.api_token sealed anew. A caller changing one field must
  // therefore pass a record that still holds the plain token, such as one from find_by_id.
  auto r = base_.db.exec(ctx,
                         "UPDATE base_agents SET name = ?, type = ?, api_url = ?, api_token = ?, default_model = ?, "
                         "cli_path = ?, git_bash_path = ?, max_tokens = ?, timeout_minutes = ?, is_default = ?, "
                         "updated_at = ? WHERE id = ?",
                         a.name, a.type, a.api_url, *token, a.default_model, a.cli_path, a.git_bash_path, a.max_tokens,
                         a.timeout_minutes, a.is_default, a.updated_at, a.id.to_string());
  if (!r) return tl::unexpected(r.error());
  return {};
}

Result<std::vector<std::string>> BaseAgentRepository::remove_unused(const ContextPtr& ctx, const Uuid& id) const {
  const std::string key = id.to_string();
  // Inside the subquery base_agents.is_default is the flag of the row about to be deleted. With
  // one role whose base_agent_id is NULL, deleting the default matches that role and removes
  // nothing, while deleting a base agent without the flag ignores it.
  auto r = base_.db.exec(ctx,
                         "DELETE FROM base_agents WHERE id = ? AND NOT EXISTS (SELECT 1 FROM agent_configs WHERE "
                         "base_agent_id = ? OR (base_agent_id IS NULL AND base_agents.is_default = true))",
                         key, key);
  if (!r) return tl::unexpected(r.error());
  std::vector<std::string> users;
  // Zero rows means that the id has no row or that roles hold it, so the query below looks for
  // their names.
  if (r->rows_affected > 0) return users;
  // Same conditions as in the DELETE and to be kept in step with it. Here the rows come from
  // agent_configs, so the flag has to be looked up by id.
  auto rows = base_.db.query(ctx,
                             "SELECT name FROM agent_configs WHERE base_agent_id = ? OR (base_agent_id IS NULL AND "
                             "EXISTS (SELECT 1 FROM base_agents WHERE id = ? AND is_default = true)) ORDER BY name",
                             key, key);
  if (!rows) return tl::unexpected(rows.error());
  for (const auto& row : *rows) {
    if (auto s = row.scan(users.emplace_back()); !s) return tl::unexpected(s.error());
  }
  return users;
}

Result<std::optional<model::BaseAgent>> BaseAgentRepository::find_default(const ContextPtr& ctx) const {
  auto row = base_.db.query_one(ctx, std::string(kBaseAgentColumns) + "WHERE is_default = true LIMIT 1");
  if (!row) {
    // Having no default is an ordinary answer here, unlike a missing row in find_by_id, so it is
    // told apart from real failures before wrapping.
    if (db::is_no_rows(row.error())) return std::optional<model::BaseAgent>();
    return fail_wrap("failed to find default base agent", row.error());
  }
  auto a = scan_base_agent(*row, secrets_);
  if (!a) return fail_wrap("failed to find default base agent", a.error());
  return std::optional<model::BaseAgent>(std::move(*a));
}

Status BaseAgentRepository::set_default(const ContextPtr& ctx, const Uuid& id) const {
  auto tx = base_.db.begin(ctx);
  if (!tx) return fail_wrap("failed to begin transaction", tx.error());
  // Rolled back by the transaction's destructor on every early return.
  if (auto r = tx->exec(ctx, "UPDATE base_agents SET is_default = false, updated_at = ? WHERE is_default = true",
                        clock_.now());
      !r) {
    return fail_wrap("failed to clear default", r.error());
  }
  // Must follow the clearing, which hits every flagged row. Moving the default from A to B clears
  // A, then flags B; the other way round B would be cleared too. An id that is already the default
  // is cleared and flagged again, ending with a new time.
  if (auto r = tx->exec(ctx, "UPDATE base_agents SET is_default = true, updated_at = ? WHERE id = ?", clock_.now(),
                        id.to_string());
      !r) {
    return fail_wrap("failed to set default", r.error());
  }
  return tx->commit();
}

// Touches only the given row and stamps it even if it carried no flag. An id without a row changes
// nothing and still succeeds.
Status BaseAgentRepository::clear_default(const ContextPtr& ctx, const Uuid& id) const {
  auto r = base_.db.exec(ctx, "UPDATE base_agents SET is_default = false, updated_at = ? WHERE id = ?", clock_.now(),
                         id.to_string());
  if (!r) return tl::unexpected(r.error());
  return {};
}

}  // namespace orbana::repo
