// A reply is kept within what one value of the store holds, however it was
// made long: its texts, its tool calls' inputs, or the number of its
// blocks. A refusal no later try could change ends the tries at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "db/database.h"
#include "model/record_bounds.h"
#include "service/agent/content_block.h"
#include "service/agent/test_engine.h"

namespace orbana::agent::testing {
namespace {

using model::InvocationStatus;

ContentBlockData tool_call(std::size_t i, std::size_t input_bytes) {
  ContentBlockData b;
  b.id = "tool-" + std::to_string(i);
  b.type = BlockType::ToolUse;
  b.tool_name = "Write";
  b.tool_id = "call-" + std::to_string(i);
  b.timestamp = 1'000 + static_cast<std::int64_t>(i);
  b.input = Json{{"file_path", "/src/file-" + std::to_string(i) + ".cpp"},
                 {"content", std::string(input_bytes, static_cast<char>('a' + i % 26))}};
  return b;
}

ContentBlockData text_block(std::size_t i, std::string content) {
  ContentBlockData b;
  b.id = "text-" + std::to_string(i);
  b.type = BlockType::Text;
  b.content = std::move(content);
  b.timestamp = 1'000 + static_cast<std::int64_t>(i);
  return b;
}

TEST(BlocksJsonWithin, EveryReplyFitsItsLimitAndKeepsWhatItCan) {
  const struct {
    const char* name;
    std::vector<ContentBlockData> blocks;
    std::size_t limit;
    bool whole;       // the bytes of blocks_json_text
    bool inputs_cut;  // the long strings of tool inputs cut
    bool dropped;     // blocks left out, a note in their place
  } cases[] = {
      {"within the limit", {text_block(0, "Hello"), tool_call(1, 100), text_block(2, std::string(300, 'w'))},
       64 << 10, true, false, false},
      {"tool inputs past the limit",
       [] {
         std::vector<ContentBlockData> v;
         for (std::size_t i = 0; i < 200; ++i) v.push_back(tool_call(i, 4096));
         return v;
       }(),
       200 << 10, false, true, false},
      {"a text and an output past the limit",
       [] {
         auto long_text = text_block(0, std::string(300 << 10, 't'));
         auto long_output = tool_call(1, 10);
         long_output.output = std::string(300 << 10, 'o');
         return std::vector<ContentBlockData>{long_text, long_output, text_block(2, "end")};
       }(),
       64 << 10, false, false, false},
      {"more blocks than the limit holds",
       [] {
         std::vector<ContentBlockData> v;
         for (std::size_t i = 0; i < 5000; ++i) v.push_back(text_block(i, "word " + std::to_string(i)));
         return v;
       }(),
       50 << 10, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = blocks_json_within(c.blocks, c.limit);
    EXPECT_LE(json.size(), c.limit);
    if (c.whole) {
      EXPECT_EQ(json, blocks_json_text(c.blocks));
    }
    auto kept = blocks_from_json_text(json);
    ASSERT_TRUE(kept) << json.substr(0, 200);
    if (!c.dropped) {
      ASSERT_EQ(kept->size(), c.blocks.size());
    } else {
      ASSERT_LT(kept->size(), c.blocks.size());
      ASSERT_GT(kept->size(), 2u);
    }
    // The kept blocks are the first and the last ones, in order, around at
    // most one note of how many were dropped.
    std::size_t dropped = 0;
    std::size_t from_end = 0;
    for (std::size_t k = 0; k < kept->size(); ++k) {
      const ContentBlockData& got = (*kept)[k];
      if (got.id == "dropped-blocks") {
        ASSERT_TRUE(c.dropped);
        ASSERT_EQ(dropped, 0u) << "a second note";
        dropped = c.blocks.size() - (kept->size() - 1);
        EXPECT_EQ(got.content, "[..." + std::to_string(dropped) + " blocks dropped...]");
        from_end = dropped;
        continue;
      }
      const ContentBlockData& was = c.blocks[k - (dropped > 0 ? 1 : 0) + from_end];
      EXPECT_EQ(got.id, was.id);
      EXPECT_EQ(got.type, was.type);
      EXPECT_EQ(got.tool_name, was.tool_name);
      EXPECT_EQ(got.timestamp, was.timestamp);
      if (was.content.size() > c.limit / 2) {
        EXPECT_NE(got.content.find("truncated"), std::string::npos);
      }
      if (was.output.size() > c.limit / 2) {
        EXPECT_NE(got.output.find("truncated"), std::string::npos);
      }
      if (was.input) {
        // The input keeps its keys; a long value is cut with the marker,
        // a short one stays.
        ASSERT_TRUE(got.input);
        EXPECT_EQ((*got.input)["file_path"], (*was.input)["file_path"]);
        const std::string content = (*got.input)["content"].get<std::string>();
        if (c.inputs_cut) {
          EXPECT_NE(content.find("truncated"), std::string::npos);
        } else {
          EXPECT_EQ(content, (*was.input)["content"].get<std::string>());
        }
      }
    }
    EXPECT_EQ(dropped > 0, c.dropped);
  }
}

using LongReply = EngineTest;

// A long session that writes many files: 18,000 tool calls of 4 KB, whose
// inputs alone pass what one value of the store holds. The run completes at
// once with its reply kept, its tool calls cut to fit, and the thread takes
// its next message at once.
TEST_P(LongReply, ToolInputsPastTheBlocksBoundAreCutAndTheReplyStoredAtOnce) {
  constexpr std::size_t kCalls = 18'000;
  constexpr std::size_t kInput = 4 << 10;
  static_assert(kCalls * kInput > model::kMaxRunTextBytes);
  std::vector<Step> steps;
  steps.reserve(kCalls + 1);
  for (std::size_t i = 0; i < kCalls; ++i) {
    Chunk c;
    c.kind = ChunkKind::ToolUse;
    c.tool_name = "Write";
    c.tool_id = "call-" + std::to_string(i);
    c.tool_input = Json{{"file_path", "/src/file-" + std::to_string(i) + ".cpp"}, {"content", std::string(kInput, 'x')}};
    steps.push_back(emit(std::move(c)));
  }
  steps.push_back(emit(ChunkKind::Text, "all files written"));
  script_->push(std::move(steps));
  script_->push({emit(ChunkKind::Text, "next answer")});

  // Writing an ending this large may take longer than a first try is
  // given on a loaded machine: the pauses between tries pass on the
  // engine's clock, far within the retry bound, with no sweep.
  freeze_timer_ = true;
  ending_retry_bound_ = 24h;
  // What a try was refused for is told at Warn and above; the lines of
  // each chunk are not kept.
  logger_ = std::make_shared<log::Logger>(
      log::Level::Warn, std::vector<log::Output>{{log_sink_, log::Encoding::Text, false}}, log_sink_);
  ASSERT_TRUE(engine().spawn_agent_for_user_message(ctx(), thread_id_, "write the files"));
  ASSERT_TRUE(eventually(
      [&] {
        clock_.advance(1s);
        return agent_messages().size() == 1;
      },
      300s));
  auto runs = invocations_->find_by_thread_id(ctx(), thread_id_);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  ASSERT_TRUE(finished(runs->front().id, 60s));
  EXPECT_EQ(stored(runs->front().id).status, InvocationStatus::Completed);
  // No try was refused for what it held.
  EXPECT_EQ(log_sink_->count("is too long"), 0u);
  const auto lines = log_sink_->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("Run ending not stored yet, retrying") != std::string::npos &&
                                   l.find("context deadline exceeded") == std::string::npos;
                          }),
            0);

