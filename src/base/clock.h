#pragma once
// Injectable time source, so timeouts of minutes or hours are tested in
// milliseconds.

#include <atomic>
#include <chrono>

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

// A clock that only moves when told to. Wall and monotonic time advance together.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime{} + std::chrono::hours(24 * 365 * 50))
      : wall_(start.time_since_epoch().count()) {}

  WallTime now() const override { return WallTime(WallTime::duration(wall_.load())); }
  MonoTime mono_now() const override {
    return MonoTime(std::chrono::duration_cast<MonoTime::duration>(std::chrono::nanoseconds(mono_.load())));
  }
  void set(WallTime t) { wall_ = t.time_since_epoch().count(); }
  void advance(std::chrono::nanoseconds d) {
    wall_ += std::chrono::duration_cast<WallTime::duration>(d).count();
    mono_ += d.count();
  }

 private:
  std::atomic<WallTime::rep> wall_;
  std::atomic<std::chrono::nanoseconds::rep> mono_{0};
};

}  // namespace orbana
