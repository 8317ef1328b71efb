#pragma once
// The daily auto-update of market team packages. For every market that is
// enabled and set to update automatically it installs each offered team
// package whose market version is newer than the installed one (with the
// default confirm); packages that are not installed are only logged.
//
//   teampackagesync::SyncChecker checker(sync, market_svc, market_repo, version_repo, timers, logger);
//   checker.start();   // the first check runs here, bounded by 120 s
//   ...
//   checker.stop();    // before the use-count updater
//
// Each check runs under its own 120-second deadline, whatever else is
// going on, and reports everything through the log; no failure stops the
// checker. Later checks run one interval apart on the checker's
// PeriodicJob (ticks come from the timer service, which never waits for a
// check); a tick during a check is kept and runs right after it. stop()
// cancels the ticks and joins: a check in progress finishes first. start()
// and stop() are each called once, from one thread.

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/periodic_job.h"
#include "base/timer.h"
#include "log/logger.h"
#include "repo/market_repository.h"
#include "repo/team_package_version_repository.h"
#include "service/market/service.h"
#include "service/teampackagesync/service.h"

namespace orbana::teampackagesync {

class SyncChecker {
 public:
  static constexpr std::chrono::hours kDefaultInterval{24};
  static constexpr std::chrono::seconds kCheckTimeout{120};

  SyncChecker(const SyncService& sync, const market::Service& markets, const repo::MarketRepository& market_repo,
              const repo::TeamPackageVersionRepository& versions, TimerService& timers,
              std::shared_ptr<log::Logger> logger, std::chrono::nanoseconds interval = kDefaultInterval);
  // Calls stop().
  ~SyncChecker();
  SyncChecker(const SyncChecker&) = delete;
  SyncChecker& operator=(const SyncChecker&) = delete;

  // Runs one check on the calling thread, then starts the periodic checks.
  void start();
  void stop();

  // One check, on the calling thread, under a fresh deadline measured on
  // the timer service's clock.
  void check() const;

  // Checks finished by the periodic thread.
  std::uint64_t periodic_checks() const { return job_.runs(); }

 private:

  const SyncService& sync_;
  const market::Service& markets_;
  const repo::MarketRepository& market_repo_;
  const repo::TeamPackageVersionRepository& versions_;
  TimerService& timers_;
  std::shared_ptr<log::Logger> logger_;
  const std::chrono::nanoseconds interval_;

  bool started_ = false;
  bool stopped_ = false;
  PeriodicJob job_;
};

}  // namespace orbana::teampackagesync
