/*
 * Runs one `lark-cli` child at a time and turns its output lines into handler calls. start()
 * spawns the child and a session thread for Run::serve(); there a line goes through handle_line()
 * and, when it is a new message event, handle_message_event(). stop() marks the Run as stopping,
 * signals the child's group, waits and joins. The state is split between two locks: the listener's
 * `mu_` guards which Run is current, and Run::mu guards `ended`, which the session thread sets and
 * stop() waits for.
 */
#include "service/im/event_listener.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strict_reader.h"
#include "base/utf8.h"
#include "platform/child_session.h"
#include "platform/process.h"
#include "service/im/lark_client.h"

namespace orbana::im {

namespace {

constexpr std::string_view kMessageEvent = "im.message.receive_v1";
constexpr std::size_t kStderrLine = 64 * 1024;

// One line of the compact subscription output.
struct CompactEvent {
  std::string type;
  std::string id;
  std::string chat_id;
  std::string chat_type;
  std::string message_id;
  std::string message_type;
  std::string content;
  std::string sender_id;
};

// As a typed decoder reads it: an object whose named members are text (or
// null), or null itself.
std::optional<CompactEvent> parse_event(std::string_view line) {
  auto doc = parse_json(line);
  if (!doc) return std::nullopt;
  CompactEvent ev;
  // A bare `null` gives an event with empty fields. Its empty type is not kMessageEvent, so
  // handle_line() logs it as an ignored type and not as a non-JSON line.
  if (doc->is_null()) return ev;
  if (!doc->is_object()) return std::nullopt;
  StrictReader r;
  r.read(*doc, "type", ev.type);
  r.read(*doc, "id", ev.id);
  r.read(*doc, "chat_id", ev.chat_id);
  r.read(*doc, "chat_type", ev.chat_type);
  r.read(*doc, "message_id", ev.message_id);
  r.read(*doc, "message_type", ev.message_type);
  r.read(*doc, "content", ev.content);
  r.read(*doc, "sender_id", ev.sender_id);
  // The reader remembers a failure across the reads, so one check covers them: `"chat_id":5`
  // rejects the line even when the other members are text.
  if (r.error) return std::nullopt;
  return ev;
}

}  // namespace

// One child and the thread that serves it. The thread uses only the Run,
// never the listener's lock, so the listener may join it while holding it.
struct EventListener::Run {
  EventListener& owner;
  ContextPtr ctx;
  CancelFn cancel;
  platform::Process proc;
  // Atomic because the session thread reads it without `mu`. It is never set back; a restart makes
  // a new Run.
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // the child has ended (`done`)

  std::thread session;
  // Separate from `mu`: the session thread takes `mu` in mark_ended(), so joining it with `mu`
  // held would deadlock.
  std::mutex join_mu;
  bool joined = false;

  explicit Run(EventListener& l) : owner(l) {}
  ~Run() { join(); }

  bool active() {
    std::lock_guard lock(mu);
    return !ended && !stopping.load();
  }
  bool wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return ended; });
  }
  void mark_ended() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }

  // Ends the child and the session's thread; safe to call more than once
  // and from several threads.
  void join() {
    std::lock_guard lock(join_mu);
    // A second caller blocks on `join_mu` until the first has finished joining, so for both of
    // them a return means the thread is gone.
    if (joined) return;
    joined = true;
    // Cancelling comes first because the poll loop and the handler calls run under this context; a
    // join alone could last as long as the child does.
    if (cancel) cancel();
    if (session.joinable()) session.join();
  }

  void serve();
  void handle_line(std::string_view line);
  void handle_message_event(const CompactEvent& ev);
  void report_exit(const Result<platform::ExitStatus>& status);
};

// Standard output, standard error and the child's end in one poll loop. What
// the child wrote before it ended is still read and logged; descendants
// holding a pipe hold us up for at most the stop wait.
void EventListener::Run::serve() {
  log::Logger& logger = owner.logger();
  platform::ChildSession child(
      proc, {.stdout_line = kMaxEventLine + 1, .stderr_line = kStderrLine, .linger = owner.options_.stop_wait}, ctx);
  auto status = child.run({
      .on_stdout =
          [&](std::string_view line) {
            // Lines that arrive while stopping are dropped but still read, so the child does not
            // block on a full pipe on its way out.
            if (stopping.load()) return true;
            if (const std::string_view trimmed = trim_space(line); !trimmed.empty()) handle_line(trimmed);
            return true;
          },
      .on_stderr =
          [&](std::string_view line) {
            if (!trim_space(line).empty()) logger.debug("lark-cli stderr", {log::str("line", line)});
            return true;
          },
      .on_stdout_too_long =
          [&](std::size_t bytes) {
            if (!stopping.load()) {
              logger.warn("skipping lark-cli event line over 1 MiB", {log::i64("bytes", static_cast<std::int64_t>(bytes))});
            }
            return true;
          },
      .on_stdout_end = nullptr,
      .on_exit =
          [&](const platform::ExitStatus& st) {
            // Reported before it is marked: once `ended` is set, running() is false and stop()
            // moves on, and by then the log entry exists.
            report_exit(st);
            mark_ended();
          },
  });
  if (!status) {
    // Ended early (the context, a read error): the group has been killed.
    if (!stopping.load() && !ctx->done()) logger.error("lark-cli event stream read error", {log::err(status.error())});
    // The run can fail before or after on_exit was called. `ended` tells which, so the exit is
    // reported once; when on_exit did not run, proc.wait() supplies the status.
    bool was_ended = false;
    {
      std::lock_guard lock(mu);
      was_ended = ended;
    }
    if (!was_ended) report_exit(proc.wait());
  }
  // Needed for the path on which on_exit never ran: otherwise running() would stay true and stop()
  // would sit out its whole wait. On the usual path it sets the same flag again.
  mark_ended();
}

