/*
 * Stores agent runs in agent_invocations and reads them back, building the SQL here and decoding
 * whole runs through one shared reader. New records go through insert, later changes through the
 * widest update_if_status, and both check the long texts before the database is asked to write.
 * Lists of a thread's runs drop a row that can't be read, while the lists by status or by config
 * and the list of ids fail as a whole. The selected columns, the scan and listed_columns share one
 * column order, so a change to one has to be made in all of them.
 */
#include "repo/invocation_repository.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "base/text_cut.h"
#include "db/store_error.h"
#include "db/time_forms.h"
#include "model/record_bounds.h"
#include "repo/conversation_rows.h"
#include "repo/readable_rows.h"

namespace orbana::repo {

namespace {

// A macro rather than a constant, so that it joins the neighbouring string literals at compile
// time. The order is the order in which read_invocation scans.
#define INVOCATION_COLUMNS                                                                               \
  "id, thread_id, agent_config_id, role, agent_name, status, input, full_prompt, output, started_at, "     \
  "completed_at, created_at, session_id, input_tokens, output_tokens, cache_read_tokens, "                 \
  "cache_creation_tokens, cost_usd, duration_ms, duration_api_ms"
// The added column stands last because read_invocation scans its `extra` targets after the run's
// own columns.
#define INVOCATION_COLUMNS_WITH_PROCESS INVOCATION_COLUMNS ", process_id"

// Reads the 20 columns and then `extra`, the columns a query adds after
// them. A status text the server never writes fails the read.
template <class... Extra>
Status read_invocation(const db::Row& row, model::AgentInvocation& inv, Extra&... extra) {
  // Ids, status and times are scanned into locals and converted below. agent_name, full_prompt and
  // session_id may be NULL in the table, hence the optionals; NULL and an empty text both end up
  // as "" in the record.
  std::string id, thread_id, config_id, status;
  std::optional<std::string> agent_name, full_prompt, session_id;
  db::SQLiteTimeScanner started, completed, created;
  Status s = row.scan(id, thread_id, config_id, inv.role, agent_name, status, inv.input, full_prompt, inv.output,
                      started, completed, created, session_id, inv.input_tokens, inv.output_tokens,
                      inv.cache_read_tokens, inv.cache_creation_tokens, inv.cost_usd, inv.duration_ms,
                      inv.duration_api_ms, extra...);
  if (!s) return s;
  // By now the scan has already written role, texts and usage into `inv`, so after a failure here
  // the record is half filled and the caller has to discard it.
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

// The strict reader: the first row that can't be read fails the whole list. `with_process` must be
// true exactly when the query selected process_id as its last column, since it decides how many
// columns are scanned.
Result<std::vector<model::AgentInvocation>> read_invocations(const db::Rows& rows, bool with_process) {
  std::vector<model::AgentInvocation> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto& inv = out.emplace_back();
    if (auto s = with_process ? read_invocation(row, inv, inv.process_id) : read_invocation(row, inv); !s) {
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
      [](const db::Row& row, model::AgentInvocation& inv) { return read_invocation(row, inv); });
}

// How a list reads the run's three long texts: for each, its first
// `chars` characters where the text stands among the run's columns, and
// after them its last `chars` characters (NULL, or the whole text, where
// the first hold it all) and its length in bytes. A character is at least a byte, so each end
// holds at least the bytes a cut to `chars` bytes keeps of it.
struct ListedColumns {
  std::string select;
  std::string ends;
};
// Builds the select list for runs with shortened texts. `select` keeps the positions of
// INVOCATION_COLUMNS, so read_invocation can read it, and `ends` adds a tail and a byte length for
// each text, six columns in all. With `chars` 100 the input gives "substr(input, 1, 100)" in
// `select`, and on SQLite "substr(input, -100), length(CAST(input AS BLOB))" in `ends`.
ListedColumns listed_columns(std::string_view db_type, std::size_t chars) {
  const bool mysql = db_type == "mysql";
  const std::string n = std::to_string(chars);
  ListedColumns out;
  out.select = "id, thread_id, agent_config_id, role, agent_name, status";
  // read_listed pairs the tails and lengths by position, so this order must stay the same there.
  for (const std::string_view c : {"input", "full_prompt", "output"}) {
    const std::string col(c);
    out.select += ", substr(" + col + ", 1, " + n + ")";
    // SQLite reads a long value whole for every mention of its column, so
    // each is mentioned as few times as the cut allows; its substr from the
    // end gives the whole of a shorter text, MySQL's gives nothing.
    if (mysql) {
      // CHAR_LENGTH counts characters and LENGTH bytes. A text of 40 three-byte characters with
      // `chars` 100 gives no tail but a length of 120, which tells the reader that the head,
      // though whole, may still need a cut.
      out.ends += ", CASE WHEN CHAR_LENGTH(" + col + ") > " + n + " THEN substr(" + col + ", -" + n + ") END, LENGTH(" +
                  col + ")";
    } else {
      // SQLite's length() counts characters for a text; the cast to BLOB makes it count bytes, the
      // unit of the limit.
      out.ends += ", substr(" + col + ", -" + n + "), length(CAST(" + col + " AS BLOB))";
    }
  }
  out.select +=
      ", started_at, completed_at, created_at, session_id, input_tokens, output_tokens, cache_read_tokens, "
      "cache_creation_tokens, cost_usd, duration_ms, duration_api_ms";
  return out;
}

// A text read as its ends, cut to `limit` bytes.
struct ReadEnds {
  std::optional<std::string> tail;
  std::optional<std::int64_t> bytes;

  // Shortens `head` in place when the stored text was longer than `limit` bytes. The size comes
  // from `bytes`, as `head` may be only the start of the text; a NULL text has no length and an
  // empty head, and is left alone. Without a tail the head holds the whole text and serves as both
  // ends: 40 three-byte characters under a limit of 100 arrive as a 120-byte head, no tail on
  // MySQL, and are cut from that head.
  void cut(std::string& head, std::size_t limit) const {
    const std::size_t size = bytes ? static_cast<std::size_t>(*bytes) : head.size();
    if (size <= limit) return;
    head = cut_head_tail({.head = head, .tail = tail ? std::string_view(*tail) : head, .bytes = size}, limit);
  }
};

// `limit` has to be the number given to listed_columns as `chars`; with a larger one the fetched
// ends could be too short for the cut. The scan targets follow the order of `ends`: tail, then
// length, for input, full prompt and output.
Status read_listed(const db::Row& row, model::AgentInvocation& inv, std::size_t limit) {
  std::array<ReadEnds, 3> ends;
  if (auto s = read_invocation(row, inv, ends[0].tail, ends[0].bytes, ends[1].tail, ends[1].bytes, ends[2].tail,
                               ends[2].bytes);
      !s) {
    return s;
  }
  ends[0].cut(inv.input, limit);
  ends[1].cut(inv.full_prompt, limit);
  ends[2].cut(inv.output, limit);
  return {};
}

}  // namespace

Status AgentInvocationRepository::create(const ContextPtr& ctx, const model::AgentInvocation& inv) const {
  return insert(base_.db, ctx, inv);
}

// `first` has to write through the executor it is given, since anything written elsewhere stays
// when the transaction rolls back. It may run more than once, so it must not rely on state that an
// earlier attempt changed.
Status AgentInvocationRepository::create_with(const ContextPtr& ctx, const model::AgentInvocation& inv,
                                              const std::function<Status(db::Executor&)>& first) const {
  return db::retry_deadlocks(ctx, [&]() -> Status {
    auto tx = base_.db.begin(ctx);
    if (!tx) return tl::unexpected(tx.error());
    if (auto s = first(*tx); !s) return s;  // the transaction rolls back
    if (auto s = insert(*tx, ctx, inv); !s) return s;
    // The commit is inside the retried function, so its error reaches retry_deadlocks as well.
    return tx->commit();
  });
}

// Takes any executor, which lets create write directly and create_with write inside its
// transaction. The usage columns and process_id are not named in the statement, so values set for
// them in `inv` are not stored by a create.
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
  // A missing row and a row that can't be decoded carry the same message prefix; only the cause
  // tells them apart.
  if (!row) return fail_wrap("failed to find invocation", row.error());
  model::AgentInvocation inv;
  if (auto s = read_invocation(*row, inv); !s) return fail_wrap("failed to find invocation", s.error());
  return inv;
}

Result<std::vector<model::AgentInvocation>> AgentInvocationRepository::find_by_thread_id(const ContextPtr& ctx,
                                                                                         const Uuid& thread_id) const {
  // created_at is the only sort key, so runs made in the same instant come in no fixed order.
  // Paging can't be built on this query; find_listed_by_thread adds the id for that.
  auto rows = base_.db.query(
      ctx, "SELECT " INVOCATION_COLUMNS " FROM agent_invocations WHERE thread_id = ? ORDER BY created_at DESC",
      thread_id.to_string());
  if (!rows) return fail_wrap("failed to find invocations", rows.error());
  return readable_invocations(base_.db, *rows);
}

// Pages by position instead of by offset: the caller passes the id of the last run it has, and the
// query continues below it. Runs added at the top meanwhile don't shift the next page.
Result<std::vector<model::AgentInvocation>> AgentInvocationRepository::find_listed_by_thread(
    const ContextPtr& ctx, const Uuid& thread_id, const ListPage& page) const {
  const ListedColumns columns = listed_columns(base_.db_type, page.text_bytes);
  std::string sql = "SELECT " + columns.select + columns.ends + " FROM agent_invocations WHERE thread_id = ?";
  // Named variables, so that both strings outlive the query call below whether or not db::Arg
  // copies them.
  const std::string thread = thread_id.to_string();
  const std::string before = page.before ? page.before->to_string() : std::string();
  std::vector<db::Arg> args{thread};
  if (page.before) {
    // The pair compares by created_at first and by id on a tie: after run (10:00, b) come (10:00,
    // a) and everything before 10:00. If the subquery finds no such run in this thread, the
    // comparison is NULL and no row passes.
    sql += " AND (created_at, id) < (SELECT created_at, id FROM agent_invocations WHERE id = ? AND thread_id = ?)";
    // The placeholders take the outer thread id, already in `args`, then the `before` id, then the
    // thread id again.
    args.emplace_back(before);
    args.emplace_back(thread);
  }
  // Both keys descend to agree with the pair comparison above; with another order, pages would
  // skip or repeat runs.
  sql += " ORDER BY created_at DESC, id DESC";
  if (page.limit > 0) sql += " LIMIT " + std::to_string(page.limit);
  auto rows = base_.db.query_args(ctx, sql, args);
  if (!rows) return fail_wrap("failed to find invocations", rows.error());
  // Rows that can't be read are dropped after LIMIT was applied, so a page may hold fewer runs
  // than the limit while older ones remain.
  return detail::read_readable<model::AgentInvocation>(
      base_.db, "agent_invocations", *rows,
      [&](const db::Row& row, model::AgentInvocation& inv) { return read_listed(row, inv, page.text_bytes); });
}

Result<std::vector<Uuid>> AgentInvocationRepository::find_ids_by_thread(const ContextPtr& ctx, const Uuid& thread_id,
                                                                        std::size_t limit) const {
  // LIMIT is always written here, so a `limit` of 0 gives no ids, unlike the list and the
  // completion window, where 0 means all.
  auto rows = base_.db.query(ctx,
                             "SELECT id FROM agent_invocations WHERE thread_id = ? ORDER BY created_at DESC LIMIT " +
                                 std::to_string(limit),
                             thread_id.to_string());
  if (!rows) return fail_wrap("failed to find invocations", rows.error());
  std::vector<Uuid> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string id;
    if (auto s = row.scan(id); !s) return fail_wrap("failed to find invocations", s.error());
    out.push_back(db::read_id(id));
  }
  return out;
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
  // The input isn't checked because the statement below doesn't write it. `output` is the text
  // that gets stored; `inv.output` is ignored in this overload.
  if (auto st = model::check_texts("agent_invocations", {{"full_prompt", inv.full_prompt}, {"output", output}}); !st) {
    return tl::unexpected(st.error());
  }
  std::string sql =
      "UPDATE agent_invocations SET status = ?, full_prompt = ?, output = ?, started_at = ?, "
      "completed_at = ?, session_id = ?, input_tokens = ?, output_tokens = ?, "
      "cache_read_tokens = ?, cache_creation_tokens = ?, cost_usd = ?, duration_ms = ?, "
      "duration_api_ms = ? WHERE id = ?";
  const std::string id = inv.id.to_string();
  // The order follows the placeholders: thirteen SET values, then the id for WHERE. The statuses
  // of `from` are appended after it, matching the clause added last.
  std::vector<db::Arg> args{model::to_text(inv.status), inv.full_prompt,           output,            inv.started_at,
                            inv.completed_at,     inv.session_id,            inv.input_tokens,  inv.output_tokens,
                            inv.cache_read_tokens, inv.cache_creation_tokens, inv.cost_usd,     inv.duration_ms,
                            inv.duration_api_ms,  id};
  // Two statuses produce " AND status IN (?, ?)": the first pass opens the list, the next adds ",
  // ?", and the bracket closes after the loop. An empty `from` adds nothing, which leaves the id
  // as the only condition.
  const char* separator = " AND status IN (?";
  for (const model::InvocationStatus status : from) {
    sql += separator;
    separator = ", ?";
    args.emplace_back(model::to_text(status));
  }
  if (from.size() != 0) sql += ")";
  // The status is tested within the UPDATE itself and not by a read before it, so there is no gap
  // between test and write in which another writer could change it.
  auto r = ex.exec_args(ctx, sql, args);
  if (!r) return tl::unexpected(r.error());
  // False covers both a missing id and a stored status outside `from`; the caller can't tell which
  // from the result.
  return r->rows_affected > 0;
}

