#pragma once
// A context seen as a file descriptor, so poll() can wait for data and for
// cancellation at once.

#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "platform/pipe.h"

namespace orbana::platform {

class CancelWatch {
 public:
  // Without a context the watch never fires and fd() is -1.
  static Result<CancelWatch> make(ContextPtr ctx);

  CancelWatch() = default;
  CancelWatch(CancelWatch&&) noexcept = default;
  CancelWatch& operator=(CancelWatch&&) noexcept = default;

  int fd() const { return ctx_ ? waker_.fd() : -1; }
  bool done() const { return ctx_ && ctx_->done(); }
  // The context's reason (cancelled or deadline); meaningful once done().
  Error error() const;

 private:
  ContextPtr ctx_;
  Waker waker_;
  std::optional<Subscription> sub_;
};

}  // namespace orbana::platform
