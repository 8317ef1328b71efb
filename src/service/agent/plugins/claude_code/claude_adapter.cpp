#include "service/agent/plugins/claude_code/claude_adapter.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "platform/line_reader.h"
#include "platform/process.h"
#include "service/agent/plugins/claude_code/stream_parser.h"
#include "service/agent/registry.h"

namespace orbana::agent::claude_code {

using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kLineQueueSize = 100;
constexpr auto kSilenceLog = seconds(30);  // a silent child is logged once per silence
constexpr auto kTailIdle = seconds(2);     // output still arriving after the exit
constexpr auto kReaderJoin = seconds(2);
constexpr auto kExitWait = seconds(1);
constexpr auto kHealthTimeout = seconds(30);
constexpr std::string_view kHealthPrompt = "reply with ok only";

std::string json_list(const std::vector<std::string>& items) { return dump_json(to_json_array(items)); }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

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
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// What the run's threads share: the stdout lines on their way to the run's
// own thread, the exit status, the cancellation and standard error.
struct RunState {
  std::mutex mu;
  std::condition_variable changed;  // for the run's thread
  std::condition_variable space;    // for the stdout reader
  std::deque<std::string> lines;
  bool lines_closed = false;  // the reader has finished
  std::optional<Error> read_error;
  std::optional<Result<platform::ExitStatus>> exit;
  bool cancelled = false;
  bool stopping = false;  // the run is done with the reader
  std::string stderr_text;
};

}  // namespace

ClaudeAdapter::ClaudeAdapter(const model::BaseAgent& base_agent)
    : cli_path_(base_agent.cli_path.empty() ? "claude" : base_agent.cli_path),
      api_url_(base_agent.api_url),
      api_token_(base_agent.api_token),
      git_bash_path_(base_agent.git_bash_path),
      default_model_(base_agent.default_model) {}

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

void ClaudeAdapter::set_current(std::shared_ptr<AgentProcess> process) {
  std::unique_lock lock(current_mu_);
  current_ = std::move(process);
}

std::shared_ptr<AgentProcess> ClaudeAdapter::get_current_process() {
  std::shared_lock lock(current_mu_);
  return current_;
}

