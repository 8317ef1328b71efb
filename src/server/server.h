#pragma once
// orbana-server as one object: the parts of parts.h, built in start-up
// order by the constructor and torn down in reverse by the destructor.
//
//   Server server(std::move(cfg), config_path, logger);   // listening on return
//   sigwait(&stops, &sig);
//   server.stop();                           // returns once intake ended
//   // ~Server: everything else, last built first
//
// Start-up failures that the server cannot outlive (database, seal key,
// server mode, routes, listening) end the process through the logger's
// fatal entry, as they always have.
//
// The process's threads, by owner (each is joined by its owner's stop or
// destructor; none is detached):
//   main            waits for the stop signal, then runs stop() and ~Server
//   logger          one writer thread (Delivery::Background) and the log
//                   file's rotation worker; they outlive the server
//   Core            the hub's loop and the TimerService thread ("timers"),
//                   whose callbacks only raise flags and schedule
//   Storage         with MySQL, the statement watchdog
//   Conversation    the "mentions" PeriodicJob worker
//   Catalogue       one PeriodicJob worker each: "use-count", "sync-checker"
//                   and, when enabled, "reporter"
//   Runs            the agent engine's threads, one per agent run, one
//                   per debug run and one for the start-up repair while it
//                   lasts; the pools "engine" (4), "messages" (4) and
//                   "a2a" (2)
//   Integrations    "im" (2), "im-chat" (up to 8, one kept when idle) and
//                   the "im-cards" PeriodicJob worker; with the chat
//                   listener, one thread serving the lark-cli child; with
//                   previews, one reader per local preview and one per
//                   start script
//   Http            the transport's I/O threads (2) and "http", the handler
//                   pool (up to 64, a few kept when idle)
// Short-lived: run_parallel's helpers within one call (configuration
// generation, batch sync), joined before it returns.

#include <memory>
#include <optional>

#include "config/config.h"
#include "log/logger.h"
#include "server/parts.h"

namespace orbana::server {

class Server {
 public:
  // The configuration as loaded and the logger every part writes to.
  Server(config::Config cfg, std::string config_path, std::shared_ptr<log::Logger> logger);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The stop sequence, once, from the thread that waited for the stop
  // signal: the chat listener and then HTTP stop taking work (handlers get
  // a short grace, whose end their contexts see in time to answer), the
  // queues that feed the engine drain, and the engine stops its runs. When
  // a handler outlasts the grace all the same the process ends here (exit
  // status 1) after the engine has killed its runs' processes and written
  // what they buffered.
  void stop();

 private:
  Core core_;
  Storage storage_;
  Conversation conversation_;
  Catalogue catalogue_;
  Runs runs_;
  Integrations integrations_;
  Http http_;
};

}  // namespace orbana::server
