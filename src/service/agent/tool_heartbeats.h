#pragma once
// The tool heartbeat: while a run's tool calls are in progress, the run
// counts as active every 30 s, so the stale sweep spares a long tool call.
// A heartbeat stops when the run's last tool call ends, when the run leaves
// the run table, or at shutdown.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/timer.h"
#include "log/logger.h"
#include "service/agent/engine.h"
#include "service/agent/run.h"

namespace orbana::agent {

class ToolHeartbeats {
 public:
  // `timer`, `clock` and `logger` must outlive this.
  ToolHeartbeats(TimerService& timer, Clock& clock, std::shared_ptr<log::Logger> logger);

  // Starts the heartbeat of `run`, whose first tool call is `tool_name`, and
  // attaches its stop to the run (Run::attach_heartbeat).
  void start(const RunPtr& run, const std::string& tool_name);
  // Stops every heartbeat still ticking and waits for their ticks.
  void stop_all();

 private:
  TimerService& timer_;
  Clock& clock_;
  std::shared_ptr<log::Logger> log_;
  std::mutex mu_;
  // Every heartbeat started; a handle only this list holds belongs to one
  // that stopped.
  std::vector<std::shared_ptr<TimerHandle>> handles_;
};

}  // namespace orbana::agent
