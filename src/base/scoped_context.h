#pragma once
// A child context that ends when its owner leaves scope, for calls that
// must not outlive the block they are made in. It replaces a context and a
// cancel function paired by hand, where an early return leaks the cancel.
//
//   {
//     ScopedContext save(background(), 5s);  // fresh: the caller's own may have ended
//     repo.update(save, record);             // converts to const ContextPtr&
//   }                                        // cancelled here
//
// Not copyable or movable: the context ends exactly once, at scope exit.

#include <chrono>

#include "base/context.h"

namespace orbana {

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
