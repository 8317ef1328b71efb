// The texts agents read: the thread's history, the chain history with its
// hand-off blocks, and the cuts that bound them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/utf8.h"
#include "service/agent/chain_history.h"
#include "service/agent/test_builders.h"
#include "service/agent/text.h"

namespace orbana::agent {
namespace {

using testing::agent_message;
using testing::user_message;

// Sixty messages against a limit of 50: m1 to m10 drop out, and m11 to m60 stay in the order they
// were said, so the limit picks from the end of the list without reversing the text.
TEST(StructuredHistory, KeepsTheNewestMessagesInOrder) {
  std::vector<model::Message> msgs;
  for (int i = 1; i <= 60; ++i) msgs.push_back(user_message("m" + std::to_string(i)));
  std::string want = "## 会话历史\n\n";
  for (int i = 11; i <= 60; ++i) want += "**用户**: m" + std::to_string(i) + "\n\n";
  EXPECT_EQ(extract_structured_history(msgs, 50), want);
}

// A person's message may be megabytes: each paragraph is cut, and the
// history keeps the newest messages that fit its bound, whatever the
// thread holds.
TEST(StructuredHistory, IsBoundedByBytesNewestFirst) {
  const std::string big(1 << 20, 'x');
  // The marker is added after the kept bytes, not counted among them, so a cut paragraph is longer
  // than kHistoryTextMaxBytes by the marker's length.
  const std::string cut = std::string(kHistoryTextMaxBytes, 'x') + "...(已省略)";
  // A reply of 20 text blocks of 400 bytes: a summary of 8,019 bytes.
  std::string blocks, summary;
  // The expected summary is the text blocks joined by one space: 20 × 400 bytes plus 19 spaces
  // make the 8,019.
  for (int i = 0; i < 20; ++i) {
    blocks += std::string(i ? "," : "") + R"({"id":")" + std::to_string(i) + R"(","type":"text","content":")" +
              std::string(400, 'y') + R"(","timestamp":1})";
    summary += std::string(i ? " " : "") + std::string(400, 'y');
  }
  const std::string heading = "## 会话历史\n\n";
  struct Case {
    const char* name;
    std::vector<model::Message> msgs;
    std::size_t max_bytes;
    std::string want;
  };
  // The heading counts towards max_bytes. In the third case the bound is exactly the heading plus
  // the two newest lines, so a history that just fills it is accepted and only "old" is lost. With
  // room for the heading alone, the heading is still returned.
  const Case cases[] = {
      {"a large message is cut", {user_message(big)}, kHistoryMaxBytes, heading + "**用户**: " + cut + "\n\n"},
      {"a large reply's summary is cut",
       {agent_message("y", "[" + blocks + "]")},
       kHistoryMaxBytes,
       heading + "**Dev**: " + summary.substr(0, kHistoryTextMaxBytes) + "...(已省略)\n\n"},
      {"the oldest go first",
       {user_message("old"), user_message("middle"), user_message("new")},
       heading.size() + std::string("**用户**: middle\n\n**用户**: new\n\n").size(),
       heading + "**用户**: middle\n\n**用户**: new\n\n"},
      {"nothing fits beside the heading", {user_message("new")}, heading.size(), heading},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_structured_history(c.msgs, 50, c.max_bytes), c.want) << c.name;
  }
  const std::vector<model::Message> many(50, user_message(big));
  const std::string history = extract_structured_history(many, 50);
  EXPECT_LE(history.size(), kHistoryMaxBytes);
  // Each entry is kHistoryTextMaxBytes plus 28 bytes: 12 for the label, 14 for the cut marker and
  // 2 line feeds. If more room than that were left, one more entry would have fitted, so the gap
  // stays under the text limit plus 64.
  EXPECT_GT(history.size(), kHistoryMaxBytes - kHistoryTextMaxBytes - 64) << "the bound is filled";
}

