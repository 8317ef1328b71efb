#pragma once
// Adapters for agent CLIs that speak the Agent Client Protocol over their
// standard streams, and the "open_code" plug-in built on it: one child per
// run, an ACP session in the run's folder, the prompt as one request, the
// agent's updates streamed as chunks, its permission requests approved and
// its questions handed to the user and answered.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "model/base_agent.h"
#include "service/agent/adapter.h"
#include "service/agent/registry.h"
#include "platform/child_session.h"
#include "service/agent/plugins/common/cli_process.h"
#include "service/agent/plugins/common/cli_support.h"
#include "service/agent/plugins/common/run_mask.h"
#include "service/agent/plugins/open_code/acp_transport.h"

namespace orbana::agent::open_code {

struct AcpAdapterConfig {
  std::string cli_path;
  std::function<std::vector<std::string>(const ExecutionRequest&)> build_args;
  // The adapter's own "NAME=value" entries, laid over the inherited
  // environment; `req` is null for the health probe.
  std::function<std::vector<std::string>(const ExecutionRequest* req)> build_env;
  // The same entries as the logged command line shows them (secrets inside
  // values masked); defaults to build_env.
  std::function<std::vector<std::string>(const ExecutionRequest* req)> build_logged_env;
};

// Bounds on waits for the agent; tests shorten them.
// The child's group is killed when it has not ended close_wait + exit_wait
// after its input closed.
struct AcpTimeouts {
  // "initialize" and "session/new" of a run to be answered: a CLI that does
  // not speak ACP would otherwise hold the run (and the messages behind it)
  // until the inactivity sweep.
  std::chrono::milliseconds start{30000};
  std::chrono::milliseconds close_wait{5000};    // output to end after its input closed
  std::chrono::milliseconds exit_wait{5000};     // the child to exit after that
  std::chrono::milliseconds answer_wait{30000};  // a response to session/resolve_tool_call
  std::chrono::milliseconds health{30000};       // the whole health probe
};

struct AcpSession;

class BaseAcpAdapter : public AgentAdapter, public ToolResultSender {
 public:
  BaseAcpAdapter(AcpAdapterConfig config, const model::BaseAgent& base_agent, const AdapterServices& services);
  ~BaseAcpAdapter() override;

  // Within 30 s: starts the CLI in the temporary folder and sends only
  // "initialize"; healthy when it is answered.
  Status check_health(const ContextPtr& ctx) override;
  // A CLI that has not answered "initialize" and "session/new" within
  // AcpTimeouts::start is killed, and the run fails with "ACP: initialize
  // handshake failed: " (or "ACP: session/new failed: ") and the reason
  // "<cli> did not answer as OpenCode (ACP) within <bound>"; one that ends
  // before answering fails with "<cli> ended without answering as OpenCode
  // (ACP)".
  ExecutionOutcome execute_with_stream(const ContextPtr& ctx, const ExecutionRequest& req,
                                       const ChunkCallback& on_chunk) override;
  // The child of a session that waits for a question's answer; null
  // otherwise (the run's context is what stops a run).
  std::shared_ptr<AgentProcess> get_current_process() override;

  // Hands the user's answer to the run that asked: "session/resolve_tool_call"
  // and, when that fails or gets no answer in 30 s, the notification
  // "session/resolve_user_input".
  Status send_tool_result(const Uuid& invocation_id, std::string_view tool_call_id, std::string_view result) override;

  // The child's environment: ours, OPENCODE_PURE=1, then the adapter's own.
  cli::EnvMap build_env(const ExecutionRequest* req) const;
  // The logged PowerShell line that starts the same child by hand.
  std::string powershell_command(const ExecutionRequest& req) const;

  void set_timeouts(const AcpTimeouts& t) { timeouts_ = t; }
  const std::string& cli_path() const { return config_.cli_path; }

 private:
  // One call of the agent's, its chunks handed on through the run's mask.
  void handle_call(const std::shared_ptr<AcpSession>& session, cli::RunMask& mask, const AcpCall& call);
  // After the run's loop: unregisters the session, fails what still waits
  // for the agent and kills what is left of its group.
  void end_run(AcpSession& session, const platform::ChildSession& child, const Result<platform::ExitStatus>& ran);

  AcpAdapterConfig config_;
  cli::SecretMask mask_;  // the base agent's token, in whatever the CLI writes back
  AcpTimeouts timeouts_;
  const std::shared_ptr<log::Logger> logger_;
  log::Logger& log_;

  std::shared_mutex mu_;  // guards sessions_
  std::map<std::string, std::shared_ptr<AcpSession>, std::less<>> sessions_;
};

// OPENCODE_CONFIG_CONTENT for a base agent: the provider "orbana" with its
// address, key and model; "" when the base agent sets none of them. With
// `mask_key` the API key is shown as logs show secrets.
std::string build_open_code_config_content(const model::BaseAgent& agent, bool mask_key = false);

class OpenCodeAdapter final : public BaseAcpAdapter {
 public:
  OpenCodeAdapter(const model::BaseAgent& base_agent, const AdapterServices& services);
};

std::shared_ptr<AgentAdapter> new_open_code_adapter(const model::BaseAgent& base_agent,
                                                    const AdapterServices& services);

// Registers the "open_code" plug-in with `registry`, its adapters built
// with `services`; called once by the composition root before the server
// takes requests.
void register_open_code_plugin(AdapterRegistry& registry, const AdapterServices& services);

}  // namespace orbana::agent::open_code
