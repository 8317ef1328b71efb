/*
 * Builds the SQL that stores, lists, counts and rewrites messages, and turns rows back into
 * model::Message values. Both create overloads go through create_at to insert, which checks text
 * bounds before it writes. The list reads select newest first so that LIMIT keeps the newest rows,
 * then reverse them in memory, except the mentions search, which stays newest first. Cursor reads
 * share rows_before_cursor, which extends the WHERE clause it is given. Message rows pass through
 * read_messages, which logs and drops unreadable ones, while the id lists and the count filter on
 * role in SQL.
 */
#include "repo/message_repository.h"

#include <algorithm>

#include "db/time_forms.h"
#include "model/record_bounds.h"
#include "repo/readable_rows.h"

namespace orbana::repo {

namespace {

// The order is a contract: read_message scans by position and insert binds its twelve values in
// this order, so a column added or moved here must change in both, and in the list
// find_history_by_thread_id spells out itself. id stays first because the log of a skipped row
// takes the row's id from the first column.
#define MESSAGE_COLUMNS                                                                                    \
  "id, thread_id, role, agent_id, content, content_blocks, message_type, metadata, created_at, mentions, " \
  "origin, reply_to"

// A role text the server never writes fails the read.
Status read_message(const db::Row& row, model::Message& m) {
  std::string id, thread_id, role;
  std::optional<std::string> mentions, origin, reply_to;
  db::SQLiteTimeScanner created;
  if (auto s = row.scan(id, thread_id, role, m.agent_id, m.content, m.content_blocks, m.message_type, m.metadata,
                        created, mentions, origin, reply_to);
      !s) {
    return s;
  }
  const auto parsed = model::parse_message_role(role);
  if (!parsed) return fail(ErrorKind::Internal, "unknown message role \"" + role + "\"");
  m.role = *parsed;
  m.id = db::read_id(id);
  m.thread_id = db::read_id(thread_id);
  m.created_at = created.time;
  // A mentions text that is not JSON, such as "[not json", leaves the list empty and the row
  // readable, unlike an unknown role.
  db::decode_json_column(mentions, m.mentions);
  m.origin = origin.value_or("");
  m.reply_to.reset();
  if (reply_to) m.reply_to = db::read_id(*reply_to);
  return {};
}

// The rows as messages in query order, without those that cannot be read.
std::vector<model::Message> read_messages(const db::Database& db, const db::Rows& rows) {
  // LIMIT has already been applied to these rows, so a skipped one shortens the list: one
  // unreadable row among ten gives nine messages.
  return detail::read_readable<model::Message>(db, "messages", rows, read_message);
}

// The message's texts against their bounds, before anything is written.
Status check_bounds(const model::Message& m, std::string_view mentions) {
  return model::check_texts("messages", {{"content", m.content},
                                         {"content_blocks", m.content_blocks.value_or("")},
                                         {"metadata", m.metadata.value_or("")},
                                         {"mentions", mentions}});
}

}  // namespace

Status MessageRepository::create(const ContextPtr& ctx, model::Message& m) const {
  return create(base_.db, ctx, m);
}

Status MessageRepository::create(db::Executor& ex, const ContextPtr& ctx, model::Message& m) const {
  return create_at(ex, ctx, m, clock_.now());
}

Status MessageRepository::create_at(db::Executor& ex, const ContextPtr& ctx, model::Message& m,
                                    model::Time at) const {
  // Both fields are set before the insert is tried, so an id the caller had put in m is
  // overwritten.
  m.id = Uuid::random();
  m.created_at = at;
  return insert(ex, ctx, m);
}

Status MessageRepository::insert(db::Executor& ex, const ContextPtr& ctx, const model::Message& m) const {
  // The mentions list alone is handed over as text: it is searched with LIKE.
  std::optional<std::string> mentions;
  // An empty list is stored as NULL, which LIKE does not match. {"a1", "b2"} becomes ["a1","b2"],
  // and the bound check measures that text of 11 bytes, quotes and brackets included.
  if (!m.mentions.empty()) mentions = dump_json(to_json_array(m.mentions));
  if (auto st = check_bounds(m, mentions.value_or("")); !st) return st;
  auto r = ex.exec(ctx,
                         "INSERT INTO messages (" MESSAGE_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         m.id.to_string(), m.thread_id.to_string(), model::to_text(m.role), m.agent_id, m.content,
                         m.content_blocks, m.message_type, m.metadata, m.created_at, mentions, m.origin,
                         db::id_or_null(m.reply_to));
  if (!r) return tl::unexpected(r.error());
  return {};
}

Result<std::vector<model::Message>> MessageRepository::find_by_thread_id(const ContextPtr& ctx, const Uuid& thread_id,
                                                                         std::int64_t limit) const {
  // Of m1 to m5 with a limit of 2 the query gives m5, m4, and the reverse below makes it m4, m5;
  // an ascending query with the same LIMIT would give m1, m2. The tie-break on id must match the
  // cursor condition in rows_before_cursor.
  auto rows = base_.db.query(
      ctx, "SELECT " MESSAGE_COLUMNS " FROM messages WHERE thread_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
      thread_id.to_string(), limit);
  if (!rows) return tl::unexpected(rows.error());
  auto out = read_messages(base_.db, *rows);
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::vector<model::Message>> MessageRepository::find_history_by_thread_id(const ContextPtr& ctx,
                                                                                 const Uuid& thread_id,
                                                                                 std::int64_t limit,
                                                                                 std::int64_t text_bytes,
                                                                                 std::int64_t blocks_bytes) const {
  // SUBSTR counts characters (SQLite's LENGTH too): a cut of n characters
  // holds n to 4n bytes, and holds more than n bytes only where the
  // content did.
  auto rows = base_.db.query(
      ctx,
      "SELECT id, thread_id, role, agent_id, SUBSTR(content, 1, ?), "
      "CASE WHEN LENGTH(content_blocks) <= ? THEN content_blocks END, message_type, metadata, created_at, mentions, "
      "origin, reply_to FROM messages WHERE thread_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
      text_bytes + 1, blocks_bytes, thread_id.to_string(), limit);
  if (!rows) return tl::unexpected(rows.error());
  // The cut columns stand in the places of content and content_blocks, so read_message scans these
  // rows like the others. With text_bytes 8 the query asks for 9 characters: a content of 8
  // letters comes back whole, a longer one as 9. The CASE has no ELSE, so oversized blocks become
  // NULL.
  auto out = read_messages(base_.db, *rows);
  std::reverse(out.begin(), out.end());
  return out;
}

Result<db::Rows> MessageRepository::rows_before_cursor(const ContextPtr& ctx, const Uuid& thread_id,
                                                      std::string_view cursor, std::int64_t limit,
                                                      std::string_view select) const {
  // The lookup is by id alone, so a cursor from another thread is accepted and serves as a point
  // in time.
  auto row = base_.db.query_one(ctx, "SELECT created_at FROM messages WHERE id = ?", cursor);
  if (!row) return fail_wrap("cursor message not found", row.error());
  db::SQLiteTimeScanner at;
  if (auto s = row->read(0, at); !s) return fail_wrap("cursor message not found", s.error());

  // Compare with the cursor's time exactly as stored: SQLite compares time
  // texts, and the stored text keeps the offset it was written with, which
  // writing the time again in today's zone would not.
  std::string stored_text;
  // The parsed time is the fallback bound, for a stored value that is neither text nor bytes.
  db::Arg bound(at.time);
  const db::Value& v = (*row)[0];
  if (at.valid && (v.type() == db::Value::Type::Text || v.type() == db::Value::Type::Blob)) {
    stored_text = v.as_bytes();
    // The bound ends before " m=": "T m=+1.5" is bound as "T". The m > 0 test keeps a text that
    // starts with the marker whole, since cutting it would leave an empty bound.
    if (auto m = stored_text.find(" m="); m != std::string::npos && m > 0) stored_text.resize(m);
    bound = db::Arg(stored_text);
  }
  const std::string cursor_id(cursor);
  // This is appended to select, so select must end inside its WHERE clause and hold one
  // placeholder, the thread id. The bound is passed twice, for the earlier and the equal time.
  // With ids a, b, c at one time and c as cursor, b and a follow, and c itself meets neither
  // condition.
  const std::string sql = std::string(select) +
                          " AND (created_at < ? OR (created_at = ? AND id < ?)) "
                          "ORDER BY created_at DESC, id DESC LIMIT ?";
  return base_.db.query(ctx, sql, thread_id.to_string(), bound, bound, cursor_id, limit);
}

Result<std::vector<model::Message>> MessageRepository::find_by_thread_id_before_cursor(const ContextPtr& ctx,
                                                                                       const Uuid& thread_id,
                                                                                       std::string_view cursor,
                                                                                       std::int64_t limit) const {
  auto rows = rows_before_cursor(ctx, thread_id, cursor, limit,
                                 "SELECT " MESSAGE_COLUMNS " FROM messages WHERE thread_id = ?");
  if (!rows) return tl::unexpected(rows.error());
  auto out = read_messages(base_.db, *rows);
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

// The roles a page shows: a row with a role this server never writes is
// left out.
const std::string& shown_roles() {
  // Built on the first call and kept, so the returned reference stays valid. A role the server
  // starts to write must be added both here and in count_by_thread_id, or page ids and count would
  // disagree.
  static const std::string sql = detail::written_values(
      "role", {model::to_text(model::MessageRole::User), model::to_text(model::MessageRole::Agent)});
  return sql;
}

// The first column of each row as ids, oldest first.
std::vector<Uuid> ids_oldest_first(const db::Rows& rows) {
  std::vector<Uuid> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(db::read_id(row[0].as_bytes()));
  std::reverse(ids.begin(), ids.end());
  return ids;
}

}  // namespace

Result<std::vector<Uuid>> MessageRepository::find_page_ids(const ContextPtr& ctx, const Uuid& thread_id,
                                                           std::int64_t limit) const {
  // The role filter runs before LIMIT, so a row with an unknown role takes no place among the ids
  // returned.
  static const std::string sql = "SELECT id FROM messages WHERE thread_id = ? AND " + shown_roles() +
                                 " ORDER BY created_at DESC, id DESC LIMIT ?";
  auto rows = base_.db.query(ctx, sql, thread_id.to_string(), limit);
  if (!rows) return tl::unexpected(rows.error());
  return ids_oldest_first(*rows);
}

Result<std::vector<Uuid>> MessageRepository::find_page_ids_before_cursor(const ContextPtr& ctx,
                                                                         const Uuid& thread_id,
                                                                         std::string_view cursor,
                                                                         std::int64_t limit) const {
  // The role values are part of the text rather than bound, which leaves the thread id as the one
  // placeholder rows_before_cursor expects.
  static const std::string select = "SELECT id FROM messages WHERE thread_id = ? AND " + shown_roles();
  auto rows = rows_before_cursor(ctx, thread_id, cursor, limit, select);
  if (!rows) return tl::unexpected(rows.error());
  return ids_oldest_first(*rows);
}

Result<std::optional<model::Message>> MessageRepository::find_in_thread(const ContextPtr& ctx,
                                                                        const Uuid& thread_id,
                                                                        const Uuid& id) const {
  // A query for rows, not for one row, makes a missing message an empty set instead of an error. A
  // row that read_messages skips ends as an empty optional too.
  auto rows = base_.db.query(ctx, "SELECT " MESSAGE_COLUMNS " FROM messages WHERE id = ? AND thread_id = ?",
                             id.to_string(), thread_id.to_string());
  if (!rows) return tl::unexpected(rows.error());
  auto found = read_messages(base_.db, *rows);
  if (found.empty()) return std::optional<model::Message>();
  return std::optional<model::Message>(std::move(found.front()));
}

Result<std::int64_t> MessageRepository::count_by_thread_id(const ContextPtr& ctx, const Uuid& thread_id) const {
  // Only the rows a page can show: one with a role this server never
  // writes is left out of the pages, so of the count too.
  static const std::string sql =
      "SELECT COUNT(*) FROM messages WHERE thread_id = ? AND " +
      detail::written_values("role", {model::to_text(model::MessageRole::User), model::to_text(model::MessageRole::Agent)});
  // COUNT(*) yields a row even when nothing matches, so a thread without messages gives 0, not a
  // not-found error.
  auto row = base_.db.query_one(ctx, sql, thread_id.to_string());
  if (!row) return tl::unexpected(row.error());
  return row->get<std::int64_t>(0);
}

Result<std::vector<model::Message>> MessageRepository::find_mentions_for_agent(const ContextPtr& ctx,
                                                                               const Uuid& thread_id,
                                                                               std::string_view agent_id,
                                                                               std::int64_t limit) const {
  // The pattern relies on insert storing the list as JSON text. The quotes make it match whole
  // ids: "agent" gives %"agent"%, which does not match ["agent-a"], where a hyphen follows the
  // word.
  const std::string pattern = "%\"" + std::string(agent_id) + "\"%";
  auto rows = base_.db.query(ctx,
                             "SELECT " MESSAGE_COLUMNS
                             " FROM messages WHERE thread_id = ? AND mentions LIKE ? "
                             "ORDER BY created_at DESC, id DESC LIMIT ?",
                             thread_id.to_string(), pattern, limit);
  if (!rows) return tl::unexpected(rows.error());
  return read_messages(base_.db, *rows);
}

Status MessageRepository::update(const ContextPtr& ctx, const model::Message& m) const {
  // Mentions are not rewritten by this statement, so an empty text takes their place in the check.
  if (auto st = check_bounds(m, {}); !st) return st;
  // An empty optional is written as NULL and clears what was stored. The number of rows changed is
  // not looked at, so an id that matches nothing still succeeds.
  auto r = base_.db.exec(ctx, "UPDATE messages SET content_blocks = ?, metadata = ?, content = ? WHERE id = ?",
                         m.content_blocks, m.metadata, m.content, m.id.to_string());
  if (!r) return tl::unexpected(r.error());
  return {};
}

}  // namespace orbana::repo
