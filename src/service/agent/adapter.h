#pragma once
// The contract between the execution engine and the agent command-line tools.
//
// The engine never talks to a tool itself: it hands one ExecutionRequest to
// an AgentAdapter and receives the tool's output as a stream of typed
// Chunks. Adapters are found through the plug-in registry (registry.h) by
// the base agent's type; every lookup builds a fresh adapter, so an adapter
// instance serves exactly one run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "model/agent_role_config.h"
#include "model/base_agent.h"
#include "model/enums.h"

namespace orbana::log {
class Logger;
}
namespace orbana::platform {
class ChildLedger;
class Process;
}

namespace orbana::agent {

// Names a plug-in; the `type` of a BaseAgent ("claude_code", "open_code").
using BaseAgentType = std::string;

// How a run treats the tool's conversation session.
using model::SessionStrategy;

// The four sections of a run's prompt. An adapter wraps each non-empty layer
// in its tagged section in front of the run's input.
struct ContextLayers {
  std::string layer0;  // system
  std::string layer1;  // conversation
  std::string layer2;  // artifacts
  std::string layer3;  // environment
};

// Built by the engine, only read by the adapter.
// What a caller wants of the tool's closing result text (a tool like the
// Claude CLI closes by repeating the whole reply).
enum class ClosingText {
  Keep,  // ExecutionResult::output holds it
  // Only when no text streamed before it: a caller whose reply is the text
  // it streamed never holds a second copy of a long reply.
  UnlessTextStreamed,
};

struct ExecutionRequest {
  std::shared_ptr<const model::AgentRoleConfig> config;  // the agent role that runs
  std::shared_ptr<const model::BaseAgent> base_agent;    // its back end; may be null
  std::shared_ptr<const ContextLayers> context;          // may be null: no layers
  std::string input;                                     // the message to act on
  std::string work_dir;    // the tool's working folder; required (a run without one does not start)
  std::string config_dir;  // the role's generated configuration folder
  // Keeps config_dir as it was at the run's start while the request lives
  // (see RoleConfigFolders); null when nothing needs keeping.
  std::shared_ptr<const void> config_dir_hold;
  // Secrets the CLI can read in its home beyond the base agent's token (the
  // person's logins): masked in everything taken back from it, as the token is.
  std::vector<std::string> secrets;
  std::string session_id;  // CLI session to resume; empty: start a new one
  SessionStrategy session_strategy = SessionStrategy::Unset;
  Uuid invocation_id;
  // Where the tool's process group is recorded while it runs, for the next
  // start to kill what a killed server left; null records nothing.
  const platform::ChildLedger* child_ledger = nullptr;
  ClosingText closing_text = ClosingText::Keep;
};

// What a failing CLI said of why: read from the fields in which it states
// the failure (a closing result's or a retry line's status, its end
// reason), else from one of its own fixed messages, matched whole or from
// its start (never a word found anywhere), so that what it says freely is
// shown and never read for advice.
enum class CliSaid {
  Nothing,        // nothing known
  NoLogin,        // it has no usable login, or the service refused it (401, 403)
  LimitReached,   // its account's usage limit is reached, until a reset it names
  RateLimited,    // the service limits requests for a while (429), not the usage limit
  Overloaded,     // the service is overloaded or failing on its side (529, 5xx)
  PromptTooLong,  // the conversation no longer fits its model
  ApiError,       // another failed call to the model's service
  NoSuchSession,  // it was asked to resume a session it does not have
};

// The CLI could not be started at all (no such program, no rights).
inline constexpr ErrorCode kCliNotStarted{"cli not started"};
// The CLI started but never answered its opening handshake: it ended
// first, or our limit for the opening ran out (then of kind Deadline).
inline constexpr ErrorCode kCliNoHandshake{"cli no handshake"};

struct ExecutionResult {
  std::string output;      // the collected reply, where the adapter collects one
  std::string session_id;  // the CLI session the run used or created
  // The last few lines the tool wrote (output and errors, each cut short),
  // oldest first, where the adapter keeps them: the diagnosis of a run
  // that ended without a reply.
  std::vector<std::string> last_lines;
  // How the tool's process ended when it ended in failure ("exit status 3",
  // "signal: killed"), where the adapter knows; empty otherwise.
  std::string exit_status;
  // What is known of a failed run beside its exit, for the failure's class:
  // whether the CLI was asked to resume a session, the subtype of a closing
  // result that said failure ("error_max_turns"), what it said of why (in
  // its fields, else in a known form of its words), and its own words
  // (closing error and last messages of standard error, masked), shown to
  // the person as they are.
  bool resumed = false;
  std::string result_subtype;
  CliSaid said = CliSaid::Nothing;
  std::string cli_words;
  // The calls to the model's service the CLI tried again before it gave up
  // (0: none), and the HTTP status of the last (0: none known).
  int service_retries = 0;
  int service_status = 0;
};

// Token and cost figures. JSON keys (each written only when not zero):
// inputTokens, outputTokens, cacheReadTokens, cacheCreationTokens, costUsd,
// durationMs, durationApiMs, numTurns.
struct TokenUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  double cost_usd = 0;
  std::int64_t duration_ms = 0;
  std::int64_t duration_api_ms = 0;
  int num_turns = 0;
};
Json to_json(const TokenUsage& u);

// Keys label, description, preview; always written.
struct QuestionOption {
  std::string label;
  std::string description;
  std::string preview;
};
Json to_json(const QuestionOption& o);

// Keys header, question, multiSelect, options; always written.
struct QuestionItem {
  std::string header;
  std::string question;
  bool multi_select = false;
  std::vector<QuestionOption> options;
};
Json to_json(const QuestionItem& q);