ExecutionOutcome ClaudeAdapter::execute_with_stream(const ContextPtr& ctx_in, const ExecutionRequest& req,
                                                    const ChunkCallback& on_chunk) {
  const ContextPtr ctx = ctx_in ? ctx_in : background();
  auto logger = log::default_logger();
  const auto started = SteadyClock::now();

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
  logger->debug("Claude: Starting execution",
                {log::str("workDir", req.work_dir), log::str("configDir", req.config_dir)});
  logger->info("Claude: CLI full command",
               {log::str("workDir", req.work_dir), log::str("command", command_line(req.work_dir, env, args))});
  logger->info("Claude: CLI env vars", {log::str("envVars", json_list(env_assignments(env)))});
  logger->info("Claude: CLI args", {log::str("cliPath", cli_path_), log::str("args", json_list(args))});

  platform::ProcessSpec proc;
  proc.program = cli_path_;
  proc.args = args;
  proc.working_dir = req.work_dir;
  proc.env = cli::to_entries(env);
  proc.pipe_stdin = proc.pipe_stdout = proc.pipe_stderr = true;
  proc.die_with_spawner = true;  // this thread waits for the run's end
  proc.ledger = req.child_ledger;
  auto spawned = platform::spawn(proc, ctx);
  if (!spawned) return {std::nullopt, wrap("failed to start command", spawned.error())};
  logger->info("[PERF] CLI process started", {log::dur("duration", SteadyClock::now() - started)});

  auto process = std::make_shared<platform::Process>(std::move(*spawned));
  set_current(make_process_handle(process));

  ExecutionResult result;
  result.session_id = session_id;

  // The prompt is written beside the rest of the run; closing the pipe at
  // the end wakes the writer should the child never read it.
  auto stdin_pipe = process->stdin_pipe();
  std::thread writer([stdin_pipe, prompt = cli::build_prompt(req)] {
    (void)stdin_pipe->write_all(prompt);
    (void)stdin_pipe->close();
  });

  auto state = std::make_shared<RunState>();
  // Standard error is read to its end whatever happens to standard output,
  // so a chatty child never stalls on it.
  platform::OutputDrain stderr_drain =
      platform::OutputDrain::lines(process->take_stderr(), kMaxStderrLine, [state](std::string_view line) {
        std::lock_guard lock(state->mu);
        state->stderr_text.append(line).append("\n");
      });

  auto [reader_ctx, stop_reader] = with_cancel(ctx);
  std::thread reader([state, rctx = reader_ctx, fd = process->take_stdout(), logger]() mutable {
    platform::LineReader lines(std::move(fd), kMaxOutputLine, rctx);
    std::optional<Error> failure;
    for (;;) {
      auto line = lines.next();
      if (!line) {
        if (rctx->done()) {
          logger->info("ExecuteWithStream: context cancelled during scan");
        } else {
          logger->error("ExecuteWithStream: scanner error", {log::err(line.error())});
          failure = line.error();
        }
        break;
      }
      if (!*line) break;
      std::unique_lock lock(state->mu);
      state->space.wait(lock, [&] { return state->lines.size() < kLineQueueSize || state->stopping; });
      if (state->stopping) break;
      state->lines.emplace_back(**line);
      state->changed.notify_all();
    }
    logger->debug("ExecuteWithStream: stdout reader finished");
    std::lock_guard lock(state->mu);
    state->lines_closed = true;
    state->read_error = std::move(failure);
    state->changed.notify_all();
  });

  std::thread waiter([state, process] {
    auto st = process->wait();
    std::lock_guard lock(state->mu);
    state->exit = std::move(st);
    state->changed.notify_all();
  });

  std::optional<Subscription> on_cancel;
  on_cancel.emplace(ctx->on_done([state] {
    std::lock_guard lock(state->mu);
    state->cancelled = true;
    state->changed.notify_all();
  }));

  std::int64_t line_count = 0, chunk_count = 0;
  const bool streaming = static_cast<bool>(on_chunk);
  auto handle_line = [&](const std::string& line) {
    if (line.empty()) return;
    ++line_count;
    if (line_count == 1) {
      logger->info("[PERF] CLI first line received",
                   {log::dur("duration", SteadyClock::now() - started), log::i64("lineNum", line_count)});
    }
    if (line_count <= 5 || line.find("tool_use") != std::string::npos ||
        line.find("AskUserQuestion") != std::string::npos || line.find("input_json") != std::string::npos) {
      logger->info("ExecuteWithStream: received line",
                   {log::i64("lineNum", line_count), log::str("line", cut_utf8(line, 500))});
    }
    for (const Chunk& chunk : parse_stream_json_line(line, streaming)) {
      ++chunk_count;
      logger->info("ExecuteWithStream: calling onChunk",
                   {log::i64("chunkNum", chunk_count), log::str("type", chunk.type)});
      if (on_chunk) on_chunk(chunk);
    }
  };

  // Pops the next line; call with the lock held and a line queued.
  auto pop_line = [&] {
    std::string line = std::move(state->lines.front());
    state->lines.pop_front();
    state->space.notify_one();
    return line;
  };

  bool cancelled = false, exit_taken = false;
  {
    // Armed by each line; a silence is logged once.
    SteadyClock::time_point silence_deadline = SteadyClock::now() + kSilenceLog;
    bool silence_armed = true;
    std::unique_lock lock(state->mu);
    auto ready = [&] { return state->cancelled || !state->lines.empty() || state->lines_closed || state->exit; };
    for (;;) {
      if (silence_armed) {
        if (!state->changed.wait_until(lock, silence_deadline, ready)) {
          logger->info("ExecuteWithStream: timeout waiting for output, checking process state");
          silence_armed = false;
          continue;
        }
      } else {
        state->changed.wait(lock, ready);
      }
      if (state->cancelled) {
        logger->info("ExecuteWithStream: context cancelled, stopping output processing");
        cancelled = true;
        break;
      }
      if (!state->lines.empty()) {
        std::string line = pop_line();
        silence_deadline = SteadyClock::now() + kSilenceLog;
        silence_armed = true;
        lock.unlock();
        handle_line(line);
        lock.lock();
        continue;
      }
      if (!state->exit) break;  // the reader finished

      exit_taken = true;
      {
        const auto& ex = *state->exit;
        logger->info("ExecuteWithStream: process finished, waiting for remaining output",
                     {log::str("exit", ex ? ex->to_string() : ex.error().message())});
      }
      // Everything the child wrote before it exited is taken: reading goes
      // on while lines keep coming. Output held open by something the child
      // left behind ends with its process group.
      bool killed_rest = false;
      for (;;) {
        state->changed.wait_for(lock, kTailIdle, [&] { return !state->lines.empty() || state->lines_closed; });
        if (!state->lines.empty()) {
          std::string line = pop_line();
          lock.unlock();
          handle_line(line);
          lock.lock();
          continue;
        }
        if (state->lines_closed) {
          logger->info("ExecuteWithStream: lineChan closed after process end");
          break;
        }
        if (killed_rest) {
          logger->warn("ExecuteWithStream: timeout waiting for remaining output after process end");
          break;
        }
        lock.unlock();
        (void)process->kill_group(SIGKILL);
        lock.lock();
        killed_rest = true;
      }
      break;
    }
  }
  logger->info("ExecuteWithStream: stdout processing complete",
               {log::i64("lines", line_count), log::i64("chunks", chunk_count)});

  std::optional<Error> read_error;
  {
    std::lock_guard lock(state->mu);
    read_error = state->read_error;
  }
  // The rest of the output is lost: stop the child rather than let it run on.
  if (read_error) (void)process->kill_group(SIGKILL);

  // Finishing; every wait below is bounded.
  {
    std::lock_guard lock(state->mu);
    state->stopping = true;
    state->space.notify_all();
  }
  stop_reader();
  const auto join_by = SteadyClock::now() + kReaderJoin;
  reader.join();
  const auto left = std::max(SteadyClock::duration::zero(), join_by - SteadyClock::now());
  if (!stderr_drain.wait_for(std::chrono::duration_cast<milliseconds>(left))) {
    logger->warn("ExecuteWithStream: timeout waiting for stderr reader");
  }
  stderr_drain.stop();

  std::optional<Result<platform::ExitStatus>> exit;
  {
    std::unique_lock lock(state->mu);
    if (!exit_taken && !state->changed.wait_for(lock, kExitWait, [&] { return state->exit.has_value(); })) {
      logger->warn("ExecuteWithStream: timeout waiting for process exit");
    }
    exit = state->exit;
  }
  // Nothing the child started outlives the run, and the waiter returns.
  (void)process->kill_group(SIGKILL);
  waiter.join();
  (void)stdin_pipe->close();
  writer.join();
  on_cancel.reset();
  set_current(nullptr);

  std::string stderr_text;
  {
    std::lock_guard lock(state->mu);
    stderr_text = state->stderr_text;
  }

  std::optional<Error> failure;
  if (read_error) {
    failure = wrap("CLI output unreadable", *read_error);
  } else if (exit && (!*exit || !(*exit)->success())) {
    if (!stderr_text.empty()) {
      failure = Error(ErrorKind::Internal, "CLI error: " + stderr_text);
    } else {
      failure = wrap("CLI execution failed", *exit ? Error(ErrorKind::Internal, (*exit)->to_string()) : exit->error());
    }
  } else if (cancelled) {
    // Stopped on request, even if the child had just ended cleanly.
    failure = wrap("CLI execution failed", ctx->err().value_or(Error(ErrorKind::Cancelled, "context canceled")));
  }

  if (failure) {
    logger->error("Claude: Execution failed",
                  {log::err(*failure), log::str("cliPath", cli_path_), log::str("workDir", req.work_dir),
                   log::str("configDir", req.config_dir), log::str("stderr", stderr_text),
                   log::str("model", default_model_), log::str("sessionId", session_id)});
    return {std::move(result), std::move(failure)};
  }
  logger->info("[PERF] CLI total execution", {log::dur("duration", SteadyClock::now() - started)});
  return {std::move(result), std::nullopt};
}

