/*
 * Drives PeriodicJob with a fake clock, so hours of schedule pass at once, while the worker and
 * timer threads are real. Expected runs are therefore awaited with eventually(), and absent ones
 * are checked after a short real pause. In each test the job is declared after the clock, the
 * timer service and what its function uses, so it is destroyed, and its worker joined, before
 * them.
 */
#include "base/periodic_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/test_wait.h"

namespace orbana {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

// A run that holds until released, so a test can act while it is in progress.
class HeldRun {
 public:
  // `entered` rises before the wait and `finished` after it, so a test can tell a run in progress
  // from one that ended.
  void run() {
    ++entered;
    released_.wait();
    ++finished;
  }
  void release() { opened_.set_value(); }

  std::atomic<int> entered{0};
  std::atomic<int> finished{0};

 private:
  std::promise<void> opened_;
  // Initialized from `opened_`, which must stay declared before it. Being shared, the future lets
  // later runs pass too once released.
  std::shared_future<void> released_{opened_.get_future().share()};
};

// Lets the timer thread look at the clock before asserting that nothing ran.
void let_timers_look(TimerService& timers) {
  timers.poke();
  std::this_thread::sleep_for(30ms);
}

TEST(PeriodicJob, FirstRunThenTicksOnTheGridFromStart) {
  FakeClock clock;
  TimerService timers(clock, "t-job");
  std::atomic<int> runs{0};
  PeriodicJob job(timers, "job", [&] { ++runs; });
  job.start({.period = 1h, .first_run = 10s});
  clock.advance(10s - 1ns);
  let_timers_look(timers);
  EXPECT_EQ(runs, 0);
  clock.advance(1ns);
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  // Brings the clock to 1h - 1ns after start. The tick is due at 1h from start, not 1h after the
  // first run.
  clock.advance(1h - 10s - 1ns);
  let_timers_look(timers);
  EXPECT_EQ(runs, 1);
  clock.advance(1ns);
  ASSERT_TRUE(eventually([&] { return runs == 2; }));
  job.stop();
  // stop() has joined the worker by now, so the count already includes the second run.
  EXPECT_EQ(job.runs(), 2u);
}

TEST(PeriodicJob, TicksDuringARunMergeIntoOneRunAfterIt) {
  FakeClock clock;
  TimerService timers(clock, "t-job");
  HeldRun gate;
  std::atomic<int> runs{0};
  PeriodicJob job(timers, "job", [&] {
    // Only the first run blocks; the merged one and those after it pass straight through.
    if (++runs == 1) gate.run();
  });
  job.start({.period = 1min});
  clock.advance(1min);
  ASSERT_TRUE(eventually([&] { return gate.entered == 1; }));
  // The ticks at 2, 3 and 4 minutes all raise the same flag during the held run, which leaves one
  // run to make after it.
  for (int i = 0; i < 3; ++i) {
    clock.advance(1min);
    let_timers_look(timers);
  }
  gate.release();
  ASSERT_TRUE(eventually([&] { return runs == 2; }));
  let_timers_look(timers);
  EXPECT_EQ(runs, 2);
  clock.advance(1min);
  EXPECT_TRUE(eventually([&] { return runs == 3; }));
}

TEST(PeriodicJob, TicksBeforeTheFirstRunWaitForIt) {
  FakeClock clock;
  TimerService timers(clock, "t-job");
  std::atomic<int> runs{0};
  PeriodicJob job(timers, "job", [&] { ++runs; });
  job.start({.period = 1s, .first_run = 10s});
  // Ticks at 1s to 5s are pending now, but may_run() ignores them until the first run's time comes
  // at 10s.
  clock.advance(5s);
  let_timers_look(timers);
  EXPECT_EQ(runs, 0);
  clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return runs >= 1; }));
  let_timers_look(timers);
  EXPECT_EQ(runs, 1);
}

TEST(PeriodicJob, StopJoinsARunInProgress) {
  FakeClock clock;
  TimerService timers(clock, "t-job");
  HeldRun gate;
  PeriodicJob job(timers, "job", [&] { gate.run(); });
  // A first run after 0s is due at once, without moving the clock.
  job.start({.period = 1min, .first_run = 0s});
  ASSERT_TRUE(eventually([&] { return gate.entered == 1; }));
  auto stopped = std::async(std::launch::async, [&] { job.stop(); });
  // Still waiting after 50ms of real time: stop() is held up by the blocked run.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  gate.release();
  stopped.get();
  EXPECT_EQ(gate.finished, 1);
  clock.advance(5min);
  let_timers_look(timers);
  EXPECT_EQ(job.runs(), 1u);
}

TEST(PeriodicJob, StoppedBeforeItsFirstTickItNeverRuns) {
  FakeClock clock;
  TimerService timers(clock, "t-job");
  std::atomic<int> runs{0};
  PeriodicJob job(timers, "job", [&] { ++runs; });
  job.start({.period = 1min, .first_run = 10s});
  // Measured in real time, as the fake clock stands still; stop() must not wait for the first run
  // to fall due.
  const auto before = std::chrono::steady_clock::now();
  job.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // The flag is still set, but the worker that would read it has ended.
  job.run_now();
  clock.advance(1h);
  let_timers_look(timers);
  EXPECT_EQ(runs, 0);

  PeriodicJob never(timers, "never", [&] { ++runs; });
  never.stop();
  // start() returns early once the job is stopping, so neither a worker nor a timer is created.
  never.start({.period = 1ns, .first_run = 0s});
  let_timers_look(timers);
  EXPECT_EQ(runs, 0);
}

TEST(PeriodicJob, RunNowRunsAtOnceAndLeavesTheScheduleAlone) {
  FakeClock clock;
  TimerService timers(clock, "t-job");
  std::atomic<int> runs{0};
  PeriodicJob job(timers, "job", [&] { ++runs; });
  job.start({.period = 1h, .first_run = 10s});
  // This extra run comes at time 0; the scheduled ones still follow at 10s and 1h.
  job.run_now();
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  clock.advance(10s);
  ASSERT_TRUE(eventually([&] { return runs == 2; }));
  clock.advance(1h - 10s);
  ASSERT_TRUE(eventually([&] { return runs == 3; }));
}

TEST(PeriodicJob, RunNowDuringARunMergesWithAPendingTick) {
  FakeClock clock;
  TimerService timers(clock, "t-job");
  HeldRun gate;
  std::atomic<int> runs{0};
  PeriodicJob job(timers, "job", [&] {
    if (++runs == 1) gate.run();
  });
  job.start({.period = 1min});
  job.run_now();
  ASSERT_TRUE(eventually([&] { return gate.entered == 1; }));
  clock.advance(1min);
  let_timers_look(timers);
  // With the tick from 1 minute this makes three requests during the held run. They occupy two
  // flags, and the worker clears both before its next run, so the total is 2.
  job.run_now();
  job.run_now();
  gate.release();
  ASSERT_TRUE(eventually([&] { return runs == 2; }));
  let_timers_look(timers);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace orbana
