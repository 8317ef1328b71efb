// A run's text, its own or its blocks', read the same way, and held once
// however many copies name it.

#include "service/agent/run_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "service/agent/test_builders.h"

namespace orbana::agent {
namespace {

using testing::block;

TEST(RunText, ReadsItsOwnTextOrItsBlocksText) {
  const std::vector<ContentBlockData> blocks = {block(BlockType::Thinking, "hmm"), block(BlockType::Text, "Hello "),
                                                block(BlockType::ToolUse, "ls"), block(BlockType::Text, "world")};
  const struct {
    const char* name;
    RunText text;
    bool in_blocks;
    std::string whole;
  } cases[] = {
      {"its own", RunText("agent inactive"), false, "agent inactive"},
      {"none", RunText(), false, ""},
      {"the text blocks' only", RunText::of_blocks(), true, "Hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.in_blocks(), c.in_blocks);
    EXPECT_EQ(c.text.text(blocks), c.whole);
    EXPECT_EQ(c.text.size(blocks), c.whole.size());
    RunText taken = c.text;
    EXPECT_EQ(std::move(taken).take(blocks), c.whole);
    // Taken, it is let go; the copy it was made from is not.
    EXPECT_EQ(taken.text(blocks), "");
    EXPECT_FALSE(taken.in_blocks());
    EXPECT_EQ(c.text.text(blocks), c.whole);
  }
}

// A long reply named by two copies is one string; taking it from the last
// holder moves it rather than copying it.
TEST(RunText, CopiesShareTheTextAndTheLastHolderMovesItOut) {
  std::string reply(1 << 20, 'x');
  const char* bytes = reply.data();
  RunText output(std::move(reply));
  RunText shown = output;
  EXPECT_EQ(output.own().data(), bytes);
  EXPECT_EQ(shown.own().data(), bytes);

  const std::string copied = std::move(shown).take({});
  EXPECT_NE(copied.data(), bytes);
  EXPECT_EQ(copied.size(), std::size_t{1} << 20);
  EXPECT_EQ(output.own().data(), bytes);

  const std::string moved = std::move(output).take({});
  EXPECT_EQ(moved.data(), bytes);
  EXPECT_EQ(moved.size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace orbana::agent
