#include "service/im/card_text.h"

#include <gtest/gtest.h>

#include "service/agent/diagnostics.h"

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

// The chat reads each try of a failed call the CLI makes again: why, by
// the service's status, and which try of how many.
TEST(CardText, RetriesSayWhyAndWhichTry) {
  const std::pair<agent::ServiceRetry, std::string> cases[] = {
      {{.attempt = 3, .max_retries = 10, .status = 429, .error = "rate_limit"},
       "\n⏳ **[Dev] 模型服务暂时限制了请求频率（HTTP 429），CLI 正在第 3/10 次重试**\n"},
      {{.attempt = 1, .max_retries = 10, .status = 529, .error = "overloaded"},
       "\n⏳ **[Dev] 模型服务暂时过载或出错（HTTP 529），CLI 正在第 1/10 次重试**\n"},
      {{.attempt = 2, .max_retries = 10, .status = 500, .error = "server_error"},
       "\n⏳ **[Dev] 模型服务暂时过载或出错（HTTP 500），CLI 正在第 2/10 次重试**\n"},
      {{.attempt = 1, .max_retries = 0, .status = 0, .error = "unknown"},
       "\n⏳ **[Dev] 没有连上模型服务，CLI 正在第 1 次重试**\n"},
      {{.attempt = 4, .max_retries = 10, .status = 401, .error = "authentication_failed"},
       "\n⏳ **[Dev] 模型服务的调用失败（HTTP 401），CLI 正在第 4/10 次重试**\n"},
  };
  for (const auto& [retry, line] : cases) EXPECT_EQ(retry_line("Dev", retry), line);
}

// A failed run's card says its class in the chat's words, with what to do
// where the class says more than the error, then the error's own line.
TEST(CardText, AFailedRunsReasonNamesItsClass) {
  struct Case {
    const char* name;
    const char* error;
    agent::CliSaid said;
    std::string want;
  };
  const Case cases[] = {
      {"a lapsed login", "adapter execution failed: CLI error: Failed to authenticate: OAuth session expired and could "
                         "not be refreshed",
       agent::CliSaid::NoLogin,
       "CLI 未登录，或它的登录已失效、被拒绝：请在服务器上重新登录它，或为它填写 API Token。adapter execution failed: "
       "CLI error: Failed to authenticate: OAuth session expired and could not be refreshed"},
      {"a usage limit", "adapter execution failed: CLI error: You've hit your 5-hour limit · resets 9:46am (UTC)",
       agent::CliSaid::LimitReached,
       "CLI 所用账号的用量已到上限：请等到它说的重置时间之后再试。adapter execution failed: CLI error: You've hit your "
       "5-hour limit · resets 9:46am (UTC)"},
      {"a rate limit", "adapter execution failed: CLI error: API Error: Request rejected (429) · slow down",
       agent::CliSaid::RateLimited,
       "模型服务暂时限制了请求频率（不是用量上限）：请稍等几分钟再试。adapter execution failed: CLI error: API Error: "
       "Request rejected (429) · slow down"},
      {"an overloaded service", "adapter execution failed: CLI error: API Error: 529 Overloaded.",
       agent::CliSaid::Overloaded,
       "模型服务暂时过载或出错（不是配置错误）：请稍后再试。adapter execution failed: CLI error: API Error: 529 "
       "Overloaded."},
      {"a CLI that failed for its own reasons", "adapter execution failed: CLI error: boom in /srv/x/y",
       agent::CliSaid::Nothing, "adapter execution failed: CLI error: boom in y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err(ErrorKind::Internal, c.error);
    agent::ExecutionResult result;
    result.said = c.said;
    const agent::FailureFacts f = agent::failure_facts(err, &result);
    const std::string report = agent::build_detailed_error_output(f, nullptr, agent::generate_error_suggestions(f, ""));
    EXPECT_EQ(failure_card_reason(report, 300), c.want);
  }
  // A plain reason, not a report, is told as it is.
  EXPECT_EQ(failure_card_reason("agent inactive for timeout, no output activity", 300),
            "agent inactive for timeout, no output activity");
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
