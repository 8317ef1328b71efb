// A user message through the real engine, run by the OpenCode adapter over
// ACP with a real child process (the fake agent), down to the stored and
// announced reply.
#include <gtest/gtest.h>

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

ORBANA_ENGINE_TEST_SUITE(OpenCodeThroughEngine);

}  // namespace
}  // namespace orbana::agent::testing
