#include "platform/cancel_watch.h"

#include <cerrno>

namespace orbana::platform {

Result<CancelWatch> CancelWatch::make(ContextPtr ctx) {
  CancelWatch w;
  if (!ctx) return w;
  if (!w.waker_.valid()) return tl::unexpected(errno_error("eventfd", errno));
  w.ctx_ = std::move(ctx);
  // The callback holds its own copy of the waker, so it stays valid however
  // late the context fires.
  w.sub_.emplace(w.ctx_->on_done([waker = w.waker_] { waker.notify(); }));
  return w;
}

Error CancelWatch::error() const {
  if (!ctx_) return Error(ErrorKind::Internal, "no context");
  return ctx_->err().value_or(Error(ErrorKind::Cancelled, "context canceled"));
}

}  // namespace orbana::platform