void EventListener::Run::handle_line(std::string_view line) {
  log::Logger& logger = owner.logger();
  auto ev = parse_event(line);
  if (!ev) {
    logger.debug("skipping non-JSON event line", {log::str("line", line)});
    return;
  }
  if (ev->type != kMessageEvent) {
    logger.debug("ignoring event type", {log::str("event_type", ev->type)});
    return;
  }
  // Checked after the event type, so ids of other events are not looked up, and before the message
  // type, so a repeated image event counts as a repeat too.
  if (!owner.seen_events_.first_sighting(ev->id)) {
    logger.info("ignored a repeated IM event", {log::str("event_id", ev->id), log::str("message_id", ev->message_id)});
    return;
  }
  handle_message_event(*ev);
}

void EventListener::Run::handle_message_event(const CompactEvent& ev) {
  log::Logger& logger = owner.logger();
  if (ev.message_type != "text") {
    logger.debug("skipping non-text message",
                 {log::str("message_type", ev.message_type), log::str("chat_id", ev.chat_id)});
    return;
  }
  if (ev.content.empty()) return;
  logger.info(
      "received IM message via lark-cli event stream",
      {log::str("chat_id", ev.chat_id), log::str("user_id", ev.sender_id), log::str("message_id", ev.message_id),
       log::i64("text_len", static_cast<std::int64_t>(ev.content.size()))});
  const std::string_view chat_type = ev.chat_type.empty() ? std::string_view("p2p") : std::string_view(ev.chat_type);
  auto handled = owner.handler_->handle_inbound_message(ctx, "feishu", ev.chat_id, chat_type, ev.sender_id, "",
                                                        ev.message_id, ev.content);
  if (!handled) {
    logger.error("failed to handle inbound message from event stream",
                 {log::str("chat_id", ev.chat_id), log::str("message_id", ev.message_id), log::err(handled.error())});
  }
}

void EventListener::Run::report_exit(const Result<platform::ExitStatus>& status) {
  // A child ended by stop()'s own signal has no successful status; without this check an ordinary
  // stop would log a warning.
  if (stopping.load()) return;
  if (!status) {
    owner.logger().warn("lark-cli event listener exited with error", {log::err(status.error())});
  } else if (!status->success()) {
    owner.logger().warn("lark-cli event listener exited with error", {log::err(status->to_string())});
  }
}

EventListener::EventListener(std::string cli_path, InboundMessageHandler* handler, std::shared_ptr<log::Logger> logger,
                             Options options)
    : cli_path_(std::move(cli_path)),
      handler_(handler),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

EventListener::~EventListener() {
  stop();
  // stop() returns at once when the child ended on its own, which leaves its thread unjoined. That
  // thread reaches the handler, the logger and `seen_events_` through `owner`, so it is joined
  // while they still exist.
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = std::move(run_);
  }
  if (run) run->join();
}

log::Logger& EventListener::logger() const { return *logger_; }

bool EventListener::running() const {
  std::lock_guard lock(mu_);
  return run_ && run_->active();
}

Status EventListener::start(const ContextPtr& ctx) {
  // Held through the spawn, so two concurrent start() calls cannot both launch a child.
  std::lock_guard lock(mu_);
  if (run_ && run_->active()) return fail(ErrorKind::Conflict, "event listener is already running");
  if (handler_ == nullptr) return fail(ErrorKind::Invalid, "bridge service is nil");
  // The previous child has ended or is being stopped; its threads go first.
  if (run_) {
    // Joining before the new spawn keeps two session threads from using `seen_events_` and the
    // handler at the same time.
    run_->join();
    run_.reset();
  }

  auto run = std::make_shared<Run>(*this);
  // A derived context: cancelling it ends this child only and leaves the caller's `ctx` alone.
  std::tie(run->ctx, run->cancel) = with_cancel(ctx ? ctx : background());

  std::vector<std::string> args;
  if (!options_.profile.empty()) args = {"--profile", options_.profile};
  for (const char* a : {"event", "+subscribe", "--compact", "--quiet"}) args.emplace_back(a);
  platform::ProcessSpec launch{.program = cli_path_,
                             .args = std::move(args),
                             .working_dir = {},
                             .env = lark_cli_environment(),
                             .pipe_stdout = true,
                             .pipe_stderr = true};
  auto proc = platform::spawn(launch, run->ctx);
  if (!proc) {
    run->cancel();
    return fail_wrap("failed to start lark-cli event listener", proc.error());
  }
  run->proc = std::move(*proc);
  // The thread gets a plain pointer; a shared one would let the Run keep itself alive. ~Run()
  // joins, so the pointer stays valid for the thread's whole life.
  run->session = std::thread([r = run.get()] { r->serve(); });
  run_ = std::move(run);
  logger().info("IM event listener started via lark-cli WebSocket");
  return {};
}

void EventListener::stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    if (!run_ || !run_->active()) return;
    // A copy keeps the Run alive after `mu_` is released, so the wait below does not block
    // running().
    run = run_;
    logger().info("Stopping IM event listener...");
    // Set before the signal, so the session already sees it when the child's end arrives.
    run->stopping.store(true);
    ignore_error(run->proc.kill_group(SIGTERM), "lark-cli may have ended on its own");
  }
  // The thread that notices the child's end also makes the handler calls, so a call that outlasts
  // `stop_wait` leads to the timeout branch as well; join() then cancels its context.
  if (run->wait_ended(options_.stop_wait)) {
    logger().info("IM event listener stopped");
  } else {
    logger().warn("IM event listener stop timed out, killing process");
    ignore_error(run->proc.kill_group(SIGKILL), "lark-cli may have ended meanwhile");
  }
  run->join();
}

}  // namespace orbana::im
