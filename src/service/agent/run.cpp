#include "service/agent/run.h"

#include <utility>


namespace orbana::agent {

Run::Run(Identity identity) : id_(std::move(identity)) { state_.last_active_at = id_.started_at; }

bool Run::is_stale(Clock::MonoTime now, std::chrono::nanoseconds limit, std::chrono::nanoseconds* inactive,
                   bool* had_tools) {
  auto s = lock();
  const bool tools = s->active_tool_count > 0;
  *inactive = now - s->last_active_at;
  *had_tools = tools;
  return *inactive > (tools ? 2 * limit : limit);
}

void Run::stop_heartbeat() {
  auto s = lock();
  if (s->heartbeat_cancel) {
    s->heartbeat_cancel();
    s->heartbeat_cancel = nullptr;
  }
}

void Run::kill_child(const std::shared_ptr<AgentProcess>& process, log::Logger& logger) {
  std::lock_guard lock(kill_mu_);
  if (!process) return;
  logger.info("killChild: terminating process", {log::i64("pid", process->pid())});
  if (auto s = process->kill(); !s) logger.warn("killChild: kill failed", {log::err(s.error())});
}

}  // namespace orbana::agent
