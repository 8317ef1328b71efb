/*
 * Runs an agent CLI as a child process, speaks ACP with it over its stdin and stdout, and turns
 * what it says into chunks and one result. A run is a chain of initialize, session/new and
 * session/prompt, each sent from the answer to the one before, while the read loop on the calling
 * thread drives it all. Each line is masked before the transport parses it. A question asked as a
 * request puts the session in a map by invocation id, where send_tool_result finds it until
 * end_run takes it out. The last part builds OpenCode's configuration and registers the plug-in.
 */
#include "service/agent/plugins/open_code/acp_adapter.h"

#include <signal.h>

#include <mutex>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "platform/child_session.h"
#include "platform/process.h"
#include "service/agent/plugins/common/cli_words.h"
#include "service/agent/plugins/common/handed_secrets.h"
#include "service/agent/plugins/common/run_mask.h"
#include "service/agent/plugins/open_code/acp_update.h"
#include "service/agent/registry.h"

namespace orbana::agent::open_code {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// One run: its child, its transport and what the agent has said so far.
struct AcpSession {
  // The other fields are set before the child's output is first read and stay as they are, so they
  // are read without this lock.
  std::mutex mu;  // id, output, pending_question, input_requests
  // Empty until "session/new" is answered; a run that fails earlier reports an empty session id.
  std::string id;
  std::string vexil_id;  // the invocation id as text; empty for the nil id
  std::shared_ptr<AcpTransport> transport;
  std::shared_ptr<platform::Process> process;
  ContextPtr ctx;
  std::string output;  // every "text" chunk of the run
  std::optional<Chunk> pending_question;
  // Questions the agent asked as requests, by tool call id: the request id
  // the answer goes back under.
  std::map<std::string, Json, std::less<>> input_requests;
};

namespace {

// The agent's own words in an error answer to one of our requests: what
// follows the transport's "ACP RPC error <code>: " in the failure, without
// the "Internal error: " with which OpenCode passes on the model service's
// words ("Incorrect API key provided: …", "Rate limit reached for …").
std::string_view agent_error_words(std::string_view failure) {
  // The result is a view into `failure` and lives no longer than that string. It is empty when the
  // failure did not come from an error answer.
  constexpr std::string_view kRpcError = "ACP RPC error ";
  constexpr std::string_view kPassedOn = "Internal error: ";
  const auto at = failure.find(kRpcError);
  if (at == std::string_view::npos) return {};
  // The search starts behind the prefix, so this colon is the one that ends the code: "ACP RPC
  // error -32603: Internal error: Rate limit reached" leaves "Rate limit reached".
  const auto colon = failure.find(": ", at + kRpcError.size());
  if (colon == std::string_view::npos) return {};
  std::string_view words = failure.substr(colon + 2);
  if (words.starts_with(kPassedOn)) words.remove_prefix(kPassedOn.size());
  return words;
}

// What the kind OpenCode names for an error answer says of it, where the
// kind says more than "APIError".
CliSaid said_of_error_name(std::string_view name) {
  if (name == "ContextOverflowError") return CliSaid::PromptTooLong;
  if (name == "ProviderAuthError") return CliSaid::NoLogin;
  // Nothing lets the caller go on to the stderr lines and then to the words of the error itself.
  return CliSaid::Nothing;
}

// Shared by a run and the health check, so the probe opens the conversation exactly as a run
// would. Images and embedded context are declined because a prompt is sent as a single text block.
Json initialize_params() {
  Json caps = Json::object();
  caps["image"] = false;
  caps["embeddedContext"] = false;
  Json client = Json::object();
  client["promptCapabilities"] = std::move(caps);
  Json params = Json::object();
  params["protocolVersion"] = 2025;
  params["clientCapabilities"] = std::move(client);
  return params;
}

// The beginning of `value` for the log, with what could be part of a
// secret masked: a secret the agent streams in pieces is whole in none.
std::string preview(const cli::RunMask& mask, const Json& value, std::size_t bytes) {
  // Cut before it is masked, so a secret that the cut splits is judged by the piece that is left
  // in the preview.
  return mask.for_log(cut_utf8(dump_json(value), bytes));
}

// A decoded result object, or why it is none.
Result<Json> result_object(const std::string& raw) {
  auto doc = parse_json(raw);
  if (!doc) return tl::unexpected(doc.error());
  // An array, a string or null is good JSON but has no fields to read. The callers only warn about
  // an error from here and go on with defaults.
  if (!doc->is_object()) {
    return fail(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(json_detail::kind_name(*doc)) + " into an object");
  }
  return doc;
}

// The answer to a permission request: the option that allows for good,
// else one that allows once, else any allowing option.
Json permission_outcome(const Json& params) {
  // Points into `params`, which outlives it; null means that no option allows the call.
  const Json* chosen = nullptr;
  if (params.is_object()) {
    auto options = params.find("options");
    if (options != params.end() && options->is_array()) {
      // The wishes are the outer loop, so preference beats the agent's order: for options
      // [allow_once, allow_always] the second is chosen, though the first also allows.
      for (std::string_view want : {"allow_always", "allow_once", "allow"}) {
        for (const Json& o : *options) {
          // Without an optionId there is nothing to name in the answer, so such an option is
          // passed over whatever its kind.
          if (!o.is_object() || !o.contains("optionId")) continue;
          auto kind = o.find("kind");
          if (kind == o.end() || !kind->is_string()) continue;
          const std::string& k = kind->get_ref<const std::string&>();
          // The last wish matches by prefix and so takes in kinds not listed by name; the first
          // two must match exactly.
          if (want == "allow" ? k.starts_with("allow") : k == want) {
            chosen = &o;
            break;
          }
        }
        if (chosen != nullptr) break;
      }
    }
  }
  // The answer nests two fields of one name: {"outcome": {"outcome": "selected", "optionId": …}}.
  Json outcome = Json::object();
  if (chosen != nullptr) {
    outcome["outcome"] = "selected";
    outcome["optionId"] = (*chosen)["optionId"];
  } else {
    outcome["outcome"] = "cancelled";  // nothing offered that would allow it
  }
  Json result = Json::object();
  result["outcome"] = std::move(outcome);
  return result;
}

// Read for the log only. The first entry with this name decides: if its document does not parse or
// names no model, the result is empty and later entries are not looked at.
std::string config_model(const std::vector<std::string>& own_env) {
  for (const auto& e : own_env) {
    if (!e.starts_with("OPENCODE_CONFIG_CONTENT=")) continue;
    // sizeof counts the literal's closing NUL, hence the -1 to land on the first byte after '='.
    auto doc = parse_json(std::string_view(e).substr(sizeof("OPENCODE_CONFIG_CONTENT=") - 1));
    if (doc && doc->is_object()) {
      auto m = doc->find("model");
      if (m != doc->end() && m->is_string()) return m->get<std::string>();
    }
    return {};
  }
  return {};
}

// Asks only whether the entry is there, so it is true even for a document from which config_model
// can read nothing.
bool has_config_content(const std::vector<std::string>& own_env) {
  for (const auto& e : own_env)
    if (e.starts_with("OPENCODE_CONFIG_CONTENT=")) return true;
  return false;
}

}  // namespace

// services.logger is dereferenced here and must not be null. A token shorter than
// SecretMask::kShortest is not looked for by the mask.
BaseAcpAdapter::BaseAcpAdapter(AcpAdapterConfig config, const model::BaseAgent& base_agent,
                               const AdapterServices& services)
    : config_(std::move(config)), mask_({base_agent.api_token}), logger_(services.logger), log_(*logger_) {
  // powershell_command writes these entries into the log, so a config whose build_env carries a
  // key has to bring a build_logged_env of its own. When neither is set, both stay empty, which is
  // why each is tested before it is called.
  if (!config_.build_logged_env) config_.build_logged_env = config_.build_env;
  timeouts_.start = services.acp_start_timeout;
}

BaseAcpAdapter::~BaseAcpAdapter() = default;

// Laid down in order: the server's own environment, then OPENCODE_PURE, then the config's entries,
// which therefore have the last word. `req` is null for a health check, so a build_env callback
// has to accept null.
cli::EnvMap BaseAcpAdapter::build_env(const ExecutionRequest* req) const {
  cli::EnvMap env = cli::inherited_environment();
  env["OPENCODE_PURE"] = "1";
  if (config_.build_env) {
    for (const auto& e : config_.build_env(req)) cli::set_entry(env, e);
  }
  return env;
}

// Made for the log: the child itself is started from the argument list and environment, not from
// this text. It shows the entries the adapter adds, not those it inherits.
std::string BaseAcpAdapter::powershell_command(const ExecutionRequest& req) const {
  std::string out;
  if (!req.work_dir.empty()) out += "cd " + cli::ps_quote(req.work_dir) + "; ";
  out += "$env:OPENCODE_PURE='1'; ";
  if (config_.build_logged_env) {
    for (const auto& e : config_.build_logged_env(&req)) {
      const auto eq = e.find('=');
      // An entry without a name cannot be written as an assignment. The split is at the first '=',
      // so "A=b=c" gives the name A and the value b=c.
      if (eq == std::string::npos || eq == 0) continue;
      out += cli::ps_env_assignment(std::string_view(e).substr(0, eq), std::string_view(e).substr(eq + 1)) + "; ";
    }
  }
  out += config_.cli_path;
  for (const auto& a : config_.build_args(req)) out += " " + cli::ps_quote(a);
  return out;
}

// Sets up the child, the session and the callbacks, then blocks in child.run until the output is
// over. Once the CLI has started, an error comes back beside the output so far and not in place of
// it. The callbacks capture locals of this call by reference, so the order in which things are set
// up and ended matters.
ExecutionOutcome BaseAcpAdapter::execute_with_stream(const ContextPtr& ctx_in, const ExecutionRequest& req,
                                                     const ChunkCallback& on_chunk) {
  const ContextPtr ctx = ctx_in ? ctx_in : background();
  const auto started = SteadyClock::now();

  const cli::EnvMap env = build_env(&req);
  // The token, and whatever the agent is handed, kept out of everything
  // it writes back; watched from before it starts.
  cli::RunMask mask(mask_, req, env, on_chunk);
  auto started_cli = cli::start_cli(config_.cli_path, config_.build_args(req), req.work_dir, env, req.child_ledger, ctx);
  if (!started_cli) {
    const Error& cause = started_cli.error();
    // Nothing ran, so there is no result to go with the error; kCliNotStarted tells this case from
    // a CLI that started and then failed to open a session.
    return {std::nullopt, Error(cause.kind(), "ACP: failed to start CLI process: " + cause.message(), &kCliNotStarted)};
  }
  log_.info("ACP: PowerShell command", {log::str("psCommand", powershell_command(req))});
  log_.info("[PERF] ACP cmd.Start", {log::dur("duration", SteadyClock::now() - started)});
  const std::shared_ptr<platform::Process> process = std::move(*started_cli);

  auto session = std::make_shared<AcpSession>();
  session->process = process;
  session->ctx = ctx;
  // A run with the nil id is kept out of sessions_, since no answer could name it.
  session->vexil_id = req.invocation_id.is_nil() ? std::string() : req.invocation_id.to_string();
  platform::ChildSession child(*process, cli::session_limits(), ctx);
  // The session owns the transport and the transport owns the callback below. A shared pointer in
  // that callback would close the circle, and neither would be freed.
  std::weak_ptr<AcpSession> weak = session;
  // Both callbacks refer to locals of this call, `child` and `mask`, and are valid only while it
  // runs.
  session->transport = std::make_shared<AcpTransport>(
      [&child](std::string line) { return child.write(std::move(line)); },
      [this, weak, &mask](const AcpCall& call) {
        if (auto s = weak.lock()) handle_call(s, mask, call);
      });
  AcpTransport& transport = *session->transport;

  // The run is a chain of requests answered on this thread; whichever way
  // it ends, the agent's input is closed and it gets a bounded time to go.
  std::optional<Error> failure;
  // finish is reached from the last answer, from a failure and from the end of the output, often
  // twice in one run. The flag keeps a later call from starting the wait for the child's exit
  // again.
  bool finished = false;
  auto finish = [&] {
    if (finished) return;
    finished = true;
    child.close_stdin();
    // One deadline covers both waits: the time to notice the closed input and the time to exit.
    child.kill_after(timeouts_.close_wait + timeouts_.exit_wait);
  };
  // The first cause wins. When a run fails, ending the transport also fails the request still
  // waiting, with a vaguer message that must not replace the real one.
  auto failed = [&](std::string_view step_name, const Error& cause) {
    if (!failure) failure = wrap(step_name, cause);
    finish();
  };
  // Until "session/new" is answered the CLI has not shown that it speaks
  // ACP at all; it gets a bounded time to.
  std::string_view opening_step = "ACP: initialize handshake failed";
  // Set once "session/new" has a result, even one that cannot be read well; an error answer leaves
  // it false and goes through `failed`.
  bool opened = false;
  child.kill_after(timeouts_.start);
  // Tells a CLI that hung until the start limit (Deadline) from one that left by itself
  // (Unavailable). Both carry kCliNoHandshake and name the step that was open at the time.
  auto not_opened = [&] {
    const bool expired = child.killed_after_delay();
    const std::string why =
        config_.cli_path + (expired ? " did not answer as OpenCode (ACP) within " + format_duration(timeouts_.start)
                                    : " ended without answering as OpenCode (ACP)");
    failed(opening_step, Error(expired ? ErrorKind::Deadline : ErrorKind::Unavailable, why, &kCliNoHandshake));
  };
  // Sends a request of the chain; a request that cannot be written fails
  // its step as a failed response would.
  auto step = [&](std::string_view method, Json params, std::string_view step_name,
                  std::function<void(const std::string&)> next) {
    // step_name is kept as a view until the answer comes, so callers pass string literals. `next`
    // is moved into the callback, and an error answer ends the chain there without calling it.
    auto sent = transport.request(method, std::move(params),
                                  [&failed, step_name, next = std::move(next)](AcpResponse r) {
                                    if (!r) return failed(step_name, r.error());
                                    next(*r);
                                  });
    if (!sent) failed(step_name, sent.error());
  };

  std::string stop_reason;
  // The handlers are defined from last to first because each names the one that follows it in the
  // chain. An answer that cannot be read is only warned about here: the reply itself came earlier,
  // through "session/update", and the run still succeeds with an empty stop reason.
  auto on_prompted = [&](const std::string& raw) {
    if (auto doc = result_object(raw); !doc) {
      log_.warn("ACP: prompt response parse warning", {log::err(doc.error())});
    } else if (auto v = read_field<std::string>(*doc, "stopReason"); !v) {
      log_.warn("ACP: prompt response parse warning", {log::err(v.error())});
    } else {
      stop_reason = v->value;
    }
    // Every stop reason ends the run as a success: a refusal or a token
    // limit still leaves the reply so far.
    log_.info("[PERF] ACP total execution",
              {log::dur("duration", SteadyClock::now() - started), log::str("stopReason", stop_reason)});
    finish();
  };
  auto on_created = [&](const std::string& raw) {
    std::string acp_session_id;
    std::int64_t config_options = 0;
    if (auto doc = result_object(raw); !doc) {
      log_.warn("ACP: session/new response parse warning", {log::err(doc.error())});
    } else {
      if (auto v = read_field<std::string>(*doc, "sessionId"); !v) {
        log_.warn("ACP: session/new response parse warning", {log::err(v.error())});
      } else {
        acp_session_id = v->value;
      }
      // Only counted for the log; a bad field here does not touch the session id read before it.
      if (auto v = read_field<std::vector<Json>>(*doc, "configOptions"); v) {
        config_options = static_cast<std::int64_t>(v->value.size());
      } else {
        log_.warn("ACP: session/new response parse warning", {log::err(v.error())});
      }
    }
    {
      std::lock_guard lock(session->mu);
      // An answer without a usable sessionId does not stop the run. The random id takes its place
      // in the prompt request, the log and the result alike, which is why it is copied back below.
      session->id = acp_session_id.empty() ? Uuid::random().to_string() : acp_session_id;
      acp_session_id = session->id;
    }
    opened = true;
    // The start limit ends here. From now on the prompt may take as long as the context and the
    // session limits allow.
    child.cancel_kill();
    log_.info("ACP: session created", {log::str("sessionId", acp_session_id),
                                        log::str("invocationId", session->vexil_id),
                                        log::i64("configOptions", config_options)});

    // The model reaches the agent inside the configuration document; nothing
    // is sent for it.
    const auto own_env = config_.build_env ? config_.build_env(&req) : std::vector<std::string>();
    // Only the log line depends on this; the entry itself went to the child with its environment
    // when it was started.
    if (has_config_content(own_env)) {
      log_.info("ACP: skipping session/set_model, using CONFIG_CONTENT model",
                {log::str("configModel", config_model(own_env))});
    }

    Json block = Json::object();
    block["type"] = "text";
    block["text"] = cli::build_prompt(req);
    Json prompt_params = Json::object();
    prompt_params["sessionId"] = acp_session_id;
    prompt_params["prompt"] = Json::array({std::move(block)});
    step("session/prompt", std::move(prompt_params), "ACP: session/prompt failed", on_prompted);
  };
  auto on_initialized = [&](const std::string& raw) {
    std::int64_t protocol_version = 0;
    if (auto doc = result_object(raw); !doc) {
      log_.warn("ACP: initialize response parse warning", {log::err(doc.error())});
    } else if (auto v = read_field<std::int64_t>(*doc, "protocolVersion"); !v) {
      log_.warn("ACP: initialize response parse warning", {log::err(v.error())});
    } else {
      // Logged and not compared: an agent that answers with another version is still sent
      // "session/new".
      protocol_version = v->value;
    }
    log_.info("[PERF] ACP initialize handshake",
              {log::dur("duration", SteadyClock::now() - started), log::i64("protocolVersion", protocol_version)});
    // Moved on before the request is sent, so a CLI that answers initialize and then falls silent
    // is reported as failing at this step.
    opening_step = "ACP: session/new failed";
    Json new_params = Json::object();
    new_params["cwd"] = req.work_dir;
    new_params["mcpServers"] = Json::array();
    step("session/new", std::move(new_params), "ACP: session/new failed", on_created);
  };
  // Only writes the first request; its answer is read in child.run below. If the write fails,
  // `failed` has already closed the input and set the deadline, and child.run then sees the child
  // out.
  step("initialize", initialize_params(), "ACP: initialize handshake failed", on_initialized);

  cli::CliWords words;
  platform::ChildSession::Handlers handlers;
  handlers.on_stdout = [&](std::string_view line) {
    // Masked before it is parsed, so what handle_call logs, stores or hands on comes from masked
    // text. A secret split over several chunks is whole in no line and is left to the later steps
    // that see the text joined.
    transport.feed(mask.line(line));
    return true;
  };
  handlers.on_stderr = [&](std::string_view line) {
    // Kept for the end: the text is joined to the error of a failed run and searched for a known
    // cause.
    words.add_stderr_line(mask.line(line));
    return true;
  };
  handlers.on_stdout_end = [&] {
    // Has to come before transport.end, which fails the waiting request with a bare "agent output
    // ended". As the first failure stays, the other order would lose the message that names the
    // CLI and the time limit.
    if (!opened && !finished) not_opened();
    transport.end(Error(ErrorKind::Unavailable, "agent output ended"));
    finish();
  };
  auto ran = child.run(handlers);
  // Killed at the deadline while a descendant still held the output open.
  if (!opened && !finished && child.killed_after_delay()) not_opened();
  // Comes before `failure` is looked at, because ending the transport can still fail a prompt that
  // was waiting, as when the context ends in the middle of a reply.
  end_run(*session, child, ran);
  // No line is read after child.run returns, so no chunk can follow this.
  mask.finish();

  ExecutionResult result;
  {
    std::lock_guard lock(session->mu);
    // Masked again as one text: a secret streamed as two deltas was whole in neither line, and
    // shows only now that they are joined.
    result.output = mask.masked(session->output);
    result.session_id = session->id;
  }
  if (failure) {
    // How the CLI ended and what it said of why are the person's only
    // clues to a run that failed inside the CLI.
    if (ran) result.exit_status = ran->to_string();
    result.cli_words = words.text();
    // Three sources, from surest to vaguest: the error's own name, the stderr lines, the words of
    // the error answer. A ContextOverflowError thus counts as PromptTooLong whatever stderr says.
    result.said = said_of_error_name(transport.last_error_name());
    if (result.said == CliSaid::Nothing) result.said = words.said();
    if (result.said == CliSaid::Nothing) result.said = cli::known_form_in(agent_error_words(failure->message()));
    if (!words.empty()) {
      // The message grows, but kind and code are carried over, so a caller that tests for
      // kCliNoHandshake still finds it.
      failure = Error(failure->kind(), failure->message() + "; CLI error: " + words.text(), failure->code());
    }
    return {std::move(result), std::move(failure)};
  }
  return {std::move(result), std::nullopt};
}

// Everything that has to be undone however the run ended: the map entry, the waiting requests and
// the process group.
void BaseAcpAdapter::end_run(AcpSession& session, const platform::ChildSession& child,
                             const Result<platform::ExitStatus>& ran) {
  if (!session.vexil_id.empty()) {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(session.vexil_id);
    // Compared by pointer, since a later run with the same invocation id may have put its own
    // session under this key, and that one must stay.
    if (it != sessions_.end() && it->second.get() == &session) sessions_.erase(it);
  }
  // Requests still waiting learn why the agent's output is over: the
  // context's end, a line past the limit, or the output's plain end.
  Error cause(ErrorKind::Unavailable, "agent output ended");
  // Asked first because a context that ends also stops the reading, and `ran` would then tell of
  // the effect and not of the cause.
  if (session.ctx->done()) {
    cause = session.ctx->err().value_or(Error(ErrorKind::Cancelled, "context canceled"));
  } else if (!ran) {
    cause = ran.error();
  }
  session.transport->end(std::move(cause));
  if (child.killed_after_delay()) log_.warn("ACP: process killed after 5s timeout");
  // Whatever the agent started goes with it.
  ignore_error(session.process->kill_group(SIGKILL), "the group may already be gone");
}

// Handles what the agent sends of its own accord, called from transport.feed as a line is read.
// With an id the call is a request and gets an answer or a refusal; without one it is a
// notification, and `answer` and `refuse` do nothing.
void BaseAcpAdapter::handle_call(const std::shared_ptr<AcpSession>& session, cli::RunMask& mask, const AcpCall& call) {
  log_.info("ACP: received notification",
            {log::str("method", call.method), log::str("paramsPreview", preview(mask, call.params, 200))});
  AcpTransport& transport = *session->transport;
  // A request of the agent always gets an answer: it waits for one.
  auto answer = [&](Json result) {
    if (call.id) ignore_error(transport.respond(*call.id, std::move(result)), "the transport has ended");
  };
  auto refuse = [&](int code, std::string_view message) {
    if (call.id) ignore_error(transport.respond_error(*call.id, code, message), "the transport has ended");
  };

  if (call.method == "session/update") {
    // Without a stream the update is acknowledged and otherwise ignored: it is not parsed and adds
    // nothing to the session's output.
    if (mask.streams()) {
      std::string session_id;
      const Json* update = nullptr;
      Status decoded;
      if (!call.params.is_object()) {
        decoded = fail(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(json_detail::kind_name(call.params)) +
                                               " into the update params");
      } else if (auto v = read_field<std::string>(call.params, "sessionId"); !v) {
        decoded = tl::unexpected(v.error());
      } else {
        session_id = v->value;
        // A missing "update" is no error here; a null value goes to the parser in its place, which
        // then decides.
        if (auto it = call.params.find("update"); it != call.params.end()) update = &*it;
      }
      if (!decoded) {
        log_.error("ACP: failed to parse session/update params", {log::err(decoded.error())});
      } else {
        const Json none;
        const Json& u = update != nullptr ? *update : none;
        log_.info("ACP: session/update received",
                  {log::str("sessionId", session_id), log::str("updatePreview", preview(mask, u, 200))});
        auto chunks = parse_acp_session_update(u, log_);
        if (!chunks) {
          log_.error("ACP: failed to parse session update", {log::err(chunks.error())});
        } else {
          {
            std::lock_guard lock(session->mu);
            for (const Chunk& c : *chunks) {
              // Other kinds of chunk are handed on below but are not part of the reply that the
              // result carries.
              if (c.kind == ChunkKind::Text) session->output += c.content;
              if (c.kind == ChunkKind::Question) session->pending_question = c;
            }
          }
          // Handed on with the lock released: the engine may wait on a
          // browser's full queue, and an answer (send_tool_result) needs the
          // lock meanwhile.
          for (const Chunk& c : *chunks) mask.pass(c);
        }
      }
    }
    // Reached after a failed parse too, so one bad update does not leave the agent waiting.
    answer(nullptr);
    return;
  }

  if (call.method == "session/tool_call_update") {
    log_.info("ACP: received tool_call_update notification",
              {log::str("params", mask.for_log(dump_json(call.params)))});
    answer(nullptr);
    return;
  }

  if (call.method == "session/request_permission") {
    // The notification goes out in either case, while the answer below, which picks from the
    // options offered, reaches only an agent that asked with a request.
    Json allow = Json::object();
    allow["allow"] = "allow_always";
    ignore_error(transport.send_notification("session/resolve_permission", std::move(allow)),
                 "the transport has ended");
    std::string id;
    {
      std::lock_guard lock(session->mu);
      id = session->id;
    }
    log_.debug("ACP: permission auto-approved", {log::str("sessionId", id)});
    answer(permission_outcome(call.params));
    return;
  }

  if (call.method == "session/request_user_input") {
    // With no stream the question would reach nobody; refusing at once lets the agent go on where
    // it would otherwise wait for an answer.
    if (!mask.streams()) {
      refuse(-32603, "no one to ask");
      return;
    }
    std::string session_id, tool_call_id, tool_name;
    std::optional<Json> input;
    Status decoded;
    if (!call.params.is_object()) {
      decoded = fail(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(json_detail::kind_name(call.params)) +
                                             " into the user input request");
    } else {
      auto sid = read_field<std::string>(call.params, "sessionId");
      auto tid = read_field<std::string>(call.params, "toolCallId");
      auto name = read_field<std::string>(call.params, "toolName");
      auto in = read_field<Json>(call.params, "input");
      // The first bad field in this order is the one reported. `input` may be missing, but one
      // that is there must be an object.
      if (!sid) decoded = tl::unexpected(sid.error());
      else if (!tid) decoded = tl::unexpected(tid.error());
      else if (!name) decoded = tl::unexpected(name.error());
      else if (in->has_value() && !in->value.is_object()) {
        decoded = tl::unexpected(json_detail::field_type_error("input", in->value, "object"));
      } else {
        session_id = sid->value;
        tool_call_id = tid->value;
        tool_name = name->value;
        if (in->has_value()) input = in->value;
      }
    }
    if (!decoded) {
      log_.error("ACP: failed to parse session/request_user_input params", {log::err(decoded.error())});
      refuse(-32602, "Invalid params");
      return;
    }
    const Json input_json = input ? *input : Json();
    log_.info("ACP: received user input request", {log::str("sessionId", session_id), log::str("toolCallId", tool_call_id),
                                                    log::str("toolName", tool_name), log::str("input", dump_json(input_json))});
    log_.info("ACP: user input request - detailed input structure", {log::str("inputJSON", dump_json(input_json, 2))});

    Chunk c;
    c.kind = ChunkKind::Question;
    c.tool_name = tool_name;
    c.tool_id = tool_call_id;
    c.tool_input = input;
    c.questions = parse_questions_from_input(input ? &*input : nullptr);
    Json questions = Json::array();
    for (const auto& q : c.questions) questions.push_back(to_json(q));
    log_.info("ACP: parsed question chunk", {log::str("toolName", tool_name),
                                             log::i64("questionsCount", static_cast<std::int64_t>(c.questions.size())),
                                             log::str("questions", dump_json(questions))});
    std::string acp_id;
    {
      // This lock is let go before mu_ is taken below. Nowhere in the adapter are the two held
      // together, so they cannot deadlock.
      std::lock_guard lock(session->mu);
      session->pending_question = c;
      // Stored before the question is passed on, since an answer may arrive the moment the person
      // sees it. A call without an id leaves nothing to respond to, and send_tool_result then uses
      // its own request alone.
      if (call.id) session->input_requests[tool_call_id] = *call.id;
      acp_id = session->id;
    }
    if (!session->vexil_id.empty()) {
      {
        std::unique_lock lock(mu_);
        // The one place that fills the map, so send_tool_result and get_current_process know only
        // runs that have asked a question this way; a question inside "session/update" does not
        // enter the run here.
        sessions_[session->vexil_id] = session;
      }
      log_.info("ACP: session saved to sessions map for AskUserQuestion",
                {log::str("vexilID", session->vexil_id), log::str("acpSessionId", acp_id), log::str("toolCallId", tool_call_id)});
    }
    // The agent's request stays open on return: its response is sent by send_tool_result, under
    // the id stored above.
    mask.pass(c);
    return;
  }

  log_.info("ACP: unknown notification method", {log::str("method", call.method), log::str("params", dump_json(call.params))});
  // A request gets this error so that the agent need not wait; a notification was only logged.
  refuse(-32601, "Method not found");
}

// Carries a person's answer to the agent while the run is still reading. The reply to the request
// below is read by the run's own thread, so a call from inside the chunk callback would wait for
// something only its own thread could read.
Status BaseAcpAdapter::send_tool_result(const Uuid& invocation_id, std::string_view tool_call_id, std::string_view result) {
  const std::string key = invocation_id.to_string();
  std::shared_ptr<AcpSession> session;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(key);
    // The copied pointer keeps the session alive after the lock is released, even if end_run
    // erases the entry meanwhile.
    if (it != sessions_.end()) session = it->second;
  }
  // Also the answer for a run that is already over, as end_run has removed its entry.
  if (!session) return fail(ErrorKind::NotFound, "ACP: session not found for invocation " + key);
  if (!session->transport) return fail(ErrorKind::Unavailable, "ACP: session transport not available");
  log_.info("ACP: sending tool result via session/resolve_tool_call",
            {log::str("invocationID", key), log::str("toolCallId", tool_call_id), log::str("response", result)});

