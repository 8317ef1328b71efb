#pragma once
// What the engine makes of a failed agent run: whether to retry without the
// CLI session, the failure's class, the suggestions and the report that
// becomes the invocation's output, and the diagnostics log entry.

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "log/logger.h"
#include "model/invocation.h"
#include "service/agent/adapter.h"

namespace orbana::agent {

// What is known of a failed run, from which its class and advice follow:
// how it ended, never what the CLI wrote freely (that is shown in the
// report as it is).
//
//   const FailureFacts f = failure_facts(err, outcome.result ? &*outcome.result : nullptr);
//   const auto advice = generate_error_suggestions(f, req.session_id);
//   const std::string report = build_detailed_error_output(f, &req, advice);
struct FailureFacts {
  // The failure as it is told (the adapter's error, or the sweep's reason);
  // never null where a class is asked for, but null reads "unknown".
  const Error* error = nullptr;
  // The CLI ran: its adapter gave back a result with the error.
  bool ran = false;
  // The sweep stopped the run: it said nothing for too long.
  bool swept = false;
  // The CLI was asked to resume a session.
  bool resume_tried = false;
  // How the CLI's process ended ("exit status 1"); empty when not known.
  std::string_view exit_status;
  // The subtype of a closing result that said the run ended short.
  std::string_view result_subtype;
  // A known form among the CLI's words.
  CliSaid said = CliSaid::Nothing;
  // The CLI's own words (closing error, last lines of standard error).
  std::string_view cli_words;
};

// The facts of a failure an adapter returned, `result` being the result it
// gave with it (null: none). The facts point into `err` and `result`.
FailureFacts failure_facts(const Error& err, const ExecutionResult* result);

// The error's text names a CLI session that cannot be resumed (letter case
// ignored). False for no error.
bool is_resume_fallback_error(const Error* err);
// The failure's class, decided from the facts in this order:
// "cli_start_failed" (the CLI could not be started), "cli_timeout" (the
// sweep stopped it), "cli_no_handshake" (it never answered its opening
// handshake), by the known form of its words "cli_login", "usage_limit",
// "context_overflow" or "api_error", "session_error" (a resume was tried
// and the CLI could not resume), "max_turns" (its closing result says it
// ran out of turns), "cli_exited" (it ran and ended in failure), else
// "unknown".
std::string_view get_error_type(const FailureFacts& f);
// The advice for the class, then, when a resume was tried with a session
// id, the line naming that session.
std::vector<std::string> generate_error_suggestions(const FailureFacts& f, std::string_view session_id);
// The user-facing report; `req` may be null. The facts' exit status, how
// the tool ended, follows the error's detail line when there is one.
std::string build_detailed_error_output(const FailureFacts& f, const ExecutionRequest* req,
                                        const std::vector<std::string>& suggestions);
// The one-line reason of a failed run's stored output, at most `max_bytes`
// (cut at a character boundary, "…" added): the error's detail line of a
// report made by build_detailed_error_output, else the first non-blank
// line. Paths and suggestions of the report are left out, so the reason
// can go where the report should not (a chat).
std::string failure_reason(std::string_view output, std::size_t max_bytes);
// One error-level entry "Agent 执行失败 - 诊断报告" on `logger`.
void log_error_diagnostics(const model::AgentInvocation& inv, const FailureFacts& f, const ExecutionRequest* req,
                           const Clock& clock, log::Logger& logger);

// Line feeds in the conversation layer of the request (0 without one).
std::size_t history_lines(const ExecutionRequest* req);

}  // namespace orbana::agent
