#include "base/timer.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/executor.h"

namespace orbana {

namespace timer_detail {

using MonoTime = Clock::MonoTime;
using std::chrono::nanoseconds;

struct Entry {
  Clock* clock;
  MonoTime due;
  nanoseconds period;  // zero for a one-shot timer
  std::function<void()> fn;
  bool queued;  // in its clock's queue (false while it runs)
};

struct Core {
  std::string name;
  std::mutex mu;
  std::condition_variable wake;  // the thread: something changed
  std::condition_variable idle;  // cancellers: a run ended
  bool changed = false;
  bool stopping = false;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, Entry> entries;
  // Per clock, since the time lines of two clocks do not compare. A clock
  // leaves the map with its last timer, so no dangling clock stays behind.
  std::map<Clock*, std::set<std::pair<MonoTime, std::uint64_t>>> queues;
  std::uint64_t running = 0;
  std::thread::id thread;

  void enqueue(std::uint64_t id, Entry& e) {
    queues[e.clock].emplace(e.due, id);
    e.queued = true;
  }

  void dequeue(std::uint64_t id, Entry& e) {
    if (!e.queued) return;
    const auto q = queues.find(e.clock);
    q->second.erase({e.due, id});
    if (q->second.empty()) queues.erase(q);
    e.queued = false;
  }

  // The id of a due timer, taken out of its queue, with the time its clock
  // read; or 0 and the real time to wait until the earliest one is due.
  std::uint64_t take_due(MonoTime& now, nanoseconds& wait) {
    wait = std::chrono::hours(24);
    for (auto& [clock, queue] : queues) {
      const auto& [due, id] = *queue.begin();
      now = clock->mono_now();
      if (due <= now) {
        const std::uint64_t taken = id;
        dequeue(taken, entries.at(taken));
        return taken;
      }
      wait = std::min<nanoseconds>(wait, due - now);
    }
    return 0;
  }

  void loop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      changed = false;
      MonoTime fired_at;
      nanoseconds wait;
      const std::uint64_t id = take_due(fired_at, wait);
      if (id == 0) {
        wake.wait_for(lock, wait, [&] { return changed || stopping; });
        continue;
      }
      Entry& e = entries.at(id);
      std::function<void()> fn = std::move(e.fn);
      const bool periodic = e.period.count() > 0;
      if (!periodic) entries.erase(id);
      running = id;
      lock.unlock();
      run_and_report(name, fn);
      lock.lock();
      if (periodic) {
        if (const auto it = entries.find(id); it != entries.end()) {
          if (stopping) {
            entries.erase(it);
          } else {
            // The first grid point after the clock's reading when this run
            // started: a point the clock passed while the callback ran is
            // not lost.
            Entry& p = it->second;
            p.due += p.period;
            if (p.due <= fired_at) p.due += ((fired_at - p.due) / p.period + 1) * p.period;
            p.fn = std::move(fn);
            enqueue(id, p);
          }
        }
      }
      if (fn) {
        // Cancelled or one-shot: its captures die now, outside the lock,
        // but before a canceller is told the run is over.
        lock.unlock();
        fn = nullptr;
        lock.lock();
      }
      running = 0;
      idle.notify_all();
    }
  }
};

}  // namespace timer_detail

using timer_detail::Core;

void TimerHandle::cancel() { stop(true); }
void TimerHandle::cancel_async() { stop(false); }

void TimerHandle::stop(bool wait) {
  const auto core = core_.lock();
  if (!core) return;
  std::function<void()> fn;  // declared before the lock: destroyed after it is released
  std::unique_lock lock(core->mu);
  if (const auto it = core->entries.find(id_); it != core->entries.end()) {
    core->dequeue(id_, it->second);
    fn = std::move(it->second.fn);
    core->entries.erase(it);
  }
  if (wait && core->running == id_ && core->thread != std::this_thread::get_id()) {
    core->idle.wait(lock, [&] { return core->running != id_; });
  }
}

TimerService::TimerService(Clock& clock, std::string name) : clock_(clock), core_(std::make_shared<Core>()) {
  core_->name = std::move(name);
  // The thread owns a reference: should the service be destroyed from one
  // of its callbacks, the core outlives the loop.
  thread_ = std::thread([core = core_] {
    ::pthread_setname_np(::pthread_self(), core->name.substr(0, 15).c_str());
    core->loop();
  });
  {
    std::lock_guard lock(core_->mu);
    core_->thread = thread_.get_id();
  }
  jumps_ = ClockJumps::subscribe([weak = std::weak_ptr<Core>(core_)] {
    if (const auto core = weak.lock()) {
      std::lock_guard lock(core->mu);
      core->changed = true;
      core->wake.notify_one();
    }
  });
}

TimerService::~TimerService() {
  shutdown();
  std::lock_guard stop(stop_mu_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // destroyed from its own callback; the loop has stopped
    } else {
      thread_.join();
    }
  }
}

TimerHandle TimerService::schedule_at(Clock::MonoTime when, std::function<void()> fn) {
  return add(clock_, when, std::chrono::nanoseconds::zero(), std::move(fn));
}

TimerHandle TimerService::schedule_at(Clock& clock, Clock::MonoTime when, std::function<void()> fn) {
  return add(clock, when, std::chrono::nanoseconds::zero(), std::move(fn));
}

TimerHandle TimerService::schedule_after(std::chrono::nanoseconds delay, std::function<void()> fn) {
  return add(clock_, clock_.mono_now() + delay, std::chrono::nanoseconds::zero(), std::move(fn));
}

TimerHandle TimerService::schedule_every(std::chrono::nanoseconds period, std::function<void()> fn, bool run_now) {
  period = std::max(period, std::chrono::nanoseconds(1));
  const auto now = clock_.mono_now();
  return add(clock_, run_now ? now : now + period, period, std::move(fn));
}

TimerHandle TimerService::schedule_every_from(Clock::MonoTime origin, std::chrono::nanoseconds period,
                                              std::function<void()> fn) {
  period = std::max(period, std::chrono::nanoseconds(1));
  return add(clock_, origin + period, period, std::move(fn));
}

TimerHandle TimerService::add(Clock& clock, Clock::MonoTime when, std::chrono::nanoseconds period,
                              std::function<void()> fn) {
  std::lock_guard lock(core_->mu);
  if (core_->stopping) return TimerHandle();
  const std::uint64_t id = core_->next_id++;
  auto& e = core_->entries.emplace(id, timer_detail::Entry{&clock, when, period, std::move(fn), false}).first->second;
  core_->enqueue(id, e);
  core_->changed = true;
  core_->wake.notify_one();
  return TimerHandle(core_, id);
}

void TimerService::poke() {
  std::lock_guard lock(core_->mu);
  core_->changed = true;
  core_->wake.notify_one();
}

void TimerService::shutdown() {
  std::unordered_map<std::uint64_t, timer_detail::Entry> dropped;
  {
    std::lock_guard lock(core_->mu);
    if (!core_->stopping) {
      core_->stopping = true;
      core_->wake.notify_one();
      dropped.swap(core_->entries);
      core_->queues.clear();
    }
  }
  dropped.clear();  // captures die outside the lock
  std::lock_guard stop(stop_mu_);
  if (jumps_ != 0) {
    ClockJumps::unsubscribe(jumps_);
    jumps_ = 0;
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace orbana
