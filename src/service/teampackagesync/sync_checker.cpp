/*
 * Decides which installed packages to replace and hands each one to the sync service. A check
 * refreshes the chosen markets one after another, compares the team packages they offer with the
 * version records read at its start, and syncs the newer ones. start() runs the first check on the
 * caller's thread, and later ones come from the periodic job through the same check(). Two flags
 * make start() and stop() take effect at most once, and a start() after stop() does nothing.
 */
#include "service/teampackagesync/sync_checker.h"

#include <map>
#include <utility>

#include "service/teampackagesync/version.h"

namespace orbana::teampackagesync {

// The job's callback uses the other members through `this`, so job_ is declared last: it is built
// after them and destroyed before them.
SyncChecker::SyncChecker(const SyncService& sync, const market::Service& markets,
                         const repo::MarketRepository& market_repo, const repo::TeamPackageVersionRepository& versions,
                         TimerService& timers, std::shared_ptr<log::Logger> logger, std::chrono::nanoseconds interval)
    : sync_(sync),
      markets_(markets),
      market_repo_(market_repo),
      versions_(versions),
      timers_(timers),
      logger_(std::move(logger)),
      interval_(interval),
      job_(timers, "sync-checker", [this] { check(); }) {}

SyncChecker::~SyncChecker() { stop(); }

void SyncChecker::start() {
  if (started_ || stopped_) return;
  check();
  started_ = true;
  job_.start({.period = interval_});
}

void SyncChecker::stop() {
  if (std::exchange(stopped_, true)) return;
  job_.stop();
  if (started_) logger_->info("sync checker stopped");
}

void SyncChecker::check() const {
  // One deadline covers all markets together, so time spent on one is gone for those after it.
  auto [ctx, cancel] = with_timeout(background(), kCheckTimeout, timers_.clock());
  logger_->info("checking for team package auto-update");

  auto markets = market_repo_.list(ctx);
  if (!markets) {
    logger_->error("failed to list markets", {log::err(markets.error())});
    cancel();
    return;
  }
  std::map<std::string, model::TeamPackageVersion> installed;
  // Without the records the check goes on with an empty map: each package then counts as not
  // installed, so it is only logged and nothing is replaced.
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
      // Equal and older offers are skipped: with 1.0 installed, 1.1 goes on to the sync and 1.0
      // does not.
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