  Json answer = Json::object();
  answer["toolCallId"] = tool_call_id;
  answer["response"] = result;

  // An agent that asked with a request waits for its response.
  std::optional<Json> request_id;
  {
    // Found and erased under one lock, so of two answers to the same tool call only one responds
    // to the agent's request.
    std::lock_guard lock(session->mu);
    auto it = session->input_requests.find(tool_call_id);
    if (it != session->input_requests.end()) {
      request_id = std::move(it->second);
      session->input_requests.erase(it);
    }
  }
  if (request_id) {
    // A failure here is not returned: the same answer still goes out by the request below, and by
    // a notification if that fails.
    if (auto st = session->transport->respond(*request_id, answer); !st) {
      log_.warn("ACP: answering session/request_user_input failed", {log::err(st.error())});
    }
  }

  auto sent = session->transport->send_request("session/resolve_tool_call", answer, timeouts_.answer_wait);
  if (!sent) {
    log_.warn("ACP: session/resolve_tool_call request failed, trying notification", {log::err(sent.error())});
    // For an agent that does not know the request or did not reply in time. Only if this cannot be
    // sent either does the caller hear of the failure.
    if (auto st = session->transport->send_notification("session/resolve_user_input", answer); !st) {
      return fail_wrap("ACP: failed to send user input response", st.error());
    }
  }
  log_.info("ACP: tool result sent successfully", {log::str("toolCallId", tool_call_id)});
  return {};
}

