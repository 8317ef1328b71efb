// orbana-server: the composition root. Everything the server runs is built
// here, once, in start-up order, and torn down in reverse on SIGINT/SIGTERM.

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <pthread.h>

#include "base/timer.h"
#include "config/config.h"
#include "config/config_path.h"
#include "log/logger.h"
#include "log/maintenance.h"

namespace {

using namespace orbana;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread exists, so every thread inherits the mask and
  // only the sigwait below ever sees a stop signal.
  const sigset_t stops = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  const std::string config_path = config::FindConfigPath(argc, argv);
  auto cfg = config::Load(config_path);
  if (!cfg) {
    std::fprintf(stderr, "Failed to load config from %s: %s\n", config_path.c_str(), cfg.error().message().c_str());
    return 1;
  }
  std::printf("Loaded config from: %s\n", config_path.c_str());
  std::fflush(stdout);

  auto logger_or = log::init_logger(cfg->logging.level, cfg->logging.format, cfg->data.GetLogsPath());
  if (!logger_or) {
    std::fprintf(stderr, "Failed to init logger: %s\n", logger_or.error().message().c_str());
    return 1;
  }
  std::shared_ptr<log::Logger> logger = *logger_or;

  TimerService timers(Clock::system(), "timers");
  // Log maintenance runs for the life of the process; the folder is worked
  // out again before each run.
  timers.schedule_every(
      std::chrono::hours(24),
      [&logger, base = cfg->data.base_path] {
        log::perform_log_maintenance(*logger, base.empty() ? std::string() : base + "/logs");
      },
      /*run_now=*/true);

  int sig = 0;
  sigwait(&stops, &sig);
  logger->info("Shutting down server...");
  logger->info("Server exited");

  timers.shutdown();
  log::set_default(nullptr);
  return 0;
}