// Member `key` of `obj`, preferring an exact match, else the first whose
// name differs only in letter case (the agents' tools are not strict about
// case). Null when absent.
const Json* member_any_case(const Json& obj, std::string_view key);

// Decodes the "questions" argument of an agent's question tool call: an
// array of objects whose keys match the JSON keys above (letter case
// ignored; unknown keys skipped; null leaves the zero value). A value of the
// wrong type is an ErrorKind::Invalid error.
Result<std::vector<QuestionItem>> questions_from_json(const Json& questions);

// The kinds of chunk.
enum class ChunkKind {
  Text,
  Thinking,  // empty content opens a thinking section, `done` closes it
  ToolUse,
  ToolResult,
  Usage,
  Question,  // the agent asks the user and waits
  Status,    // a progress or plan text, or a retry of a failed call (its `retry`)
  Error,     // a failure notice; produced by no adapter, recognised by chunk listeners
};
// The kind's name where a chunk leaves as text: "text", "thinking",
// "tool_use", "tool_result", "usage", "question", "status", "error".
std::string_view to_text(ChunkKind kind);

// A call to the model's service that failed and that the tool tries again
// (rate limits, an overloaded service): the run is alive, and waiting.
struct ServiceRetry {
  int attempt = 0;      // the try about to be made, from 1
  int max_retries = 0;  // how many it makes at most (0: not said)
  int status = 0;       // the HTTP status of the failed call (0: none, as when the connection failed)
  std::string error;    // the tool's word for the failure ("rate_limit", "overloaded", ...)
  std::int64_t delay_ms = 0;  // how long it waits before the try
};

// One streamed piece of agent output.
struct Chunk {
  ChunkKind kind = ChunkKind::Text;
  std::string content;
  std::string tool_name;              // tool_use, question
  std::string tool_id;                // links a call to its result, a question to its answer
  std::optional<Json> tool_input;     // a JSON object: the tool call's arguments
  bool is_error = false;              // tool_result reporting a failure
  std::optional<TokenUsage> usage;    // usage
  bool done = false;                  // closes a thinking section
  std::vector<QuestionItem> questions;  // question
  std::optional<ServiceRetry> retry;    // status: the tool tries a failed call again
};

// Called once per chunk, in the tool's order, never two calls at once.
using ChunkCallback = std::function<void(const Chunk&)>;

// What execute_with_stream gives back: a result, an error, or both (a failed
// run may still report the CLI session it used, which the engine saves so a
// later run can resume).
struct ExecutionOutcome {
  std::optional<ExecutionResult> result;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// The child process of a run in progress, as cancellation sees it.
class AgentProcess {
 public:
  virtual ~AgentProcess() = default;
  virtual int pid() const = 0;
  // Kills the child together with every process it started (its whole
  // process group). Safe from any thread, also after the child ended.
  virtual Status kill() = 0;
};

// An AgentProcess over a real child. Keeps the Process alive as long as
// anyone holds the handle, so a late kill never reaches a recycled group.
std::shared_ptr<AgentProcess> make_process_handle(std::shared_ptr<platform::Process> process);

class AgentAdapter {
 public:
  virtual ~AgentAdapter() = default;

  // No error: healthy. Used by the base-agent connection test.
  virtual Status check_health(const ContextPtr& ctx) = 0;
  // Runs the tool once for the request:
  //  - working folder `work_dir` (an empty one fails the run), configuration folder
  //    `config_dir`, prompt from `context` and `input`, resuming
  //    `session_id` when not empty, otherwise a new CLI session;
  //  - calls `on_chunk` once per chunk, in the tool's order, never two calls
  //    at the same time, on the calling thread, and returns only after the
  //    last call;
  //  - when `ctx` is cancelled (user cancel, stale sweep, a question waiting
  //    for the user) stops the tool and returns an error;
  //  - returns an error when the tool could not start or ended in failure,
  //    with a result that says what is known of why; a session the tool
  //    does not have is CliSaid::NoSuchSession in a result marked resumed.
  virtual ExecutionOutcome execute_with_stream(const ContextPtr& ctx, const ExecutionRequest& req,
                                               const ChunkCallback& on_chunk) = 0;

  // The child of the run in progress on this instance; null before it
  // started and after it ended. Safe from any thread.
  virtual std::shared_ptr<AgentProcess> get_current_process() = 0;
};

// Optionally implemented by an adapter (next to AgentAdapter) that can hand
// a user's answer back to the running tool. The engine finds it with
// dynamic_cast.
class ToolResultSender {
 public:
  virtual ~ToolResultSender() = default;
  virtual Status send_tool_result(const Uuid& invocation_id, std::string_view tool_call_id,
                                  std::string_view result) = 0;
};

// What the server lends the adapters a plug-in builds.
struct AdapterServices {
  // Required: the session log, where adapters note their runs. Adapters
  // hold it for as long as they live.
  std::shared_ptr<log::Logger> logger;
  // How long an ACP CLI has to answer "initialize" and "session/new".
  std::chrono::milliseconds acp_start_timeout{30000};
};

// Builds an adapter configured from one base agent. Called once per lookup,
// under the registry's read lock: keep it cheap.
using AdapterFactory = std::function<std::shared_ptr<AgentAdapter>(const model::BaseAgent&)>;

// The registration of one plug-in.
struct PluginMeta {
  BaseAgentType type;  // the registry key
  std::string name;
  std::string description;
  AdapterFactory factory;
  std::string config_dir;    // ".claude", ".opencode"
  std::string default_path;  // "claude", "opencode"
};

// One entry of a plug-in listing. Keys type, name, description.
struct PluginTypeInfo {
  BaseAgentType type;
  std::string name;
  std::string description;
};
Json to_json(const PluginTypeInfo& t);

}  // namespace orbana::agent
