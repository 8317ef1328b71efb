#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "base/time.h"
#include "service/agent/content_block_buffer.h"
#include "service/agent/run.h"
#include "service/agent/test_engine.h"

namespace orbana::agent::testing {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Run> text_run(const Uuid& id, log::Logger& logger) {
  auto config = std::make_shared<model::AgentRoleConfig>();
  config->name = "Dev";
  return std::make_shared<Run>(Run::Identity{id, Uuid::random(), config, nullptr, {}, {}, nullptr}, logger);
}

Chunk chunk(ChunkKind kind, std::string text, bool done = false) {
  Chunk c;
  c.kind = kind;
  c.content = std::move(text);
  c.done = done;
  return c;
}

// What a streaming block hands to the store: after its first row, only the
// text appended since the last hand-over, so a block that grows for long
// costs its own size however many batches it spans; once it stops growing
// it goes whole, once, and so does a block whose other fields changed or
// whose last row the store refused.
TEST(GrowingBlockHandover, OnlyTheAppendedTextUntilTheBlockStopsGrowing) {
  log::Logger logger{log::Level::Fatal, {}, nullptr};
  for (const ChunkKind kind : {ChunkKind::Text, ChunkKind::Thinking}) {
    SCOPED_TRACE(kind == ChunkKind::Text ? "text" : "thinking");
    auto run = text_run(Uuid::random(), logger);
    std::int64_t ms = 1000;
    auto fx = run->apply(chunk(kind, "start;"), ChunkStamp{{}, ms++, true});
    ASSERT_EQ(fx.rows.size(), 1u) << "a new block goes whole at once";
    std::string whole = "start;";
    std::size_t handed = 0;
    for (int i = 0; i < 50; ++i) {
      const std::string delta = "delta " + std::to_string(i) + ";";
      whole += delta;
      fx = run->apply(chunk(kind, delta), ChunkStamp{{}, ms++, true});
      EXPECT_TRUE(fx.rows.empty());
      EXPECT_TRUE(fx.grew);
      auto row = run->take_unsaved_last_block();
      ASSERT_TRUE(row);
      ASSERT_TRUE(row->appends_at);
      EXPECT_EQ(*row->appends_at, whole.size() - delta.size());
      EXPECT_EQ(row->content, delta);
      handed += row->content.size();
    }
    EXPECT_EQ(handed, whole.size() - 6) << "each byte handed over once";

    // It stopped growing: whole, once.
    auto row = run->take_unsaved_last_block();
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->appends_at);
    EXPECT_EQ(row->content, whole);
    EXPECT_FALSE(run->take_unsaved_last_block());

    // Refused by the store: the next is whole, even with appended text.
    run->apply(chunk(kind, "more"), ChunkStamp{{}, ms++, true});
    run->store_refused();
    row = run->take_unsaved_last_block();
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->appends_at);
    EXPECT_EQ(row->content, whole + "more");
  }

  // A thinking block that closes changes its status as well as its text.
  auto run = text_run(Uuid::random(), logger);
  run->apply(chunk(ChunkKind::Thinking, "hm"), ChunkStamp{{}, 1, true});
  run->apply(chunk(ChunkKind::Thinking, "m", /*done=*/true), ChunkStamp{{}, 2, true});
  const auto row = run->take_unsaved_last_block();
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->appends_at);
  EXPECT_EQ(row->content, "hmm");
  EXPECT_EQ(row->status, "success");
}

// Chunks that change no block (figures, a status, an error) never copy the
// last block whole: a growing block stays growing, its next row only what
// it gained, and a block the writer has already takes no row at all.
TEST(GrowingBlockHandover, ChunksThatChangeNoBlockHandNothingWhole) {
  log::Logger logger{log::Level::Fatal, {}, nullptr};
  Chunk usage;
  usage.kind = ChunkKind::Usage;
  usage.usage.emplace();
  usage.usage->output_tokens = 13;
  usage.usage->cost_usd = 0.002;
  for (const Chunk& quiet : {usage, chunk(ChunkKind::Status, "busy"), chunk(ChunkKind::Error, "oops")}) {
    SCOPED_TRACE(to_text(quiet.kind));
    auto run = text_run(Uuid::random(), logger);
    std::int64_t ms = 1000;
    run->apply(chunk(ChunkKind::Text, "start;"), ChunkStamp{{}, ms++, true});
    run->apply(chunk(ChunkKind::Text, "grown"), ChunkStamp{{}, ms++, true});

    auto fx = run->apply(quiet, ChunkStamp{{}, ms++, true});
    EXPECT_TRUE(fx.applied);
    EXPECT_TRUE(fx.rows.empty());
    EXPECT_TRUE(fx.grew) << "what grew still goes with the next batch";
    auto row = run->take_unsaved_last_block();
    ASSERT_TRUE(row);
    ASSERT_TRUE(row->appends_at);
    EXPECT_EQ(row->content, "grown");

    // The writer holds the block whole once it stopped growing; from then
    // on such a chunk has nothing to hand over.
    ASSERT_TRUE(run->take_unsaved_last_block());
    fx = run->apply(quiet, ChunkStamp{{}, ms++, true});
    EXPECT_TRUE(fx.rows.empty());
    EXPECT_FALSE(fx.grew);
    EXPECT_FALSE(run->take_unsaved_last_block());
  }
}

