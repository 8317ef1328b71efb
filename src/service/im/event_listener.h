#pragma once
// The inbound side of the Feishu/Lark bridge in listener mode: `lark-cli`
// runs as one long-lived child that subscribes to the platform's events and
// prints one JSON object per line; each text message goes to the bridge.
//
//   im::EventListener listener(cfg.feishu.lark_cli_path, &bridge, logger);
//   if (auto started = listener.start(background()); !started) { ...mount the webhook... }
//   ...
//   listener.stop();  // first thing at shut-down
//
// The command line: `cli_path` (looked up on PATH when it holds no "/"),
// then "--profile" and the profile when Options::profile is set, then
// "event", "+subscribe", "--compact", "--quiet". It is fixed here, not
// configurable beyond the path and the profile, so the same `lark-cli`
// setting serves the outbound client and the listener. The child gets an
// empty standard input and our environment minus the configuration
// overrides (variable names with a "."), as LarkCLIClient's runs do.
//
// Each line of standard output, trimmed, is one event in the compact form:
// a JSON object with the text members "type", "id", "chat_id", "chat_type",
// "message_id", "message_type", "content" and "sender_id" (others ignored).
// A "im.message.receive_v1" event of message type "text" with a non-empty
// content reaches InboundMessageHandler::handle_inbound_message with
// platform "feishu", the chat type or "p2p" when it has none, the sender id
// as user id, an empty user name, and the content as the text, unless its
// "id" is among the event ids seen lately (RecentIds, kept across restarts
// of the child): a repeated event is logged and skipped. Everything else
// is logged at debug level and skipped. A line longer than 1 MiB is
// skipped with a warning and reading goes on with the next line.
//
// Threads: one per child, running a platform::ChildSession: it reads
// standard output and makes the handler calls (so events reach the bridge
// one at a time, in stream order), logs standard error as debug entries and
// sees the child's end, all in one poll loop.
// The listener is not restarted when the child ends on its own: `running()`
// turns false and nothing more arrives until start() is called again.
//
// Thread safety: start(), stop() and running() may be called from any
// thread. The handler must outlive the listener. The destructor stops it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "service/im/inbound.h"
#include "service/im/recent_ids.h"

namespace orbana::im {

class EventListener {
 public:
  // Longest event line read; a longer one is skipped.
  static constexpr std::size_t kMaxEventLine = 1024 * 1024;

  struct Options {
    // Passed as "--profile <profile>" before the subscription arguments
    // when not empty.
    std::string profile;
    // How long stop() waits for the child to end after SIGTERM before it
    // kills the group.
    std::chrono::milliseconds stop_wait{5000};
  };

  // Not running. `logger` is required; a null handler makes start() fail.
  EventListener(std::string cli_path, InboundMessageHandler* handler, std::shared_ptr<log::Logger> logger,
                Options options);
  EventListener(std::string cli_path, InboundMessageHandler* handler, std::shared_ptr<log::Logger> logger)
      : EventListener(std::move(cli_path), handler, std::move(logger), Options{}) {}
  ~EventListener();
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Starts the child and its thread. The child is bound to `ctx`:
  // when `ctx` ends, the whole group is killed. Errors: "event listener is
  // already running", "bridge service is nil", "failed to start lark-cli
  // event listener: <cause>" (a program that cannot be started); after any
  // of them nothing keeps running.
  Status start(const ContextPtr& ctx);

  // Does nothing when not running. Otherwise stops reading events, sends
  // SIGTERM to the child's group and waits up to Options::stop_wait for
  // the child to end, then kills the group with SIGKILL; returns once the
  // child and the listener's thread have ended (a handler call in
  // progress finishes first, with its context cancelled).
  void stop();

  // Started, not stopped, and the child has not ended.
  bool running() const;

 private:
  struct Run;
  log::Logger& logger() const;

  const std::string cli_path_;
  InboundMessageHandler* const handler_;
  const std::shared_ptr<log::Logger> logger_;
  const Options options_;
  RecentIds seen_events_;

  mutable std::mutex mu_;  // guards run_; never held by the listener's thread
  std::shared_ptr<Run> run_;
};

}  // namespace orbana::im
