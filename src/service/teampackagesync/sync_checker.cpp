#include "service/teampackagesync/sync_checker.h"

#include <map>

#include "base/executor.h"
#include "service/teampackagesync/version.h"

namespace orbana::teampackagesync {

SyncChecker::SyncChecker(const SyncService& sync, const market::Service& markets,
                         const repo::MarketRepository& market_repo, const repo::TeamPackageVersionRepository& versions,
                         TimerService& timers, std::shared_ptr<log::Logger> logger, std::chrono::nanoseconds interval)
    : sync_(sync),
      markets_(markets),
      market_repo_(market_repo),
      versions_(versions),
      timers_(timers),
      logger_(std::move(logger)),
      interval_(interval) {}

SyncChecker::~SyncChecker() { stop(); }

void SyncChecker::start() {
  check();
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  worker_ = std::thread([this] { loop(); });
  // The tick only raises a flag: the timer thread never waits for a check.
  ticker_ = timers_.schedule_every(interval_, [this] {
    {
      std::lock_guard l(mu_);
      tick_pending_ = true;
    }
    cv_.notify_one();
  });
}

void SyncChecker::stop() {
  TimerHandle ticker;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ticker = ticker_;
  }
  ticker.cancel();
  cv_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void SyncChecker::loop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || tick_pending_; });
      if (stopping_) break;
      tick_pending_ = false;
    }
    run_and_report("sync checker", [this] { check(); });
    periodic_checks_.fetch_add(1);
  }
  logger_->info("sync checker stopped");
}

void SyncChecker::check() const {
  auto [ctx, cancel] = with_timeout(background(), kCheckTimeout, timers_.clock());
  logger_->info("checking for team package auto-update");

  auto markets = market_repo_.list(ctx);
  if (!markets) {
    logger_->error("failed to list markets", {log::err(markets.error())});
    cancel();
    return;
  }
  std::map<std::string, model::TeamPackageVersion> installed;
  if (auto versions = versions_.list_all(ctx); !versions) {
    logger_->warn("failed to get local versions", {log::err(versions.error())});
  } else if (*versions) {
    for (auto& v : **versions) installed.insert_or_assign(v.name, std::move(v));
  }

  for (const auto& m : *markets) {
    if (!m.enabled || !m.auto_update) continue;
    const std::string market_id = m.id.to_string();
    logger_->info("checking market for auto-update", {log::str("market", m.name), log::str("marketId", market_id)});
    auto mp = markets_.refresh_market(ctx, m.id);
    if (!mp) {
      logger_->warn("failed to refresh market for auto-update", {log::str("market", m.name), log::err(mp.error())});
      continue;
    }
    for (const auto& p : mp->plugins) {
      if (!market::is_team_package(p)) continue;
      const auto it = installed.find(p.name);
      if (it == installed.end()) {
        logger_->info("new package found in market (not auto-imported)",
                      {log::str("package", p.name), log::str("market", m.name)});
        continue;
      }
      if (compare_versions(it->second.version, p.version) >= 0) continue;
      logger_->info("auto-updating package", {log::str("package", p.name), log::str("localVersion", it->second.version),
                                              log::str("remoteVersion", p.version), log::str("market", m.name)});
      if (auto r = sync_.sync_package(ctx, p.name, market_id, std::nullopt); !r) {
        logger_->error("failed to auto-update package",
                       {log::str("package", p.name), log::str("market", m.name), log::err(r.error())});
      } else {
        logger_->info("package auto-updated successfully",
                      {log::str("package", p.name), log::str("market", m.name), log::str("version", p.version)});
      }
    }
  }
  cancel();
}

}  // namespace orbana::teampackagesync
