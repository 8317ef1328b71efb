#include "service/agent/run_endings.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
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

namespace {

constexpr std::chrono::milliseconds kFirstPause{200};
constexpr std::chrono::seconds kLongestPause{5};
constexpr std::chrono::seconds kTryLimit{5};

}  // namespace

std::optional<bool> RunEndings::try_until_bound(Ending& e, std::initializer_list<InvocationStatus> from,
                                                std::string_view failure_log, Error& last) {
  const auto until = clock_.mono_now() + deps_.retry_bound;
  const ContextPtr stop = deps_.stop ? deps_.stop : background();
  std::chrono::nanoseconds pause = kFirstPause;
  for (std::int64_t attempt = 1;; ++attempt) {
    model::Message* reply = e.reply ? &*e.reply : nullptr;
    auto w = deps_.writer->store_ending(ScopedContext(background(), kTryLimit), e.inv, from, reply, e.blocks);
    if (w) {
      if (attempt > 1) {
        log_.info("Run ending stored after retries",
                  {log::str("invocationID", e.inv.id.to_string()), log::i64("attempts", attempt)});
      }
      return *w;
    }
    last = w.error();
    if (attempt == 1) log_.error(failure_log, {log::err(last)});
    const auto now = clock_.mono_now();
    if (now >= until || stop->done()) return std::nullopt;
    const auto wait = std::min(pause, std::chrono::nanoseconds(until - now));
    log_.warn("Run ending not stored yet, retrying",
              {log::str("invocationID", e.inv.id.to_string()), log::i64("attempt", attempt),
               log::dur("retryIn", wait), log::err(last)});
    if (!sleep_for(stop, wait, clock_)) return std::nullopt;
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestPause);
  }
}

RunEndings::Stored RunEndings::store(Ending& e, std::initializer_list<InvocationStatus> from,
                                     std::string_view failure_log) {
  Error last(ErrorKind::Internal, "");
  if (auto w = try_until_bound(e, from, failure_log, last)) return *w ? Stored::Written : Stored::Refused;
  give_up(e, last);
  return Stored::NotStored;
}

void RunEndings::give_up(const Ending& e, const Error& last) {
  const bool stopping = deps_.stop && deps_.stop->done();
  const std::string note = std::string(stopping ? "the server stopped before the run's ending could be stored: "
                                                : "the run's ending could not be stored: ") +
                           last.message();
  // The store has it nowhere: the log is the only record of the reply.
  log_.error("Run ending not stored, the run is failed; the agent's reply follows",
             {log::str("invocationID", e.inv.id.to_string()), log::str("threadID", e.inv.thread_id.to_string()),
              log::err(last), log::str("reply", e.reply ? e.reply->content : e.inv.output)});
  model::AgentInvocation failed = e.inv;
  failed.status = InvocationStatus::Failed;
  failed.output = note;
  failed.completed_at = clock_.now();
  if (auto w = deps_.writer->update_failed(ScopedContext(background(), kTryLimit), failed); !w) {
    log_.error("Failed to update invocation on error", {log::err(w.error())});
  } else if (!*w) {
    return;  // cancelled meanwhile: it stays so
  }
  announce_.status(e.inv.thread_id, e.inv.id, RunStatus::Failed, e.inv.role, "", e.inv.agent_config_id.to_string(),
                   note);
}

RunEndings::FinalWrite RunEndings::write_final(const model::AgentInvocation& inv, std::string_view failure_log) {
  Ending e{inv, std::nullopt, {}};
  Error last(ErrorKind::Internal, "");
  const auto w = try_until_bound(e, InvocationWriter::kFinishable, failure_log, last);
  if (!w) return FinalWrite::Failed;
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
