#pragma once
// One thread that runs callbacks at points in time and at fixed periods.
//
// Times are read from an injected Clock. With a FakeClock nothing waits for
// real time: FakeClock::advance wakes the service, which runs whatever has
// become due on its own thread right after, so a test of a 24-hour period
// advances the clock and then waits (briefly, in real time) for the
// callback's effect.
//
// Callbacks run one at a time on the service's thread and should be short;
// hand slow work (database, child processes) to a TaskPool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"

namespace orbana {

namespace timer_detail {
struct Core;
}

// Refers to one scheduled callback. Copies refer to the same one; dropping
// a handle does not cancel.
class TimerHandle {
 public:
  TimerHandle() = default;

  // Once cancel() returns, the callback is not running and will not run
  // again. Called from inside the callback itself it does not wait for the
  // run in progress (that would never end), and the run is the last. Safe
  // from any thread, more than once, and after the service has shut down.
  void cancel();
  // Stops further runs without waiting for a run in progress.
  void cancel_async();

  explicit operator bool() const { return id_ != 0; }

 private:
  friend class TimerService;
  TimerHandle(std::weak_ptr<timer_detail::Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
  void stop(bool wait);

  std::weak_ptr<timer_detail::Core> core_;
  std::uint64_t id_ = 0;
};

class TimerService {
 public:
  explicit TimerService(Clock& clock = Clock::system(), std::string name = "timer");
  // Calls shutdown().
  ~TimerService();

  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs `fn` once when the clock reads `when` or later (at once when that
  // time has passed).
  TimerHandle schedule_at(Clock::MonoTime when, std::function<void()> fn);
  TimerHandle schedule_after(std::chrono::nanoseconds delay, std::function<void()> fn);
  // Runs `fn` every `period` (at least 1 ns), first after one period, or at
  // once when `run_now`. Runs keep to the grid start + k * period; when runs
  // fall behind (a slow callback, a clock that jumps) the missed ones are
  // skipped, not made up, as with Go's ticker.
  TimerHandle schedule_every(std::chrono::nanoseconds period, std::function<void()> fn, bool run_now = false);
  // As schedule_every, on the grid origin + k * period (k >= 1): several
  // timers started from one reading of the clock share their time line.
  TimerHandle schedule_every_from(Clock::MonoTime origin, std::chrono::nanoseconds period, std::function<void()> fn);
  // As schedule_at, on another clock's time line: one service can keep the
  // deadlines of several clocks. `clock` must outlive the timer.
  TimerHandle schedule_at(Clock& clock, Clock::MonoTime when, std::function<void()> fn);

  // Makes the service read its clocks again now. FakeClock::advance does
  // this by itself; clocks of other kinds that jump can call it.
  void poke();

  // Drops every pending timer, waits for a callback in progress and joins
  // the thread. Later schedules return handles that never run. Called from
  // inside a callback it stops the service after that callback without
  // joining; the destructor joins.
  void shutdown();

  Clock& clock() const { return clock_; }

 private:
  TimerHandle add(Clock& clock, Clock::MonoTime when, std::chrono::nanoseconds period, std::function<void()> fn);

  Clock& clock_;
  std::shared_ptr<timer_detail::Core> core_;
  std::mutex stop_mu_;  // shutdown() may race with itself and the destructor
  std::thread thread_;
  ClockJumps::Id jumps_ = 0;
};

}  // namespace orbana
