#include "http/body_budget.h"

#include <utility>

namespace orbana::http {

namespace {

// Adds `more` to `used` unless that passes `limit`.
bool take(std::atomic<std::uint64_t>& used, std::uint64_t more, std::uint64_t limit) {
  std::uint64_t now = used.load();
  do {
    if (now > limit || more > limit - now) return false;
  } while (!used.compare_exchange_weak(now, now + more));
  return true;
}

}  // namespace

BodyBudget::Hold BodyBudget::hold(std::uint64_t expected) const {
  if (state_->cap == 0) return Hold();
  return Hold(state_, expected > state_->small);
}

bool BodyBudget::fits(std::uint64_t bytes) const {
  if (state_->cap == 0) return true;
  const std::uint64_t limit = state_->limit_for(bytes > state_->small);
  const std::uint64_t now = state_->used.load();
  return now <= limit && bytes <= limit - now;
}

BodyBudget::Hold::Hold(Hold&& other) noexcept
    : state_(std::move(other.state_)), large_(other.large_), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    large_ = other.large_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyBudget::Hold::grow_to(std::uint64_t bytes) {
  if (!state_) return true;
  if (bytes <= bytes_) return true;
  const State& s = *state_;
  const bool large = large_ || bytes > s.small;
  if (!take(s.used, bytes - bytes_, s.limit_for(large))) return false;
  large_ = large;
  bytes_ = bytes;
  return true;
}

void BodyBudget::Hold::release() noexcept {
  if (state_ && bytes_ > 0) state_->used.fetch_sub(bytes_);
  bytes_ = 0;
}

}  // namespace orbana::http
