#pragma once
// Status writes of agent invocations that only apply while the invocation
// is still in one of the expected statuses, so a "cancelled" run stays
// cancelled whatever its run task, the sweep or a late failure write later.
// A run's ending (its status and figures, its reply message and its content
// blocks) is written as one transaction: all of it lands or none does.

#include <initializer_list>
#include <optional>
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

  // What an ending makes from its blocks only once its transaction holds
  // the store, and lets go when it ends: an ending that waits for the
  // store holds its blocks once, not their rows, block text and text as
  // well. The reply's block text is always made (when there are blocks).
  struct FromBlocks {
    bool rows = false;    // the block rows
    bool output = false;  // the output, the text of the text blocks (`inv.output` is empty)
    // The reply's text: its own, the output, or the text of the text blocks.
    enum class Reply { Own, Output, Text };
    Reply reply = Reply::Own;
  };

  // As above, with what `made` names made from `blocks`. `reply` is left as
  // it was given, with its id and time.
  Result<bool> store_ending(const ContextPtr& ctx, const model::AgentInvocation& inv,
                            std::initializer_list<model::InvocationStatus> from, model::Message* reply,
                            const std::vector<agent::ContentBlockData>& blocks, FromBlocks made) const {
    auto tx = base_.db.begin(ctx);
    if (!tx) return tl::unexpected(tx.error());
    // The record is written with its output made in a copy (whose output
    // then serves as the reply's text, so the text is made once).
    std::optional<model::AgentInvocation> with_output;
    if (made.output) {
      with_output.emplace(inv);
      with_output->output = text_of(blocks);
    }
    auto w = repo_.update_if_status(*tx, ctx, with_output ? *with_output : inv, from);
    if (!w || !*w) return w;  // the transaction rolls back
    if (reply != nullptr) {
      if (!blocks.empty()) reply->content_blocks = blocks_json_text(blocks);
      switch (made.reply) {
        case FromBlocks::Reply::Own:
          break;
        case FromBlocks::Reply::Output:
          reply->content = with_output ? std::move(with_output->output) : inv.output;
          break;
        case FromBlocks::Reply::Text:
          reply->content = with_output ? std::move(with_output->output) : text_of(blocks);
          break;
      }
      auto s = messages_.create(*tx, ctx, *reply);
      reply->content_blocks.reset();
      if (made.reply != FromBlocks::Reply::Own) std::string().swap(reply->content);
      if (!s) return tl::unexpected(s.error());
    }
    with_output.reset();
    if (made.rows) {
      std::vector<model::InvocationContentBlock> rows;
      rows.reserve(blocks.size());
      const std::string id = inv.id.to_string();
      for (const auto& b : blocks) rows.push_back(to_row(b, id));
      if (auto s = blocks_.upsert_all(*tx, ctx, rows); !s) return tl::unexpected(s.error());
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
