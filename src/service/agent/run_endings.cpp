#include "service/agent/run_endings.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/context.h"
#include "model/enums.h"
#include "repo/invocation_repository.h"
#include "service/agent/diagnostics.h"
#include "service/agent/invocation_writer.h"

namespace orbana::agent {

using model::InvocationStatus;

using namespace std::chrono_literals;

std::optional<model::AgentInvocation> RunEndings::stored(const Uuid& invocation_id) const {
  auto stored = deps_.invocation_repo->find_by_id(ScopedContext(background(), 2s), invocation_id);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

RunEndings::FinalWrite RunEndings::write_final(const model::AgentInvocation& inv,
                                               std::string_view failure_log) const {
  const ScopedContext save(background(), 5s);
  const auto w = inv.status == InvocationStatus::Completed ? deps_.writer->update_completed(save, inv)
                                                           : deps_.writer->update_failed(save, inv);
  if (!w) {
    log_.error(failure_log, {log::err(w.error())});
    return FinalWrite::Failed;
  }
  return *w ? FinalWrite::Written : FinalWrite::Refused;
}

void RunEndings::fail(const model::AgentInvocation& inv, const Error& err) {
  if (auto current = stored(inv.id); current && current->status == InvocationStatus::Cancelled) {
    log_.info("handleAgentError: invocation already cancelled, skip error handling",
              {log::str("invocationID", inv.id.to_string())});
    return;
  }
  store_failure(inv, err.message(), "");
}

void RunEndings::fail_with_report(const model::AgentInvocation& inv, const Error& err,
                                  const ExecutionRequest* req) {
  if (auto current = stored(inv.id); current && current->status == InvocationStatus::Cancelled) {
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

void RunEndings::store_failure(const model::AgentInvocation& inv, const std::string& output,
                               std::string_view announced) {
  model::AgentInvocation failed = inv;
  failed.status = InvocationStatus::Failed;
  failed.output = output;
  failed.completed_at = clock_.now();
  // Cancelled or finished meanwhile: it stays as it is.
  if (write_final(failed, "Failed to update invocation on error") == FinalWrite::Refused) return;
  announce_.status(inv.thread_id, inv.id, RunStatus::Failed, inv.role, "", inv.agent_config_id.to_string(), announced);
}

void RunEndings::mark_failed(const Uuid& invocation_id, std::string_view reason) {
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
  announce_.status(inv->thread_id, inv->id, RunStatus::Failed, inv->role, "", inv->agent_config_id.to_string(), "");
}

}  // namespace orbana::agent
