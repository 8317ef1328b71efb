#pragma once
// Table `waiting_messages`: the messages that wait for their thread's turn,
// oldest first (model::WaitingMessage). The thread's turn owner
// (service/agent/thread_turns.h) is the only writer; it adds, takes and
// drops rows under the thread's hold, so two writers of one thread never
// race for the next place.
//
//   WaitingMessageRepository waiting(db);
//   auto place = waiting.add(ctx, w, {.count = 20, .bytes = 16 << 20});
//   if (!place && place.error().has_code(kWaitingFull)) ...  // tell the person
//   auto next = waiting.oldest(ctx, thread_id);              // its turn came

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/database.h"
#include "model/message.h"

namespace orbana::repo {

// A thread's list is full: the message was not added.
inline constexpr ErrorCode kWaitingFull{"waiting list full"};
// A message fit, but its post's deadline passed while its add waited for
// the store (the adds of its thread before it, the store's writer, a
// lock): the store is busy, not down, and nothing of it was added.
inline constexpr ErrorCode kWaitingBusy{"waiting list busy"};
inline constexpr std::string_view kWaitingBusyText = "database error: store busy";

class WaitingMessageRepository {
 public:
  explicit WaitingMessageRepository(db::Database& db, const Clock& clock = Clock::system())
      : db_(db), clock_(clock) {}

  // How much one thread may hold.
  struct Bounds {
    std::int64_t count = 0;
    std::int64_t bytes = 0;
  };
  // Appends `w` to its thread's list with the next place, its size and the
  // current time (set on `w`), when the list stays within `bounds`; its
  // place (1 = next) on success. A full list fails with kWaitingFull
  // (Conflict) and adds nothing; the store's error as it is.
  Result<std::int64_t> add(const ContextPtr& ctx, model::WaitingMessage& w, Bounds bounds) const;
  // One message of a batch of adds, and what became of it: its place, or
  // kWaitingFull.
  struct Add {
    model::WaitingMessage* message = nullptr;
    Result<std::int64_t> place = 0;
  };
  // Appends each of `adds` (all of one thread) to the list in their order,
  // each within `bounds` as add() checks it, in one transaction: the
  // store's cost of a write is paid once for the batch. A message that does
  // not fit is refused alone (its `place` fails with kWaitingFull, or with
  // the bound of a text past it) and the others go on. A deadlock's victim is run again whole; any other failure
  // of the store is the batch's, and then none of it is added.
  Status add_all(const ContextPtr& ctx, std::span<Add> adds, Bounds bounds) const;
  // How many messages wait in the thread; reads no text.
  Result<std::int64_t> count(const ContextPtr& ctx, const Uuid& thread_id) const;
  // How many messages wait in the thread and their bytes; reads no text.
  Result<Bounds> held(const ContextPtr& ctx, const Uuid& thread_id) const;
  // The thread's list, oldest first; without `with_content` each text is
  // cut to its first 200 characters (a preview).
  Result<std::vector<model::WaitingMessage>> list(const ContextPtr& ctx, const Uuid& thread_id,
                                                  bool with_content) const;
  // The thread's oldest message with its text; none when nothing waits.
  Result<std::optional<model::WaitingMessage>> oldest(const ContextPtr& ctx, const Uuid& thread_id) const;
  // One message of the thread's list with its text; none when it does not
  // wait there (its turn came, it was taken back, or it is another's).
  Result<std::optional<model::WaitingMessage>> find(const ContextPtr& ctx, const Uuid& thread_id,
                                                    const Uuid& id) const;
  // Drops the message from its thread's list through `ex` (a transaction
  // that stores what the message became); false when it was not there.
  Result<bool> remove(db::Executor& ex, const ContextPtr& ctx, const Uuid& thread_id, const Uuid& id) const;
  // The same on its own (a message taken back), run again when the store
  // picks it as a deadlock's victim.
  Result<bool> remove(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& id) const;
  // The threads that have messages waiting.
  Result<std::vector<Uuid>> threads(const ContextPtr& ctx) const;

  // The handle the rows live in, for a transaction that moves a message
  // out of the list together with what it becomes.
  db::Database& database() const { return db_; }

 private:
  Status add_all_once(const ContextPtr& ctx, std::span<Add> adds, Bounds bounds) const;

  db::Database& db_;
  const Clock& clock_;
};

}  // namespace orbana::repo
