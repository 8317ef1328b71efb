#pragma once
// Table `messages`.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "model/message.h"

namespace orbana::repo {

// Messages of one thread are ordered by creation time and, among equal
// times, by id, so that a page boundary never splits or skips messages that
// share a time. The lists leave out, and log, a row whose role this server
// never writes (repo/readable_rows.h).
class MessageRepository {
 public:
  explicit MessageRepository(db::BaseRepository base, const Clock& clock = Clock::system())
      : base_(std::move(base)), clock_(clock) {}

  // Gives the record a new random id and the current time (kept even when
  // the insert fails), then stores it. The database's error as it is.
  Status create(const ContextPtr& ctx, model::Message& m) const;
  // The same through `ex`, which may be a transaction.
  Status create(db::Executor& ex, const ContextPtr& ctx, model::Message& m) const;
  // The same, dated `at` rather than now: a message stored late that
  // belongs where it was said (a repaired run's reply).
  Status create_at(db::Executor& ex, const ContextPtr& ctx, model::Message& m, model::Time at) const;
  // Stores the record with the id and time it has (a message that waited
  // keeps the id it was acknowledged with).
  Status insert(db::Executor& ex, const ContextPtr& ctx, const model::Message& m) const;
  // The thread's newest `limit` messages, oldest first.
  Result<std::vector<model::Message>> find_by_thread_id(const ContextPtr& ctx, const Uuid& thread_id,
                                                        std::int64_t limit) const;
  // The thread's newest `limit` messages, oldest first, as a history reads
  // them: each content cut to its first `text_bytes` + 1 characters (so a
  // content longer than `text_bytes` bytes reads longer than that), and the
  // content blocks left out (null) where they are longer than
  // `blocks_bytes`. What a history holds is then bounded before it is read,
  // whatever the thread's messages hold.
  Result<std::vector<model::Message>> find_history_by_thread_id(const ContextPtr& ctx, const Uuid& thread_id,
                                                                std::int64_t limit, std::int64_t text_bytes,
                                                                std::int64_t blocks_bytes) const;
  // The thread's newest `limit` messages before the cursor message (which may
  // belong to any thread), oldest first. An unknown cursor fails with
  // "cursor message not found: <cause>" (NotFound).
  Result<std::vector<model::Message>> find_by_thread_id_before_cursor(const ContextPtr& ctx, const Uuid& thread_id,
                                                                      std::string_view cursor,
                                                                      std::int64_t limit) const;
  // The ids of the messages a page shows, oldest first: those of
  // find_by_thread_id and find_by_thread_id_before_cursor (whose failures
  // they share), for a page read a message at a time.
  Result<std::vector<Uuid>> find_page_ids(const ContextPtr& ctx, const Uuid& thread_id, std::int64_t limit) const;
  Result<std::vector<Uuid>> find_page_ids_before_cursor(const ContextPtr& ctx, const Uuid& thread_id,
                                                        std::string_view cursor, std::int64_t limit) const;
  // The message of that id in the thread; none when it is not there (gone,
  // of another thread, or of a role a page does not show).
  Result<std::optional<model::Message>> find_in_thread(const ContextPtr& ctx, const Uuid& thread_id,
                                                       const Uuid& id) const;
  // The thread's messages the pages above can show: a row with a role this
  // server never writes counts as little as it shows.
  Result<std::int64_t> count_by_thread_id(const ContextPtr& ctx, const Uuid& thread_id) const;
  // The thread's messages whose mentions hold `agent_id`, newest first.
  Result<std::vector<model::Message>> find_mentions_for_agent(const ContextPtr& ctx, const Uuid& thread_id,
                                                              std::string_view agent_id, std::int64_t limit) const;
  // Rewrites content blocks, metadata and content. A missing id is no error.
  Status update(const ContextPtr& ctx, const model::Message& m) const;

 private:
  // `select` (which binds the thread id first and ends in its WHERE
  // conditions) for the thread's newest `limit` messages before the cursor,
  // newest first.
  Result<db::Rows> rows_before_cursor(const ContextPtr& ctx, const Uuid& thread_id, std::string_view cursor,
                                      std::int64_t limit, std::string_view select) const;

  db::BaseRepository base_;
  const Clock& clock_;
};

}  // namespace orbana::repo
