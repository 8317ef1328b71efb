#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include "base/clock.h"
#include "db/time_forms.h"
#include "repo/content_block_repository.h"
#include "repo/test_conversation_data.h"
#include "repo/test_repo_fixture.h"

namespace orbana::repo {
namespace {

using namespace std::chrono_literals;
using testing::make_block;
using testing::RepoTest;
using ::testing::ElementsAre;

class ContentBlockRepoTest : public RepoTest {
 protected:
  FakeClock clock_{testing::test_instant()};
  ContentBlockRepository repo() { return ContentBlockRepository(base(), clock_); }
  std::int64_t block_count() { return query_value<std::int64_t>("SELECT COUNT(*) FROM invocation_content_blocks"); }
};

std::vector<std::string> ids(const std::vector<model::InvocationContentBlock>& bs) {
  std::vector<std::string> out;
  for (const auto& b : bs) out.push_back(b.id);
  return out;
}

TEST_P(ContentBlockRepoTest, BlocksRoundTripInTimestampOrder) {
  auto r = repo();
  const std::string run = insert_invocation_row();
  const Uuid run_id = *Uuid::parse(run);
  auto tool = make_block("tool-1", run, 300);
  tool.type = "tool_use";
  tool.tool_name = "Bash";
  tool.tool_id = "toolu_1";
  tool.input = Json{{"command", "ls"}, {"timeout", 5}};
  tool.output = "a\nb";
  tool.is_error = true;
  tool.status = "done";
  tool.started_at = 290;
  tool.completed_at = 299;
  ASSERT_TRUE(r.batch_upsert(ctx(), {make_block("late", run, 500), tool, make_block("early", run, 100)}));
  ASSERT_TRUE(r.batch_upsert(ctx(), {make_block("other-run", insert_invocation_row(), 1)}));

  auto got = r.find_by_invocation(ctx(), run_id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(ids(*got), ElementsAre("early", "tool-1", "late"));
  const auto& g = (*got)[1];
  EXPECT_EQ(g.invocation_id, run);
  EXPECT_EQ(g.type, "tool_use");
  EXPECT_EQ(g.tool_name, "Bash");
  EXPECT_EQ(g.tool_id, "toolu_1");
  ASSERT_TRUE(g.input);
  EXPECT_EQ(*g.input, *tool.input);
  EXPECT_EQ(g.output, "a\nb");
  EXPECT_TRUE(g.is_error);
  EXPECT_EQ(g.status, "done");
  EXPECT_EQ(g.timestamp, 300);
  EXPECT_EQ(g.started_at, 290);
  EXPECT_EQ(g.completed_at, 299);
  EXPECT_EQ(g.created_at, model::Time{});  // not read back
  EXPECT_FALSE((*got)[0].input);
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM invocation_content_blocks WHERE input IS NULL"), 3);
  if (is_sqlite()) {
    // JSON is text, never a blob, so LIKE can search it.
    EXPECT_EQ(query_value<std::string>("SELECT typeof(input) FROM invocation_content_blocks WHERE id = 'tool-1'"),
              "text");
  }
}

TEST_P(ContentBlockRepoTest, EmptyBatchSucceedsWithoutTheDatabase) {
  auto r = repo();
  db().close();  // any statement would now fail
  EXPECT_TRUE(r.batch_upsert(ctx(), {}));
}

TEST_P(ContentBlockRepoTest, BatchIsAllOrNothing) {
  auto r = repo();
  const std::string run = insert_invocation_row();
  ASSERT_TRUE(r.batch_upsert(ctx(), {make_block("kept", run, 1)}));

  // The third block names a run that does not exist: nothing of the batch stays,
  // not even the rewrite of a block that existed before.
  auto rewrite = make_block("kept", run, 1);
  rewrite.content = "rewritten";
  auto res = r.batch_upsert(ctx(), {make_block("a", run, 2), rewrite, make_block("b", new_id(), 3),
                                    make_block("c", run, 4)});
  ASSERT_FALSE(res);
  EXPECT_EQ(block_count(), 1);
  EXPECT_EQ(query_value<std::string>("SELECT content FROM invocation_content_blocks WHERE id = 'kept'"), "block kept");

  // The connection is usable afterwards: no transaction was left open.
  ASSERT_TRUE(r.batch_upsert(ctx(), {make_block("a", run, 2)}));
  EXPECT_EQ(block_count(), 2);
}

// A block written again by its run keeps one row with its latest values
// and time; another run's block with the same id (a CLI's tool call ids
// repeat across runs) is a row of its own and leaves the first alone.
TEST_P(ContentBlockRepoTest, WritingABlockAgainKeepsOneRowOfItsRunWithTheLatestValuesAndTime) {
  auto r = repo();
  const std::string run = insert_invocation_row();
  const std::string second_run = insert_invocation_row();
  auto b = make_block("blk", run, 10);
  b.input = Json{{"a", 1}};
  ASSERT_TRUE(r.batch_upsert(ctx(), {b}));

  clock_.advance(3s);
  b.content = "second";
  b.input.reset();
  b.status = "done";
  b.timestamp = 20;
  ASSERT_TRUE(r.batch_upsert(ctx(), {b}));
  EXPECT_EQ(block_count(), 1);

  auto theirs = make_block("blk", second_run, 30);
  theirs.content = "theirs";
  clock_.advance(3s);
  ASSERT_TRUE(r.batch_upsert(ctx(), {theirs}));
  EXPECT_EQ(block_count(), 2);

  const auto read = [&](const std::string& invocation) {
    auto row = db().query_one(ctx(),
                              "SELECT content, input, status, timestamp, created_at "
                              "FROM invocation_content_blocks WHERE id = 'blk' AND invocation_id = ?",
                              invocation);
    EXPECT_TRUE(row) << row.error().message();
    std::string content, status;
    std::optional<std::string> input;
    std::int64_t timestamp = 0;
    db::SQLiteTimeScanner created;
    if (row) EXPECT_TRUE(row->scan(content, input, status, timestamp, created));
    return std::tuple{content, input.has_value(), status, timestamp, created.time};
  };
  EXPECT_EQ(read(run), (std::tuple{std::string("second"), false, std::string("done"), std::int64_t{20},
                                   clock_.now() - 3s}));
  EXPECT_EQ(std::get<0>(read(second_run)), "theirs");
  EXPECT_EQ(std::get<3>(read(second_run)), 30);
}

// Text appended to a growing block is stored apart and read back joined in
// order of its offsets, as if the block had been written whole; a lost
// piece ends the text there, a piece whose block is gone is left out, and
// writing the block whole again leaves it one row.
TEST_P(ContentBlockRepoTest, AppendedTextIsReadBackJoinedAndAWholeWriteLeavesOneRow) {
  auto r = repo();
  const std::string run = insert_invocation_row();
  const Uuid run_id = *Uuid::parse(run);
  auto head = make_block("text-1", run, 10);
  head.content = "Hello";
  const auto appended = [&](std::string id, std::size_t at, std::string text) {
    auto b = make_block(std::move(id), run, 10);
    b.content = std::move(text);
    b.appends_at = at;
    return b;
  };
  auto tool = make_block("tool-a", run, 20);
  tool.type = "tool_use";
  auto thinking = make_block("thinking-1", run, 30);
  thinking.type = "thinking";
  thinking.content = "hm";
  // Out of order, one piece overlapping what is there, one after a gap.
  ASSERT_TRUE(r.batch_upsert(ctx(), {head, tool, thinking, appended("text-1", 9, "ld"),
                                     appended("text-1", 5, " wor"), appended("text-1", 7, "orld!"),
                                     appended("text-1", 20, "lost"), appended("text-2", 3, "orphan"),
                                     appended("thinking-1", 2, "m")}));
  EXPECT_EQ(block_count(), 9);
  auto got = r.find_by_invocation(ctx(), run_id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(ids(*got), ElementsAre("text-1", "tool-a", "thinking-1"));
  EXPECT_EQ((*got)[0].content, "Hello world!");
  EXPECT_EQ((*got)[0].type, "text");
  EXPECT_EQ((*got)[1].content, "block tool-a");
  EXPECT_EQ((*got)[2].content, "hmm");

  // Another run's block of the same id, with a piece at an offset one of
  // this run's pieces has too.
  const std::string other = insert_invocation_row();
  auto theirs = make_block("text-1", other, 10);
  theirs.content = "Bye, ";
  auto their_piece = make_block("text-1", other, 10);
  their_piece.content = "now";
  their_piece.appends_at = 5;
  ASSERT_TRUE(r.batch_upsert(ctx(), {theirs, their_piece}));

  head.content = "Hello world!!";
  ASSERT_TRUE(r.batch_upsert(ctx(), {head}));
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM invocation_content_blocks WHERE id LIKE 'text-1%' "
                                      "AND invocation_id = ?",
                                      run),
            1);
  EXPECT_EQ(block_count(), 7) << "the thinking block's piece and the orphan stay until written whole";
  got = r.find_by_invocation(ctx(), run_id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)[0].content, "Hello world!!");
  got = r.find_by_invocation(ctx(), *Uuid::parse(other));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].content, "Bye, now") << "a whole write of one run's block drops only that run's pieces";
}

ORBANA_REPO_TEST_SUITE(ContentBlockRepoTest);

}  // namespace
}  // namespace orbana::repo
