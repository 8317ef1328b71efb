#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/test_wait.h"

namespace orbana {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

// Lets the service's thread look at the clock; used before asserting that
// something did not run.
void settle(TimerService& timer) {
  timer.poke();
  std::this_thread::sleep_for(20ms);
}

TEST(TimerService, PeriodsOnFakeClockTakeNoRealTime) {
  FakeClock clock;
  TimerService timer(clock, "t-period");
  std::atomic<int> ticks{0};
  std::atomic<int> immediate{0};
  timer.schedule_every(5min, [&] { ++ticks; });
  timer.schedule_every(24h, [&] { ++immediate; }, /*run_now=*/true);

  EXPECT_TRUE(eventually([&] { return immediate == 1; }));
  clock.advance(5min - 1s);
  settle(timer);
  EXPECT_EQ(ticks, 0);

  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return ticks == 1; }));
  // A jump over many periods runs once, not once per missed period.
  clock.advance(24h);
  EXPECT_TRUE(eventually([&] { return ticks == 2 && immediate == 2; }));
  settle(timer);
  EXPECT_EQ(ticks, 2);
  // Runs keep to the grid: the next one is due 5 minutes after the
  // grid point before the jump's end, not 5 minutes after the jump.
  clock.advance(5min);
  EXPECT_TRUE(eventually([&] { return ticks == 3; }));
}

TEST(TimerService, PeriodReachedDuringACallbackStillRuns) {
  FakeClock clock;
  TimerService timer(clock, "t-during");
  std::promise<void> advanced;
  std::shared_future<void> gate = advanced.get_future().share();
  std::atomic<int> ticks{0};
  timer.schedule_every(1min, [&, gate] {
    if (++ticks == 1) gate.wait();
  });
  clock.advance(1min);
  ASSERT_TRUE(eventually([&] { return ticks == 1; }));
  clock.advance(1min);  // while the first run is still in its callback
  advanced.set_value();
  EXPECT_TRUE(eventually([&] { return ticks == 2; }));
}

TEST(TimerService, OneShotRunsOnceAndCancelStopsIt) {
  FakeClock clock;
  TimerService timer(clock, "t-once");
  std::atomic<int> a{0};
  std::atomic<int> b{0};
  timer.schedule_after(2h, [&] { ++a; });
  TimerHandle hb = timer.schedule_at(clock.mono_now() + 1h, [&] { ++b; });
  hb.cancel();
  clock.advance(3h);
  EXPECT_TRUE(eventually([&] { return a == 1; }));
  clock.advance(3h);
  settle(timer);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
}

TEST(TimerService, CancelFromInsideItsOwnCallback) {
  FakeClock clock;
  TimerService timer(clock, "t-self");
  std::atomic<int> runs{0};
  std::mutex mu;
  TimerHandle self;
  {
    std::lock_guard lock(mu);
    self = timer.schedule_every(1min, [&] {
      if (++runs == 2) {
        std::lock_guard lock(mu);
        self.cancel();  // must not wait for itself
      }
    });
  }
  clock.advance(1min);
  EXPECT_TRUE(eventually([&] { return runs == 1; }));
  clock.advance(1min);
  EXPECT_TRUE(eventually([&] { return runs == 2; }));
  clock.advance(10min);
  settle(timer);
  EXPECT_EQ(runs, 2);
  self.cancel();  // again, from outside: harmless
}

TEST(TimerService, CancelWaitsForARunInProgress) {
  TimerService timer(Clock::system(), "t-join");
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  TimerHandle h = timer.schedule_every(1ms, [&] {
    started = true;
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  h.cancel();
  EXPECT_TRUE(finished) << "cancel returned while the callback was still running";
  finished = false;
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(finished) << "ran again after cancel";
}

TEST(TimerService, ShutdownDropsPendingAndRefusesNewTimers) {
  FakeClock clock;
  std::atomic<int> runs{0};
  TimerHandle pending;
  {
    TimerService timer(clock, "t-stop");
    pending = timer.schedule_after(1min, [&] { ++runs; });
    timer.shutdown();
    EXPECT_FALSE(timer.schedule_after(0ns, [&] { ++runs; }));
    clock.advance(1h);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(runs, 0);
  pending.cancel();  // the service is gone: still safe
}

}  // namespace
}  // namespace orbana