Status ClaudeAdapter::check_health(const ContextPtr& ctx_in) {
  auto logger = log::default_logger();
  auto [ctx, cancel] = with_timeout(ctx_in ? ctx_in : background(), kHealthTimeout);

  std::vector<std::string> args = {"--print", "--dangerously-skip-permissions"};
  if (!default_model_.empty()) {
    args.push_back("--model");
    args.push_back(default_model_);
  }
  const auto env = build_env(nullptr);
  std::error_code ec;
  std::string work_dir = std::filesystem::temp_directory_path(ec).string();
  if (ec) work_dir = "/tmp";

  logger->info("Claude: CheckHealth full command",
               {log::str("workDir", work_dir), log::str("command", command_line(work_dir, env, args))});
  logger->info("Claude: CheckHealth env vars", {log::str("envVars", json_list(env_assignments(env)))});
  logger->info("Claude: CheckHealth args", {log::str("cliPath", cli_path_), log::str("args", json_list(args))});

  platform::ProcessSpec proc;
  proc.program = cli_path_;
  proc.args = args;
  proc.working_dir = work_dir;
  proc.env = cli::to_entries(env);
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
    output = cap->out;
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
  if (trim_ascii_space(output).empty()) return fail(ErrorKind::Unavailable, "claude CLI returned empty response");
  return {};
}

Status ClaudeAdapter::send_tool_result(const Uuid& invocation_id, std::string_view, std::string_view) {
  return fail(ErrorKind::Unavailable,
              "ClaudeAdapter: stdin pipe not available for invocation " + invocation_id.to_string());
}

Result<ExecutionResult> ClaudeAdapter::execute(const ContextPtr&, const ExecutionRequest&) {
  return fail(ErrorKind::Invalid, "ClaudeAdapter: Execute is not supported, use ExecuteWithStream");
}

SessionStatus ClaudeAdapter::get_session_status(std::string_view) { return {}; }

Status ClaudeAdapter::resume_session(const ContextPtr&, std::string_view, std::string_view, const ChunkCallback&) {
  return fail(ErrorKind::Invalid, "ClaudeAdapter: ResumeSession is not supported");
}

Status ClaudeAdapter::start_session(const ContextPtr&, std::string_view, const ExecutionRequest&) {
  return fail(ErrorKind::Invalid, "ClaudeAdapter: StartSession is not supported");
}

Status ClaudeAdapter::stop_session(std::string_view) {
  return fail(ErrorKind::Invalid, "ClaudeAdapter: StopSession is not supported");
}

std::shared_ptr<AgentAdapter> new_claude_adapter(const model::BaseAgent& base_agent) {
  return std::make_shared<ClaudeAdapter>(base_agent);
}

void register_claude_code_plugin() {
  register_plugin(PluginMeta{
      .type = "claude_code",
      .name = "ClaudeCode",
      .description = "Anthropic Claude Code - 使用 claude 命令行工具",
      .factory = new_claude_adapter,
      .config_dir = ".claude",
      .default_path = "claude",
  });
}

}  // namespace orbana::agent::claude_code
