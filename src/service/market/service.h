#pragma once
// Markets: git repositories whose marketplace file offers team packages.
// The service keeps them as rows, refreshes one by cloning it and reading
// its file (recording the outcome on the row), and lists the team packages
// of all enabled markets with their installed state, behind a cache.
//
//   market::MarketCache cache;
//   market::GitClient git(logger);
//   market::Service markets(market_repo, version_repo, git, cfg.data.base_path + "/temp", logger, cache);
//   auto mp = markets.refresh_market(ctx, id);
//   auto packages = markets.get_team_packages(ctx, /*force=*/false);
//
// Errors of the repositories come back unchanged. No lock is taken besides
// the cache's: requests, the team package sync and the daily checker call
// concurrently, each clone has a folder of its own, and concurrent
// refreshes of one market record their outcomes in the order they end.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/market.h"
#include "repo/market_repository.h"
#include "repo/team_package_version_repository.h"
#include "service/market/cache.h"
#include "service/market/git_client.h"
#include "service/market/marketplace.h"
#include "service/market/types.h"

namespace orbana::market {

class Service {
 public:
  // `temp_base`: where clones go (`data.base_path` followed by "/temp").
  Service(const repo::MarketRepository& markets, const repo::TeamPackageVersionRepository& versions,
          const GitClient& git, std::string temp_base, std::shared_ptr<log::Logger> logger, MarketCache& cache,
          Clock& clock = Clock::system());

  // Newest first.
  Result<std::vector<model::Market>> list_markets(const ContextPtr& ctx) const;
  // None when no row has the id.
  Result<std::optional<model::Market>> get_market_by_id(const ContextPtr& ctx, const Uuid& id) const;
  // Enabled, not auto-updating, checked "24h", branch "main" when empty.
  // Adding the same market twice stores two rows.
  Result<model::Market> add_market(const ContextPtr& ctx, const AddMarketRequest& req) const;
  // "market not found"; "invalid cron expression: <text> (format: min hour
  // day month weekday)" before anything is stored. A url equal to the
  // stored one with its user information shown as "***" keeps the stored
  // one.
  Result<model::Market> update_market(const ContextPtr& ctx, const Uuid& id, const UpdateMarketRequest& req) const;
  // No existence check; the cache is left alone.
  Status delete_market(const ContextPtr& ctx, const Uuid& id) const;

  // Clones the market, reads its marketplace file and records the outcome
  // on the row (read_recorded). "market not found" clones and records
  // nothing.
  Result<Marketplace> refresh_market(const ContextPtr& ctx, const Uuid& id) const;
  // The market's marketplace file as `read` gets it, by whichever road
  // clones the market (refresh_market's own, or the team package sync's,
  // which a batch shares), with the outcome recorded on the market's row:
  // now and "" on success, no time and the error's text on failure. Every
  // read of a market goes through here, so its list can say why it offers
  // nothing. An error of the record itself is passed over.
  Result<Marketplace> read_recorded(const ContextPtr& ctx, const Uuid& id,
                                    const std::function<Result<Marketplace>()>& read) const;

  // The team packages of every enabled market, newest market first, in file
  // order. Unforced, a fresh cached list answers at once. A market that
  // fails to refresh is skipped with a warning; when the market list cannot
  // be read, or every enabled market failed and nothing was found, an
  // earlier list (even expired) stands in. Only a non-empty list is cached.
  Result<PackageList> get_team_packages(const ContextPtr& ctx, bool force) const;
  // The cached list while it is fresh and not empty, as an unforced
  // get_team_packages answers without cloning; null otherwise.
  PackageList fresh_team_packages() const;
  // Drops the cache and rebuilds the list.
  Status refresh_packages(const ContextPtr& ctx) const;

 private:
  void record_sync(const ContextPtr& ctx, const Uuid& id, const Error* failure) const;

  const repo::MarketRepository& markets_;
  const repo::TeamPackageVersionRepository& versions_;
  const GitClient& git_;
  const std::string temp_base_;
  std::shared_ptr<log::Logger> logger_;
  MarketCache& cache_;
  Clock& clock_;
};

}  // namespace orbana::market
