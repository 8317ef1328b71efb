// A user message through the real engine, run by the Claude adapter as a
// real child process (the fake CLI), down to the stored and announced reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/agent/diagnostics.h"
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

// What the Claude CLI 2.1.351 printed when its model service failed it
// (testdata/real-cli, see its README), replayed by the fake CLI in a
// resumed run: each ends in the class that names what happened, with its
// advice; its retries reach the page as they come; and the thread's CLI
// session is kept, since only a session the CLI does not have is begun
// anew. A CLI that hangs on its service is stopped by the sweep.
TEST_P(ClaudeThroughEngine, RecordedFailuresEndInTheirClassAndKeepTheSession) {
  freeze_timer_ = true;  // the sweep runs when the test calls it
  const std::string login = "Agent 的命令行工具（CLI）没有可用的登录（见上面的错误详情，那是它自己的话）";
  const std::string busy = "模型服务暂时过载或在它那一端出错";
  struct Row {
    const char* recording;
    const char* type;
    std::string advice;  // the first suggestion, or its beginning
    int retries;
    bool hangs = false;  // its last lines never come: the sweep stops it
  };
  const Row rows[] = {
      {"not_logged_in", "cli_login", login, 0},
      {"unauthorized_key", "cli_login", login, 2},
      {"unauthorized_key_in_state", "cli_login", login, 2},
      {"unauthorized_token", "cli_login", login, 2},
      {"unauthorized_oauth", "cli_login", login, 1},
      {"expired_refresh_refused", "cli_login", login, 0},
      {"usage_limit_oauth", "usage_limit",
       "Agent 的命令行工具（CLI）所用账号的用量已到上限（见上面的错误详情，那是它自己的话）", 0},
      {"usage_limit_key", "api_rate_limited",
       "模型服务暂时限制了请求频率（HTTP 429），这不是账号的用量上限；CLI 已重试 2 次，仍未成功", 2},
      {"rate_limit_key", "api_rate_limited",
       "模型服务暂时限制了请求频率（HTTP 429），这不是账号的用量上限；CLI 已重试 2 次，仍未成功", 2},
      {"rate_limit_oauth", "api_rate_limited",
       "模型服务暂时限制了请求频率（HTTP 429），这不是账号的用量上限；CLI 已重试 2 次，仍未成功", 2},
      {"overloaded", "api_overloaded", busy + "（HTTP 529）；CLI 已重试 2 次，仍未成功", 2},
      {"overloaded_base_url", "api_overloaded", busy + "（HTTP 529）；CLI 已重试 2 次，仍未成功", 2},
      {"server_error", "api_overloaded", busy + "（HTTP 500）；CLI 已重试 2 次，仍未成功", 2},
      {"prompt_too_long", "context_overflow", "上下文过长，建议开启新会话", 0},
      // Its own time limit for the service ran out: the network, a proxy or
      // that limit are to be checked.
      {"hang", "api_error", "API 调用失败，请检查 API 配置和网络连接", 2},
      {"hang", "cli_timeout", "Agent 的命令行工具（CLI）长时间没有任何输出，服务器已停止这次执行", 2, true},
  };
  const std::string data = std::string(ORBANA_SOURCE_DIR) + "/src/service/agent/plugins/claude_code/testdata/real-cli/";
  const std::string session = "0b9f6f1e-6d1c-4a4e-9d7e-3f2a1b0c9d8e";
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.recording) + (row.hangs ? ", hanging" : ""));
    std::string script = data + row.recording + ".stdout.jsonl";
    ScopedEnv env;
    if (row.hangs) {
      // The lines up to its last retry, then nothing.
      std::string lines, line;
      std::ifstream in(script);
      while (std::getline(in, line) && line.find(R"("type":"assistant")") == std::string::npos) lines += line + "\n";
      script = dir_.write("hang.jsonl", lines);
      env.set("FAKE_CLI_GATE", dir_.file("never"));
    }
    env.set("FAKE_CLI_RECORD", dir_.file("record.json"))
        .unset("FAKE_CLI_MODE")
        .set("FAKE_CLI_SCRIPT", script)
        .set("FAKE_CLI_STDERR", testing::read_file(data + row.recording + ".stderr.txt"))
        .set("FAKE_CLI_EXIT", "1");
    SpawnRequest req;
    req.thread_id = thread_id_;
    req.config_id = config_->id;
    req.role = config_->role;
    req.input = "go on";
    req.session_strategy = SessionStrategy::Resume;
    req.session_id = session;
    auto inv = engine().spawn_agent(ctx(), req);
    ASSERT_TRUE(inv) << inv.error().message();
    const auto retries = [&] {
      int n = 0;
      for (const auto& e : events_.of_type("agent_output_chunk")) {
        if (e.payload.value("invocationId", std::string()) != inv->id.to_string() || !e.payload.contains("retry")) continue;
        ++n;
        EXPECT_EQ(e.payload["chunkType"], "status");
        EXPECT_EQ(e.payload["retry"]["attempt"], n);
      }
      return n;
    };
    if (row.hangs) {
      ASSERT_TRUE(eventually([&] { return retries() == row.retries; }));
      clock_.advance(601s);
      internals().cleanup_stale_agents();
    }
    ASSERT_TRUE(finished(inv->id, 20s));
    // A swept run leaves the table at once; its own ending, the report,
    // is stored over the sweep's when its CLI has stopped.
    ASSERT_TRUE(eventually([&] { return !failure_class(stored(inv->id).output).empty(); }, 20s));

    const auto done = stored(inv->id);
    EXPECT_EQ(done.status, model::InvocationStatus::Failed);
    EXPECT_EQ(failure_class(done.output), row.type) << done.output;
    EXPECT_NE(done.output.find("\n建议:\n- " + row.advice), std::string::npos) << done.output;
    EXPECT_EQ(done.output.find("会话恢复"), std::string::npos) << done.output;
    EXPECT_EQ(retries(), row.retries);
    // One start, resuming the thread's session, which stays the run's for
    // the next one to resume.
    const Json rec = testing::read_json_file(dir_.file("record.json"));
    EXPECT_EQ(rec["argv"][6], "--resume");
    EXPECT_EQ(rec["argv"][7], session);
    EXPECT_EQ(done.session_id, session);
    std::filesystem::remove(dir_.file("record.json"));
  }
}

ORBANA_ENGINE_TEST_SUITE(ClaudeThroughEngine);

}  // namespace
}  // namespace orbana::agent::testing