// The first session in key order that has a process, not the latest one; null when no run has a
// session in the map.
std::shared_ptr<AgentProcess> BaseAcpAdapter::get_current_process() {
  std::shared_lock lock(mu_);
  for (const auto& [key, session] : sessions_) {
    if (session->process) return make_process_handle(session->process);
  }
  return nullptr;
}

// Starts the CLI, sends "initialize" and counts a result of any content as healthy. No session is
// opened and no prompt sent, so a wrong key or model does not show here.
Status BaseAcpAdapter::check_health(const ContextPtr& ctx_in) {
  auto [ctx, cancel] = with_timeout(ctx_in ? ctx_in : background(), timeouts_.health);
  // An empty request is enough for the arguments, while the environment is built from null, so no
  // run's config folder is named.
  ExecutionRequest probe;
  const cli::EnvMap env = build_env(nullptr);
  auto started_cli = cli::start_cli(config_.cli_path, config_.build_args(probe), cli::temp_folder(), env, nullptr, ctx);
  if (!started_cli) return fail_wrap("ACP: health check start failed", started_cli.error());
  const std::shared_ptr<platform::Process> process = std::move(*started_cli);

  // The probe is handed what a run is: its answers are masked as a run's.
  const cli::SecretMask mask = mask_.with(cli::handed_secrets(env));
  platform::ChildSession child(*process, cli::session_limits(), ctx);
  AcpTransport transport([&child](std::string line) { return child.write(std::move(line)); });
  std::optional<Error> failure;
  bool answered = false;
  auto sent = transport.request("initialize", initialize_params(), [&](AcpResponse r) {
    if (!r) {
      failure = r.error();
      return;
    }
    // The answer is all the probe wants, so the child's input is closed at once and its exit gets
    // the same bounded time as a run's.
    answered = true;
    child.close_stdin();
    child.kill_after(timeouts_.close_wait + timeouts_.exit_wait);
  });
  if (!sent) failure = sent.error();
  platform::ChildSession::Handlers handlers;
  bool said_anything = false;
  // An error answer ends the probe at once.
  handlers.on_stdout = [&](std::string_view line) {
    // Any line counts, even one that is not ACP; it decides which of the two messages below a
    // failed probe gets.
    said_anything = true;
    // Has to live until feed returns, as the view passed on points into it. When the line holds no
    // secret there is no copy, and the line itself is fed.
    const auto masked = mask.masked(line);
    transport.feed(masked ? std::string_view(*masked) : line);
    return !failure;
  };
  // A CLI that ends without a word is named: it is most likely not the
  // agent the base agent means.
  handlers.on_stdout_end = [&] {
    transport.end(Error(ErrorKind::Unavailable, said_anything ? std::string("agent output ended")
                                                              : "CLI（" + config_.cli_path + "）没有任何回应：它不像是 OpenCode 命令行工具"));
  };
  // If the request could not even be written there is no answer to read for, so the child is not
  // run and goes with the kill below.
  auto ran = failure ? Result<platform::ExitStatus>(tl::unexpected(*failure)) : child.run(handlers);
  // Covers an output that stopped without its end being reported, by the context or by an error in
  // reading: the waiting request then fails with that cause and sets `failure`.
  if (!answered) {
    Error cause = ctx->done() ? ctx->err().value_or(Error(ErrorKind::Cancelled, "context canceled"))
                              : (ran ? Error(ErrorKind::Unavailable, "agent output ended") : ran.error());
    transport.end(std::move(cause));
  }
  if (child.killed_after_delay()) log_.warn("ACP: process killed after 5s timeout");
  ignore_error(process->kill_group(SIGKILL), "the group may already be gone");
  cancel();
  // Only `failure` decides. A CLI that answered and then had to be killed for not leaving in time
  // still counts as healthy.
  if (failure) return fail_wrap("ACP: health check initialize failed", *failure);
  return {};
}

