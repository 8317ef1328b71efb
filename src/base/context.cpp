#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/executor.h"
#include "base/timer.h"

namespace orbana {

namespace {

Error cancelled_error() { return Error(ErrorKind::Cancelled, "context canceled"); }
Error deadline_error() { return Error(ErrorKind::Deadline, "context deadline exceeded"); }

// The deadlines of all contexts share this thread. It runs nothing but the
// end of contexts (and their callbacks), so the periodic work of other
// timer services cannot delay a deadline. Never destroyed: contexts may end
// during static destruction.
TimerService& deadline_timer() {
  static TimerService* timer = new TimerService(Clock::system(), "ctx-deadline");
  return *timer;
}

}  // namespace

namespace context_detail {

struct State {
  std::mutex mu;
  std::condition_variable cv;  // done, and each callback finished
  std::atomic<bool> done{false};
  std::optional<Error> err;
  // Callbacks not yet run, in registration order. Ending takes them out one
  // at a time, so one removed meanwhile does not run.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  std::uint64_t running = 0;  // id of the callback being run, if any
  std::thread::id runner;     // the thread that ends this context

  // Used to prefer "deadline exceeded" over "canceled" when the deadline
  // has already passed: whoever looked saw the deadline first.
  std::optional<Clock::MonoTime> deadline;
  Clock* clock = nullptr;

  // Where this context is registered in its parent, and its own deadline
  // timer; both are dropped once it ends or is destroyed.
  std::weak_ptr<State> parent;
  std::uint64_t parent_entry = 0;
  TimerHandle timer;

  void end(Error why) {
    std::weak_ptr<State> from;
    std::uint64_t entry = 0;
    TimerHandle t;
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed)) return;
      if (deadline && clock->mono_now() >= *deadline) why = deadline_error();
      err = std::move(why);
      runner = std::this_thread::get_id();
      from.swap(parent);
      entry = parent_entry;
      t = std::move(timer);
      done.store(true, std::memory_order_release);
    }
    cv.notify_all();
    if (const auto p = from.lock()) p->remove(entry, false);
    t.cancel_async();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        running = first->first;
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      run_and_report("context callback", fn);
      fn = nullptr;
      {
        std::lock_guard lock(mu);
        running = 0;
      }
      cv.notify_all();
    }
  }

  // Registers `fn` unless already done (then it is handed back to run).
  std::uint64_t add(std::function<void()>& fn) {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return 0;
    const std::uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void remove(std::uint64_t id, bool wait) {
    std::function<void()> fn;  // declared before the lock: destroyed after it is released
    std::unique_lock lock(mu);
    if (const auto it = callbacks.find(id); it != callbacks.end()) {
      fn = std::move(it->second);
      callbacks.erase(it);
      return;
    }
    if (wait && running == id && runner != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return running != id; });
    }
  }

  // The context object is gone: nobody can observe this state any more, so
  // leave the parent's list and the timer without waiting for anything.
  void detach() {
    std::weak_ptr<State> from;
    std::uint64_t entry = 0;
    TimerHandle t;
    {
      std::lock_guard lock(mu);
      from.swap(parent);
      entry = parent_entry;
      t = std::move(timer);
    }
    if (const auto p = from.lock()) p->remove(entry, false);
    t.cancel_async();
  }
};

struct Factory {
  static ContextPtr root() { return ContextPtr(new Context(nullptr, nullptr, std::nullopt, &Clock::system())); }

