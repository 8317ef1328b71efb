#pragma once
// Background work that runs on a schedule, one run at a time, on a thread
// the job owns.
//
//   PeriodicJob job(timers, "use-count", [this] { update_all(background()); });
//   job.start({.period = 1h, .first_run = 10s});
//   ...
//   job.stop();  // no run starts after this; one in progress is joined
//
// Ticks come from the TimerService and only raise a flag, so the timer
// thread never waits for a run; the runs themselves happen on the job's
// worker, which start() creates and stop() joins.
//
// Schedule: ticks fall on start + tick_offset + k * period (k >= 1), as the
// TimerService keeps its grid. With `first_run` the first run comes that
// long after start() and no run comes before it: ticks that fall earlier
// merge into one run right after it. Without it the first tick is the first
// run.
//
// Coalescing: a tick that comes while a run is in progress makes one more
// run start as soon as it ends; further ticks during the same run add
// nothing. Runs are never queued behind each other and never overlap.
//
// run_now() asks for a run as soon as the worker is free, before the first
// run's time too, merged with a pending tick; the schedule stays as it was.
//
// Lifetime: cancel() stops every later run and returns at once (a run in
// progress goes on); stop() does the same, then waits for that run and
// joins the worker. Both are idempotent and safe from any thread and from
// inside the run itself, where stop() does not join (the thread cannot join
// itself) and the destructor does. The destructor calls stop(); never
// destroy a job from inside its own run. The TimerService must outlive the
// job. start() is called at most once; a job stopped before start() never
// runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/timer.h"

namespace orbana {

class PeriodicJob {
 public:
  struct Schedule {
    std::chrono::nanoseconds period{};  // at least 1 ns
    std::optional<std::chrono::nanoseconds> first_run{};
    std::chrono::nanoseconds tick_offset{};
  };

  // `run` runs on the job's worker, named after `name` for debuggers and
  // top; an exception escaping it is reported (run_and_report) and the job
  // goes on.
  PeriodicJob(TimerService& timers, std::string name, std::function<void()> run);
  ~PeriodicJob();
  PeriodicJob(const PeriodicJob&) = delete;
  PeriodicJob& operator=(const PeriodicJob&) = delete;

  void start(const Schedule& schedule);
  void run_now();
  void cancel();
  void stop();

  // Runs finished so far.
  std::uint64_t runs() const;

 private:
  void loop();
  bool may_run() const;  // under mu_

  TimerService& timers_;
  const std::string name_;
  const std::function<void()> run_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool started_ = false;
  bool stopping_ = false;
  bool first_done_ = false;  // the first run's time has come
  bool tick_pending_ = false;
  bool now_pending_ = false;
  std::uint64_t runs_ = 0;
  TimerHandle first_;
  TimerHandle ticks_;

  std::mutex join_mu_;  // stop() may race with itself and the destructor
  std::thread worker_;
};

}  // namespace orbana