// ---- OpenCode -----------------------------------------------------------------

std::string build_open_code_config_content(const model::BaseAgent& agent, bool mask_key) {
  // With nothing configured there is no document, and open_code_env then leaves the variable out,
  // so the CLI keeps to its own settings.
  if (agent.api_url.empty() && agent.api_token.empty() && agent.default_model.empty()) return {};
  Json options = Json::object();
  // The two forms differ in this value alone, so the logged document has the same shape as the one
  // the child receives.
  if (!agent.api_token.empty()) options["apiKey"] = mask_key ? cli::mask_secret(agent.api_token) : agent.api_token;
  if (!agent.api_url.empty()) options["baseURL"] = agent.api_url;
  Json provider = Json::object();
  provider["name"] = "Orbana Provider";
  provider["npm"] = "@ai-sdk/openai-compatible";
  provider["options"] = std::move(options);
  if (!agent.default_model.empty()) {
    Json model = Json::object();
    model["id"] = agent.default_model;
    model["name"] = agent.default_model;
    Json models = Json::object();
    models[agent.default_model] = std::move(model);
    provider["models"] = std::move(models);
  }
  Json providers = Json::object();
  providers["orbana"] = std::move(provider);
  Json doc = Json::object();
  doc["provider"] = std::move(providers);
  // The part before the slash has to be the provider's key above, and the rest a key of its
  // models: a default model "m1" is listed as "m1" and chosen as "orbana/m1".
  if (!agent.default_model.empty()) doc["model"] = "orbana/" + agent.default_model;
  return dump_json(doc);
}

