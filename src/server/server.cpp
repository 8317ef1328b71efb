#include "server/server.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <utility>

#include "log/maintenance.h"

namespace orbana::server {

namespace {

constexpr std::chrono::seconds kShutdownGrace{5};
constexpr std::chrono::seconds kHeapTrimPeriod{30};

}  // namespace

Server::Server(config::Config cfg, std::string config_path, std::shared_ptr<log::Logger> logger)
    : core_(std::move(cfg), std::move(config_path), std::move(logger)),
      storage_(core_),
      conversation_(core_, storage_),
      catalogue_(core_, storage_, conversation_),
      runs_(core_, storage_, conversation_, catalogue_),
      integrations_(core_, storage_, runs_),
      http_(core_, storage_, conversation_, catalogue_, runs_, integrations_) {
  // Log maintenance runs for the life of the process; the folder is worked
  // out again before each run.
  core_.timers.schedule_every(
      std::chrono::hours(24),
      [&core = core_] {
        const std::string& base = core.cfg.data.base_path;
        log::perform_log_maintenance(*core.logger, base.empty() ? std::string() : base + "/logs");
      },
      /*run_now=*/true);
  // The allocator keeps what finished agent runs freed for later use
  // instead of returning it; handing the free pages back now and then
  // bounds the resident size to what is in use.
  core_.timers.schedule_every(kHeapTrimPeriod, [] { ::malloc_trim(0); });
  http_.listen(core_);
}

void Server::stop() {
  log::Logger& logger = *core_.logger;
  logger.info("Shutting down server...");
  integrations_.stop_listening();
  // A run admitted while the requests drain would be cut before its tool
  // starts: its message waits for the next start instead.
  runs_.engine->refuse_new_runs();
  http_.end_slow_work();
  if (!http_.server.shutdown(kShutdownGrace)) {
    // Handlers still running cannot be waited for, but the agents' tools
    // must not outlive us: the engine kills their groups and writes what
    // its runs buffered before the process ends. Further stop signals stay
    // blocked, so none can cut this short.
    const log::Field fields[] = {log::err("context deadline exceeded")};
    logger.log(log::Level::Fatal, "Server forced to shutdown", fields, std::source_location::current());
    runs_.engine->shutdown();
    if (integrations_.sandbox) integrations_.sandbox->stop_all();
    logger.flush();
    std::fflush(nullptr);
    // Like the logger's fatal exit: threads still running must not see
    // the process's statics torn down under them.
    std::_Exit(1);
  }
  logger.info("Server exited");
  // The queues that feed the engine drain while it still runs: requests,
  // then hand-offs and queued agent-to-agent starts, and
  // chat messages handed off by the webhook.
  http_.workers.shutdown();
  if (integrations_.sandbox) integrations_.sandbox->stop_all();  // no preview outlives the server
  runs_.a2a_tasks.shutdown();
  integrations_.im_tasks.shutdown();
  // The engine stops before the IM bridge it feeds goes; the rest ends
  // with the parts, last built first.
  runs_.engine->shutdown();
  runs_.engine_tasks.shutdown();
}

}  // namespace orbana::server