using BlockWriter = EngineTest;

// Through the block writer into the store: after every batch the stored
// block reads back as everything streamed before it, and once the block
// stops growing its own row holds the whole text again, alone.
TEST_P(BlockWriter, AStreamingBlockReadsBackWholeAfterEveryBatchAndIsOneRowOnceItStops) {
  TaskPool pool(2, "buffer-test");
  TimerService timer(clock_, "buffer-timer");
  ContentBlockBuffer buffer(blocks_.get(), pool, clock_, *logger_, &timer);
  const auto inv = Uuid::parse(insert_invocation_row()).value();
  auto run = text_run(inv, *logger_);
  const auto stream = [&](const std::string& text) {
    auto fx = run->apply(chunk(ChunkKind::Text, text), ChunkStamp{clock_.mono_now(), unix_millis(clock_.now()), true});
    for (auto& row : fx.rows) buffer.add(std::move(row), inv);
    if (fx.grew) buffer.grows(run, inv);
  };
  const auto read_back = [&] {
    buffer.wait_idle();
    const auto rows = blocks_->find_by_invocation(ctx(), inv).value();
    return rows.size() == 1 ? rows.front().content : std::string("rows: ") + std::to_string(rows.size());
  };
  const auto rows_stored = [&] {
    buffer.wait_idle();
    return query_value<std::int64_t>("SELECT COUNT(*) FROM invocation_content_blocks WHERE invocation_id = ?",
                                     inv.to_string());
  };

  std::string whole;
  for (int batch = 0; batch < 5; ++batch) {
    for (int i = 0; i < 3; ++i) {
      const std::string delta = "b" + std::to_string(batch) + "d" + std::to_string(i) + ";";
      whole += delta;
      stream(delta);
    }
    clock_.advance(600ms);
    ASSERT_TRUE(eventually([&] { return read_back() == whole; })) << read_back() << " != " << whole;
  }
  EXPECT_GT(rows_stored(), 1) << "the growing block is stored in pieces";
  clock_.advance(600ms);
  ASSERT_TRUE(eventually([&] { return rows_stored() == 1; })) << rows_stored();
  EXPECT_EQ(query_value<std::string>("SELECT content FROM invocation_content_blocks WHERE invocation_id = ?",
                                     inv.to_string()),
            whole);
  EXPECT_EQ(read_back(), whole);
}

// A run's end waits for its own rows; past the stop's deadline nothing
// more is written, and drain() reports what was left, with its size.
TEST_P(BlockWriter, PastTheStopsDeadlineWhatIsLeftIsReported) {
  TaskPool pool(2, "buffer-test");
  ContentBlockBuffer buffer(blocks_.get(), pool, clock_, *logger_);
  const auto inv = Uuid::parse(insert_invocation_row()).value();
  const auto row = [&](const std::string& id, const std::string& text) {
    model::InvocationContentBlock b;
    b.id = id;
    b.invocation_id = inv.to_string();
    b.type = "text";
    b.content = text;
    b.timestamp = 1;
    return b;
  };
  buffer.add(row("text-1", "first"), inv);
  ASSERT_TRUE(buffer.settle(inv, ctx()));
  EXPECT_EQ(blocks_->find_by_invocation(ctx(), inv).value().size(), 1u) << "its own row is written before it returns";

  buffer.stop_by(clock_.mono_now());
  clock_.advance(1ms);
  for (int i = 2; i <= 4; ++i) buffer.add(row("text-" + std::to_string(i), "abc"), inv);
  buffer.add(row("text-5", "abcd"), inv);
  const auto left = buffer.drain();
  EXPECT_EQ(left.rows, 4u);
  EXPECT_EQ(left.bytes, 13u);
  EXPECT_EQ(left.invocations, std::set<std::string>{inv.to_string()});
  buffer.wait_idle();
  EXPECT_EQ(blocks_->find_by_invocation(ctx(), inv).value().size(), 1u);
}

ORBANA_ENGINE_TEST_SUITE(BlockWriter);

}  // namespace
}  // namespace orbana::agent::testing
