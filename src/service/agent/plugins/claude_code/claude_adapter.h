#pragma once
// The "claude_code" plug-in: runs the Claude CLI as a child process with the
// prompt on standard input and its "stream-json" events on standard output,
// one run per adapter instance.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "model/base_agent.h"
#include "service/agent/adapter.h"
#include "service/agent/registry.h"
#include "service/agent/plugins/common/cli_process.h"
#include "service/agent/plugins/common/cli_support.h"

namespace orbana::agent::claude_code {

class ClaudeAdapter final : public AgentAdapter, public ToolResultSender {
 public:
  ClaudeAdapter(const model::BaseAgent& base_agent, const AdapterServices& services);

  // Within 30 s: "--print --dangerously-skip-permissions [--model M]" with
  // "reply with ok only" on standard input, in the temporary folder; healthy
  // when the combined output is not blank.
  Status check_health(const ContextPtr& ctx) override;
  ExecutionOutcome execute_with_stream(const ContextPtr& ctx, const ExecutionRequest& req,
                                       const ChunkCallback& on_chunk) override;
  std::shared_ptr<AgentProcess> get_current_process() override;

  // The prompt goes to standard input and is closed after it, so the CLI
  // never has an open input to take an answer from: always an error.
  Status send_tool_result(const Uuid& invocation_id, std::string_view tool_call_id, std::string_view result) override;

  // The arguments of a run: "--resume <id>" when `resume`, else
  // "--session-id <id>".
  std::vector<std::string> build_args(bool resume, const std::string& session_id) const;
  // The child's environment; `req` null for the health probe.
  cli::EnvMap build_env(const ExecutionRequest* req) const;
  // The command line we log: "cd '<dir>'; " (with a folder), "$env:N='V'; "
  // for every ANTHROPIC_* and CLAUDE_* variable (secrets masked), then the
  // program and its arguments.
  std::string command_line(std::string_view work_dir, const cli::EnvMap& env,
                           const std::vector<std::string>& args) const;

  const std::string& cli_path() const { return cli_path_; }

 private:
  std::string cli_path_;
  std::string api_url_;
  std::string api_token_;
  std::string git_bash_path_;
  std::string default_model_;
  cli::SecretMask mask_;  // the token, in whatever the CLI writes back
  const std::shared_ptr<log::Logger> logger_;

  cli::CurrentProcess current_;
};

std::shared_ptr<AgentAdapter> new_claude_adapter(const model::BaseAgent& base_agent, const AdapterServices& services);

// Registers the "claude_code" plug-in with `registry`, its adapters built
// with `services`; called once by the composition root before the server
// takes requests.
void register_claude_code_plugin(AdapterRegistry& registry, const AdapterServices& services);

}  // namespace orbana::agent::claude_code
