/*
 * Holds at most one list and its deadline, replaced as a pair under one lock, with expiry judged
 * on reading.
 */
#include "service/market/cache.h"

namespace orbana::market {

PackageList MarketCache::get_team_packages() const {
  std::shared_lock lock(mu_);
  if (!entry_ || clock_.mono_now() >= entry_->expired_at) return nullptr;
  return entry_->data;
}

PackageList MarketCache::get_expired_team_packages() const {
  std::shared_lock lock(mu_);
  return entry_ ? entry_->data : nullptr;
}

void MarketCache::set_team_packages(PackageList list) {
  // Taken before the lock, so time spent waiting for it counts against the list's lifetime.
  const auto expires = clock_.mono_now() + ttl_;
  std::unique_lock lock(mu_);
  entry_ = Entry{std::move(list), expires};
}

void MarketCache::invalidate_team_packages() {
  std::unique_lock lock(mu_);
  entry_.reset();
}

}  // namespace orbana::market
