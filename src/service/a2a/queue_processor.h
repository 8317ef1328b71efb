#pragma once
// Starts queued agent-to-agent entries: at most one start at a time per
// thread and role (the slot), earliest entry first, and after each start
// the next entries of the thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "service/a2a/invocation_queue.h"
#include "events/service_events.h"

namespace orbana {
class TaskPool;
}

namespace orbana::a2a {

class InvocationRegistry;

// Starts one agent run of the role in the thread with the content as input;
// answers once the run has been started (the engine's spawn in the
// server).
using SpawnAgentFn = std::function<Status(const ContextPtr& ctx, const Uuid& thread_id, std::string_view role_id,
                                          std::string_view content)>;
// Records when a queued message was delivered (Unix milliseconds).
using MessageUpdaterFn =
    std::function<Status(const ContextPtr& ctx, std::string_view message_id, std::int64_t delivered_at)>;

struct QueueProcessorDeps {
  InvocationQueue* queue = nullptr;              // null: nothing is ever started
  const InvocationRegistry* registry = nullptr;  // null: no role counts as running
  events::ServiceEvents* events = nullptr;           // null: nothing is announced
  SpawnAgentFn spawn_agent;                      // unset: every start fails
  MessageUpdaterFn message_updater;
  TaskPool* pool = nullptr;  // runs the starts; required
  const Clock* clock = &Clock::system();
};

class QueueProcessor {
 public:
  explicit QueueProcessor(QueueProcessorDeps deps);

  QueueProcessor(const QueueProcessor&) = delete;
  QueueProcessor& operator=(const QueueProcessor&) = delete;

  // Starts, each in a task of its own, the earliest waiting auto-execute
  // entry of every role of the thread whose slot is free.
  Status try_auto_execute(const ContextPtr& ctx, const Uuid& thread_id);
  // After a successful start: looks for the thread's next entries.
  Status on_invocation_complete(const ContextPtr& ctx, const Uuid& thread_id, std::string_view role_id,
                                events::QueueUpdated::Outcome status);
  // Frees the slot of the thread and role.
  void release_slot(const Uuid& thread_id, std::string_view role_id);

  // Starts the thread's oldest waiting entry across users when its slot is
  // free and it is its user's first waiting entry.
  Status try_execute_next_across_users(const ContextPtr& ctx, const Uuid& thread_id);
  // Starts the entry (already "processing", its slot claimed), takes it out
  // of the queue, announces the outcome and frees the slot.
  void execute_entry(const ContextPtr& ctx, const EntryPtr& entry);

 private:
  bool claim_slot(const std::string& key);
  void free_slot(const std::string& key);
  // Whether the role may start now (slot free and not running per the
  // registry); does not claim.
  bool slot_busy(const Uuid& thread_id, std::string_view role_id, const std::string& key);
  // Hands a marked, slot-holding entry to the pool; undoes the mark and
  // the claim when the pool takes no more tasks.
  void run_in_background(const EntryPtr& entry, const std::string& key);
  // The role's earliest waiting entry of the thread, started when its slot
  // is free.
  void start_next_for_role(const Uuid& thread_id, std::string_view role_id);
  // "queue_updated" with action "completed" and `status`.
  void announce_completed(const Uuid& thread_id, events::QueueUpdated::Outcome status);

  QueueProcessorDeps deps_;
  const Clock& clock_;
  std::mutex slots_mu_;
  std::unordered_set<std::string> processing_slots_;
};

}  // namespace orbana::a2a
