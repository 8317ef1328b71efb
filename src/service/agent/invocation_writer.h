#pragma once
// Status writes of agent invocations that only apply while the invocation
// is still in one of the expected statuses, so a "cancelled" run stays
// cancelled whatever its run task, the sweep or a late failure write later.
// A run's ending (its status and figures, its reply message and its content
// blocks) is written as one transaction: all of it lands or none does.
//
// A text too long for one statement of the store (MySQL's
// max_allowed_packet) would be refused however often it is tried: the
// record's prompt and output and the reply's text and block text are
// stored cut with the marker of truncate_head_tail to what the statement
// carries (the block text by blocks_json_within: its texts and tool inputs
// cut, and past that its middle blocks dropped with a note), and the block
// rows keep the whole text in pieces (content_block_repository.h).

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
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
#include "service/agent/run_text.h"

namespace orbana::agent {

// A run's ending as it waits for the store: its texts where the run left
// them and the blocks it streamed, shared with the run, so a long reply is
// held once however long the store refuses it. The record's output, the
// reply's text and block text, and the block rows are made from them only
// as the ending is written (InvocationWriter::store_ending).
struct HeldEnding {
  // Its status, times and figures; its own `output` is not written.
  model::AgentInvocation inv;
  // The agent message stored with it; its own text and block text are not
  // written.
  std::optional<model::Message> reply{};
  RunText output{};
  RunText reply_text{};
  // What a text in blocks is the text of, and the reply's blocks.
  std::shared_ptr<const std::vector<ContentBlockData>> blocks{};
  // The blocks are written as the run's block rows too.
  bool rows = false;

  const std::vector<ContentBlockData>& streamed() const {
    static const std::vector<ContentBlockData> kNone;
    return blocks ? *blocks : kNone;
  }
  // `t` (its output or reply text) as a string of its own.
  std::string text(const RunText& t) const { return t.text(streamed()); }
};

class InvocationWriter {
 public:
  // `clock` stamps the reply messages and blocks an ending writes.
  explicit InvocationWriter(db::BaseRepository base, const Clock& clock = Clock::system())
      : base_(base), repo_(base, clock), messages_(base, clock), blocks_(base, clock) {}

  // The repository's update, but only while the stored status is one of
  // `from`. True when the row was written.
  Result<bool> update_if(const ContextPtr& ctx, const model::AgentInvocation& inv,
                         std::initializer_list<model::InvocationStatus> from) const {
    const Fitted f = fit_record(inv, inv.output);
    return repo_.update_if_status(base_.db, ctx, f.inv ? *f.inv : inv, from, f.output);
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

  // Cuts the reply's text and block text to what one statement of the
  // store carries, as store_ending does in each try: a reply read back
  // whole (a kept ending's) is fitted once, before its tries, since
  // cutting a large block text parses it.
  void fit(model::Message& reply) const { fit_reply(reply, nullptr); }

  // The statuses a completing or failing run may still overwrite.
  static constexpr std::initializer_list<model::InvocationStatus> kFinishable = {
      model::InvocationStatus::Pending, model::InvocationStatus::Running, model::InvocationStatus::Failed};

  // One transaction: `inv` while its stored status is one of `from`, then
  // `reply` when given (it receives its id and time: `reply_at`, or now),
  // then `blocks`. False, with nothing written, when the stored status is
  // not one of `from`; on an error nothing is written either.
  Result<bool> store_ending(const ContextPtr& ctx, const model::AgentInvocation& inv,
                            std::initializer_list<model::InvocationStatus> from, model::Message* reply,
                            const std::vector<model::InvocationContentBlock>& blocks,
                            std::optional<model::Time> reply_at = std::nullopt) const {
    auto tx = base_.db.begin(ctx);
    if (!tx) return tl::unexpected(tx.error());
    const Fitted f = fit_record(inv, inv.output);
    auto w = repo_.update_if_status(*tx, ctx, f.inv ? *f.inv : inv, from, f.output);
    if (!w || !*w) return w;  // the transaction rolls back
    if (reply != nullptr) {
      fit_reply(*reply, nullptr);
      auto s = reply_at ? messages_.create_at(*tx, ctx, *reply, *reply_at) : messages_.create(*tx, ctx, *reply);
      if (!s) return tl::unexpected(s.error());
    }
    if (auto s = blocks_.upsert_all(*tx, ctx, blocks); !s) return tl::unexpected(s.error());
    if (auto s = tx->commit(); !s) return tl::unexpected(s.error());
    return true;
  }

  // As above for a held ending: its texts, the reply's block text (when it
  // has blocks) and, with `e.rows`, the block rows are made only once the
  // transaction holds the store, and let go when it ends, so an ending that
  // waits for the store holds its blocks once, not their rows, block text
  // and text as well. Text the output and the reply both take from the
  // blocks is joined once. `e.reply` receives its id and time; nothing else
  // of `e` changes.
  Result<bool> store_ending(const ContextPtr& ctx, HeldEnding& e,
                            std::initializer_list<model::InvocationStatus> from) const {
    auto tx = base_.db.begin(ctx);
    if (!tx) return tl::unexpected(tx.error());
    const auto& blocks = e.streamed();
    std::string joined;
    if (e.output.in_blocks() || (e.reply && e.reply_text.in_blocks())) joined = text_of(blocks);
    const std::string_view output = e.output.in_blocks() ? std::string_view(joined) : e.output.own();
    const Fitted f = fit_record(e.inv, output);
    auto w = repo_.update_if_status(*tx, ctx, f.inv ? *f.inv : e.inv, from, f.output);
    if (!w || !*w) return w;  // the transaction rolls back
    if (e.reply) {
      e.reply->content = e.reply_text.in_blocks() ? std::move(joined) : std::string(e.reply_text.own());
      fit_reply(*e.reply, &blocks);
      auto s = messages_.create(*tx, ctx, *e.reply);
      e.reply->content_blocks.reset();
      std::string().swap(e.reply->content);
      if (!s) return tl::unexpected(s.error());
    }
    std::string().swap(joined);
    if (e.rows) {
      std::vector<model::InvocationContentBlock> rows;
      rows.reserve(blocks.size());
      const std::string id = e.inv.id.to_string();
      for (const auto& b : blocks) rows.push_back(to_row(b, id));
      if (auto s = blocks_.upsert_all(*tx, ctx, rows); !s) return tl::unexpected(s.error());
    }
    if (auto s = tx->commit(); !s) return tl::unexpected(s.error());
    return true;
  }

 private:
  // The record as the store takes it: `inv` itself (no copy) and `output`
  // when they fit one statement, else a copy with its prompt cut and the
  // output cut.
  struct Fitted {
    std::optional<model::AgentInvocation> inv;
    std::string cut_output;
    std::string_view output;
  };
  Fitted fit_record(const model::AgentInvocation& inv, std::string_view output) const;
  // Cuts the reply's text and block text to what one statement carries,
  // the block text to whole JSON (blocks_json_within). Given `blocks` (not
  // empty), the block text is made from them, within the room the text
  // leaves.
  void fit_reply(model::Message& reply, const std::vector<ContentBlockData>* blocks) const;

  db::BaseRepository base_;
  repo::AgentInvocationRepository repo_;
  repo::MessageRepository messages_;
  repo::ContentBlockRepository blocks_;
};

}  // namespace orbana::agent