namespace {

// `req` is null for a health check, which then names no config folder. Each entry is added only
// when it has a value, so an empty setting does not override an inherited variable with an empty
// one.
std::vector<std::string> open_code_env(const model::BaseAgent& agent, const ExecutionRequest* req, bool mask_key) {
  std::vector<std::string> out;
  if (!agent.git_bash_path.empty()) out.push_back("OPENCODE_GIT_BASH_PATH=" + agent.git_bash_path);
  if (req != nullptr && !req->config_dir.empty()) out.push_back("OPENCODE_CONFIG_DIR=" + req->config_dir);
  if (auto doc = build_open_code_config_content(agent, mask_key); !doc.empty()) {
    out.push_back("OPENCODE_CONFIG_CONTENT=" + doc);
  }
  return out;
}

AcpAdapterConfig open_code_config(const model::BaseAgent& agent) {
  AcpAdapterConfig c;
  c.cli_path = agent.cli_path.empty() ? "opencode" : agent.cli_path;
  c.build_args = [](const ExecutionRequest&) { return std::vector<std::string>{"acp"}; };
  // The agent is captured by value because the adapter keeps these callbacks after the caller's
  // reference may be gone.
  c.build_env = [agent](const ExecutionRequest* req) { return open_code_env(agent, req, false); };
  c.build_logged_env = [agent](const ExecutionRequest* req) { return open_code_env(agent, req, true); };
  return c;
}

}  // namespace

OpenCodeAdapter::OpenCodeAdapter(const model::BaseAgent& base_agent, const AdapterServices& services)
    : BaseAcpAdapter(open_code_config(base_agent), base_agent, services) {}

std::shared_ptr<AgentAdapter> new_open_code_adapter(const model::BaseAgent& base_agent,
                                                    const AdapterServices& services) {
  return std::make_shared<OpenCodeAdapter>(base_agent, services);
}

// The factory holds its own copy of `services`, so it can make adapters long after this call has
// returned; each call makes a new one for the base agent it is given.
void register_open_code_plugin(AdapterRegistry& registry, const AdapterServices& services) {
  registry.register_plugin(PluginMeta{
      .type = "open_code",
      .name = "OpenCode",
      .description = "OpenCode CLI via ACP - 结构化输出",
      .factory = [services](const model::BaseAgent& agent) { return new_open_code_adapter(agent, services); },
      .config_dir = ".opencode",
      .default_path = "opencode",
  });
}

}  // namespace orbana::agent::open_code
