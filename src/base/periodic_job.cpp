/*
 * Timer callbacks, run_now() and cancel() only set flags under `mu_` and wake the worker, which
 * decides in loop() whether to run. The job's function runs with `mu_` released, so new requests
 * can be recorded during a run and are seen when the worker takes the lock again.
 */
#include "base/periodic_job.h"

#include <pthread.h>

#include <utility>

#include "base/executor.h"

namespace orbana {

PeriodicJob::PeriodicJob(TimerService& timers, std::string name, std::function<void()> run)
    : timers_(timers), name_(std::move(name)), run_(std::move(run)) {}

PeriodicJob::~PeriodicJob() { stop(); }

void PeriodicJob::start(const Schedule& schedule) {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  // Without a first run nothing holds ticks back, so the flag starts out true.
  first_done_ = !schedule.first_run.has_value();
  // Linux refuses thread names longer than 15 characters, so a longer one is cut.
  worker_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
    loop();
  });
  // Both callbacks only take mu_, which nothing holds while waiting for the
  // timer service, so a canceller never deadlocks with them.
  const auto origin = timers_.clock().mono_now();
  if (schedule.first_run) {
    first_ = timers_.schedule_at(origin + *schedule.first_run, [this] {
      std::lock_guard l(mu_);
      first_done_ = true;
      tick_pending_ = true;
      wake_.notify_all();
    });
  }
  ticks_ = timers_.schedule_every_from(origin + schedule.tick_offset, schedule.period, [this] {
    std::lock_guard l(mu_);
    tick_pending_ = true;
    wake_.notify_all();
  });
}

void PeriodicJob::run_now() {
  std::lock_guard lock(mu_);
  now_pending_ = true;
  wake_.notify_all();
}

void PeriodicJob::cancel() {
  TimerHandle first;
  TimerHandle ticks;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    first = first_;
    ticks = ticks_;
  }
  first.cancel();
  ticks.cancel();
}

void PeriodicJob::stop() {
  cancel();
  // Joining takes its own mutex, since the worker needs `mu_` to leave its loop. A later stop()
  // finds the thread no longer joinable and skips the join.
  std::lock_guard join(join_mu_);
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

std::uint64_t PeriodicJob::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

bool PeriodicJob::may_run() const { return now_pending_ || (first_done_ && tick_pending_); }

void PeriodicJob::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || may_run(); });
    // Stopping wins over requests still pending.
    if (stopping_) return;
    // One run answers every request made so far; ticks before the first
    // run's time wait for it.
    now_pending_ = false;
    // A run made by run_now() before the first run's time leaves earlier ticks pending.
    if (first_done_) tick_pending_ = false;
    lock.unlock();
    run_and_report(name_, run_);
    lock.lock();
    ++runs_;
  }
}

}  // namespace orbana
