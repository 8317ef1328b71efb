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

#include <memory>
#include <optional>

#include "config/config.h"
#include "log/logger.h"
#include "server/parts.h"

namespace orbana::server {

class Server {
 public:
  // The configuration as loaded; the logger is the process-wide default.
  Server(config::Config cfg, std::string config_path, std::shared_ptr<log::Logger> logger);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The stop sequence, once, from the thread that waited for the stop
  // signal: the chat listener and then HTTP stop taking work (handlers get
  // a short grace), the queues that feed the engine drain, and the engine
  // stops its runs. When handlers outlast the grace the process ends here
  // (exit status 1) after the engine has killed its runs' processes and
  // written what they buffered.
  void stop();

 private:
  Core core_;
  Storage storage_;
  Conversation conversation_;
  Catalogue catalogue_;
  Engine engine_;
  Integrations integrations_;
  Http http_;
};

}  // namespace orbana::server
