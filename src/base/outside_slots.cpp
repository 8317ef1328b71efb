#include "base/outside_slots.h"

namespace orbana {

std::shared_ptr<void> OutsideSlots::take(std::string_view key) {
  std::lock_guard lk(counts_->mu);
  auto it = counts_->per_key.find(key);
  const std::size_t mine = it == counts_->per_key.end() ? 0 : it->second;
  if (mine >= limits_.per_key || counts_->total >= limits_.total) return nullptr;
  if (it == counts_->per_key.end()) it = counts_->per_key.emplace(std::string(key), 0).first;
  ++it->second;
  ++counts_->total;
  // Points at the counts it gives its place back to, which it keeps alive.
  return std::shared_ptr<void>(counts_.get(), [counts = counts_, key = it->first](void*) {
    std::lock_guard lk(counts->mu);
    if (auto at = counts->per_key.find(key); at != counts->per_key.end() && --at->second == 0) {
      counts->per_key.erase(at);
    }
    --counts->total;
  });
}

std::size_t OutsideSlots::held(std::string_view key) const {
  std::lock_guard lk(counts_->mu);
  auto it = counts_->per_key.find(key);
  return it == counts_->per_key.end() ? 0 : it->second;
}

std::size_t OutsideSlots::held() const {
  std::lock_guard lk(counts_->mu);
  return counts_->total;
}

}  // namespace orbana
