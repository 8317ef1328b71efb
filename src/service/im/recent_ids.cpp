#include "service/im/recent_ids.h"

#include <openssl/sha.h>

namespace orbana::im {

namespace {

// The id itself, or for a long one a marker byte and its digest: no id of
// kMaxKeptIdBytes or fewer can equal that without a SHA-256 preimage.
std::string kept_form(std::string_view id) {
  if (id.size() <= RecentIds::kMaxKeptIdBytes) return std::string(id);
  std::string out(1 + SHA256_DIGEST_LENGTH, '\0');
  ::SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(),
           reinterpret_cast<unsigned char*>(out.data() + 1));
  return out;
}

}  // namespace

bool RecentIds::first_sighting(std::string_view id) {
  if (id.empty()) return true;
  std::string key = kept_form(id);
  const auto now = options_.clock->mono_now();
  std::lock_guard lock(mu_);
  forget_old(now);
  auto [it, inserted] = ids_.insert(std::move(key));
  if (!inserted) return false;
  order_.emplace_back(now, *it);
  held_bytes_ += it->size();
  if (order_.size() > options_.max_count) {
    held_bytes_ -= order_.front().second.size();
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
  return true;
}

void RecentIds::forget_old(Clock::MonoTime now) {
  while (order_.size() > options_.keep_count && now - order_.front().first >= options_.keep_for) {
    held_bytes_ -= order_.front().second.size();
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
}

std::size_t RecentIds::size() const {
  std::lock_guard lock(mu_);
  return ids_.size();
}

std::size_t RecentIds::held_bytes() const {
  std::lock_guard lock(mu_);
  return held_bytes_;
}

}  // namespace orbana::im