  const auto reply = agent_messages().front();
  EXPECT_EQ(reply.content, "all files written");
  ASSERT_TRUE(reply.content_blocks);
  EXPECT_LE(reply.content_blocks->size(), db::kMaxValueBytes);
  auto blocks = blocks_from_json_text(*reply.content_blocks);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), kCalls + 1);
  for (std::size_t i : {std::size_t{0}, kCalls / 2, kCalls - 1}) {
    const auto& b = (*blocks)[i];
    EXPECT_EQ(b.tool_id, "call-" + std::to_string(i));
    ASSERT_TRUE(b.input);
    EXPECT_EQ((*b.input)["file_path"], "/src/file-" + std::to_string(i) + ".cpp");
    EXPECT_NE((*b.input)["content"].get<std::string>().find("truncated"), std::string::npos);
  }
  EXPECT_EQ(blocks->back().content, "all files written");

  // The thread is free: the next message runs at once.
  const SpawnOutcome next = engine().spawn_agent_for_user_message(ctx(), thread_id_, "and now?", WithRun{});
  ASSERT_TRUE(next.status);
  EXPECT_FALSE(next.waiting.has_value());
  EXPECT_TRUE(eventually([&] { return agent_messages().size() == 2; }, 30s));
}

// Writes after a run's ending are tried again while the store may take them
// later, and not at all once it refuses what they hold.
TEST_P(LongReply, ARefusalNoTryChangesEndsTheTriesAtOnce) {
  const struct {
    const char* name;
    Error refusal;
    bool taken;  // the second call succeeds
    int calls;
  } cases[] = {
      {"a text past its bound", Error(ErrorKind::Invalid, "contentBlocks is too long", &model::kOutOfBounds), false, 1},
      {"a value wider than its column", Error(ErrorKind::Invalid, "sessionId is too long: at most 255 characters"),
       false, 1},
      {"a store that is full", Error(ErrorKind::Unavailable, "database or disk is full"), true, 2},
  };
  ending_retry_bound_ = 1min;
  engine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    auto tried = std::async(std::launch::async, [&] {
      return internals().endings().retry(
          [&](const ContextPtr&) -> Status {
            if (++calls > 1 && c.taken) return {};
            return tl::unexpected(c.refusal);
          },
          /*bounded=*/true, Uuid::random(), "write after an ending failed");
    });
    // The pause between tries passes on the engine's clock.
    while (tried.wait_for(5ms) != std::future_status::ready) clock_.advance(1s);
    EXPECT_EQ(tried.get(), c.taken);
    EXPECT_EQ(calls.load(), c.calls);
  }
}

ORBANA_ENGINE_TEST_SUITE(LongReply);

}  // namespace
}  // namespace orbana::agent::testing
