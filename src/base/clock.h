#pragma once
// Injectable time source, so timeouts of minutes or hours are tested in
// milliseconds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace orbana {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual MonoTime mono_now() const = 0;

  // The process-wide real clock.
  static Clock& system();
};

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
};

inline Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

// Timers and sleepers turn "until the clock reads T" into a real-time wait
// computed from the clock. A clock that jumps (FakeClock) wakes them through
// this registry so they read it again; real clocks never need to.
class ClockJumps {
 public:
  using Id = std::uint64_t;

  static Id subscribe(std::function<void()> listener) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    const Id id = r.next++;
    r.listeners.emplace(id, std::move(listener));
    return id;
  }
  // Once this returns the listener is not running and will not run again.
  // Never call it, subscribe or notify from inside a listener.
  static void unsubscribe(Id id) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.listeners.erase(id);
  }
  static void notify() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& [id, listener] : r.listeners) listener();
  }

 private:
  struct Registry {
    std::mutex mu;
    std::map<Id, std::function<void()>> listeners;
    Id next = 1;
  };
  // Never destroyed: timer threads may unsubscribe during static destruction.
  static Registry& registry() {
    static Registry* r = new Registry;
    return *r;
  }
};

// A clock that only moves when told to. Wall and monotonic time advance together.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime{} + std::chrono::hours(24 * 365 * 50))
      : wall_(start.time_since_epoch().count()) {}

  WallTime now() const override { return WallTime(WallTime::duration(wall_.load())); }
  MonoTime mono_now() const override {
    return MonoTime(std::chrono::duration_cast<MonoTime::duration>(std::chrono::nanoseconds(mono_.load())));
  }
  // Both wake every TimerService, context deadline and sleep_for waiting on
  // a jumping clock, which then re-read the time; callbacks that are due run
  // on their own threads shortly after, not inside these calls.
  void set(WallTime t) {
    wall_ = t.time_since_epoch().count();
    ClockJumps::notify();
  }
  void advance(std::chrono::nanoseconds d) {
    wall_ += std::chrono::duration_cast<WallTime::duration>(d).count();
    mono_ += d.count();
    ClockJumps::notify();
  }

 private:
  std::atomic<WallTime::rep> wall_;
  std::atomic<std::chrono::nanoseconds::rep> mono_{0};
};

}  // namespace orbana
