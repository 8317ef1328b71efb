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
  // What the CLI said of why, in its fields or a known form of its words.
  CliSaid said = CliSaid::Nothing;
  // The CLI's own words (closing error, last messages of standard error).
  std::string_view cli_words;
  // The calls to the model's service it tried again, and the last status.
  int service_retries = 0;
  int service_status = 0;
};

// The facts of a failure an adapter returned, `result` being the result it
// gave with it (null: none). The facts point into `err` and `result`.
FailureFacts failure_facts(const Error& err, const ExecutionResult* result);

// The run failed because the CLI was asked to resume a session it does not
// have (CliSaid::NoSuchSession in a resumed run's result): the one failure
// after which the engine begins a new CLI session. A run that failed for
// any other reason (its login, a limit, the service) keeps its session.
bool resume_missed(const ExecutionOutcome& outcome);
// The failure's class, decided from the facts in this order:
// "cli_start_failed" (the CLI could not be started), "cli_timeout" (the
// sweep stopped it), "cli_slow_start" (it lived but did not answer its
// opening handshake in our time), "cli_no_handshake" (it ended without
// answering), then by what the CLI said: "cli_login", "usage_limit",
// "api_rate_limited" (the service limits requests for a while),
// "api_overloaded" (the service is overloaded or failing on its side),
// "context_overflow", "api_error" (another failed call), "session_error"
// (a resumed session it does not have); then "max_turns" (its closing
// result says it ran out of turns), "cli_exited" (it ran and ended in
// failure), else "unknown".
std::string_view get_error_type(const FailureFacts& f);
// The advice for the class, then, for a failed resume or a failure of no
// known cause in a resumed run, the line naming the session.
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
// The class a report made by build_detailed_error_output names ("" for
// any other text).
std::string_view failure_class(std::string_view output);
// One error-level entry "Agent 执行失败 - 诊断报告" on `logger`.
void log_error_diagnostics(const model::AgentInvocation& inv, const FailureFacts& f, const ExecutionRequest* req,
                           const Clock& clock, log::Logger& logger);

// Whether a line of a CLI's error output carries on the message before it
// rather than starting one: indented, or closing a bracket (an object the
// CLI prints over several lines).
bool continues_message(std::string_view line);

// Line feeds in the conversation layer of the request (0 without one).
std::size_t history_lines(const ExecutionRequest* req);

}  // namespace orbana::agent
