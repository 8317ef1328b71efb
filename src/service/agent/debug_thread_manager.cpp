/*
 * Keeps a map of conversations behind one shared mutex: lookups lock it shared, changes lock it
 * exclusively. A run takes its thread with try_start_execution, leaves a cancel callback and
 * withdraws it when it ends, unless the sweep or stop() has moved that callback out first. Cancel
 * callbacks are called with the lock released, since they may come back into these methods and the
 * mutex is not recursive. The broadcasts never look at the map; they parse the id text, note the
 * send and hand a typed event to the port.
 */
#include "service/agent/debug_thread_manager.h"

#include <utility>


namespace orbana::agent {

DebugThreadManager::DebugThreadManager(events::ServiceEvents* events, TimerService& timers, log::Logger& logger,
                                       const Clock& clock)
    : events_(events), log_(logger), clock_(clock) {
  // The callback holds a bare this, so the handle must be cancelled before the object dies; the
  // destructor does it through stop(). Scheduling comes last, when the other members are ready for
  // a sweep.
  sweep_ = timers.schedule_every(kCleanupInterval, [this] { cleanup(); });
}

DebugThreadManager::~DebugThreadManager() { stop(); }

void DebugThreadManager::stop() {
  // A second caller arriving meanwhile waits here until the first has finished. For the same
  // reason a cancel callback must not call stop(): it would wait for itself.
  std::call_once(stop_once_, [this] {
    // Waits for a sweep in progress, so none runs once stop() returns.
    sweep_.cancel();
    std::vector<std::function<void()>> cancels;
    {
      std::unique_lock lock(mu_);
      // Set under the lock that register_run_cancel checks it under: a registration is either in
      // the map for this loop to collect, or sees the flag.
      stopped_ = true;
      for (auto& [id, entry] : threads_) {
        if (!entry.cancel) continue;
        cancels.push_back(std::move(entry.cancel));
        // A moved-from std::function has no specified value, so it is emptied explicitly; a later
        // cleanup() then finds nothing to call twice.
        entry.cancel = nullptr;
        entry.cancel_token = 0;
      }
    }
    for (auto& cancel : cancels) cancel();
  });
}

DebugThread DebugThreadManager::create_thread(std::string project_path) {
  DebugThread t{Uuid::random(), std::string(kDebugStatusIdle), clock_.now(), {}, std::move(project_path)};
  std::unique_lock lock(mu_);
  // The map gets its own copy, so changes to the returned thread do not reach it.
  threads_.emplace(t.id, Entry{t, 0, nullptr});
  return t;
}

std::optional<DebugThread> DebugThreadManager::get_thread(const Uuid& id) const {
  std::shared_lock lock(mu_);
  const auto it = threads_.find(id);
  if (it == threads_.end()) return std::nullopt;
  // The copy is made before the lock is released; for the messages it copies pointers, not their
  // text.
  return it->second.thread;
}

void DebugThreadManager::add_message(const Uuid& id, model::Message message) {
  // Allocated before locking, so the lock covers only the append.
  auto record = std::make_shared<const model::Message>(std::move(message));
  std::unique_lock lock(mu_);
  if (const auto it = threads_.find(id); it != threads_.end()) it->second.thread.messages.push_back(std::move(record));
}

void DebugThreadManager::set_status(const Uuid& id, std::string status) {
  std::unique_lock lock(mu_);
  // No transition is checked: writing "idle" over "running" would let a second run start.
  if (const auto it = threads_.find(id); it != threads_.end()) it->second.thread.status = std::move(status);
}

bool DebugThreadManager::try_start_execution(const Uuid& id, std::string* seen) {
  std::unique_lock lock(mu_);
  const auto it = threads_.find(id);
  if (it == threads_.end()) {
    if (seen != nullptr) seen->clear();
    return false;
  }
  std::string& status = it->second.thread.status;
  // Copied before the status changes, so a successful start reports "idle" or "completed", not
  // "running".
  if (seen != nullptr) *seen = status;
  if (status != kDebugStatusIdle && status != kDebugStatusCompleted) return false;
  status = kDebugStatusRunning;
  return true;
}

std::string DebugThreadManager::get_project_path(const Uuid& id) const {
  std::shared_lock lock(mu_);
  const auto it = threads_.find(id);
  return it == threads_.end() ? std::string() : it->second.thread.project_path;
}

void DebugThreadManager::set_project_path(const Uuid& id, std::string path) {
  if (path.empty()) return;
  std::unique_lock lock(mu_);
  const auto it = threads_.find(id);
  if (it == threads_.end()) return;
  if (it->second.thread.project_path != path) it->second.thread.project_path = std::move(path);
}

std::optional<std::uint64_t> DebugThreadManager::register_run_cancel(const Uuid& id, std::function<void()> cancel) {
  {
    std::unique_lock lock(mu_);
    if (!stopped_) {
      const auto it = threads_.find(id);
      if (it == threads_.end()) return std::nullopt;
      it->second.cancel = std::move(cancel);
      // Tokens rise across all threads and start at 1, leaving 0 for no run. If two runs in one
      // thread get 1 and 2, unregistering 1 finds 2 and leaves it alone. The replaced callback is
      // dropped without being called.
      it->second.cancel_token = next_token_++;
      return it->second.cancel_token;
    }
  }
  // A run that starts while the server shuts down would otherwise escape
  // the cancellation stop() just made.
  if (cancel) cancel();
  return std::nullopt;
}

void DebugThreadManager::unregister_run_cancel(const Uuid& id, std::uint64_t token) {
  // Must stand before the lock, because locals are destroyed in reverse order.
  std::function<void()> dropped;  // its captures die outside the lock
  std::unique_lock lock(mu_);
  const auto it = threads_.find(id);
  if (it == threads_.end() || it->second.cancel_token != token) return;
  dropped = std::move(it->second.cancel);
  it->second.cancel = nullptr;
  it->second.cancel_token = 0;
}

void DebugThreadManager::cleanup() {
  std::vector<Uuid> expired;
  std::vector<std::function<void()>> cancels;
  {
    std::unique_lock lock(mu_);
    // One reading judges the whole map. The comparison below is strict, so an age of exactly 2 h
    // stays until a later sweep.
    const auto now = clock_.now();
    for (auto it = threads_.begin(); it != threads_.end();) {
      // Age counts from creation; a running thread goes like any other.
      if (now - it->second.thread.created_at > kMaxAge) {
        expired.push_back(it->first);
        // Moved out before erase destroys the entry that owns it.
        if (it->second.cancel) cancels.push_back(std::move(it->second.cancel));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Sent after the lock is released: a full hub queue then holds up only
  // this sweep, not every operation on every debug thread.
  if (events_ != nullptr) {
    for (const Uuid& id : expired) events_->debug_thread_expired(events::DebugThreadExpired{id, now_seconds()});
  }
  // Runs without an event port too; only the announcements depend on one.
  for (auto& cancel : cancels) cancel();
}

std::int64_t DebugThreadManager::now_seconds() const {
  // Rounds down: 1.999 s after the epoch gives 1.
  return std::chrono::floor<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

bool DebugThreadManager::note_send(const Uuid& id, std::string_view type) const {
  if (events_ == nullptr) {
    log_.error("Broadcast: wsHub is nil", {log::str("threadID", id.to_string()), log::str("msgType", type)});
    return false;
  }
  // The client count is only logged; with 0 clients the event still goes to the port.
  log_.debug("Broadcast", {log::str("threadID", id.to_string()), log::str("msgType", type),
                           log::i64("clientCount", static_cast<std::int64_t>(events_->thread_client_count(id)))});
  return true;
}

void DebugThreadManager::broadcast_chunk(std::string_view thread_id, std::string_view invocation_id,
                                         std::string_view agent_id, std::string_view agent_name,
                                         std::string_view chunk) const {
  const auto id = Uuid::parse(thread_id);
  if (!id) {
    log_.error("BroadcastChunk: Invalid threadID", {log::str("threadID", thread_id), log::err(id.error())});
    return;
  }
  // Logged before the port is checked, so the entry appears even when note_send then refuses.
  log_.debug("BroadcastChunk", {log::str("threadID", thread_id), log::i64("chunkLen", static_cast<std::int64_t>(chunk.size())),
                                log::str("wsHubNil", events_ == nullptr ? "true" : "false")});
  if (!note_send(*id, "agent_output_chunk")) return;
  events_->debug_output_chunk(events::DebugOutputChunk{
      .thread_id = *id,
      .timestamp_s = now_seconds(),
      .chunk = std::string(chunk),
      .invocation_id = std::string(invocation_id),
      .agent_id = std::string(agent_id),
      .agent_name = std::string(agent_name),
  });
}

void DebugThreadManager::broadcast_message(std::string_view thread_id, std::string_view message_id,
                                           std::string_view agent_id, std::string_view agent_name,
                                           std::string_view agent_role, std::string_view content) const {
  const auto id = Uuid::parse(thread_id);
  // The order matters: the id is read only if it parsed, and a true from note_send means events_
  // is not null.
  if (!id || !note_send(*id, "agent_message")) return;
  events_->debug_agent_message(events::DebugAgentMessage{
      .thread_id = *id,
      .timestamp_s = now_seconds(),
      .message_id = std::string(message_id),
      .agent_id = std::string(agent_id),
      .agent_name = std::string(agent_name),
      .agent_role = std::string(agent_role),
      .content = std::string(content),
  });
}

void DebugThreadManager::broadcast_error(std::string_view thread_id, std::string_view error) const {
  const auto id = Uuid::parse(thread_id);
  if (!id || !note_send(*id, "system_message")) return;
  events_->debug_error(events::DebugError{*id, now_seconds(), std::string(error)});
}

}  // namespace orbana::agent
