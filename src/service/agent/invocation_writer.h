#pragma once
// Status writes of agent invocations that only apply while the invocation
// is still in one of the expected statuses, so a "cancelled" run stays
// cancelled whatever its run task, the sweep or a late failure write later.

#include <initializer_list>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/store.h"
#include "model/invocation.h"

namespace orbana::agent {

class InvocationWriter {
 public:
  explicit InvocationWriter(db::BaseRepository base) : base_(std::move(base)) {}

  // Rewrites the same columns as the repository's update (status, prompt,
  // output, times, session id, usage), but only while the stored status is
  // one of `from`. True when the row was written.
  Result<bool> update_if(const ContextPtr& ctx, const model::AgentInvocation& inv,
                         std::initializer_list<std::string_view> from) const;

  // The usual transitions.
  Result<bool> update_if_active(const ContextPtr& ctx, const model::AgentInvocation& inv) const {
    return update_if(ctx, inv, {"pending", "running"});
  }
  // A run that was already failed (swept) may be failed again with the
  // run's own report; nothing else is overwritten.
  Result<bool> update_failed(const ContextPtr& ctx, const model::AgentInvocation& inv) const {
    return update_if(ctx, inv, {"pending", "running", "failed"});
  }

 private:
  db::BaseRepository base_;
};

}  // namespace orbana::agent
