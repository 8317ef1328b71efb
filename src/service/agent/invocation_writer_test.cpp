// A held ending is written as the ending it stands for: its texts made
// from where the run left them, its reply's block text and its block rows
// from its blocks, once; the ending itself is left as it was given, ready
// for another try.

#include "service/agent/invocation_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/agent/test_engine.h"

namespace orbana::agent::testing {
namespace {

using model::InvocationStatus;

// Supplies the two parts of a held ending that the cases share: a reply without any text, since
// store_ending fills that in, and the blocks a run streamed.
class HeldEndingWrite : public EngineTest {
 protected:
  model::Message reply() const {
    model::Message m;
    m.thread_id = thread_id_;
    m.role = model::MessageRole::Agent;
    m.agent_id = config_->id.to_string();
    m.message_type = "text";
    return m;
  }

  static std::shared_ptr<const std::vector<ContentBlockData>> streamed(const Uuid& inv) {
    std::vector<ContentBlockData> blocks;
    for (const auto& [type, content] : {std::pair{BlockType::Thinking, "hmm"}, std::pair{BlockType::Text, "Hello "},
                                        std::pair{BlockType::Text, "world"}}) {
      ContentBlockData b;
      // The size is read before the block is added, so the ids end in 0, 1 and 2 and differ
      // between runs through the invocation id.
      b.id = inv.to_string() + "-" + std::to_string(blocks.size());
      b.type = type;
      b.content = content;
      blocks.push_back(std::move(b));
    }
    return std::make_shared<const std::vector<ContentBlockData>>(std::move(blocks));
  }
};

TEST_P(HeldEndingWrite, WritesItsTextsFromWhereTheRunLeftThem) {
  // Holds the thinking text too, unlike the "Hello world" joined from the text blocks, so the
  // stored value shows which of the two sources was used.
  const RunText said = "hmmHello world";
  // The output and the reply each name their own source, so a failed run can store its error as
  // output and still keep the streamed text as its reply. The cancelled case has blocks that
  // nothing asks for, and none may be stored.
  const struct {
    const char* name;
    InvocationStatus status;
    RunText output;
    std::optional<RunText> reply;
    bool rows;
    std::string stored_output;
    std::optional<std::string> stored_reply;
    std::size_t stored_rows;
  } cases[] = {
      {"completed, its text in its blocks", InvocationStatus::Completed, RunText::of_blocks(), RunText::of_blocks(),
       true, "Hello world", "Hello world", 3},
      {"completed, its own text named twice", InvocationStatus::Completed, said, said, true, "hmmHello world",
       "hmmHello world", 3},
      {"failed, keeping what it streamed", InvocationStatus::Failed, RunText("boom"), RunText::of_blocks(), true,
       "boom", "Hello world", 3},
      {"failed, without block rows", InvocationStatus::Failed, RunText("boom"), RunText::of_blocks(),
       false, "boom", "Hello world", 0},
      {"cancelled, without a reply", InvocationStatus::Cancelled, RunText("Hello"), std::nullopt, false, "Hello",
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh running run for each case, because an ending is only written over a status in the
    // given list.
    const auto inv = store_running_run();
    HeldEnding e{.inv = inv, .output = c.output, .blocks = streamed(inv.id), .rows = c.rows};
    e.inv.status = c.status;
    if (c.reply) {
      e.reply = reply();
      e.reply_text = *c.reply;
    }
    // Replies of earlier cases stay in the thread, so the check is on the difference, not the
    // total.
    const std::size_t replies_before = agent_messages().size();

    auto w = writer_->store_ending(ctx(), e, {InvocationStatus::Pending, InvocationStatus::Running});
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_TRUE(*w);
    EXPECT_EQ(stored(inv.id).status, c.status);
    EXPECT_EQ(stored(inv.id).output, c.stored_output);
    const auto replies = agent_messages();
    ASSERT_EQ(replies.size(), replies_before + (c.stored_reply ? 1 : 0));
    if (c.stored_reply) {
      // The id was given to e.reply by the write itself, which is how the caller learns which
      // message was stored.
      const auto it = std::find_if(replies.begin(), replies.end(), [&](const auto& m) { return m.id == e.reply->id; });
      ASSERT_NE(it, replies.end());
      EXPECT_EQ(it->content, *c.stored_reply);
      ASSERT_TRUE(it->content_blocks);
      auto kept = blocks_from_json_text(*it->content_blocks);
      ASSERT_TRUE(kept);
      // The reply keeps all three blocks, thinking included, even in the case that writes no block
      // rows.
      EXPECT_EQ(kept->size(), 3u);
    }
    auto rows = blocks_->find_by_invocation(ctx(), inv.id);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.stored_rows);

    // What was made for the write is let go; where the texts are is not.
    EXPECT_EQ(e.output.in_blocks(), c.output.in_blocks());
    EXPECT_EQ(e.output.own(), c.output.own());
    if (c.reply) {
      // store_ending fills the content and block text for the insert and clears them straight
      // after, so a waiting ending does not hold them twice.
      EXPECT_TRUE(e.reply->content.empty());
      EXPECT_FALSE(e.reply->content_blocks);
      EXPECT_EQ(e.reply_text.in_blocks(), c.reply->in_blocks());
    }

    // The run has ended: the same ending again writes nothing.
    w = writer_->store_ending(ctx(), e, {InvocationStatus::Pending, InvocationStatus::Running});
    ASSERT_TRUE(w);
    EXPECT_FALSE(*w);
    EXPECT_EQ(agent_messages().size(), replies.size());
  }
}

ORBANA_ENGINE_TEST_SUITE(HeldEndingWrite);

}  // namespace
}  // namespace orbana::agent::testing
