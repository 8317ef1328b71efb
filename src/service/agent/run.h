#pragma once
// One agent run in memory: who runs, its cancel, and what it has streamed
// so far (reply text, content blocks, the question it waits on, the tools in
// progress and their heartbeat).
//
// A Run is created by the spawn, shared by the run table and the run's own
// thread, and lives as long as either holds it. Its identity never changes.
// Everything else is guarded by the run's own lock, taken through lock():
// the chunk path of a run takes no other engine lock. The run table's lock
// may be held while a run's lock is taken, never the other way round.
//
// A run removed from the table (finished, cancelled, swept) is detached:
// chunks that still arrive are announced but change nothing here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/agent_role_config.h"
#include "model/base_agent.h"
#include "service/agent/adapter.h"
#include "service/agent/content_block.h"

namespace orbana::agent {

using ConfigPtr = std::shared_ptr<const model::AgentRoleConfig>;

class Run : public std::enable_shared_from_this<Run> {
 public:
  struct Identity {
    Uuid invocation_id;
    Uuid thread_id;
    ConfigPtr config;
    std::shared_ptr<const model::BaseAgent> base_agent;  // may be null
    Clock::WallTime started_at_wall{};
    Clock::MonoTime started_at{};
    CancelFn cancel;  // ends the run's context; never blocks
  };

  // The mutable part; only reachable through lock().
  struct State {
    bool detached = false;  // removed from the run table
    Clock::MonoTime last_active_at{};
    std::shared_ptr<AgentAdapter> adapter;  // set once the run has one

    std::string accumulated_output;  // the text chunks
    std::vector<ContentBlockData> blocks;
    // The last block changed since it was last handed to the block buffer.
    bool last_block_unsaved = false;

    bool waiting_for_user_input = false;
    std::string pending_question_id;
    std::string last_question_tool_id;

    int active_tool_count = 0;
    std::function<void()> heartbeat_cancel;  // set while the heartbeat ticks
  };

  class Locked {
   public:
    State* operator->() const { return state_; }
    State& operator*() const { return *state_; }

   private:
    friend class Run;
    Locked(std::mutex& mu, State& state) : lock_(mu), state_(&state) {}
    std::unique_lock<std::mutex> lock_;
    State* state_;
  };

  explicit Run(Identity identity);

  const Uuid& invocation_id() const { return id_.invocation_id; }
  const Uuid& thread_id() const { return id_.thread_id; }
  const ConfigPtr& config() const { return id_.config; }
  const std::shared_ptr<const model::BaseAgent>& base_agent() const { return id_.base_agent; }
  Clock::WallTime started_at_wall() const { return id_.started_at_wall; }
  Clock::MonoTime started_at() const { return id_.started_at; }
  void cancel() const {
    if (id_.cancel) id_.cancel();
  }

  Locked lock() { return Locked(mu_, state_); }

  // Whether the run has been inactive longer than `limit` (twice that with a
  // tool call in progress). Fills how long and whether tools ran.
  bool is_stale(Clock::MonoTime now, std::chrono::nanoseconds limit, std::chrono::nanoseconds* inactive,
                bool* had_tools);
  // Stops the tool heartbeat, if one ticks. Never waits for a tick.
  void stop_heartbeat();
  // Kills `process` (the run adapter's child; null does nothing), noting it
  // on `logger`. Kills of one run never overlap.
  void kill_child(const std::shared_ptr<AgentProcess>& process, log::Logger& logger);

 private:
  const Identity id_;
  std::mutex mu_;
  State state_;
  std::mutex kill_mu_;
};

using RunPtr = std::shared_ptr<Run>;

}  // namespace orbana::agent
