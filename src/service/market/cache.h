#pragma once
// The team package list of all enabled markets, kept for a while so that
// listing packages does not clone every market each time.
//
//   market::MarketCache cache(clock);              // 5 minutes
//   if (auto fresh = cache.get_team_packages()) return fresh;
//   ...build the list...
//   cache.set_team_packages(list);
//
// An entry stays after it expires: get_expired_team_packages() hands it
// out as a fallback when a rebuild fails. Lists are shared, never copied;
// nobody may change one once stored. Thread-safe: reads share a
// reader-writer lock, stores and drops take it exclusively, and the lock is
// held only inside these calls.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/clock.h"
#include "service/market/types.h"

namespace orbana::market {

using PackageList = std::shared_ptr<const std::vector<MarketPackage>>;

class MarketCache {
 public:
  static constexpr std::chrono::minutes kDefaultTtl{5};

  explicit MarketCache(Clock& clock = Clock::system(), std::chrono::nanoseconds ttl = kDefaultTtl)
      : clock_(clock), ttl_(ttl) {}

  // The stored list while it is fresh; null when none or expired.
  PackageList get_team_packages() const;
  // The stored list, fresh or expired; null when none.
  PackageList get_expired_team_packages() const;
  // Stores `list`, fresh for the time to live from now.
  void set_team_packages(PackageList list);
  void invalidate_team_packages();

 private:
  struct Entry {
    PackageList data;
    Clock::MonoTime expired_at;
  };

  Clock& clock_;
  const std::chrono::nanoseconds ttl_;
  mutable std::shared_mutex mu_;
  std::optional<Entry> entry_;
};

}  // namespace orbana::market
