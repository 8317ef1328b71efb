// How runs end other than by completing: failures, a user's cancel, the
// stale sweep, and shutdown.

#include <utility>

#include "model/enums.h"
#include "repo/invocation_repository.h"
#include "service/agent/diagnostics.h"
#include "service/agent/execution_service.h"
#include "service/agent/invocation_writer.h"

namespace orbana::agent {

using model::InvocationStatus;

using namespace std::chrono_literals;

std::optional<model::AgentInvocation> ExecutionService::stored_invocation(const Uuid& invocation_id) {
  auto stored = deps_.invocation_repo->find_by_id(ScopedContext(background(), 2s), invocation_id);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

ExecutionService::FinalWrite ExecutionService::write_final(const model::AgentInvocation& inv,
                                                           std::string_view failure_log) {
  const ScopedContext save(background(), 5s);
  const auto w = inv.status == InvocationStatus::Completed ? deps_.invocation_writer->update_completed(save, inv)
                                              : deps_.invocation_writer->update_failed(save, inv);
  if (!w) {
    log_.error(failure_log, {log::err(w.error())});
    return FinalWrite::Failed;
  }
  return *w ? FinalWrite::Written : FinalWrite::Refused;
}

void ExecutionService::handle_agent_error(const model::AgentInvocation& inv, const Error& err) {
  if (auto stored = stored_invocation(inv.id); stored && stored->status == InvocationStatus::Cancelled) {
    log_.info("handleAgentError: invocation already cancelled, skip error handling",
              {log::str("invocationID", inv.id.to_string())});
    return;
  }
  store_failure(inv, err.message(), "");
}

void ExecutionService::handle_agent_error_with_context(const model::AgentInvocation& inv, const Error& err,
                                                       const ExecutionRequest* req) {
  if (auto stored = stored_invocation(inv.id); stored && stored->status == InvocationStatus::Cancelled) {
    log_.info("handleAgentErrorWithContext: invocation already cancelled, skip error handling",
              {log::str("invocationID", inv.id.to_string())});
    return;
  }
  log_error_diagnostics(inv, err, req, clock_, log_);
  const std::string session_id = req != nullptr ? req->session_id : std::string();
  const auto suggestions = generate_error_suggestions(&err, session_id, !session_id.empty());
  const std::string report = build_detailed_error_output(err, req, suggestions);
  store_failure(inv, report, report);
}

void ExecutionService::store_failure(const model::AgentInvocation& inv, const std::string& output,
                                     std::string_view announced) {
  model::AgentInvocation failed = inv;
  failed.status = InvocationStatus::Failed;
  failed.output = output;
  failed.completed_at = clock_.now();
  // Cancelled or finished meanwhile: it stays as it is.
  if (write_final(failed, "Failed to update invocation on error") == FinalWrite::Refused) return;
  broadcast_status(inv.thread_id, inv.id, RunStatus::Failed, inv.role, "", inv.agent_config_id.to_string(), announced);
}

void ExecutionService::mark_invocation_failed(const Uuid& invocation_id, std::string_view reason) {
  auto inv = deps_.invocation_repo->find_by_id(background(), invocation_id);
  if (!inv) {
    log_.error("Failed to get invocation for timeout cleanup", {log::err(inv.error())});
    return;
  }
  inv->status = InvocationStatus::Failed;
  inv->output = std::string(reason);
  inv->completed_at = clock_.now();
  // The run's own failure report may have landed first (the sweep cancelled
  // it): both failures are written and announced, whichever comes last.
  if (write_final(*inv, "Failed to update invocation status on timeout") == FinalWrite::Refused) return;
  broadcast_status(inv->thread_id, inv->id, RunStatus::Failed, inv->role, "", inv->agent_config_id.to_string(), "");
}

void ExecutionService::fail_in_background(const Uuid& invocation_id) {
  // On a run thread: the task uses this object, so shutdown waits for it as
  // it waits for the runs. Refused once shutdown waits: the invocation then
  // stays "running" for the next start to mark "interrupted".
  threads_.start([this, invocation_id] { mark_invocation_failed(invocation_id, kInactiveReason); });
}

Status ExecutionService::cancel_agent(const ContextPtr& ctx, const Uuid& invocation_id) {
  auto inv = deps_.invocation_repo->find_by_id(ctx, invocation_id);
  if (!inv) return fail_wrap("failed to find invocation", inv.error());
  if (model::is_final(inv->status)) {
    log_.info("CancelAgent: invocation already finished",
              {log::str("invocationID", invocation_id.to_string()), log::str("status", model::to_text(inv->status))});
    return {};
  }
  inv->status = InvocationStatus::Cancelled;
  inv->completed_at = clock_.now();
  auto w = deps_.invocation_writer->update_if_active(ctx, *inv);
  if (!w) {
    log_.error("Failed to update invocation status", {log::err(w.error())});
    return fail_wrap("failed to update invocation status", w.error());
  }
  if (!*w) {
    // It finished between the read and the write.
    log_.info("CancelAgent: invocation already finished", {log::str("invocationID", invocation_id.to_string())});
    return {};
  }
  log_.info("CancelAgent: invocation status updated to cancelled (before kill)");
  broadcast_status(inv->thread_id, inv->id, RunStatus::Cancelled, inv->role, "", inv->agent_config_id.to_string(), "");
  if (RunPtr r = runs_.remove(invocation_id)) {
    const std::shared_ptr<AgentAdapter> adapter = r->lock()->adapter;
    log_.info("CancelAgent: stopping agent", {log::str("invocationID", invocation_id.to_string()),
                                              log::str("hasCmd", "false"),
                                              log::str("hasAdapter", adapter ? "true" : "false")});
    std::shared_ptr<AgentProcess> process;
    if (adapter) {
      process = adapter->get_current_process();
      log_.info("CancelAgent: got cmd from adapter", {log::str("cmdIsNil", process ? "false" : "true")});
    }
    if (process) {
      log_.info("CancelAgent: calling killChild", {log::i64("pid", process->pid())});
      r->kill_child(process, log_);
    } else {
      log_.warn("CancelAgent: cmd is nil, cannot kill process");
    }
    r->cancel();
  } else {
    log_.info("CancelAgent: agent not in runningAgents map, database already updated");
  }
  if (!inv->agent_config_id.is_nil()) {
    sessions_.forget(inv->thread_id, inv->agent_config_id);
    log_.info("CancelAgent: cleared CLI session cache",
              {log::str("sessionKey", SessionCache::key(inv->thread_id, inv->agent_config_id))});
  }
  return {};
}

void ExecutionService::stop_swept(Run& run) {
  run.stop_heartbeat();
  run.cancel();
}

void ExecutionService::cleanup_stale_agents() {
  const auto now = clock_.mono_now();
  const auto swept = runs_.remove_if([&](Run& r) {
    std::chrono::nanoseconds inactive{};
    bool had_tools = false;
    if (!r.is_stale(now, kAgentExecutionTimeout, &inactive, &had_tools)) return false;
    log_.info("清理无活动 Agent", {log::str("invocationID", r.invocation_id().to_string()),
                                  log::str("threadID", r.thread_id().to_string()), log::dur("inactiveTime", inactive),
                                  log::dur("totalRunningTime", now - r.started_at()),
                                  log::str("hadActiveTools", had_tools ? "true" : "false")});
    return true;
  });
  for (const auto& r : swept) {
    stop_swept(*r);
    fail_in_background(r->invocation_id());
  }
}

bool ExecutionService::clear_stale_run_of_thread(const Uuid& thread_id) {
  const std::size_t in_thread = runs_.of_thread(thread_id).size();
  log_.info("SpawnAgentForUserMessage: runningAgents 状态",
            {log::i64("totalRunning", static_cast<std::int64_t>(runs_.size())),
             log::i64("runningInThread", static_cast<std::int64_t>(in_thread))});
  if (in_thread == 0) return true;
  const auto now = clock_.mono_now();
  const auto cleaned = runs_.remove_if(
      [&](Run& r) {
        std::chrono::nanoseconds inactive{};
        bool had_tools = false;
        if (r.thread_id() != thread_id || !r.is_stale(now, kAgentExecutionTimeout, &inactive, &had_tools)) {
          return false;
        }
        log_.info("SpawnAgentForUserMessage: 检测到无活动 Agent，自动清理",
                  {log::str("invocationID", r.invocation_id().to_string()), log::dur("inactiveTime", inactive),
                   log::dur("totalRunningTime", now - r.started_at()),
                   log::str("hadActiveTools", had_tools ? "true" : "false")});
        return true;
      },
      1);
  if (cleaned.empty()) {
    log_.info("SpawnAgentForUserMessage: 已有 Agent 运行中且有活动输出，跳过");
    return false;
  }
  stop_swept(*cleaned.front());
  fail_in_background(cleaned.front()->invocation_id());
  log_.info("SpawnAgentForUserMessage: 无活动 Agent 已清理，继续执行");
  return true;
}

// ---- shut-down ----------------------------------------------------------------

void ExecutionService::shutdown(std::chrono::milliseconds wait) {
  std::call_once(shutdown_once_, [&] {
    stopping_ = true;
    // A spawn either lands in this list or is refused by the closed table.
    const auto runs = runs_.close();
    sweep_.cancel();
    for (const auto& r : runs) {
      const std::shared_ptr<AgentAdapter> adapter = r->lock()->adapter;
      if (adapter) r->kill_child(adapter->get_current_process(), log_);
      r->stop_heartbeat();
      r->cancel();
    }
    threads_.close();
    if (!threads_.join_all(wait)) {
      log_.warn("ExecutionService: runs still going at shutdown",
                {log::i64("runs", static_cast<std::int64_t>(threads_.live()))});
      // Their threads use this object: it cannot go before they do.
      threads_.join_all();
    }
    heartbeats_.stop_all();
    listeners_.wait_idle();
    buffer_.flush(Uuid::nil());
    buffer_.wait_idle();
  });
}

}  // namespace orbana::agent
