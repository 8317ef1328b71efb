#include "http/body_budget.h"

#include <utility>

namespace orbana::http {

BodyBudget::Hold::Hold(Hold&& other) noexcept
    : used_(std::move(other.used_)), cap_(other.cap_), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    used_ = std::move(other.used_);
    cap_ = other.cap_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyBudget::Hold::grow_to(std::uint64_t bytes) {
  if (!used_) return true;
  if (bytes <= bytes_) return true;
  const std::uint64_t more = bytes - bytes_;
  std::uint64_t now = used_->load();
  do {
    if (now > cap_ || more > cap_ - now) return false;
  } while (!used_->compare_exchange_weak(now, now + more));
  bytes_ = bytes;
  return true;
}

void BodyBudget::Hold::release() noexcept {
  if (used_ && bytes_ > 0) used_->fetch_sub(bytes_);
  bytes_ = 0;
}

}  // namespace orbana::http
