/*
 * Refreshes a run's last-active time from a repeating timer. The tick, the stop attached to the
 * run and the list behind stop_all share one timer handle, so each can end the heartbeat.
 */
#include "service/agent/tool_heartbeats.h"

#include <utility>

namespace orbana::agent {

ToolHeartbeats::ToolHeartbeats(TimerService& timer, Clock& clock, std::shared_ptr<log::Logger> logger)
    : timer_(timer), clock_(clock), log_(std::move(logger)) {}

void ToolHeartbeats::start(const RunPtr& run, const std::string& tool_name) {
  const Uuid invocation_id = run->invocation_id();
  log_->info("工具心跳启动", {log::str("invocationID", invocation_id.to_string()), log::str("initialToolName", tool_name)});
  auto handle = std::make_shared<TimerHandle>();
  auto handle_mu = std::make_shared<std::mutex>();
  {
    std::lock_guard l(mu_);
    std::erase_if(handles_, [](const auto& h) { return h.use_count() == 1; });
    handles_.push_back(handle);
  }
  {
    // Held until the handle is assigned, so a tick that already wants to cancel waits for it.
    std::lock_guard hm(*handle_mu);
    *handle = timer_.schedule_every(kToolHeartbeatInterval, [this, weak = std::weak_ptr<Run>(run), invocation_id,
                                                             handle, handle_mu] {
      int tools = -1;  // -1: the run has left the table
      // The tick holds the run weakly; a destroyed run leaves -1, just as a detached one does.
      if (RunPtr r = weak.lock()) {
        auto s = r->lock();
        if (!s->detached) {
          s->last_active_at = clock_.mono_now();
          tools = s->active_tool_count;
        }
      }
      if (tools < 0) {
        // The run's lock is released by now: the stop takes this mutex under that lock, and the
        // reverse nesting could deadlock.
        std::lock_guard l(*handle_mu);
        handle->cancel_async();
        return;
      }
      log_->info("工具心跳更新", {log::str("invocationID", invocation_id.to_string()), log::i64("activeToolCount", tools)});
    });
  }
  // Called with the run's lock held: it must not wait for a tick, which
  // takes that lock itself.
  run->attach_heartbeat([logger = log_, handle, handle_mu, invocation_id] {
    std::lock_guard l(*handle_mu);
    handle->cancel_async();
    logger->info("工具心跳停止", {log::str("invocationID", invocation_id.to_string())});
  });
}

void ToolHeartbeats::stop_all() {
  std::lock_guard l(mu_);
  // Ticks don't take mu_, so waiting for them under it cannot deadlock.
  for (auto& h : handles_) h->cancel();
  handles_.clear();
}

}  // namespace orbana::agent
