// A user message through the real engine, run by the OpenCode adapter over
// ACP with a real child process (the fake agent), down to the stored and
// announced reply.
#include <sstream>

#include <gtest/gtest.h>

#include "service/agent/diagnostics.h"
#include "service/agent/plugins/common/test_through_engine.h"
#include "service/agent/plugins/open_code/acp_adapter.h"

namespace orbana::agent::testing {
namespace {


class OpenCodeThroughEngine : public AdapterThroughEngine {
 protected:
  PluginUnderTest plugin() const override {
    return {.meta = {"open_code", "OpenCode", "test",
                     [services = AdapterServices{.logger = logger_}](const model::BaseAgent& a) {
                       return open_code::new_open_code_adapter(a, services);
                     },
                     ".opencode", "opencode"},
            .base_agent_name = "opencode",
            .fake_cli = "fake-opencode",
            .model = "gpt-x",
            .role_name = "Open Dev"};
  }
};

TEST_P(OpenCodeThroughEngine, UserMessageRunsTheAgentAndTheReplyIsStoredAndAnnounced) {
  env_.set("FAKE_CLI_RECORD", dir_.file("record.jsonl")).unset("FAKE_CLI_MODE").unset("FAKE_CLI_SCRIPT");

  Uuid id;
  ASSERT_NO_FATAL_FAILURE(run_user_message("please greet", id));

  const auto inv = stored(id);
  EXPECT_EQ(inv.status, model::InvocationStatus::Completed);
  EXPECT_EQ(inv.session_id, "ses_fake_1");

  // The prompt went out as the third request, carrying the assembled text.
  const std::string record = testing::read_file(dir_.file("record.jsonl"));
  EXPECT_NE(record.find(R"("method":"session/prompt")"), std::string::npos);
  EXPECT_NE(record.find(R"(\u003cuser\u003e\nplease greet\n\u003c/user\u003e\n)"), std::string::npos) << record;

  expect_trail_order(id, {"chunk:thinking:thinking...", "chunk:text:Hello ", "usage_update", "chunk:text:world",
                          "agent_status:completed"});

  auto msgs = agent_messages();
  ASSERT_EQ(msgs.size(), 1u);
  // The engine's reply is the content of every chunk, in order.
  EXPECT_EQ(msgs[0].content, "thinking...Hello a.txt[1] [done] lookworld");
  EXPECT_EQ(events_.of_type("agent_message").front().payload["content"], msgs[0].content);
}

// What OpenCode 1.19.5 answered when its model service refused a prompt
// (testdata/real-cli, see its README), through the engine: the stored
// report names the class and its advice, and holds the CLI's error message
// whole. OpenCode retries a rate limit and a 500 itself and says nothing
// of it meanwhile: its report has no tries to count.
TEST_P(OpenCodeThroughEngine, RecordedRefusalsEndInTheirClass) {
  struct Row {
    const char* recording;
    const char* type;
    const char* advice;  // the first suggestion
  };
  const Row rows[] = {
      {"opencode_unauthorized", "cli_login", "Agent 的命令行工具（CLI）没有可用的登录（见上面的错误详情，那是它自己的话）"},
      {"opencode_usage_limit", "usage_limit",
       "Agent 的命令行工具（CLI）所用账号的用量已到上限（见上面的错误详情，那是它自己的话）"},
      {"opencode_rate_limit", "api_rate_limited", "模型服务暂时限制了请求频率，这不是账号的用量上限"},
      {"opencode_server_error", "api_overloaded", "模型服务暂时过载或在它那一端出错"},
      {"opencode_prompt_too_long", "context_overflow", "上下文过长，建议开启新会话"},
  };
  const std::string data = std::string(ORBANA_SOURCE_DIR) + "/src/service/agent/plugins/open_code/testdata/real-cli/";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.recording);
    Json error;
    std::istringstream lines(testing::read_file(data + row.recording + ".stdout.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto doc = parse_json(line);
      if (doc && doc->is_object() && doc->value("id", Json()) == 3 && doc->contains("error")) error = (*doc)["error"];
    }
    ASSERT_TRUE(error.is_object());
    const std::string stderr_file = data + row.recording + ".stderr.txt";
    ScopedEnv env;
    env.set("FAKE_CLI_MODE", "prompt-error").set("FAKE_CLI_ERROR", dump_json(error)).set("FAKE_CLI_STDERR", stderr_file);
    SpawnRequest req;
    req.thread_id = thread_id_;
    req.config_id = config_->id;
    req.role = config_->role;
    req.input = "go on";
    auto inv = engine().spawn_agent(ctx(), req);
    ASSERT_TRUE(inv) << inv.error().message();
    ASSERT_TRUE(finished(inv->id, 20s));
    const auto done = stored(inv->id);
    EXPECT_EQ(done.status, model::InvocationStatus::Failed);
    EXPECT_EQ(failure_class(done.output), row.type) << done.output;
    EXPECT_NE(done.output.find(std::string("\n建议:\n- ") + row.advice + "\n"), std::string::npos) << done.output;
    EXPECT_NE(done.output.find(error["message"].get<std::string>() + "; CLI error: " + testing::read_file(stderr_file)),
              std::string::npos)
        << done.output;
  }
}

ORBANA_ENGINE_TEST_SUITE(OpenCodeThroughEngine);

}  // namespace
}  // namespace orbana::agent::testing
