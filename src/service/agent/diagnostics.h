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

// The error's text names a CLI session that cannot be resumed (letter case
// ignored). False for no error.
bool is_resume_fallback_error(const Error* err);
// "cli_start_failed" (the CLI could not be started), "cli_login" (the CLI
// says it has no usable login), "cli_timeout",
// "session_error", "api_error", "context_overflow", "permission_error" or
// "cli_exited" (the CLI ran and ended in failure, with no more telling
// words) or "unknown" (also for no error). The names of ACP requests
// ("session/new") do not make a session error.
std::string_view get_error_type(const Error* err);
std::vector<std::string> generate_error_suggestions(const Error* err, std::string_view session_id,
                                                    bool resume_attempted);
// The user-facing report; `req` may be null. `exit_status`, how the tool
// ended (ExecutionResult::exit_status), follows the error's detail line
// when there is one.
std::string build_detailed_error_output(const Error& err, const ExecutionRequest* req,
                                        const std::vector<std::string>& suggestions,
                                        std::string_view exit_status = {});
// The one-line reason of a failed run's stored output, at most `max_bytes`
// (cut at a character boundary, "…" added): the error's detail line of a
// report made by build_detailed_error_output, else the first non-blank
// line. Paths and suggestions of the report are left out, so the reason
// can go where the report should not (a chat).
std::string failure_reason(std::string_view output, std::size_t max_bytes);
// One error-level entry "Agent 执行失败 - 诊断报告" on `logger`.
void log_error_diagnostics(const model::AgentInvocation& inv, const Error& err, const ExecutionRequest* req,
                           const Clock& clock, log::Logger& logger);

// Line feeds in the conversation layer of the request (0 without one).
std::size_t history_lines(const ExecutionRequest* req);

}  // namespace orbana::agent
