#include "repo/invocation_repository.h"

#include <chrono>
#include <string>
#include <vector>

#include "db/store_error.h"
#include "db/time_forms.h"
#include "model/record_bounds.h"
#include "repo/conversation_rows.h"
#include "repo/readable_rows.h"

namespace orbana::repo {

namespace {

#define INVOCATION_HEAD_COLUMNS                                                                              \
  "id, thread_id, agent_config_id, role, agent_name, status, input, full_prompt, output, started_at, " \
  "completed_at, created_at"
#define INVOCATION_TAIL_COLUMNS                                                                           \
  "session_id, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, cost_usd, duration_ms, " \
  "duration_api_ms"
#define INVOCATION_COLUMNS INVOCATION_HEAD_COLUMNS ", " INVOCATION_TAIL_COLUMNS
#define INVOCATION_COLUMNS_WITH_PROCESS INVOCATION_HEAD_COLUMNS ", process_id, " INVOCATION_TAIL_COLUMNS

// Reads the 20 columns, or the 21 with process_id after created_at. A
// status text the server never writes fails the read.
Status read_invocation(const db::Row& row, model::AgentInvocation& inv, bool with_process) {
  std::string id, thread_id, config_id, status;
  std::optional<std::string> agent_name, full_prompt, session_id;
  db::SQLiteTimeScanner started, completed, created;
  auto head = [&](auto&... tail) {
    return row.scan(id, thread_id, config_id, inv.role, agent_name, status, inv.input, full_prompt, inv.output,
                    started, completed, created, tail...);
  };
  Status s = with_process ? head(inv.process_id, session_id, inv.input_tokens, inv.output_tokens,
                                 inv.cache_read_tokens, inv.cache_creation_tokens, inv.cost_usd, inv.duration_ms,
                                 inv.duration_api_ms)
                          : head(session_id, inv.input_tokens, inv.output_tokens, inv.cache_read_tokens,
                                 inv.cache_creation_tokens, inv.cost_usd, inv.duration_ms, inv.duration_api_ms);
  if (!s) return s;
  const auto parsed = model::parse_invocation_status(status);
  if (!parsed) return fail(ErrorKind::Internal, "unknown invocation status \"" + status + "\"");
  inv.status = *parsed;
  inv.id = db::read_id(id);
  inv.thread_id = db::read_id(thread_id);
  inv.agent_config_id = db::read_id(config_id);
  inv.agent_name = agent_name.value_or("");
  inv.full_prompt = full_prompt.value_or("");
  inv.session_id = session_id.value_or("");
  inv.started_at = detail::optional_time(started);
  inv.completed_at = detail::optional_time(completed);
  inv.created_at = created.time;
  return {};
}

Result<std::vector<model::AgentInvocation>> read_invocations(const db::Rows& rows, bool with_process) {
  std::vector<model::AgentInvocation> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (auto s = read_invocation(row, out.emplace_back(), with_process); !s) {
      return fail_wrap("failed to scan invocation", s.error());
    }
  }
  return out;
}

// A thread's runs in query order, without those that cannot be read: one
// damaged row hides none of the thread's other runs.
std::vector<model::AgentInvocation> readable_invocations(const db::Database& db, const db::Rows& rows) {
  return detail::read_readable<model::AgentInvocation>(
      db, "agent_invocations", rows,
      [](const db::Row& row, model::AgentInvocation& inv) { return read_invocation(row, inv, false); });
}

}  // namespace

Status AgentInvocationRepository::create(const ContextPtr& ctx, const model::AgentInvocation& inv) const {
  return insert(base_.db, ctx, inv);
}

Status AgentInvocationRepository::create_with(const ContextPtr& ctx, const model::AgentInvocation& inv,
                                              const std::function<Status(db::Executor&)>& first) const {
  return db::retry_deadlocks(ctx, [&]() -> Status {
    auto tx = base_.db.begin(ctx);
    if (!tx) return tl::unexpected(tx.error());
    if (auto s = first(*tx); !s) return s;  // the transaction rolls back
    if (auto s = insert(*tx, ctx, inv); !s) return s;
    return tx->commit();
  });
}

Status AgentInvocationRepository::insert(db::Executor& ex, const ContextPtr& ctx, const model::AgentInvocation& inv) {
  if (auto st = model::check_texts("agent_invocations", {{"input", inv.input},
                                                        {"full_prompt", inv.full_prompt},
                                                        {"output", inv.output}});
      !st) {
    return st;
  }
  auto r = ex.exec(ctx,
                         "INSERT INTO agent_invocations (id, thread_id, agent_config_id, role, agent_name, status, "
                         "input, full_prompt, output, started_at, completed_at, created_at, session_id) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         inv.id.to_string(), inv.thread_id.to_string(), inv.agent_config_id.to_string(), inv.role,
                         inv.agent_name, model::to_text(inv.status), inv.input, inv.full_prompt, inv.output,
                         inv.started_at, inv.completed_at, inv.created_at, inv.session_id);
  if (!r) return tl::unexpected(r.error());
  return {};
}

Result<model::AgentInvocation> AgentInvocationRepository::find_by_id(const ContextPtr& ctx, const Uuid& id) const {
  auto row = base_.db.query_one(ctx, "SELECT " INVOCATION_COLUMNS " FROM agent_invocations WHERE id = ?",
                                id.to_string());
  if (!row) return fail_wrap("failed to find invocation", row.error());
  model::AgentInvocation inv;
  if (auto s = read_invocation(*row, inv, false); !s) return fail_wrap("failed to find invocation", s.error());
  return inv;
}

