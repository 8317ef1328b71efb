// Every way a run ends, as one table of the facts known when it stops and
// the ending they give.

#include "service/agent/ending_decision.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/agent/test_builders.h"

namespace orbana::agent {
namespace {

using model::InvocationStatus;
using Action = EndingDecision::Action;

using testing::block;

// The texts as written: those left in the blocks are joined from them.
std::string output_of(const EndingDecision& d) { return d.output.text(d.blocks); }
// None and an empty text are kept apart here: none means the ending writes no reply message at
// all. A reply left in the blocks carries no string of its own, so it can be read only together
// with the blocks of the same decision.
std::optional<std::string> reply_of(const EndingDecision& d) {
  if (!d.reply) return std::nullopt;
  return d.reply->text(d.blocks);
}

// Reduces blocks to their ids so that a row can name the blocks it expects, and their order, as
// plain strings. The rows rely on a block built here having the text passed to block() as its id.
std::vector<std::string> ids(const std::vector<ContentBlockData>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(b.id);
  return out;
}

// Each row pairs one set of facts with the ending it must give, and facts a row leaves out keep
// their defaults: no stop, no question, no text, no blocks. A new RunEnd value or a new branch in
// decide_ending needs a row of its own here.
TEST(EndingDecision, EveryWayARunEnds) {
  // Only the two text blocks count towards a reply, giving "Hello world". Rows that stream
  // "hmmHello world" as a string of its own therefore show which source was used: a completed run
  // keeps that string, while a failed one takes its reply from the blocks.
  const std::vector<ContentBlockData> streamed = {block(BlockType::Thinking, "hmm"), block(BlockType::Text, "Hello "),
                                                  block(BlockType::ToolUse, "ls"), block(BlockType::Text, "world")};
  const std::vector<std::string> all = {"hmm", "Hello ", "ls", "world"};
  // The rows are filled by position after the facts, so the order of these fields is the order of
  // the values in each row.
  struct Case {
    const char* name;
    EndingFacts facts;
    Action action;
    InvocationStatus status;
    std::string output;
    std::optional<std::string> reply;
    std::vector<std::string> blocks;
    std::string detail;
    bool over_swept;
    bool routes;
  };
  // Rows with `stopping` set show that the stop is weighed before the failure and question
  // branches. A tool that returned is still left for the next start if it waits for an answer,
  // since it has not finished; without a question it is completed despite the stop.
  const Case cases[] = {
      {"completed",
       {.end = RunEnd::ToolReturned, .streamed = "hmmHello world", .closing = "Hello world", .blocks = streamed},
       Action::Store, InvocationStatus::Completed, "hmmHello world", "hmmHello world", all, "", true, true},
      {"completed, its text left in its blocks",
       {.end = RunEnd::ToolReturned, .streamed = RunText::of_blocks(), .closing = "Hello world", .blocks = streamed},
       Action::Store, InvocationStatus::Completed, "Hello world", "Hello world", all, "", true, true},
      {"completed by its closing result, no block holding a text",
       {.end = RunEnd::ToolReturned, .streamed = RunText::of_blocks(), .closing = "Result only"},
       Action::Store, InvocationStatus::Completed, "Result only", "Result only", {}, "", true, true},
      {"completed by its closing result alone",
       {.end = RunEnd::ToolReturned, .closing = "Result only"},
       Action::Store, InvocationStatus::Completed, "Result only", "Result only", {}, "", true, true},
      {"returned without a word",
       {.end = RunEnd::ToolReturned, .last_lines = {"line 1", "line 2"}},
       Action::Store, InvocationStatus::Failed, "the agent ended without a reply; its last lines:\nline 1\nline 2",
       std::nullopt, {}, "", true, false},
      {"returned having written nothing",
       {.end = RunEnd::ToolReturned},
       Action::Store, InvocationStatus::Failed, "the agent ended without a reply; it wrote nothing", std::nullopt, {},
       "", true, false},
      {"tool failed partway keeps what it streamed",
       {.end = RunEnd::ToolFailed, .error = "adapter execution failed: boom (report)", .streamed = "hmmHello world",
        .blocks = streamed},
       Action::Store, InvocationStatus::Failed, "adapter execution failed: boom (report)", "Hello world", all,
       "adapter execution failed: boom (report)", true, false},
      {"tool failed before a word",
       {.end = RunEnd::ToolFailed, .error = "adapter execution failed: boom"},
       Action::Store, InvocationStatus::Failed, "adapter execution failed: boom", std::nullopt, {},
       "adapter execution failed: boom", true, false},
      {"could not start",
       {.end = RunEnd::NotStarted, .error = "failed to get adapter: none"},
       Action::Store, InvocationStatus::Failed, "failed to get adapter: none", std::nullopt, {}, "", true, false},
      {"crashed",
       {.end = RunEnd::Crashed, .error = "panic in executeAgent: bad", .blocks = streamed},
       Action::Store, InvocationStatus::Failed, "panic in executeAgent: bad", "Hello world", all, "", true, false},
      {"question stopped the tool",
       {.end = RunEnd::ToolFailed, .waits_for_answer = true, .error = "killed", .streamed = "stdin is closed",
        .blocks = streamed},
       Action::Store, InvocationStatus::Interrupted, "", "Hello world", all, "", false, false},
      {"question refused, tool ended cleanly",
       {.end = RunEnd::ToolReturned, .waits_for_answer = true, .streamed = "refused", .blocks = {}},
       Action::Store, InvocationStatus::Interrupted, "", std::nullopt, {}, "", false, false},
      {"cancelled",
       {.end = RunEnd::CancelAsked, .streamed = "Hello", .blocks = streamed},
       Action::Store, InvocationStatus::Cancelled, "Hello", std::nullopt, {}, "", false, false},
      {"cancelled, its text left in its blocks",
       {.end = RunEnd::CancelAsked, .streamed = RunText::of_blocks(), .blocks = streamed},
       Action::Store, InvocationStatus::Cancelled, "Hello world", std::nullopt, {}, "", false, false},
      {"swept",
       {.end = RunEnd::Swept, .error = "agent inactive for timeout, no output activity", .blocks = streamed},
       Action::Store, InvocationStatus::Failed, "agent inactive for timeout, no output activity", std::nullopt, {}, "",
       false, false},
      {"stop cut the tool off",
       {.end = RunEnd::ToolFailed, .stopping = true, .error = "signal: killed", .streamed = "Hel", .blocks = streamed},
       Action::Leave, InvocationStatus::Failed, "", std::nullopt, {}, "", false, false},
      {"stop before the run began",
       {.end = RunEnd::NotStarted, .stopping = true, .error = "failed to build context layers: context canceled"},
       Action::Leave, InvocationStatus::Failed, "", std::nullopt, {}, "", false, false},
      {"stop during a question",
       {.end = RunEnd::ToolReturned, .stopping = true, .waits_for_answer = true, .blocks = streamed},
       Action::Leave, InvocationStatus::Failed, "", std::nullopt, {}, "", false, false},
      {"stop after the tool finished",
       {.end = RunEnd::ToolReturned, .stopping = true, .streamed = "Hello world"},
       Action::Store, InvocationStatus::Completed, "Hello world", "Hello world", {}, "", true, true},
      {"cut off by a stop, found at the next start",
       {.end = RunEnd::CutOff, .error = "no process", .blocks = streamed},
       Action::Store, InvocationStatus::Interrupted, "no process", "Hello world", all, "", false, false},
      {"cut off by a stop having only thought",
       {.end = RunEnd::CutOff, .error = "no process", .blocks = {block(BlockType::Thinking, "hmm")}},
       Action::Store, InvocationStatus::Interrupted, "no process", std::nullopt, {}, "", false, false},
      {"cut off by a stop before a block",
       {.end = RunEnd::CutOff, .error = "no process"},
       Action::Store, InvocationStatus::Interrupted, "no process", std::nullopt, {}, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is const, so the facts are copied into the call and the row's expected values can
    // still be compared afterwards.
    const EndingDecision d = decide_ending(c.facts);
    EXPECT_EQ(d.action, c.action);
    // A Leave ending stores nothing, so the row's other columns are placeholders. Its blocks would
    // even differ from the row: the decision hands back every streamed block, while the row lists
    // none.
    if (d.action == Action::Leave) continue;
    EXPECT_EQ(d.status, c.status);
    // The output is read against the decision's own blocks. A cancelled run keeps no blocks, so
    // its output must already be a string of its own: left in the blocks, it would read as empty
    // here instead of "Hello world".
    EXPECT_EQ(output_of(d), c.output);
    EXPECT_EQ(reply_of(d), c.reply);
    // Blocks are kept or dropped as a whole. With some text among them the thinking and tool
    // blocks stay too, but a cut-off run that holds only "hmm" keeps none.
    EXPECT_EQ(ids(d.blocks), c.blocks);
    EXPECT_EQ(d.detail, c.detail);
    // True for completed and failed endings alone; cancelled, swept and interrupted ones must not
    // replace a failure that is already stored.
    EXPECT_EQ(d.over_swept, c.over_swept);
    EXPECT_EQ(d.routes, c.routes);
  }
}

// A completed run's output and reply are the one text the tool gave, held
// once: not copied from the facts, nor one from the other.
TEST(EndingDecision, ACompletedRunsTextIsHeldOnce) {
  const std::vector<ContentBlockData> streamed = {block(BlockType::Text, "Hello world")};
  // 1 << 20 is 1,048,576 characters, far too long to be held inside the string object itself.
  // Moving such a string hands over its heap buffer, so an unchanged address proves that nothing
  // was copied; a short string could change address even when moved.
  const std::string reply(1 << 20, 'x');
  const struct {
    const char* name;
    EndingFacts facts;
  } cases[] = {
      {"its streamed text", {.end = RunEnd::ToolReturned, .streamed = reply, .blocks = streamed}},
      {"its closing result", {.end = RunEnd::ToolReturned, .closing = reply}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy that can be changed, since moving out of the const row would silently copy the
    // text and the address comparison would fail.
    EndingFacts facts = c.facts;
    // The facts' own copy of the text, which the decision takes over.
    const char* given = facts.closing.empty() ? facts.streamed.own().data() : facts.closing.data();
    // The address has to be taken before this move, because the facts no longer hold the text
    // afterwards.
    const EndingDecision d = decide_ending(std::move(facts));
    ASSERT_TRUE(d.reply);
    // Both checks compare with the same address, so they fail if the output is copied from the
    // facts, and also if the reply is given a copy of the output.
    EXPECT_EQ(d.output.own().data(), given);
    EXPECT_EQ(d.reply->own().data(), given);
    EXPECT_EQ(d.output.own().size(), std::size_t{1} << 20);
  }
  // With the text left in its blocks there is no buffer to compare. Being held once then means
  // that neither the output nor the reply has a string of its own, and both are read from the
  // decision's blocks.
  const EndingDecision in_blocks =
      decide_ending({.end = RunEnd::ToolReturned, .streamed = RunText::of_blocks(), .blocks = streamed});
  ASSERT_TRUE(in_blocks.reply);
  EXPECT_TRUE(in_blocks.output.in_blocks());
  EXPECT_TRUE(in_blocks.reply->in_blocks());
}

// A question still waiting when its run fails is kept as not answered (its
// agent gone, when the tool ended under it); one the run waits on for its
// answer keeps waiting.
TEST(EndingDecision, AFailedRunsQuestionEndsUnanswered) {
  // The block has to be both a question and waiting: a failed ending closes only blocks that are
  // both, and leaves the others as they were.
  ContentBlockData question = block(BlockType::Question, "q");
  question.status = BlockStatus::WaitingUserInput;
  // The first three rows end as failures, which cancel the question and write the reason into its
  // block. The last returns from the waiting branch before that happens, so its block keeps its
  // status and its empty output.
  const struct {
    EndingFacts facts;
    std::string status;
    std::string output;
  } cases[] = {
      {{.end = RunEnd::ToolFailed, .error = "boom", .blocks = {question}}, "cancelled", "运行失败"},
      {{.end = RunEnd::Crashed, .error = "bad", .blocks = {question}}, "cancelled", "运行失败"},
      {{.end = RunEnd::ToolFailed, .question_lost = true, .error = "exit status 1", .blocks = {question}},
       "cancelled", "提问的 Agent 已退出"},
      {{.end = RunEnd::ToolReturned, .waits_for_answer = true, .blocks = {question}}, "waiting_user_input", ""},
  };
  for (const auto& c : cases) {
    const EndingDecision d = decide_ending(c.facts);
    // Must hold before the block is indexed below. A question alone, without any text, is still
    // kept, because a failed or waiting ending drops its blocks only when there are none.
    ASSERT_EQ(d.blocks.size(), 1u);
    EXPECT_EQ(d.blocks[0].status.text(), c.status);
    EXPECT_EQ(d.blocks[0].output, c.output);
    // Only the run that waits for its answer ended its turn by asking.
    EXPECT_EQ(d.asks, c.facts.waits_for_answer);
    // The pages are told why the question ended, as its block says.
    EXPECT_EQ(d.questions_ended, c.status == "cancelled" ? c.output : "");
  }
  // A failed run that asked nothing, or whose question was answered, ends
  // no question.
  ContentBlockData answered = question;
  // An answered question no longer waits, so the failure passes over it even though
  // `question_lost` is set: that flag only picks the wording for questions that are still open.
  answered.status = BlockStatus::Success;
  const EndingFacts quiet[] = {
      {.end = RunEnd::ToolFailed, .error = "boom", .blocks = {block(BlockType::Text, "t")}},
      {.end = RunEnd::ToolFailed, .question_lost = true, .error = "x", .blocks = {answered}},
  };
  for (const auto& f : quiet) EXPECT_EQ(decide_ending(f).questions_ended, "");
  // A cut-off run is decided before the branch that sets `asks`, so a question still waiting in
  // its blocks does not make its ending count as a turn that asked.
  EXPECT_FALSE(decide_ending({.end = RunEnd::CutOff, .error = "no process", .blocks = {question}}).asks);
}

}  // namespace
}  // namespace orbana::agent
