#pragma once
// The error a database call reports when its context has ended.

#include "base/context.h"
#include "base/error.h"

namespace orbana::db {

// Why `ctx` ended, for a caller that saw it done: its own error, or
// "context canceled" when asked before it has one.
inline Error context_error(const ContextPtr& ctx) {
  return ctx->err().value_or(Error(ErrorKind::Cancelled, "context canceled"));
}

}  // namespace orbana::db