Status AgentInvocationRepository::update(const ContextPtr& ctx, const model::AgentInvocation& inv) const {
  // The empty list means whatever status is stored. The flag is dropped, so a missing id counts as
  // success.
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
  // Strict reading: one run that can't be decoded makes the whole call fail instead of being left
  // out.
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

Result<std::vector<AgentInvocationRepository::EndedRun>> AgentInvocationRepository::find_recently_completed_by_thread(
    const ContextPtr& ctx, const Uuid& thread_id, std::int64_t since_minutes, std::size_t limit) const {
  // With the clock at 12:00 and 30 minutes the cutoff is 11:30; a run completed at 11:30 is still
  // in, one completed at 11:29 is out.
  const auto cutoff = clock_.now() - std::chrono::minutes(since_minutes);
  // The status words are literals and must stay equal to what to_text stores for those three
  // states. A run without a completion time never passes, since NULL >= ? isn't true.
  std::string sql =
      "SELECT id, agent_config_id, role, agent_name, status, session_id FROM agent_invocations WHERE thread_id = ? "
      "AND status IN ('completed', 'failed', 'interrupted') AND completed_at >= ? ORDER BY completed_at DESC";
  if (limit > 0) sql += " LIMIT " + std::to_string(limit);
  auto rows = base_.db.query(ctx, sql, thread_id.to_string(), cutoff);
  if (!rows) return fail_wrap("failed to find recently completed invocations", rows.error());
  // Decodes its own six columns, as read_invocation expects all twenty; the order is that of the
  // SELECT above.
  return detail::read_readable<EndedRun>(base_.db, "agent_invocations", *rows, [](const db::Row& row, EndedRun& run) {
    std::string id, config_id, status;
    std::optional<std::string> agent_name, session_id;
    if (auto s = row.scan(id, config_id, run.role, agent_name, status, session_id); !s) return s;
    const auto parsed = model::parse_invocation_status(status);
    // Wrapped in Status because a lambda without a declared return type needs the same type from
    // each of its returns.
    if (!parsed) return Status(fail(ErrorKind::Internal, "unknown invocation status \"" + status + "\""));
    run.id = db::read_id(id);
    run.agent_config_id = db::read_id(config_id);
    run.agent_name = agent_name.value_or("");
    run.status = *parsed;
    run.session_id = session_id.value_or("");
    return Status{};
  });
}

}  // namespace orbana::repo