TEST(StructuredHistory, AgentRepliesAreSummarised) {
  // The thinking and question blocks leave no trace in the summary. A tool result carries only a
  // toolId, so its name is looked up from the tool_use with the same id: t1 gives Bash, while t9
  // matches nothing and is shown as an unknown tool.
  const std::string blocks =
      R"([{"id":"1","type":"thinking","content":"hmm","timestamp":1},)"
      R"({"id":"2","type":"text","content":"<thinking>x</thinking>Done.","timestamp":1},)"
      R"({"id":"3","type":"tool_use","toolName":"Bash","toolId":"t1","timestamp":1},)"
      R"({"id":"4","type":"tool_result","toolId":"t1","isError":true,"timestamp":1},)"
      R"({"id":"5","type":"tool_result","toolId":"t9","timestamp":1},)"
      R"({"id":"6","type":"question","content":"?","timestamp":1}])";
  struct Case {
    model::Message msg;
    std::string line;
  };
  // Block text that decodes to no blocks ("[]" or "null") yields the tool-call placeholder, not
  // the message's content "raw"; only block text that fails to decode falls back to the content.
  const Case cases[] = {
      {agent_message("raw", blocks), "**Dev**: Done. [调用工具: Bash] [工具结果: Bash - 失败，output已省略] "
                                     "[工具结果: 未知工具 - 完成，output已省略]\n\n"},
      {agent_message("raw", "[]"), "**Dev**: (执行了工具调用)\n\n"},
      {agent_message("raw", "null"), "**Dev**: (执行了工具调用)\n\n"},
      // Blocks that do not decode: the filtered content instead.
      {agent_message("**思考过程** mull\n\nAnswer", "{broken"), "**Dev**: Answer\n\n"},
      {agent_message("<thinking>\nonly\n</thinking>"), "**Dev**: (无实质性内容)\n\n"},
      // A name that is not text falls back to the agent id.
      {agent_message("hi", std::nullopt, R"({"agentName":42})"), "**agent-1**: hi\n\n"},
      {agent_message("hi", std::nullopt, std::nullopt), "**agent-1**: hi\n\n"},
      // Text kept from a run that did not complete is shown as unfinished.
      {agent_message("half", std::nullopt, R"({"agentName":"Gus","runStatus":"failed"})"),
       "**Gus**（未完成：运行失败）: half\n\n"},
      {agent_message("half", std::nullopt, R"({"agentName":"Gus","runStatus":"interrupted"})"),
       "**Gus**（未完成：运行中断）: half\n\n"},
      // The server's notes to the person are no turn of the talk.
      {agent_message("交接失败", std::nullopt, R"({"agentName":"Gus","notice":"handoff_failed"})"), ""},
  };
  for (const auto& c : cases) {
    // The notice case expects an empty line, so a history holding just that message is the bare
    // heading.
    EXPECT_EQ(extract_structured_history({c.msg}, 50), "## 会话历史\n\n" + c.line) << c.msg.content;
  }
}

TEST(ThinkingFilter, RemovesEachReasoningForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Tagged reasoning is removed wherever it occurs, also across lines. The titled forms run from
  // their title to the first blank line; without a blank line there is no known end, so the text
  // is left whole. When nothing but white space remains, a placeholder stands in for it.
  const Case cases[] = {
      {"a<thinking>1</thinking>b<thinking>\n2\n</thinking>c", "abc"},
      {"**思考过程**\nstep\n\nresult", "result"},
      {"## Thinking\nabout it\n\n## Answer\n42", "## Answer\n42"},
      {"## 思考\n想\n\n结论", "结论"},
      {"## Thinking without a blank line", "## Thinking without a blank line"},
      {"  \n", "(无实质性内容)"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_thinking_content(c.in), c.out) << c.in;
}

TEST(ThinkingFilter, SummaryCutKeepsWholeCharacters) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "汉";  // 600 bytes; 500 is inside a character
  // Each character takes 3 bytes, and 500 = 166 × 3 + 2, so the cut moves back two bytes to 498,
  // keeping 166 whole characters.
  const std::string cut = filter_and_truncate_content(text);
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_EQ(cut, text.substr(0, 498) + "...(已省略)");
  // Exactly 500 bytes is still within the limit and gets no marker.
  EXPECT_EQ(filter_and_truncate_content(std::string(500, 'a')), std::string(500, 'a'));
}

TEST(TruncateHeadTail, SplitsRoomFortySixty) {
  const std::string text = std::string(500, 'h') + std::string(500, 't');
  const std::string cut = truncate_head_tail(text, 500);
  const std::string marker = "\n\n[...truncated 500 chars...]\n\n";
  ASSERT_EQ(marker.size(), 31u);
  // The marker's 31 bytes come out of the limit: 500 - 31 leaves 469, of which 40% rounded down is
  // 187 for the head and the other 282 go to the tail. The result is exactly 500 bytes. The number
  // in the marker is the size less the limit, 1000 - 500.
  EXPECT_EQ(cut, std::string(187, 'h') + marker + std::string(282, 't'));
  struct Case {
    std::size_t size, limit;
    const char* count;
  };
  // The excess is printed in full below 1000 and in whole thousands from there, rounded down: 2999
  // - 1000 = 1999 gives "1k", and 13345 - 1000 = 12345 gives "12k".
  for (const Case& c : {Case{1999, 1000, "999"}, Case{2999, 1000, "1k"}, Case{13345, 1000, "12k"}}) {
    EXPECT_NE(truncate_head_tail(std::string(c.size, 'x'), c.limit).find(std::string("[...truncated ") + c.count + " chars"),
              std::string::npos)
        << c.count;
  }
}

