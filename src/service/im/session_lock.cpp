/*
 * Each acquire puts its own signal into the key's slot and waits for the one it displaced, so
 * holders form a chain in the order they got the map's mutex. Releasing raises the holder's
 * signal, which wakes its one successor.
 */
#include "service/im/session_lock.h"

#include <condition_variable>
#include <utility>

namespace orbana::im {

struct SessionLock::Held::Signal {
  std::mutex mu;
  std::condition_variable cv;
  // Stays set, so a successor that starts waiting after the raise returns at once.
  bool raised = false;

  void raise() {
    std::lock_guard l(mu);
    raised = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return raised; });
  }
};

SessionLock::Held::Held(Held&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)), signal_(std::move(other.signal_)) {}

SessionLock::Held& SessionLock::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
    signal_ = std::move(other.signal_);
  }
  return *this;
}

void SessionLock::Held::release() {
  SessionLock* owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return;
  {
    std::lock_guard l(owner->mu_);
    auto it = owner->chains_.find(key_);
    // While A holds and B waits, the slot has B's signal and A must leave it: erasing it would let
    // C in beside B.
    if (it != owner->chains_.end() && it->second == signal_) owner->chains_.erase(it);
  }
  signal_->raise();
}

SessionLock::Held SessionLock::acquire(std::string_view key) {
  auto mine = std::make_shared<Held::Signal>();
  std::shared_ptr<Held::Signal> before;
  {
    std::lock_guard l(mu_);
    auto& slot = chains_[std::string(key)];
    before = std::exchange(slot, mine);
  }
  // Waits without mu_, which the holder needs in order to release.
  if (before) before->wait();
  return Held(this, std::string(key), std::move(mine));
}

std::size_t SessionLock::size() const {
  std::lock_guard l(mu_);
  return chains_.size();
}

}  // namespace orbana::im