  static std::pair<ContextPtr, CancelFn> child(const ContextPtr& parent_in, std::optional<Clock::MonoTime> own,
                                               Clock* own_clock) {
    ContextPtr parent = parent_in ? parent_in : background();
    auto state = std::make_shared<State>();
    std::optional<Clock::MonoTime> deadline = parent->deadline_;
    Clock* clock = parent->clock_;
    // Deadlines on different clocks do not compare; the parent's still
    // reaches this child through the parent's own timer.
    const bool own_first = own && (!deadline || clock != own_clock || *own < *deadline);
    if (own_first) {
      deadline = own;
      clock = own_clock;
    }
    state->deadline = deadline;
    state->clock = clock;
    ContextPtr ctx(new Context(parent, state, deadline, clock));

    if (const auto& ps = parent->state_) {
      std::function<void()> relay = [weak = std::weak_ptr<State>(state), p = ps.get()] {
        if (const auto s = weak.lock()) {
          Error why;
          {
            std::lock_guard lock(p->mu);
            why = *p->err;
          }
          s->end(std::move(why));
        }
      };
      if (const std::uint64_t id = ps->add(relay)) {
        std::lock_guard lock(state->mu);
        // Not when the parent has ended us meanwhile: its entry is gone.
        if (!state->done.load(std::memory_order_relaxed)) {
          state->parent = ps;
          state->parent_entry = id;
        }
      } else {
        state->end(*parent->err());
      }
    }

    if (own_first) {
      if (clock->mono_now() >= *deadline) {
        state->end(deadline_error());
      } else {
        TimerHandle t = deadline_timer().schedule_at(*clock, *deadline, [weak = std::weak_ptr<State>(state)] {
          if (const auto s = weak.lock()) s->end(deadline_error());
        });
        std::unique_lock lock(state->mu);
        if (!state->done.load(std::memory_order_relaxed)) {
          state->timer = std::move(t);
        } else {
          lock.unlock();
          t.cancel_async();
        }
      }
    }

    CancelFn cancel = [weak = std::weak_ptr<State>(state)] {
      if (const auto s = weak.lock()) s->end(cancelled_error());
    };
    return {std::move(ctx), std::move(cancel)};
  }
};

}  // namespace context_detail

using context_detail::State;

Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Subscription::reset() {
  if (id_ == 0) return;
  // A state that is gone is not running anything: its ender held it.
  if (const auto s = state_.lock()) s->remove(id_, true);
  state_.reset();
  id_ = 0;
}

Context::~Context() {
  if (state_) state_->detach();
}

bool Context::done() const {
  return state_ && (state_->done.load(std::memory_order_acquire) || expired());
}

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  if (state_->done.load(std::memory_order_acquire)) {
    std::lock_guard lock(state_->mu);
    return state_->err;
  }
  // Past the deadline, the timer is about to end the context with this
  // very reason (end() picks it whenever the deadline has passed).
  if (expired()) return deadline_error();
  return std::nullopt;
}

Subscription Context::on_done(std::function<void()> cb) const {
  if (!state_ || !cb) return {};  // background() never ends
  if (!expired()) {
    if (const std::uint64_t id = state_->add(cb)) return Subscription(state_, id);
  }
  cb();
  return {};
}

bool Context::wait_for(std::chrono::nanoseconds d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, d, [&] { return state_->done.load(std::memory_order_relaxed) || expired(); });
  lock.unlock();
  return done();
}

std::size_t Context::subscribers() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->callbacks.size();
}

ContextPtr background() {
  static const ContextPtr root = context_detail::Factory::root();
  return root;
}

std::pair<ContextPtr, CancelFn> with_cancel(const ContextPtr& parent) {
  return context_detail::Factory::child(parent, std::nullopt, nullptr);
}

std::pair<ContextPtr, CancelFn> with_deadline(const ContextPtr& parent, Clock::MonoTime deadline, Clock& clock) {
  return context_detail::Factory::child(parent, deadline, &clock);
}

std::pair<ContextPtr, CancelFn> with_timeout(const ContextPtr& parent, std::chrono::nanoseconds d, Clock& clock) {
  return with_deadline(parent, clock.mono_now() + d, clock);
}

bool sleep_for(const ContextPtr& ctx, std::chrono::nanoseconds d, Clock& clock) {
  return sleep_until(ctx, clock.mono_now() + d, clock);
}

bool sleep_until(const ContextPtr& ctx_in, Clock::MonoTime end, Clock& clock) {
  const ContextPtr ctx = ctx_in ? ctx_in : background();
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto w = std::make_shared<Waiter>();
  const auto wake = [w] {
    std::lock_guard lock(w->mu);
    w->cv.notify_all();
  };
  Subscription sub = ctx->on_done(wake);
  // The real clock never jumps; only other clocks need to wake us.
  const ClockJumps::Id jumps = &clock == &Clock::system() ? 0 : ClockJumps::subscribe(wake);
  {
    std::unique_lock lock(w->mu);
    while (!ctx->done()) {
      const auto now = clock.mono_now();
      if (now >= end) break;
      w->cv.wait_for(lock, end - now);
    }
  }
  if (jumps != 0) ClockJumps::unsubscribe(jumps);
  return !ctx->done();
}

}  // namespace orbana