TEST(Handoff, ExtractsTheFirstBlock) {
  // The second closing tag checks that the block ends at the nearest one; a search for the last
  // would take in "after" as well.
  const std::string reply = "intro\n<a2a-handoff>\n  \n word \n</a2a-handoff>\nafter</a2a-handoff>";
  EXPECT_EQ(extract_handoff_block(reply), "word");
  EXPECT_EQ(extract_handoff_block_with_tags(reply), "<a2a-handoff>\n  \n word \n</a2a-handoff>");
  // An empty block has no content to hand over, yet the form with tags still returns it. A closing
  // tag ahead of the opening one does not close it.
  EXPECT_EQ(extract_handoff_block("<a2a-handoff></a2a-handoff>"), std::nullopt);
  EXPECT_EQ(extract_handoff_block_with_tags("<a2a-handoff></a2a-handoff>"), "<a2a-handoff></a2a-handoff>");
  EXPECT_EQ(extract_handoff_block_with_tags("</a2a-handoff><a2a-handoff>open"), std::nullopt);
}

// The history prints times of day in local time, so these tests run with the process's time zone
// set to UTC and put the old one back afterwards.
class ChainLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string before setenv, which may change or free what getenv's pointer refers
    // to.
    if (tz != nullptr) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the zone it last read; without tzset the tests that follow could still
    // run in UTC.
    tzset();
  }
  // Empty when TZ was not set at all, which TearDown must tell from a TZ set to an empty string.
  std::optional<std::string> saved_tz_;
};

TEST_F(ChainLayer, RendersEachResponse) {
  constexpr std::int64_t k0905 = 1797239100;  // 2026-12-14 09:05:00 UTC
  A2AChainContext c;
  c.chain_index = 3;
  c.chain_total = 4;
  ChainResponse human{Uuid::nil(), "User", "build it", "user", k0905};
  // A response named "user" is labelled as the person even with a random id and a developer role.
  // Its time of 0 means unknown, so no clock is printed.
  ChainResponse named_user{Uuid::random(), "user", "I am an agent", "developer", 0};
  ChainResponse handoff{Uuid::random(), "Arch", "text\n<a2a-handoff>\n  plan  \n</a2a-handoff>", "architect", k0905 + 60};
  // No hand-off content can be extracted from an empty block, so the reply is shown as it stands,
  // tags included, whereas the response before it is reduced to its block's trimmed content.
  ChainResponse empty_block{Uuid::random(), "Dev", "<a2a-handoff></a2a-handoff>", "developer", 0};
  ChainResponse long_reply{Uuid::random(), "QA", std::string(900, 'q'), "test_engineer", 0};
  c.previous_responses = {human, named_user, handoff, empty_block, long_reply};

  const std::string cut = truncate_head_tail(std::string(900, 'q'), 800);
  // Both totals come from chain_total, not from the list: five responses are numbered under a
  // heading that says 4. The 900-byte reply is cut to 800 by truncate_head_tail and then gets a
  // note of its own.
  EXPECT_EQ(build_chain_history_layer(&c),
            "[对话历史 - 共 4 次调用]\n"
            "1. [09:05] 用户：\nbuild it\n\n"
            "2. 用户：\nI am an agent\n\n"
            "3. [09:06] Arch：\n[上游 Agent: Arch 的输出]\n\n## A2A 交接信息\n\nplan\n\n\n"
            "4. Dev：\n<a2a-handoff></a2a-handoff>\n\n"
            "5. QA：\n" + cut + "\n...[内容已截断，保留首尾各400字符]...\n\n"
            "[/对话历史]\n"
            "\n**当前**: 第 3/4 位\n");

  EXPECT_EQ(build_chain_history_layer(nullptr), "");
  c.previous_responses.clear();
  // With no responses nothing is rendered, not even the heading or the position line.
  EXPECT_EQ(build_chain_history_layer(&c), "");
}

TEST_F(ChainLayer, SnapshotCountsTheRunsStillToStart) {
  A2AContext state;
  state.chain_index = 5;
  state.depth = 0;
  state.original_message = "orig";
  state.previous_responses.push_back({Uuid::nil(), "User", "x", "user", 1});
  state.from_agent = AgentInfo{Uuid::random(), "A", "architect"};
  // The total is the runs already counted plus those still to start: 5 + 2 = 7.
  const auto c = build_a2a_chain_context(state, SessionStrategy::New, 2);
  EXPECT_EQ(c.chain_index, 5);
  EXPECT_EQ(c.chain_total, 7);
  EXPECT_EQ(c.previous_responses.size(), 1u);
  EXPECT_EQ(c.original_message, "orig");
  EXPECT_EQ(c.from_agent->name, "A");
  EXPECT_EQ(c.session_strategy, SessionStrategy::New);
  // A snapshot: later changes to the state do not reach it.
  state.previous_responses.push_back({Uuid::nil(), "User", "y", "user", 2});
  EXPECT_EQ(c.previous_responses.size(), 1u);
}

}  // namespace
}  // namespace orbana::agent
