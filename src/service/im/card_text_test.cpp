#include "service/im/card_text.h"

#include <gtest/gtest.h>

namespace orbana::im {
namespace {

TEST(CardText, ReasonsLoseTheServersPaths) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"fork/exec /home/srv/.local/bin/claude: no such file or directory",
       "fork/exec claude: no such file or directory"},
      {"the run has no working folder: cannot make /srv/data/im-workspaces/t1: Not a directory",
       "the run has no working folder: cannot make t1: Not a directory"},
      {"open \"/etc/orbana/config.yaml\" failed", "open \"config.yaml\" failed"},
      {"paths (/tmp/a/, /tmp/b)", "paths (a, b)"},
      {"see https://example.com/docs/x and a/b", "see https://example.com/docs/x and a/b"},
      {"a lone / stays, as does //", "a lone / stays, as does //"},
      {"/", "/"},
      // A CLI's own words name its commands: they stay.
      {"Invalid API key · Please run /login", "Invalid API key · Please run /login"},
      {"run /login, then /status.", "run /login, then /status."},
  };
  for (const auto& c : cases) EXPECT_EQ(without_paths(c.in), c.out) << c.in;
}

// A card rebuilt from a run's stored rows reads as the live card did; a
// question row keeps its questions only in the call's arguments.
TEST(CardText, ACardIsRebuiltFromStoredBlocks) {
  agent::ContentBlockData text;
  text.type = agent::BlockType::Text;
  text.content = "Looking.";
  agent::ContentBlockData tool;
  tool.type = agent::BlockType::ToolUse;
  tool.tool_name = "Bash";
  tool.status = agent::BlockStatus::Success;
  tool.is_error = true;
  agent::ContentBlockData thinking;
  thinking.type = agent::BlockType::Thinking;
  thinking.content = "hmm";
  agent::ContentBlockData asked;
  asked.type = agent::BlockType::Question;
  asked.input = Json::parse(R"({"questions":[{"question":"Which colour?","options":[{"label":"red"}]}]})");
  asked.status = agent::BlockStatus::Cancelled;
  asked.output = "服务器重启";

  // How to answer depends on whether a reply naming no role reaches the
  // role that asked.
  const struct {
    bool plain_reply;
    std::string how;
  } cases[] = {
      {true, "💬 直接在本聊天中回复即可回答；以 @Dev 开头的回复一定交给 Dev\n"},
      {false, "💬 回复请以 @Dev 开头才会交给 Dev 回答；不带 @Dev 的回复会交给其他 Agent\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(card_text_of({text, tool, thinking, asked}, "Dev", c.plain_reply),
              "Looking." + tool_use_line("Dev", "Bash") + tool_done_line("Dev", "Bash", true) +
                  "\n❓ **[Dev] 提问：**\nWhich colour?\n  1. red\n" + c.how +
                  "❓ [Dev] 的问题已结束，未被回答：服务器重启\n");
  }
}

}  // namespace
}  // namespace orbana::im
