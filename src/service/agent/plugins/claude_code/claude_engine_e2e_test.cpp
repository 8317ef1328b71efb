// A user message through the real engine, run by the Claude adapter as a
// real child process (the fake CLI), down to the stored and announced reply.
#include <gtest/gtest.h>

#include "service/agent/plugins/claude_code/claude_adapter.h"
#include "service/agent/plugins/common/test_through_engine.h"

namespace orbana::agent::testing {
namespace {


class ClaudeThroughEngine : public AdapterThroughEngine {
 protected:
  PluginUnderTest plugin() const override {
    return {.meta = {"claude_code", "ClaudeCode", "test",
                     [services = AdapterServices{.logger = logger_}](const model::BaseAgent& a) {
                       return claude_code::new_claude_adapter(a, services);
                     },
                     ".claude", "claude"},
            .base_agent_name = "claude",
            .fake_cli = "fake-claude",
            .model = "claude-test-1",
            .role_name = "Claude Dev"};
  }
};

TEST_P(ClaudeThroughEngine, UserMessageRunsTheCliAndTheReplyIsStoredAndAnnounced) {
  env_.set("FAKE_CLI_RECORD", dir_.file("record.json"))
      .unset("FAKE_CLI_MODE")
      .set("FAKE_CLI_SCRIPT",
           dir_.write("script.jsonl",
                      R"({"type":"system","subtype":"init","session_id":"{{SESSION_ID}}"})"
                      "\n"
                      R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"thinking"}}})"
                      "\n"
                      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"plan"}}})"
                      "\n"
                      R"({"type":"stream_event","event":{"type":"content_block_stop"}})"
                      "\n"
                      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hello "}}})"
                      "\n"
                      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"world"}}})"
                      "\n"
                      R"({"type":"result","result":"Hello world","usage":{"input_tokens":10,"output_tokens":5}})"
                      "\n"));

  Uuid id;
  ASSERT_NO_FATAL_FAILURE(run_user_message("please greet", id));

  // The CLI ran with a new session, the role's model and the assembled prompt.
  Json rec = testing::read_json_file(dir_.file("record.json"));
  const auto inv = stored(id);
  EXPECT_EQ(inv.status, model::InvocationStatus::Completed);
  ASSERT_TRUE(rec["argv"].is_array());
  EXPECT_EQ(rec["argv"][6], "--session-id");
  EXPECT_EQ(rec["argv"][7], inv.session_id);
  EXPECT_EQ(rec["argv"][9], "claude-test-1");
  const std::string prompt = rec["stdin"];
  EXPECT_EQ(prompt.rfind("<system>\n你是 Claude Dev ()。\n\nYou are Claude Dev\n\n---\n\n", 0), 0u) << prompt;
  EXPECT_NE(prompt.find("<user>\nplease greet\n</user>\n"), std::string::npos) << prompt;

  // Streamed as it came, then the reply.
  expect_trail_order(id, {"chunk:thinking:plan", "chunk:text:Hello ", "chunk:text:world", "usage_update",
                          "agent_status:completed"});

  auto msgs = agent_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].content, "planHello world");
  EXPECT_EQ(events_.of_type("agent_message").front().payload["content"], "planHello world");
  EXPECT_EQ(internals().cached_session(thread_id_, config_->id), inv.session_id);
}

TEST_P(ClaudeThroughEngine, AFailingCliFailsTheInvocationWithItsErrorOutput) {
  env_.set("FAKE_CLI_MODE", "fail").unset("FAKE_CLI_RECORD");
  ASSERT_TRUE(engine().spawn_agent_for_user_message(ctx(), thread_id_, "please greet"));
  Uuid id;
  ASSERT_TRUE(eventually([&] {
    auto invs = invocations_->find_by_thread_id(ctx(), thread_id_);
    if (!invs || invs->empty()) return false;
    id = invs->front().id;
    return true;
  }));
  ASSERT_TRUE(finished(id, 20s));
  const auto inv = stored(id);
  EXPECT_EQ(inv.status, model::InvocationStatus::Failed);
  EXPECT_NE(inv.output.find("CLI error: boom: the model is on fire"), std::string::npos) << inv.output;
  EXPECT_NE(inv.output.find("\n退出状态: exit status 1\n"), std::string::npos) << inv.output;
}

TEST_P(ClaudeThroughEngine, ASessionTheCliNoLongerHasIsRunAgainInANewOne) {
  env_.set("FAKE_CLI_RECORD", dir_.file("record.json"))
      .set("FAKE_CLI_MODE", "session-not-found")
      .set("FAKE_CLI_SCRIPT",
           dir_.write("script.jsonl",
                      R"({"type":"system","subtype":"init","session_id":"{{SESSION_ID}}"})"
                      "\n"
                      R"({"type":"result","result":"fresh start","usage":{"input_tokens":1,"output_tokens":1}})"
                      "\n"));
  SpawnRequest req;
  req.thread_id = thread_id_;
  req.config_id = config_->id;
  req.role = config_->role;
  req.input = "go on";
  req.session_strategy = SessionStrategy::Resume;
  req.session_id = "0b9f6f1e-6d1c-4a4e-9d7e-3f2a1b0c9d8e";
  auto inv = engine().spawn_agent(ctx(), req);
  ASSERT_TRUE(inv) << inv.error().message();
  ASSERT_TRUE(finished(inv->id, 20s));

  const auto done = stored(inv->id);
  EXPECT_EQ(done.status, model::InvocationStatus::Completed) << done.output;
  EXPECT_NE(done.session_id, req.session_id);
  // The record is of the last start: the retry, with a session of its own.
  Json rec = testing::read_json_file(dir_.file("record.json"));
  EXPECT_EQ(rec["argv"][6], "--session-id");
  EXPECT_EQ(rec["argv"][7], done.session_id);
}

ORBANA_ENGINE_TEST_SUITE(ClaudeThroughEngine);

}  // namespace
}  // namespace orbana::agent::testing
