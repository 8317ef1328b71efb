// A user message through the real engine, run by the OpenCode adapter over
// ACP with a real child process (the fake agent), down to the stored and
// announced reply.
#include <sstream>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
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

Json message(const std::string& text) {
  return {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
}

Json call(const std::string& id, const std::string& title) {
  return {{"sessionUpdate", "tool_call"},
          {"toolCallId", id},
          {"title", title},
          {"kind", "execute"},
          {"status", "pending"},
          {"rawInput", {{"command", "ls -la"}, {"description", "List the files"}}}};
}

// Every place OpenCode is handed a secret (its configuration folder a
// role's generation with a bound package's provider, the person's login
// store, the server's environment), the model repeating each whole and cut
// across two messages, and cut between a call's title and the next text or
// title: none shows whole or in halves on any road.
TEST_P(OpenCodeThroughEngine, NoSecretTheAgentIsHandedShowsOnAnyRoad) {
  const struct {
    const char* place;
    std::string secret;
  } places[] = {
      {"the server's environment", "sk-or-v1-Server1Env2Key3Abcdefgh"},
      {"a bound package's provider key", "acme-Key-5f6G7h8J9k0L"},
      {"an MCP server's environment", "Srch-88Ab-99Cd-00Ef"},
      {"OpenCode's login store", "oc-access-A1b2C3d4E5f6"},
  };
  const std::string home = cli_home_.path().string();
  dir_.write("gen/opencode.json",
             dump_json(Json{{"provider", {{"acme", {{"options", {{"apiKey", places[1].secret},
                                                                 {"baseURL", "https://llm.acme.example/v1"}}}}}}},
                            {"mcp", {{"search", {{"type", "local"}, {"environment", {{"SEARCH_CODE", places[2].secret}}}}}}}}));
  std::filesystem::create_directories(home + "/.local/share/opencode");
  std::ofstream(home + "/.local/share/opencode/auth.json")
      << dump_json(Json{{"anthropic", {{"type", "oauth"}, {"access", places[3].secret}, {"expires", 1893456000000}}}});

  std::string script;
  const auto add = [&](const Json& update) { script += dump_json(update) + "\n"; };
  for (const auto& p : places) {
    const std::string head = p.secret.substr(0, p.secret.size() / 2), tail = p.secret.substr(p.secret.size() / 2);
    add(message("it is " + p.secret + ", cut: " + head));
    add(message(tail + ". "));
  }
  // Cut between a call's title and the next text, and the next title.
  const std::string& t = places[0].secret;
  const std::string& u = places[1].secret;
  add(call("call_1", "run " + t.substr(0, t.size() / 2)));
  add(message(t.substr(t.size() / 2) + " done. "));
  add(call("call_2", "run " + u.substr(0, u.size() / 2)));
  add(call("call_3", u.substr(u.size() / 2) + " again"));
  env_.set("OPENROUTER_API_KEY", places[0].secret)
      .set("OPENCODE_CONFIG_DIR", dir_.file("gen"))
      .unset("XDG_DATA_HOME")
      .unset("XDG_CONFIG_HOME")
      .unset("FAKE_CLI_MODE")
      .unset("FAKE_CLI_RECORD")
      .set("FAKE_CLI_SCRIPT", dir_.write("script.jsonl", script));

  Uuid id;
  ASSERT_NO_FATAL_FAILURE(run_user_message("say them", id));
  EXPECT_EQ(stored(id).status, model::InvocationStatus::Completed);
  for (const auto& p : places) expect_nowhere(id, p.secret, p.place);
  // What stays readable beside them is shown as it is, the calls too.
  const std::string reply = agent_messages().at(0).content;
  EXPECT_NE(reply.find("it is ****, cut: ****. "), std::string::npos) << reply;
  EXPECT_NE(reply.find("**** done. "), std::string::npos) << reply;
  std::vector<std::string> titles;
  auto blocks = blocks_->find_by_invocation(ctx(), id);
  ASSERT_TRUE(blocks);
  for (const auto& b : *blocks) {
    if (!b.tool_name.empty()) titles.push_back(b.tool_name);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"run sk-o****efgh", "run ****", "**** again"}));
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
