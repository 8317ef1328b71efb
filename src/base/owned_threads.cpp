#include "base/owned_threads.h"

#include <utility>
#include <vector>

namespace orbana {

OwnedThreads::~OwnedThreads() {
  close();
  join_all();
}

bool OwnedThreads::start(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  reap(lock);
  auto entry = threads_.emplace(threads_.end());
  ++live_;
  entry->thread = std::thread([this, entry, task = std::move(task)] {
    task();
    std::lock_guard l(mu_);
    entry->ended = true;
    --live_;
    ended_.notify_all();
  });
  return true;
}

void OwnedThreads::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void OwnedThreads::reap(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    done.push_back(std::move(it->thread));
    it = threads_.erase(it);
  }
  if (done.empty()) return;
  // An ended thread only has its return left; joined without the lock,
  // which it may still be releasing.
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

bool OwnedThreads::join_until(Clock::MonoTime end, Clock& clock) {
  // A clock that jumps wakes the wait to read it again; the real one never
  // jumps. Subscribed outside the lock, which its listener takes.
  const ClockJumps::Id jumps = &clock == &Clock::system() ? 0 : ClockJumps::subscribe([this] {
    std::lock_guard l(mu_);
    ended_.notify_all();
  });
  bool all = false;
  {
    std::unique_lock lock(mu_);
    for (auto now = clock.mono_now(); live_ > 0 && now < end; now = clock.mono_now()) ended_.wait_for(lock, end - now);
    all = live_ == 0;
    reap(lock);
  }
  if (jumps != 0) ClockJumps::unsubscribe(jumps);
  return all;
}

void OwnedThreads::join_all() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return live_ == 0; });
  reap(lock);
}

std::size_t OwnedThreads::live() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace orbana
