#pragma once
// The agent runs that agents ask of one another and that have not started
// yet, in memory only (a restart empties it).
//
// Entries live in sub-queues, one per thread and user. A request that
// repeats the last entry of its sub-queue (same source, intent and target
// list, still waiting) is merged into it instead of queued again; a
// sub-queue holds at most kMaxQueueDepth waiting entries. The queue
// processor takes entries out, marks them "processing" while it starts
// them, and removes them afterwards.
//
// One reader-writer lock guards the map and every entry's mutable fields
// (status, content, merged message ids). The other fields never change once
// an entry is queued, so holders of an EntryPtr may read them freely; an
// entry's content stops changing once it is "processing".

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/uuid.h"

namespace orbana::a2a {

enum class EntryStatus { Queued, Processing };

struct QueueEntry {
  Uuid id;  // nil: Enqueue gives it a new one
  Uuid thread_id;
  std::string user_id;
  std::string content;
  std::optional<Uuid> message_id;
  std::vector<Uuid> merged_msg_ids;  // messages of later entries merged into this one
  std::string source;                // "agent" for agent-to-agent entries
  std::vector<std::string> target_agents;
  std::string intent;  // "execute" for agent-to-agent entries
  EntryStatus status = EntryStatus::Queued;
  Clock::WallTime created_at{};  // zero: Enqueue sets now
  bool auto_execute = false;
  std::string caller_agent_id;

  // The role the processor runs: the first target, "" when there is none.
  std::string_view first_target() const {
    return target_agents.empty() ? std::string_view() : std::string_view(target_agents.front());
  }
};

using EntryPtr = std::shared_ptr<QueueEntry>;

enum class EnqueueOutcome { Merged, Full, Enqueued };

struct EnqueueResult {
  EnqueueOutcome outcome = EnqueueOutcome::Full;
  EntryPtr entry;             // the tail for Merged, the new entry for Enqueued, null for Full
  std::size_t queue_pos = 0;  // the sub-queue's length after the call; 0 for Full
};

// The most waiting entries one sub-queue holds.
inline constexpr std::size_t kMaxQueueDepth = 5;

class InvocationQueue {
 public:
  explicit InvocationQueue(const Clock& clock = Clock::system()) : clock_(clock) {}

  InvocationQueue(const InvocationQueue&) = delete;
  InvocationQueue& operator=(const InvocationQueue&) = delete;

  // Queues the entry as "queued", merging it into the sub-queue's tail when
  // that tail waits for the same thing; a full sub-queue refuses it.
  EnqueueResult enqueue(QueueEntry entry);

  // Operations on one sub-queue.
  //
  // The first waiting entry in list order, now "processing"; null when none.
  EntryPtr mark_processing(const Uuid& thread_id, std::string_view user_id);
  // Copies of the sub-queue's entries in order.
  std::vector<QueueEntry> list(const Uuid& thread_id, std::string_view user_id) const;

  // Operations on every sub-queue of a thread, named by its 36-character
  // lower-case id text (any other text matches nothing). Entry ids are
  // compared as their lower-case text too.
  //
  // Whether a waiting entry lists the role among its targets.
  bool has_queued_agent(std::string_view thread_id, std::string_view role_id) const;
  // Entries of any status whose source is "agent".
  std::size_t count_agent_entries_for_thread(std::string_view thread_id) const;
  // The waiting entry created first (the first met among equal times).
  EntryPtr peek_oldest_across_users(std::string_view thread_id) const;
  // Users with a non-empty sub-queue, without the empty user id, in no
  // fixed order.
  std::vector<std::string> list_users_for_thread(std::string_view thread_id) const;
  bool has_queued_for_thread(std::string_view thread_id) const;
  // "queued" -> "processing" for that entry; false when it is not waiting.
  bool mark_processing_by_id(std::string_view thread_id, std::string_view entry_id);
  // "processing" -> "queued" for that entry; false when it is not processing.
  bool rollback_processing(std::string_view thread_id, std::string_view entry_id);
  // Takes that "processing" entry out of its sub-queue; null when there is
  // no such entry in "processing".
  EntryPtr remove_processed_across_users(std::string_view thread_id, std::string_view entry_id);
  // Waiting entries marked for auto-execution, earliest first.
  std::vector<EntryPtr> list_auto_execute(std::string_view thread_id) const;

 private:
  using SubQueue = std::vector<EntryPtr>;
  using ThreadQueues = std::unordered_map<std::string, SubQueue>;  // by user id

  // The thread's sub-queues, or null. Caller holds the lock.
  const ThreadQueues* find_thread(std::string_view thread_id) const;
  ThreadQueues* find_thread(std::string_view thread_id);
  // The thread's entry with that id text and status; caller holds the lock.
  QueueEntry* find_entry(std::string_view thread_id, std::string_view entry_id, EntryStatus status);

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  // Thread id text -> user id -> sub-queue. An emptied sub-queue stays.
  std::unordered_map<std::string, ThreadQueues> threads_;
};

}  // namespace orbana::a2a
