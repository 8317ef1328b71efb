#include "service/im/recent_ids.h"

namespace orbana::im {

bool RecentIds::first_sighting(std::string_view id) {
  if (id.empty()) return true;
  const auto now = options_.clock->mono_now();
  std::lock_guard lock(mu_);
  forget_old(now);
  auto [it, inserted] = ids_.emplace(id);
  if (!inserted) return false;
  order_.emplace_back(now, *it);
  if (order_.size() > options_.max_count) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
  return true;
}

void RecentIds::forget_old(Clock::MonoTime now) {
  while (order_.size() > options_.keep_count && now - order_.front().first >= options_.keep_for) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
}

std::size_t RecentIds::size() const {
  std::lock_guard lock(mu_);
  return ids_.size();
}

}  // namespace orbana::im
