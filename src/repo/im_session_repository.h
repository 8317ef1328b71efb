#pragma once
// Table `im_sessions`: which thread a chat of a messaging platform talks to.

#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/database.h"
#include "model/im_session.h"

namespace orbana::repo {

class IMSessionRepository {
 public:
  explicit IMSessionRepository(db::Database& db, const Clock& clock = Clock::system()) : db_(db), clock_(clock) {}

  // Stores the record with the current time as both times; only on success
  // are the record's times set. "failed to create im_session: <cause>".
  Status create(const ContextPtr& ctx, model::IMSession& s) const;
  // The chat's session: its newest active one, else its newest inactive
  // one. "failed to find im_session by chat_id: <cause>", a missing row
  // included.
  Result<model::IMSession> find_by_chat_id(const ContextPtr& ctx, std::string_view platform,
                                           std::string_view chat_id) const;
  // "failed to find im_session by thread_id: <cause>", a missing row included.
  Result<model::IMSession> find_by_thread_id(const ContextPtr& ctx, const Uuid& thread_id) const;
  // Sets last_message_at and updated_at to now.
  // "failed to update last_message_at: <cause>".
  Status update_last_message_at(const ContextPtr& ctx, const Uuid& id) const;
  // Marks the session inactive (updated_at now): its chat no longer talks
  // to its thread. "failed to deactivate im_session: <cause>".
  Status deactivate(const ContextPtr& ctx, const Uuid& id) const;

 private:
  db::Database& db_;
  const Clock& clock_;
};

}  // namespace orbana::repo
