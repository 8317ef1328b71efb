// A user message through the real engine, run by the OpenCode adapter over
// ACP with a real child process (the fake agent), down to the stored and
// announced reply.
#include <gtest/gtest.h>

#include "service/agent/test_engine.h"
#include "service/agent/plugins/common/test_fake_cli.h"
#include "service/agent/plugins/open_code/acp_adapter.h"

namespace orbana::agent::testing {
namespace {

namespace st = model::invocation_status;

class OpenCodeThroughEngine : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    registry_.register_plugin(PluginMeta{"open_code", "OpenCode", "test",
                                         [services = AdapterServices{.logger = logger_}](const model::BaseAgent& a) {
                                           return open_code::new_open_code_adapter(a, services);
                                         },
                                         ".opencode", "opencode"});
    ASSERT_NO_FATAL_FAILURE(
        use_base_agent("opencode", "open_code", /*is_default=*/false, testing::fake_cli("fake-opencode"), "gpt-x"));
    config_ = make_config("Open Dev", "developer", /*is_default=*/true);
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_P(OpenCodeThroughEngine, UserMessageRunsTheAgentAndTheReplyIsStoredAndAnnounced) {
  env_.set("FAKE_CLI_RECORD", dir_.file("record.jsonl")).unset("FAKE_CLI_MODE").unset("FAKE_CLI_SCRIPT");

  ASSERT_TRUE(engine().spawn_agent_for_user_message(ctx(), thread_id_, "please greet"));
  ASSERT_TRUE(eventually([&] { return !events_.of_type("agent_message").empty(); }, 20s));
  auto invs = invocations_->find_by_thread_id(ctx(), thread_id_);
  ASSERT_TRUE(invs);
  ASSERT_EQ(invs->size(), 1u);
  const auto id = invs->front().id;
  ASSERT_TRUE(finished(id));

  const auto inv = stored(id);
  EXPECT_EQ(inv.status, st::kCompleted);
  EXPECT_EQ(inv.session_id, "ses_fake_1");

  // The prompt went out as the third request, carrying the assembled text.
  const std::string record = testing::read_file(dir_.file("record.jsonl"));
  EXPECT_NE(record.find(R"("method":"session/prompt")"), std::string::npos);
  EXPECT_NE(record.find(R"(\u003cuser\u003e\nplease greet\n\u003c/user\u003e\n)"), std::string::npos) << record;

  auto trail = events_.trail(id);
  auto at = [&](const std::string& e) { return std::find(trail.begin(), trail.end(), e) - trail.begin(); };
  EXPECT_LT(at("chunk:thinking:thinking..."), at("chunk:text:Hello "));
  EXPECT_LT(at("chunk:text:Hello "), at("usage_update"));
  EXPECT_LT(at("usage_update"), at("chunk:text:world"));
  EXPECT_LT(at("chunk:text:world"), at("agent_status:completed"));
  EXPECT_LT(at("agent_status:completed"), static_cast<std::ptrdiff_t>(trail.size()));

  auto msgs = agent_messages();
  ASSERT_EQ(msgs.size(), 1u);
  // The engine's reply is the content of every chunk, in order.
  EXPECT_EQ(msgs[0].content, "thinking...Hello a.txt[1] [done] lookworld");
  EXPECT_EQ(events_.of_type("agent_message").front().payload["content"], msgs[0].content);
}

ORBANA_ENGINE_TEST_SUITE(OpenCodeThroughEngine);

}  // namespace
}  // namespace orbana::agent::testing
