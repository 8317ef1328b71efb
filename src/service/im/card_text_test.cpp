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

  EXPECT_EQ(card_text_of({text, tool, thinking, asked}, "Dev"),
            "Looking." + tool_use_line("Dev", "Bash") + tool_done_line("Dev", "Bash", true) +
                "\n❓ **[Dev] 提问：**\nWhich colour?\n  1. red\n"
                "💬 直接在本聊天中回复即可回答；以 @Dev 开头的回复一定交给 Dev\n"
                "❓ [Dev] 的问题已结束，未被回答：服务器重启\n");
}

}  // namespace
}  // namespace orbana::im
