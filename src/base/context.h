#pragma once
// Cancellation and deadlines for everything that may block (database calls,
// child processes, HTTP), in the manner of Go's context package.
//
// A Context is immutable and shared; it ends ("is done") when its cancel
// function is called, when its deadline passes, or when its parent ends.
// Ending a parent ends every child; ending a child leaves the parent alone.
// A child that ends, or that nobody holds any more, leaves its parent's
// books, so a long-lived parent does not grow with the children it had.
//
// Deadlines are measured on an injected Clock and fire on one shared timer
// thread even when nobody asks. With a FakeClock, FakeClock::advance past a
// deadline makes done() true at once and runs the on_done callbacks on the
// timer thread right after; tests then wait for them (wait_for) in real
// milliseconds. A context tree should use one clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace orbana {

class Context;
using ContextPtr = std::shared_ptr<const Context>;
// Ends the context with "context canceled". Idempotent, thread-safe, and
// harmless once the context is gone.
using CancelFn = std::function<void()>;

namespace context_detail {
struct State;
struct Factory;
}  // namespace context_detail

// Keeps an on_done callback registered. Destroying or resetting it removes
// the callback: once that returns, the callback is not running and will
// not run (unless the reset happens inside the callback itself, which then
// simply finishes).
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription() { reset(); }

  void reset();

 private:
  friend class Context;
  Subscription(std::weak_ptr<context_detail::State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

  std::weak_ptr<context_detail::State> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancelled, or past its deadline (or a parent's).
  bool done() const;
  // Why it is done: ErrorKind::Cancelled "context canceled" or
  // ErrorKind::Deadline "context deadline exceeded"; none while running.
  // Once set it never changes.
  std::optional<Error> err() const;
  // The nearest of its own deadline and its parents', on clock().
  std::optional<Clock::MonoTime> deadline() const { return deadline_; }
  // The clock deadline() is measured on.
  Clock& clock() const { return *clock_; }

  // Runs `cb` once when the context ends: at once, on the calling thread,
  // when it already has; otherwise on the thread that ends it (the canceller
  // or the timer thread). Callbacks never run with the context's lock held,
  // so they may use the context, cancel it or subscribe again. Keep them
  // short and non-blocking.
  Subscription on_done(std::function<void()> cb) const;

  // Blocks until the context is done or `d` of real time passed; returns
  // done().
  bool wait_for(std::chrono::nanoseconds d) const;

  // Callbacks and children waiting for the end; for diagnostics and tests.
  std::size_t subscribers() const;

 private:
  friend struct context_detail::Factory;
  Context(ContextPtr parent, std::shared_ptr<context_detail::State> state, std::optional<Clock::MonoTime> deadline,
          Clock* clock)
      : parent_(std::move(parent)), state_(std::move(state)), deadline_(deadline), clock_(clock) {}

  bool expired() const { return deadline_ && clock_->mono_now() >= *deadline_; }

  // Children keep their parents alive: a parent's end must reach them.
  ContextPtr parent_;
  // None for background(), which never ends.
  std::shared_ptr<context_detail::State> state_;
  std::optional<Clock::MonoTime> deadline_;
  Clock* clock_;
};

// The root: never done, no deadline.
ContextPtr background();
std::pair<ContextPtr, CancelFn> with_cancel(const ContextPtr& parent);
// A deadline later than the parent's changes nothing but adds a cancel.
std::pair<ContextPtr, CancelFn> with_deadline(const ContextPtr& parent, Clock::MonoTime deadline,
                                              Clock& clock = Clock::system());
std::pair<ContextPtr, CancelFn> with_timeout(const ContextPtr& parent, std::chrono::nanoseconds d,
                                             Clock& clock = Clock::system());

// Sleeps `d` as measured on `clock` (a FakeClock must be advanced past it).
// Returns false, early, when `ctx` ends first; true after the full sleep.
bool sleep_for(const ContextPtr& ctx, std::chrono::nanoseconds d, Clock& clock = Clock::system());
// Sleeps until `end` on `clock`. A caller that has already read the clock
// uses this: the deadline stays where it was computed, however far another
// thread moves a FakeClock in between.
bool sleep_until(const ContextPtr& ctx, Clock::MonoTime end, Clock& clock = Clock::system());

// A child context that ends when its owner leaves scope, for calls that
// must not outlive the block they are made in; where an early return would
// leak a cancel paired by hand.
//
//   {
//     ScopedContext save(background(), 5s);  // fresh: the caller's own may have ended
//     repo.update(save, record);             // converts to const ContextPtr&
//   }                                        // cancelled here
//
// Not copyable or movable: the context ends exactly once, at scope exit.
class ScopedContext {
 public:
  ScopedContext(const ContextPtr& parent, std::chrono::nanoseconds timeout, Clock& clock = Clock::system()) {
    auto [ctx, cancel] = with_timeout(parent, timeout, clock);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~ScopedContext() { cancel_(); }

  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

  const ContextPtr& get() const { return ctx_; }
  operator const ContextPtr&() const { return ctx_; }  // NOLINT: passes where a context is asked for

 private:
  ContextPtr ctx_;
  CancelFn cancel_;
};

}  // namespace orbana
