#pragma once
// Status writes of agent invocations that only apply while the invocation
// is still in one of the expected statuses, so a "cancelled" run stays
// cancelled whatever its run task, the sweep or a late failure write later.
// A run's ending (its status and figures, its reply message and its content
// blocks) is written as one transaction: all of it lands or none does.

#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "db/store.h"
#include "model/content_block.h"
#include "model/enums.h"
#include "model/invocation.h"
#include "model/message.h"
#include "repo/content_block_repository.h"
#include "repo/invocation_repository.h"
#include "repo/message_repository.h"
#include "service/agent/content_block.h"

namespace orbana::agent {

class InvocationWriter {
 public:
  // `clock` stamps the reply messages and blocks an ending writes.
  explicit InvocationWriter(db::BaseRepository base, const Clock& clock = Clock::system())
      : base_(base), repo_(base, clock), messages_(base, clock), blocks_(base, clock) {}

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
    return update_if(ctx, inv, kFinishable);
  }
  // A run that was already failed (swept) may be failed again with the
  // run's own report; nothing else is overwritten.
  Result<bool> update_failed(const ContextPtr& ctx, const model::AgentInvocation& inv) const {
    return update_if(ctx, inv, kFinishable);
  }

  // The statuses a completing or failing run may still overwrite.
  static constexpr std::initializer_list<model::InvocationStatus> kFinishable = {
      model::InvocationStatus::Pending, model::InvocationStatus::Running, model::InvocationStatus::Failed};

  // One transaction: `inv` while its stored status is one of `from`, then
  // `reply` when given (it receives its id and time), then `blocks`. False,
  // with nothing written, when the stored status is not one of `from`; on
  // an error nothing is written either.
  Result<bool> store_ending(const ContextPtr& ctx, const model::AgentInvocation& inv,
                            std::initializer_list<model::InvocationStatus> from, model::Message* reply,
                            const std::vector<model::InvocationContentBlock>& blocks) const {
    auto tx = base_.db.begin(ctx);
    if (!tx) return tl::unexpected(tx.error());
    auto w = repo_.update_if_status(*tx, ctx, inv, from);
    if (!w || !*w) return w;  // the transaction rolls back
    if (reply != nullptr) {
      if (auto s = messages_.create(*tx, ctx, *reply); !s) return tl::unexpected(s.error());
    }
    if (auto s = blocks_.upsert_all(*tx, ctx, blocks); !s) return tl::unexpected(s.error());
    if (auto s = tx->commit(); !s) return tl::unexpected(s.error());
    return true;
  }

  // As above, with the reply's block text and the block rows of `blocks`
  // (rows only when `rows`) made once the transaction holds the store, and
  // let go when it ends: an ending that waits for the store holds its
  // blocks once, not their rows and block text as well. With
  // `reply_is_output` the reply's text is `inv.output`, copied in the same
  // way. `reply` is left as it was given, with its id and time.
  Result<bool> store_ending(const ContextPtr& ctx, const model::AgentInvocation& inv,
                            std::initializer_list<model::InvocationStatus> from, model::Message* reply,
                            const std::vector<agent::ContentBlockData>& blocks, bool rows,
                            bool reply_is_output) const {
    auto tx = base_.db.begin(ctx);
    if (!tx) return tl::unexpected(tx.error());
    auto w = repo_.update_if_status(*tx, ctx, inv, from);
    if (!w || !*w) return w;  // the transaction rolls back
    if (reply != nullptr) {
      if (!blocks.empty()) reply->content_blocks = blocks_json_text(blocks);
      if (reply_is_output) reply->content = inv.output;
      auto s = messages_.create(*tx, ctx, *reply);
      reply->content_blocks.reset();
      if (reply_is_output) std::string().swap(reply->content);
      if (!s) return tl::unexpected(s.error());
    }
    if (rows) {
      std::vector<model::InvocationContentBlock> made;
      made.reserve(blocks.size());
      const std::string id = inv.id.to_string();
      for (const auto& b : blocks) made.push_back(to_row(b, id));
      if (auto s = blocks_.upsert_all(*tx, ctx, made); !s) return tl::unexpected(s.error());
    }
    if (auto s = tx->commit(); !s) return tl::unexpected(s.error());
    return true;
  }

 private:
  db::BaseRepository base_;
  repo::AgentInvocationRepository repo_;
  repo::MessageRepository messages_;
  repo::ContentBlockRepository blocks_;
};

}  // namespace orbana::agent
