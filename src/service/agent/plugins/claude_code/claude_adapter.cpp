/*
 * Drives one run of a command-line agent and boils its output down to a result, or to a result
 * paired with an error. Execution fixes the session id, arguments and environment, starts the
 * child, sends the prompt, then blocks in the child session while its handlers fill locals they
 * share by reference. Output lines are masked before they are parsed, kept or logged. Once the
 * session returns, the exit status is read, the process group is killed and the outcome is chosen,
 * in that order. The health probe reuses the environment and logging helpers around a single
 * captured run.
 */
#include "service/agent/plugins/claude_code/claude_adapter.h"

#include <signal.h>

#include <chrono>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "platform/child_session.h"
#include "platform/process.h"
#include "service/agent/plugins/claude_code/stream_parser.h"
#include "service/agent/plugins/common/cli_words.h"
#include "service/agent/plugins/common/handed_secrets.h"
#include "service/agent/plugins/common/run_mask.h"
#include "service/agent/registry.h"

namespace orbana::agent::claude_code {

using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kSilenceLog = seconds(30);  // a silent child is logged once per silence
constexpr auto kExitWait = seconds(1);     // a child that closed its output, to exit
constexpr auto kHealthTimeout = seconds(30);
constexpr std::size_t kKeptLines = 5;         // the tail a reply-less run is diagnosed with
constexpr std::size_t kKeptLineBytes = 300;

constexpr std::string_view kHealthPrompt = "reply with ok only";

std::string json_list(const std::vector<std::string>& items) { return dump_json(to_json_array(items)); }

// Nothing is quoted, so {"--model", "a b"} reads as "--model a b". That is acceptable only because
// the text is logged; the child receives the vector itself.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// The child's environment starts as a copy of the server's whole environment, so this filter keeps
// unrelated variables such as PATH out of the log. Inherited variables with either prefix are
// logged as well as the ones set here.
bool logged_variable(std::string_view name) { return name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE_"); }

std::vector<std::string> env_assignments(const cli::EnvMap& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) {
    if (logged_variable(name)) out.push_back(cli::ps_env_assignment(name, value));
  }
  return out;
}

// ASCII white space only, unlike orbana::trim_space: a health-check reply made
// of nothing but, say, no-break spaces still counts as a reply.
std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(kSpace);
  // This guard is needed because substr() throws when its start is npos. For "  ok\n" the first
  // kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2 and the result is "ok".
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

ClaudeAdapter::ClaudeAdapter(const model::BaseAgent& base_agent, const AdapterServices& services)
    : cli_path_(base_agent.cli_path.empty() ? "claude" : base_agent.cli_path),
      api_url_(base_agent.api_url),
      api_token_(base_agent.api_token),
      git_bash_path_(base_agent.git_bash_path),
      default_model_(base_agent.default_model),
      mask_({base_agent.api_token}),
      logger_(services.logger) {}

// The optional model comes last so that the positions before it stay fixed: six constant flags,
// the session flag at index 6, the id at 7, then "--model" at 8 and its value at 9. The end-to-end
// tests read the recorded arguments by these indexes.
std::vector<std::string> ClaudeAdapter::build_args(bool resume, const std::string& session_id) const {
  std::vector<std::string> args = {"--print",   "--output-format",           "stream-json",
                                   "--verbose", "--include-partial-messages", "--dangerously-skip-permissions"};
  args.push_back(resume ? "--resume" : "--session-id");
  args.push_back(session_id);
  if (!default_model_.empty()) {
    args.push_back("--model");
    args.push_back(default_model_);
  }
  return args;
}

// Settings are laid over the inherited variables, and an empty setting writes nothing. So an
// adapter without a token still passes on an ANTHROPIC_AUTH_TOKEN the server itself was started
// with, rather than clearing it.
cli::EnvMap ClaudeAdapter::build_env(const ExecutionRequest* req) const {
  cli::EnvMap env = cli::inherited_environment();
  env["CLAUDE_NO_INTERACTIVE"] = "1";
  if (!api_url_.empty()) env["ANTHROPIC_BASE_URL"] = api_url_;
  if (!api_token_.empty()) env["ANTHROPIC_AUTH_TOKEN"] = api_token_;
  if (!git_bash_path_.empty()) env["CLAUDE_CODE_GIT_BASH_PATH"] = git_bash_path_;
  if (req != nullptr && !req->config_dir.empty()) env["CLAUDE_CONFIG_DIR"] = req->config_dir;
  if (!default_model_.empty()) env["ANTHROPIC_MODEL"] = default_model_;
  return env;
}

// Both callers only log this text. The program, arguments, folder and environment reach the child
// separately, so a change to the format here cannot alter a run.
std::string ClaudeAdapter::command_line(std::string_view work_dir, const cli::EnvMap& env,
                                        const std::vector<std::string>& args) const {
  std::string out;
  if (!work_dir.empty()) out += "cd " + cli::ps_quote(work_dir) + "; ";
  for (const auto& a : env_assignments(env)) out += a + "; ";
  out += cli_path_;
  out += ' ';
  out += joined(args);
  return out;
}

// A run publishes its child here just after a successful start and clears it once the process
// group has been killed.
std::shared_ptr<AgentProcess> ClaudeAdapter::get_current_process() { return current_.get(); }

ExecutionOutcome ClaudeAdapter::execute_with_stream(const ContextPtr& ctx_in, const ExecutionRequest& req,
                                                    const ChunkCallback& on_chunk) {
  // Replacing a null context here lets the later ctx->done() and ctx->err() calls go without a
  // null check.
  const ContextPtr ctx = ctx_in ? ctx_in : background();
  const auto& logger = logger_;
  const auto started = SteadyClock::now();

  // A new session's id is made here instead of being read from the CLI's output, so it is known,
  // and can be reported, even when the CLI fails before printing a line.
  const bool resume = !req.session_id.empty();
  const std::string session_id = resume ? req.session_id : Uuid::random().to_string();
  logger->info(resume ? "Claude: Using session resume" : "Claude: Creating new session",
               {log::str("sessionId", session_id)});
  if (!default_model_.empty()) {
    logger->debug("Claude: using model from baseAgent", {log::str("model", default_model_)});
  } else {
    logger->info("Claude: WARNING - no model specified",
                 {log::str("hasBaseAgent", "true"), log::str("defaultModel", default_model_)});
  }

  const auto args = build_args(resume, session_id);
  const auto env = build_env(&req);
  // The token, and whatever the CLI is handed, kept out of everything it
  // writes back.
  cli::RunMask mask(mask_, req, env, on_chunk);
  logger->debug("Claude: Starting execution",
                {log::str("workDir", req.work_dir), log::str("configDir", req.config_dir)});
  logger->info("Claude: CLI full command",
               {log::str("workDir", req.work_dir), log::str("command", command_line(req.work_dir, env, args))});
  logger->info("Claude: CLI env vars", {log::str("envVars", json_list(env_assignments(env)))});
  logger->info("Claude: CLI args", {log::str("cliPath", cli_path_), log::str("args", json_list(args))});

  auto started_cli = cli::start_cli(cli_path_, args, req.work_dir, env, req.child_ledger, ctx);
  if (!started_cli) {
    const Error& cause = started_cli.error();
    // No result is returned because nothing ran. The error keeps the kind of its cause and carries
    // kCliNotStarted, which sets it apart from a CLI that started and then failed.
    return {std::nullopt, Error(cause.kind(), "failed to start command: " + cause.message(), &kCliNotStarted)};
  }
  logger->info("[PERF] CLI process started", {log::dur("duration", SteadyClock::now() - started)});
  const std::shared_ptr<platform::Process> process = std::move(*started_cli);
  current_.set(process);

  // Filled in before any output arrives, so a failed run also tells its caller which session it
  // used and whether that was a resume.
  ExecutionResult result;
  result.session_id = session_id;
  result.resumed = resume;

  platform::ChildSession session(*process, cli::session_limits(), ctx);
  // The prompt is all the input there is: closing it after the prompt means
  // the CLI never waits on us.
  session.write(cli::build_prompt(req));
  session.close_stdin();

  std::int64_t line_count = 0, chunk_count = 0;
  const bool streaming = static_cast<bool>(on_chunk);
  bool streamed_text = false;
  // Both output streams feed this tail in the order their lines are handled. With five lines held,
  // a sixth pushes out the oldest.
  const auto keep_line = [&](std::string_view line) {
    auto& tail = result.last_lines;
    if (tail.size() == kKeptLines) tail.erase(tail.begin());
    tail.emplace_back(mask.for_log(cut_utf8(line, kKeptLineBytes)));
  };
  cli::CliWords words;
  StreamFacts facts;
  bool output_ended = false, exit_before_output_end = false;

  // The closing "result" line's text becomes the run's collected reply
  // (the only reply of a run that streamed none), unless the caller wants
  // it only when no text streamed and some did.
  const auto keep_result = [&] { return req.closing_text == ClosingText::Keep || !streamed_text; };
  // A long line comes in pieces; one whose closing text will be dropped is
  // not held with it, and the line limit counts what is held: a closing
  // result that repeats a reply longer than the limit still reads, while
  // one whose text is kept stays bound by the limit.
  std::optional<LineAssembler> long_line;
  // The handlers capture this function's locals by reference, so they must not be called after it
  // returns.
  platform::ChildSession::Handlers handlers;
  handlers.on_stdout_part = [&](std::string_view piece) {
    // Whether to drop the closing text is settled at a line's first piece. It cannot go stale
    // before the line ends, because streamed_text changes only when a complete line is handled.
    if (!long_line) long_line.emplace(/*drop_result=*/streaming && !keep_result());
    long_line->add(piece);
    return true;
  };
  handlers.stdout_part_held = [&] { return long_line ? long_line->held() : std::size_t{0}; };
  handlers.on_stdout = [&](std::string_view end) {
    // Declared outside the branch because `line` may point into it for the rest of the handler.
    std::string assembled;
    std::string_view line = end;
    if (long_line) {
      assembled = long_line->finish(end);
      long_line.reset();
      line = assembled;
    }
    if (line.empty()) return true;
    line = mask.line(line);
    ++line_count;
    keep_line(line);
    if (line_count == 1) {
      logger->info("[PERF] CLI first line received",
                   {log::dur("duration", SteadyClock::now() - started), log::i64("lineNum", line_count)});
    }
    if (line_count <= 5 || line.find("tool_use") != std::string_view::npos ||
        line.find("AskUserQuestion") != std::string_view::npos ||
        line.find("input_json") != std::string_view::npos) {
      logger->info("ExecuteWithStream: received line",
                   {log::i64("lineNum", line_count), log::str("line", mask.for_log(cut_utf8(line, 500)))});
    }
    // keep_result() is asked before this line's own chunks are looked at, so it reflects earlier
    // lines only. After "Hello " and "world" have streamed, a closing "Hello world" is kept under
    // ClosingText::Keep and otherwise dropped.
    StreamLine read = read_stream_json_line(line, streaming, keep_result(), *logger);
    // Must come before the moves below, which empty fields of `read`.
    facts.take(read);
    if (read.error) words.set_error(*read.error);
    if (read.short_subtype) result.result_subtype = std::move(*read.short_subtype);
    if (read.result) result.output = std::move(*read.result);
    for (const Chunk& chunk : read.chunks) {
      // Thinking chunks and empty text do not count as a reply. A run that streamed only the
      // thought "plan" therefore still takes its answer from the closing line.
      if (chunk.kind == ChunkKind::Text && !chunk.content.empty()) streamed_text = true;
      ++chunk_count;
      logger->info("ExecuteWithStream: calling onChunk",
                   {log::i64("chunkNum", chunk_count), log::str("type", to_text(chunk.kind))});
      // The mask was built around on_chunk, so chunks reach the caller through it and not by a
      // direct call. Its finish() waits until the session has ended, when no further chunk can be
      // passed.
      mask.pass(chunk);
    }
    return true;
  };
  // Error output is never parsed as events and does not add to line_count. It supplies words for
  // the failure message and shares the kept tail with standard output.
  handlers.on_stderr = [&](std::string_view raw) {
    const std::string_view line = mask.line(raw);
    words.add_stderr_line(line);
    keep_line(line);
    return true;
  };
  handlers.on_stdout_end = [&] {
    output_ended = true;
    logger->debug("ExecuteWithStream: stdout reader finished");
    // A CLI that closed its output but lives on is given a moment to exit.
    session.kill_after(kExitWait);
  };
  // The child can exit while its output is still waiting to be read, so this handler only notes
  // which came first and leaves the reading to go on.
  handlers.on_exit = [&](const platform::ExitStatus& st) {
    exit_before_output_end = !output_ended;
    logger->info("ExecuteWithStream: process finished, waiting for remaining output",
                 {log::str("exit", st.to_string())});
  };
  // Silence by itself ends nothing here: the handler writes a log line and the run continues.
  handlers.quiet = kSilenceLog;
  handlers.on_quiet = [&] { logger->info("ExecuteWithStream: timeout waiting for output, checking process state"); };

  auto ran = session.run(handlers);
  mask.finish();

  std::optional<Error> read_error;
  bool cancelled = false;
  // The context is consulted only when the session failed. A cancellation is thus not reported as
  // unreadable output, and one that arrives after a normal end does not spoil the run.
  if (ran) {
    if (session.killed_after_delay()) logger->warn("ExecuteWithStream: timeout waiting for process exit");
    if (session.lingered()) {
      logger->warn("ExecuteWithStream: timeout waiting for remaining output after process end");
    } else if (exit_before_output_end) {
      logger->info("ExecuteWithStream: lineChan closed after process end");
    }
  } else if (ctx->done()) {
    logger->info("ExecuteWithStream: context cancelled during scan");
    logger->info("ExecuteWithStream: context cancelled, stopping output processing");
    cancelled = true;
  } else {
    logger->error("ExecuteWithStream: scanner error", {log::err(ran.error())});
    read_error = ran.error();
  }
  logger->info("ExecuteWithStream: stdout processing complete",
               {log::i64("lines", line_count), log::i64("chunks", chunk_count)});

  // The session waited for the leader on every path but a failed wait.
  auto exit = process->wait_for(milliseconds::zero());
  // Nothing the child started outlives the run.
  ignore_error(process->kill_group(SIGKILL), "the group may already be gone");
  // Cleared last, so the child stays reachable until its group has been signalled. The status was
  // read before that kill, so it describes how the child ended by itself or within the session.
  current_.clear();

  // The order decides which cause is reported: unreadable output, then a failed wait or
  // unsuccessful exit, then cancellation. A cancelled child that exited with an error is therefore
  // described by its own words or status. A wait that succeeds but yields no status is not a
  // failure in itself.
  std::optional<Error> failure;
  if (read_error) {
    failure = wrap("CLI output unreadable", *read_error);
  } else if (!exit || (*exit && !(*exit)->success())) {
    if (exit && *exit) result.exit_status = (*exit)->to_string();
    // The CLI's own words explain more than a status. A child that wrote "boom" and exited with 1
    // gives "CLI error: boom", while "exit status 1" is kept separately in the result.
    if (!words.empty()) {
      failure = Error(ErrorKind::Internal, "CLI error: " + words.text());
    } else {
      // If the wait succeeded, this branch was entered because a status exists, so dereferencing
      // it twice is valid; otherwise the wait's own error is wrapped.
      failure = wrap("CLI execution failed", exit ? Error(ErrorKind::Internal, (*exit)->to_string()) : exit.error());
    }
  } else if (cancelled) {
    // Stopped on request, even if the child had just ended cleanly.
    failure = wrap("CLI execution failed", ctx->err().value_or(Error(ErrorKind::Cancelled, "context canceled")));
  }

  if (failure) {
    // These diagnostic fields are filled only for a failure, and they travel with the error so
    // that the caller can classify it.
    result.said = facts.said(words.said());
    result.service_retries = facts.retries();
    result.service_status = facts.status();
    result.cli_words = words.text();
    logger->error("Claude: Execution failed",
                  {log::err(*failure), log::str("cliPath", cli_path_), log::str("workDir", req.work_dir),
                   log::str("configDir", req.config_dir), log::str("stderr", words.stderr_text()),
                   log::str("model", default_model_), log::str("sessionId", session_id)});
    return {std::move(result), std::move(failure)};
  }
  logger->info("[PERF] CLI total execution", {log::dur("duration", SteadyClock::now() - started)});
  return {std::move(result), std::nullopt};
}

Status ClaudeAdapter::check_health(const ContextPtr& ctx_in) {
  const auto& logger = logger_;
  auto [ctx, cancel] = with_timeout(ctx_in ? ctx_in : background(), kHealthTimeout);

  std::vector<std::string> args = {"--print", "--dangerously-skip-permissions"};
  if (!default_model_.empty()) {
    args.push_back("--model");
    args.push_back(default_model_);
  }
  // A null request leaves CLAUDE_CONFIG_DIR as inherited, so the probe does not use any run's own
  // configuration folder.
  const auto env = build_env(nullptr);
  const std::string work_dir = cli::temp_folder();

  logger->info("Claude: CheckHealth full command",
               {log::str("workDir", work_dir), log::str("command", command_line(work_dir, env, args))});
  logger->info("Claude: CheckHealth env vars", {log::str("envVars", json_list(env_assignments(env)))});
  logger->info("Claude: CheckHealth args", {log::str("cliPath", cli_path_), log::str("args", json_list(args))});

  platform::ProcessSpec proc;
  proc.program = cli_path_;
  proc.args = args;
  proc.working_dir = work_dir;
  proc.env = cli::to_entries(env);
  // Merging the streams puts whatever the CLI complains about into the text quoted by the failure
  // message.
  proc.stderr_to_stdout = true;
  proc.die_with_spawner = true;
  platform::CaptureOptions options;
  options.input = std::string(kHealthPrompt);
  auto cap = platform::run_capture(proc, ctx, milliseconds::zero(), options);
  cancel();

  std::optional<Error> failure;
  std::string output;
  if (!cap) {
    failure = cap.error();
  } else {
    // The probe is handed what a run is, the person's home and the server's
    // environment; what it says goes into an error a person reads.
    output = mask_.with(cli::handed_secrets(env)).masked(cap->out).value_or(std::move(cap->out));
    // Interruption is checked first because a child stopped at the deadline may also have an
    // unsuccessful status, which would hide the real cause.
    if (cap->interrupted) {
      failure = *cap->interrupted;
    } else if (!cap->status.success()) {
      failure = Error(ErrorKind::Internal, cap->status.to_string());
    }
  }
  if (failure) {
    logger->error("Claude: Health check failed",
                  {log::err(*failure), log::str("cliPath", cli_path_), log::str("model", default_model_),
                   log::str("workDir", work_dir), log::str("output", output)});
    return tl::unexpected(
        Error(failure->kind(), "claude CLI test failed: " + failure->message() + ", output: " + output));
  }
  // The wording of the reply is not compared with the prompt's request: after a successful exit
  // "ok\n" and any other visible text pass, while "\n" alone fails.
  if (trim_ascii_space(output).empty()) return fail(ErrorKind::Unavailable, "claude CLI returned empty response");
  return {};
}

Status ClaudeAdapter::send_tool_result(const Uuid& invocation_id, std::string_view, std::string_view) {
  return fail(ErrorKind::Unavailable,
              "ClaudeAdapter: stdin pipe not available for invocation " + invocation_id.to_string());
}

std::shared_ptr<AgentAdapter> new_claude_adapter(const model::BaseAgent& base_agent, const AdapterServices& services) {
  return std::make_shared<ClaudeAdapter>(base_agent, services);
}

void register_claude_code_plugin(AdapterRegistry& registry, const AdapterServices& services) {
  // The factory holds its own copy of `services`, so it stays usable after this call's reference
  // is gone. Each call to it builds a separate adapter, so runs on different adapters do not share
  // a current process.
  registry.register_plugin(PluginMeta{
      .type = "claude_code",
      .name = "Claude Code",
      .description = "Anthropic Claude Code - 使用 claude 命令行工具",
      .factory = [services](const model::BaseAgent& agent) { return new_claude_adapter(agent, services); },
      .config_dir = ".claude",
      .default_path = "claude",
  });
}

}  // namespace orbana::agent::claude_code
