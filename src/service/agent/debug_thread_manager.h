#pragma once
// Debug threads: throw-away conversations in which a person tries one agent
// role outside any project thread. They live only in memory, at most one
// agent run works in a thread at a time, and a thread expires two hours
// after its creation (a sweep every 30 minutes removes it, so it lasts
// between 2 hours and about 2 hours 30 minutes).
//
// Events for a debug thread carry their timestamp in Unix seconds, not the
// milliseconds of project-thread events.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/timer.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/message.h"
#include "events/service_events.h"

namespace orbana::agent {

inline constexpr std::string_view kDebugStatusIdle = "idle";
inline constexpr std::string_view kDebugStatusRunning = "running";
inline constexpr std::string_view kDebugStatusCompleted = "completed";
inline constexpr std::string_view kDebugStatusError = "error";

struct DebugThread {
  Uuid id;
  std::string status;  // "idle", "running", "completed", "error" (any text is kept)
  Clock::WallTime created_at{};
  // Oldest first. The records are shared and never changed once added, so
  // a copy of the list is a consistent snapshot.
  std::vector<std::shared_ptr<const model::Message>> messages;
  std::string project_path;  // may be empty
};

class DebugThreadManager {
 public:
  static constexpr std::chrono::hours kMaxAge{2};
  static constexpr std::chrono::minutes kCleanupInterval{30};

  // Starts the sweep on `timers`. Events go out typed through `events`;
  // null sends nothing. Every send is noted on `logger`. Ages and event
  // timestamps are read from `clock`; the timer should run on the same
  // clock.
  DebugThreadManager(events::ServiceEvents* events, TimerService& timers, log::Logger& logger,
                     const Clock& clock = Clock::system());
  // Calls stop().
  ~DebugThreadManager();

  DebugThreadManager(const DebugThreadManager&) = delete;
  DebugThreadManager& operator=(const DebugThreadManager&) = delete;

  // Ends the sweep (waiting for one in progress) and cancels every run
  // registered with register_run_cancel. Only the first call does anything.
  // The threads stay, and every other operation keeps working.
  void stop();

  // A new idle thread with a random id and no messages.
  DebugThread create_thread(std::string project_path);
  // A copy of the thread as it is now; nullopt when unknown or expired.
  std::optional<DebugThread> get_thread(const Uuid& id) const;
  // The operations below do nothing for an unknown id.
  void add_message(const Uuid& id, model::Message message);
  void set_status(const Uuid& id, std::string status);
  // Marks the thread "running" when it is "idle" or "completed", in one
  // step, so of two runs started together exactly one gets true. False,
  // changing nothing, for an unknown id or any other status ("error"
  // refuses every later start). `seen`, when given, receives the status
  // found in that same step ("" for an unknown id).
  bool try_start_execution(const Uuid& id, std::string* seen = nullptr);
  // Empty for an unknown id.
  std::string get_project_path(const Uuid& id) const;
  // Replaces the path unless `path` is empty or the current one.
  void set_project_path(const Uuid& id, std::string path);

  // Lets expiry and stop() cancel the run working in the thread. `cancel`
  // must not block (signal the run; do not wait for its child) and may be
  // called from the timer's thread. Returns the token that
  // unregister_run_cancel takes; nullopt, keeping nothing, for an unknown
  // id. After stop() the run is cancelled at once (the server is going
  // down) and nullopt is returned.
  std::optional<std::uint64_t> register_run_cancel(const Uuid& id, std::function<void()> cancel);
  // Drops the registration when it is still the one `token` names, so a run
  // that ends never removes the next run's.
  void unregister_run_cancel(const Uuid& id, std::uint64_t token);

  // Each goes to the browsers of the id, whether or not the thread exists,
  // stamped now in Unix seconds.
  // "agent_output_chunk"; an id that is not a UUID is logged and dropped.
  void broadcast_chunk(std::string_view thread_id, std::string_view invocation_id, std::string_view agent_id,
                       std::string_view agent_name, std::string_view chunk) const;
  // "agent_message"; an id that is not a UUID is dropped silently.
  void broadcast_message(std::string_view thread_id, std::string_view message_id, std::string_view agent_id,
                         std::string_view agent_name, std::string_view agent_role, std::string_view content) const;
  // "system_message" at level "error"; an id that is not a UUID is dropped
  // silently.
  void broadcast_error(std::string_view thread_id, std::string_view error) const;

  // One sweep now, as the timer runs it: removes the threads older than two
  // hours, announces "thread_expired" for each and cancels their runs.
  void cleanup();

 private:
  struct Entry {
    DebugThread thread;
    std::uint64_t cancel_token = 0;  // 0: no run registered
    std::function<void()> cancel;
  };

  std::int64_t now_seconds() const;
  // Notes a send of `type` to the thread; false without a port (noted
  // too).
  bool note_send(const Uuid& id, std::string_view type) const;

  events::ServiceEvents* const events_;
  log::Logger& log_;
  const Clock& clock_;

  mutable std::shared_mutex mu_;  // the map and every field of every entry
  std::unordered_map<Uuid, Entry> threads_;
  std::uint64_t next_token_ = 1;
  bool stopped_ = false;

  std::once_flag stop_once_;
  TimerHandle sweep_;
};

}  // namespace orbana::agent
