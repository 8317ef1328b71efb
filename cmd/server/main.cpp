// orbana-server: reads the configuration, starts the logger, builds the
// Server (server/server.h) and runs it until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <malloc.h>
#include <pthread.h>

#include "config/config.h"
#include "config/config_path.h"
#include "log/logger.h"
#include "server/server.h"

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orbana;
  // Blocked before any thread exists, so every thread inherits the mask and
  // only the sigwait below ever sees a stop signal; signals after the first
  // stay pending and change nothing.
  const sigset_t stops = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // A peer that goes away mid-write is an error on that write, not the end
  // of the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Every agent run has a thread of its own; with the allocator's default
  // of up to eight arenas per core, each keeping its own free memory, the
  // resident size grew run after run by memory no longer in use. Two
  // arenas, set before the threads start, keep it near what is in use.
  ::mallopt(M_ARENA_MAX, 2);
  // Large blocks (a reply's text as it grows, a long line of a tool's
  // output) come straight from the kernel and go back to it when freed.
  // Left to itself, the allocator raises this threshold each time such a
  // block is freed, and from then on keeps the blocks every growing reply
  // left behind in its arenas, resident beside the grown ones.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  const std::string config_path = config::FindConfigPath(argc, argv);
  auto cfg = config::Load(config_path);
  if (!cfg) {
    std::fprintf(stderr, "Failed to load config from %s: %s\n", config_path.c_str(), cfg.error().message().c_str());
    return 1;
  }
  std::printf("Loaded config from: %s\n", config_path.c_str());
  std::fflush(stdout);

  // Also the process-wide default from here on.
  auto logger = log::init_logger(cfg->logging.level, cfg->logging.format, cfg->data.GetLogsPath());
  if (!logger) {
    std::fprintf(stderr, "Failed to init logger: %s\n", logger.error().message().c_str());
    return 1;
  }

  server::Server server(std::move(*cfg), config_path, *logger);
  int sig = 0;
  sigwait(&stops, &sig);
  server.stop();
  return 0;
}
