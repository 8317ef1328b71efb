#pragma once
// Status writes of agent invocations that only apply while the invocation
// is still in one of the expected statuses, so a "cancelled" run stays
// cancelled whatever its run task, the sweep or a late failure write later.

#include <initializer_list>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/store.h"
#include "model/enums.h"
#include "model/invocation.h"
#include "repo/invocation_repository.h"

namespace orbana::agent {

class InvocationWriter {
 public:
  explicit InvocationWriter(db::BaseRepository base) : repo_(std::move(base)) {}

  // The repository's update, but only while the stored status is one of
  // `from`. True when the row was written.
  Result<bool> update_if(const ContextPtr& ctx, const model::AgentInvocation& inv,
                         std::initializer_list<model::InvocationStatus> from) const {
    return repo_.update_if_status(ctx, inv, from);
  }

  // The usual transitions.
  Result<bool> update_if_active(const ContextPtr& ctx, const model::AgentInvocation& inv) const {
    return update_if(ctx, inv, {model::InvocationStatus::Pending, model::InvocationStatus::Running});
  }
  // A run the sweep failed whose CLI then finished anyway is completed: its
  // reply is saved and announced, so the record says so too.
  Result<bool> update_completed(const ContextPtr& ctx, const model::AgentInvocation& inv) const {
    return update_if(ctx, inv, {model::InvocationStatus::Pending, model::InvocationStatus::Running,
                                model::InvocationStatus::Failed});
  }
  // A run that was already failed (swept) may be failed again with the
  // run's own report; nothing else is overwritten.
  Result<bool> update_failed(const ContextPtr& ctx, const model::AgentInvocation& inv) const {
    return update_if(ctx, inv, {model::InvocationStatus::Pending, model::InvocationStatus::Running,
                                model::InvocationStatus::Failed});
  }

 private:
  repo::AgentInvocationRepository repo_;
};

}  // namespace orbana::agent