Result<std::vector<model::AgentInvocation>> AgentInvocationRepository::find_by_thread_id(const ContextPtr& ctx,
                                                                                         const Uuid& thread_id) const {
  auto rows = base_.db.query(
      ctx, "SELECT " INVOCATION_COLUMNS " FROM agent_invocations WHERE thread_id = ? ORDER BY created_at DESC",
      thread_id.to_string());
  if (!rows) return fail_wrap("failed to find invocations", rows.error());
  return readable_invocations(base_.db, *rows);
}

Result<bool> AgentInvocationRepository::update_if_status(const ContextPtr& ctx, const model::AgentInvocation& inv,
                                                         std::initializer_list<model::InvocationStatus> from) const {
  return update_if_status(base_.db, ctx, inv, from);
}

Result<bool> AgentInvocationRepository::update_if_status(db::Executor& ex, const ContextPtr& ctx,
                                                         const model::AgentInvocation& inv,
                                                         std::initializer_list<model::InvocationStatus> from) const {
  return update_if_status(ex, ctx, inv, from, inv.output);
}

Result<bool> AgentInvocationRepository::update_if_status(db::Executor& ex, const ContextPtr& ctx,
                                                         const model::AgentInvocation& inv,
                                                         std::initializer_list<model::InvocationStatus> from,
                                                         std::string_view output) const {
  if (auto st = model::check_texts("agent_invocations", {{"full_prompt", inv.full_prompt}, {"output", output}}); !st) {
    return tl::unexpected(st.error());
  }
  std::string sql =
      "UPDATE agent_invocations SET status = ?, full_prompt = ?, output = ?, started_at = ?, "
      "completed_at = ?, session_id = ?, input_tokens = ?, output_tokens = ?, "
      "cache_read_tokens = ?, cache_creation_tokens = ?, cost_usd = ?, duration_ms = ?, "
      "duration_api_ms = ? WHERE id = ?";
  const std::string id = inv.id.to_string();
  std::vector<db::Arg> args{model::to_text(inv.status), inv.full_prompt,           output,            inv.started_at,
                            inv.completed_at,     inv.session_id,            inv.input_tokens,  inv.output_tokens,
                            inv.cache_read_tokens, inv.cache_creation_tokens, inv.cost_usd,     inv.duration_ms,
                            inv.duration_api_ms,  id};
  const char* separator = " AND status IN (?";
  for (const model::InvocationStatus status : from) {
    sql += separator;
    separator = ", ?";
    args.emplace_back(model::to_text(status));
  }
  if (from.size() != 0) sql += ")";
  auto r = ex.exec_args(ctx, sql, args);
  if (!r) return tl::unexpected(r.error());
  return r->rows_affected > 0;
}

Status AgentInvocationRepository::update(const ContextPtr& ctx, const model::AgentInvocation& inv) const {
  if (auto r = update_if_status(ctx, inv, {}); !r) return tl::unexpected(r.error());
  return {};
}

Result<std::vector<model::AgentInvocation>> AgentInvocationRepository::find_by_status(
    const ContextPtr& ctx, model::InvocationStatus status) const {
  auto rows = base_.db.query(
      ctx,
      "SELECT " INVOCATION_COLUMNS_WITH_PROCESS " FROM agent_invocations WHERE status = ? ORDER BY created_at DESC",
      model::to_text(status));
  if (!rows) return fail_wrap("failed to find invocations by status", rows.error());
  return read_invocations(*rows, true);
}

Result<std::vector<AgentInvocationRepository::RunPlace>> AgentInvocationRepository::find_places_by_config(
    const ContextPtr& ctx, const Uuid& agent_config_id, model::InvocationStatus status) const {
  auto rows = base_.db.query(ctx,
                             "SELECT id, thread_id FROM agent_invocations WHERE agent_config_id = ? AND status = ? "
                             "ORDER BY created_at DESC",
                             agent_config_id.to_string(), model::to_text(status));
  if (!rows) return fail_wrap("failed to find invocations by agent config", rows.error());
  std::vector<RunPlace> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string id, thread_id;
    if (auto s = row.scan(id, thread_id); !s) return fail_wrap("failed to find invocations by agent config", s.error());
    out.push_back({db::read_id(id), db::read_id(thread_id)});
  }
  return out;
}

Result<std::vector<model::AgentInvocation>> AgentInvocationRepository::find_recently_completed_by_thread(
    const ContextPtr& ctx, const Uuid& thread_id, std::int64_t since_minutes) const {
  const auto cutoff = clock_.now() - std::chrono::minutes(since_minutes);
  auto rows = base_.db.query(ctx,
                             "SELECT " INVOCATION_COLUMNS
                             " FROM agent_invocations WHERE thread_id = ? "
                             "AND status IN ('completed', 'failed', 'interrupted') AND completed_at >= ? "
                             "ORDER BY completed_at DESC",
                             thread_id.to_string(), cutoff);
  if (!rows) return fail_wrap("failed to find recently completed invocations", rows.error());
  return readable_invocations(base_.db, *rows);
}

}  // namespace orbana::repo
