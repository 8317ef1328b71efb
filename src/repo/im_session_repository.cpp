/*
 * Stores which thread a chat is tied to and finds that session by chat or by thread. Both finds
 * select the shared columns and fill the record through read_session; a missing row is an error
 * there. The two updates go by session id and do not look at the affected rows, so an unknown id
 * still gives success.
 */
#include "repo/im_session_repository.h"

#include "db/store.h"

namespace orbana::repo {

namespace {

// The insert binds and read_session scans in this order, so a change here must be made in both.
#define IM_SESSION_COLUMNS                                                                                   \
  "id, platform, chat_id, chat_type, thread_id, project_id, user_id, user_name, last_message_at, is_active, " \
  "created_at, updated_at"

// The times come back as time values (date-time columns); anything else
// fails the read.
Status read_session(const db::Row& row, model::IMSession& s) {
  // The ids arrive as text and are converted after the scan. The other fields are scanned straight
  // into `s`, so after a failure it may be partly filled and must be dropped, as both callers do.
  std::string id, thread_id, project_id;
  if (auto r = row.scan(id, s.platform, s.chat_id, s.chat_type, thread_id, project_id, s.user_id, s.user_name,
                        s.last_message_at, s.is_active, s.created_at, s.updated_at);
      !r) {
    return r;
  }
  s.id = db::read_id(id);
  s.thread_id = db::read_id(thread_id);
  s.project_id = db::read_id(project_id);
  return {};
}

}  // namespace

Status IMSessionRepository::create(const ContextPtr& ctx, model::IMSession& s) const {
  // One reading of the clock serves both times, so they start out equal. The record's own values
  // for them are ignored, while its last_message_at is stored as given.
  const auto now = clock_.now();
  auto r = db_.exec(ctx, "INSERT INTO im_sessions (" IM_SESSION_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    s.id.to_string(), s.platform, s.chat_id, s.chat_type, s.thread_id.to_string(),
                    s.project_id.to_string(), s.user_id, s.user_name, s.last_message_at, s.is_active, now, now);
  if (!r) return fail_wrap("failed to create im_session", r.error());
  s.created_at = now;
  s.updated_at = now;
  return {};
}

Result<model::IMSession> IMSessionRepository::find_by_chat_id(const ContextPtr& ctx, std::string_view platform,
                                                              std::string_view chat_id) const {
  // The active flag sorts before the age: an active session from Monday wins over an inactive one
  // from Tuesday. The result can therefore be inactive, and callers that care must check
  // is_active.
  auto row = db_.query_one(ctx, "SELECT " IM_SESSION_COLUMNS " FROM im_sessions WHERE platform = ? AND chat_id = ? "
                           "ORDER BY is_active DESC, created_at DESC LIMIT 1",
                           platform, chat_id);
  if (!row) return fail_wrap("failed to find im_session by chat_id", row.error());
  model::IMSession s;
  if (auto r = read_session(*row, s); !r) return fail_wrap("failed to find im_session by chat_id", r.error());
  return s;
}

Result<model::IMSession> IMSessionRepository::find_by_thread_id(const ContextPtr& ctx, const Uuid& thread_id) const {
  // Inactive sessions match too, as nothing here filters on the flag.
  auto row = db_.query_one(ctx, "SELECT " IM_SESSION_COLUMNS " FROM im_sessions WHERE thread_id = ?",
                           thread_id.to_string());
  if (!row) return fail_wrap("failed to find im_session by thread_id", row.error());
  model::IMSession s;
  if (auto r = read_session(*row, s); !r) return fail_wrap("failed to find im_session by thread_id", r.error());
  return s;
}

Status IMSessionRepository::update_last_message_at(const ContextPtr& ctx, const Uuid& id) const {
  const auto now = clock_.now();
  auto r = db_.exec(ctx, "UPDATE im_sessions SET last_message_at = ?, updated_at = ? WHERE id = ?", now, now,
                    id.to_string());
  if (!r) return fail_wrap("failed to update last_message_at", r.error());
  return {};
}

Status IMSessionRepository::deactivate(const ContextPtr& ctx, const Uuid& id) const {
  // The row stays and keeps its last_message_at. find_by_chat_id can still return it when the chat
  // has no active session.
  auto r = db_.exec(ctx, "UPDATE im_sessions SET is_active = 0, updated_at = ? WHERE id = ?", clock_.now(), id.to_string());
  if (!r) return fail_wrap("failed to deactivate im_session", r.error());
  return {};
}

}  // namespace orbana::repo
