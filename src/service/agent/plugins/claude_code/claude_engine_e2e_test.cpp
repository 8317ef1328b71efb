// A user message through the real engine, run by the Claude adapter as a
// real child process (the fake CLI), down to the stored and announced reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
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

// The model repeats `secrets`: each whole in a text delta, then cut at its
// middle across two.
std::string repeating(const std::vector<std::string>& secrets) {
  const auto delta = [](const std::string& text) {
    return dump_json(Json{{"type", "stream_event"},
                          {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}});
  };
  std::string script = R"({"type":"system","subtype":"init","session_id":"{{SESSION_ID}}"})" "\n";
  std::string reply;
  for (const auto& s : secrets) {
    const std::string head = s.substr(0, s.size() / 2), tail = s.substr(s.size() / 2);
    for (const std::string& text : {"it is " + s + ", cut: " + head, tail + ". "}) {
      script += delta(text) + "\n";
      reply += text;
    }
  }
  script += dump_json(Json{{"type", "result"}, {"result", reply}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}});
  return script + "\n";
}

// Every place a role's CLI is handed a secret (its home a role's generation:
// the person's settings with a bound package's env over them, the state
// file, a link to the person's login), the model repeating each: none shows
// whole or in halves on any road.
TEST_P(ClaudeThroughEngine, NoSecretTheCliIsHandedShowsOnAnyRoad) {
  const struct {
    const char* place;
    std::string secret;
  } places[] = {
      {"the server's environment", "sk-ant-api03-Server7Env2Key9Qw4Er8Ty1Ui5Op3As6Df0Gh"},
      {"an MCP server's env in the state file", "Pg7mcp-x9Kw2-Lq4Zt8"},
      {"an MCP server's headers in the state file", "hdr-Ab12Cd34Ef56Gh78"},
      {"an MCP OAuth token in the login file", "gho_McpOAuth9Access8Token7xyz"},
      {"a settings env secret whose name says little", "correct-horse-battery-staple"},
      {"a bearer token in ANTHROPIC_CUSTOM_HEADERS", "simplewordsbearertoken"},
      {"a bound package's env token", "pkg-Tok3n-Vq7Wm2Xn8"},
  };
  const std::string gen = dir_.file("gen"), login = cli_home_.path().string() + "/.claude/.credentials.json";
  dir_.write("gen/.claude.json", dump_json(Json{
      {"mcpServers", {{"db", {{"command", "db-mcp"}, {"env", {{"DB_CONN", places[1].secret}}}}},
                      {"api", {{"url", "https://mcp.example.com/mcp"}, {"headers", {{"X-Session", places[2].secret}}}}}}}}));
  std::ofstream(login) << dump_json(Json{
      {"claudeAiOauth", {{"accessToken", "test-login"}}},
      {"mcpOAuth", {{"github|1a2b", {{"serverUrl", "https://api.githubcopilot.com/mcp/"}, {"accessToken", places[3].secret}}}}}});
  std::filesystem::create_symlink(login, gen + "/.credentials.json");
  dir_.write("gen/settings.json",
             dump_json(Json{{"env",
                             {{"GH_PAT", places[4].secret},
                              {"ANTHROPIC_CUSTOM_HEADERS", "X-Team: blue\nAuthorization: Bearer " + places[5].secret},
                              {"PACKAGE_TOKEN", places[6].secret}}}}));
  std::vector<std::string> secrets;
  for (const auto& p : places) secrets.push_back(p.secret);
  env_.set("ANTHROPIC_API_KEY", places[0].secret)
      .set("CLAUDE_CONFIG_DIR", gen)
      .unset("FAKE_CLI_MODE")
      .unset("FAKE_CLI_RECORD")
      .set("FAKE_CLI_SCRIPT", dir_.write("script.jsonl", repeating(secrets)));

  Uuid id;
  ASSERT_NO_FATAL_FAILURE(run_user_message("say them", id));
  EXPECT_EQ(stored(id).status, model::InvocationStatus::Completed);
  for (const auto& p : places) expect_nowhere(id, p.secret, p.place);
  // What stays readable beside them is shown as it is.
  EXPECT_NE(agent_messages().at(0).content.find("it is ****, cut: ****. "), std::string::npos);
}

// A login the CLI refreshes during the run: the model repeating the new
// token in that same run shows it on no road.
TEST_P(ClaudeThroughEngine, ATokenRefreshedDuringTheRunShowsOnNoRoad) {
  const std::string old_token = "sk-ant-oat01-OldAccess1Token2abcdefghijklmn";
  const std::string new_token = "sk-ant-oat01-NewAccess3Token4opqrstuvwxyzAB";
  std::ofstream(cli_home_.path() / ".claude" / ".credentials.json")
      << dump_json(Json{{"claudeAiOauth", {{"accessToken", old_token}}}});
  env_.unset("FAKE_CLI_MODE")
      .unset("FAKE_CLI_RECORD")
      .set("FAKE_CLI_REFRESH_FROM", old_token)
      .set("FAKE_CLI_REFRESH_TO", new_token)
      .set("FAKE_CLI_SCRIPT", dir_.write("script.jsonl", repeating({new_token, old_token})));

  Uuid id;
  ASSERT_NO_FATAL_FAILURE(run_user_message("say it", id));
  EXPECT_EQ(stored(id).status, model::InvocationStatus::Completed);
  // The CLI did refresh: the person's login holds the new token.
  EXPECT_NE(testing::read_file((cli_home_.path() / ".claude" / ".credentials.json").string()).find(new_token),
            std::string::npos);
  expect_nowhere(id, new_token, "the refreshed token");
  expect_nowhere(id, old_token, "the token the run began with");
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
