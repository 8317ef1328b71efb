#include "service/agent/plugins/claude_code/claude_adapter.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_wait.h"
#include "service/agent/diagnostics.h"
#include "service/agent/plugins/common/test_fake_cli.h"
#include "service/agent/registry.h"

namespace orbana::agent::claude_code {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::read_json_file;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kToken = "sk-ant-api03-0123456789abcdefghij-wxyz";

class ClaudeAdapterTest : public ::testing::Test {
 protected:
  ClaudeAdapterTest() {
    agent_.type = "claude_code";
    agent_.cli_path = testing::fake_cli("fake-claude");
    env_.set("FAKE_CLI_RECORD", record_path())
        .unset("FAKE_CLI_MODE")
        .unset("FAKE_CLI_SCRIPT")
        .unset("FAKE_CLI_EXIT")
        .unset("FAKE_CLI_STDERR")
        .unset("FAKE_CLI_HEALTH_OUTPUT")
        .unset("ANTHROPIC_MODEL")
        .unset("ANTHROPIC_AUTH_TOKEN")
        .unset("ANTHROPIC_API_KEY");
  }

  std::string record_path() const { return dir_.file("record.json"); }
  Json record() const { return read_json_file(record_path()); }

  ExecutionRequest request(std::string input = "hi") const {
    ExecutionRequest req;
    req.input = std::move(input);
    req.work_dir = dir_.path();
    req.invocation_id = Uuid::random();
    return req;
  }

  struct Run {
    ExecutionOutcome outcome;
    std::vector<Chunk> chunks;
  };
  Run run(ClaudeAdapter& adapter, const ExecutionRequest& req, ContextPtr ctx = background()) {
    Run r;
    r.outcome = adapter.execute_with_stream(ctx, req, [&](const Chunk& c) { r.chunks.push_back(c); });
    return r;
  }

  AdapterServices services() const { return {.logger = log_.logger()}; }

  testing::LoggedInHome home_;
  TempDir dir_;
  ScopedEnv env_;
  CapturedLog log_;
  model::BaseAgent agent_;
};

std::vector<std::string> types(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.emplace_back(to_text(c.kind));
  return out;
}

TEST_F(ClaudeAdapterTest, NewSessionRunsTheCliWithItsArgumentsInputAndEnvironment) {
  agent_.api_url = "http://models.local:8080";
  agent_.api_token = kToken;
  agent_.default_model = "claude-test-1";
  agent_.git_bash_path = "C:/Git/bin/bash.exe";
  env_.set("FAKE_CLI_SCRIPT",
           dir_.write("script.jsonl",
                      R"({"type":"system","subtype":"init","session_id":"{{SESSION_ID}}"})"
                      "\n"
                      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}}})"
                      "\n\n"
                      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"lo"}}})"
                      "\n"
                      R"({"type":"result","result":"Hello","usage":{"input_tokens":3,"output_tokens":2}})"
                      "\n"))
      .set("DATABASE.MYSQL.PASSWORD", "db-secret")
      .set("FEISHU.APP_SECRET", "app-secret")
      .set("ORBANA_PLAIN_VARIABLE", "kept");

  ClaudeAdapter adapter(agent_, services());
  auto req = request("fix the bug");
  auto layers = std::make_shared<ContextLayers>();
  layers->layer0 = "be brief";
  layers->layer1 = "user: hello";
  layers->layer3 = "os: linux";
  req.context = layers;
  req.config_dir = dir_.file("role-config");

  auto r = run(adapter, req);
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error->message();
  ASSERT_TRUE(r.outcome.result);
  EXPECT_EQ(r.outcome.result->output, "Hello");  // the closing result's text
  const std::string session = r.outcome.result->session_id;
  EXPECT_TRUE(Uuid::parse(session)) << session;

  Json rec = record();
  EXPECT_EQ(rec["argv"], Json::parse(R"(["--print","--output-format","stream-json","--verbose",)"
                                     R"("--include-partial-messages","--dangerously-skip-permissions",)"
                                     R"("--session-id",")" + session + R"(","--model","claude-test-1"])"));
  EXPECT_EQ(rec["stdin"],
            "<system>\nbe brief\n</system>\n\n<conversation>\nuser: hello\n</conversation>\n\n"
            "<environment>\nos: linux\n</environment>\n\n<user>\nfix the bug\n</user>\n");
  EXPECT_EQ(rec["cwd"], dir_.str());
  const Json& env = rec["env"];
  EXPECT_EQ(env["CLAUDE_NO_INTERACTIVE"], "1");
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://models.local:8080");
  EXPECT_EQ(env["ANTHROPIC_AUTH_TOKEN"], kToken);  // the child gets it whole
  EXPECT_EQ(env["ANTHROPIC_MODEL"], "claude-test-1");
  EXPECT_EQ(env["CLAUDE_CODE_GIT_BASH_PATH"], "C:/Git/bin/bash.exe");
  EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], dir_.file("role-config"));
  EXPECT_EQ(env["ORBANA_PLAIN_VARIABLE"], "kept");
  EXPECT_FALSE(env.contains("DATABASE.MYSQL.PASSWORD"));
  EXPECT_FALSE(env.contains("FEISHU.APP_SECRET"));

  // Streaming: text from the deltas only, the result adds its usage. The
  // figures may pass ahead of a tail of text the mask holds (one that could
  // begin a secret of the environment the test runs in).
  std::string streamed;
  std::vector<int> output_tokens;
  for (const Chunk& c : r.chunks) {
    if (c.kind == ChunkKind::Text) {
      streamed += c.content;
    } else if (c.usage) {
      output_tokens.push_back(c.usage->output_tokens);
    } else {
      ADD_FAILURE() << "a chunk of kind " << to_text(c.kind);
    }
  }
  EXPECT_EQ(streamed, "Hello");
  EXPECT_THAT(output_tokens, ElementsAre(2));

  const std::string logged = log_.text();
  EXPECT_THAT(logged, HasSubstr("Claude: CLI full command"));
  EXPECT_THAT(logged, HasSubstr("$env:ANTHROPIC_AUTH_TOKEN='sk-a****wxyz'"));
  EXPECT_THAT(logged, Not(HasSubstr(kToken)));
}

// The closing result's text is the run's collected reply, but a caller
// whose reply is the text that streamed wants it only when none did; a
// closing line long enough to arrive in pieces reads the same.
TEST_F(ClaudeAdapterTest, TheClosingTextIsKeptUnlessTheCallerHasTheStreamedText) {
  const std::string text = R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hello"}}})";
  const std::string thinking =
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}}})";
  struct Case {
    const char* name;
    std::string streamed;
    ClosingText wanted;
    bool kept;
  };
  const Case cases[] = {
      {"text streamed, kept", text, ClosingText::Keep, true},
      {"text streamed, not wanted", text, ClosingText::UnlessTextStreamed, false},
      {"only thinking streamed", thinking, ClosingText::UnlessTextStreamed, true},
      {"nothing streamed", "", ClosingText::UnlessTextStreamed, true},
  };
  std::string long_text;
  for (int i = 0; long_text.size() < (3 << 20); ++i) long_text += "line " + std::to_string(i) + " \"quoted\" \\ done\n";
  for (const std::string& closing : {std::string("Hello"), long_text}) {
    const std::string result =
        dump_json(Json{{"type", "result"}, {"result", closing}, {"usage", {{"input_tokens", 3}, {"output_tokens", 2}}}});
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (closing.size() > 5 ? ", long" : ""));
      env_.set("FAKE_CLI_SCRIPT", dir_.write("script.jsonl", c.streamed + "\n" + result + "\n"));
      ClaudeAdapter adapter(agent_, services());
      auto req = request();
      req.closing_text = c.wanted;
      auto r = run(adapter, req);
      ASSERT_TRUE(r.outcome.ok()) << r.outcome.error->message();
      ASSERT_TRUE(r.outcome.result);
      EXPECT_TRUE(r.outcome.result->output == (c.kept ? closing : "")) << r.outcome.result->output.size() << " bytes";
      const auto usage = std::find_if(r.chunks.begin(), r.chunks.end(), [](const Chunk& c) { return c.usage.has_value(); });
      ASSERT_NE(usage, r.chunks.end());
      EXPECT_EQ(usage->usage->input_tokens, 3);  // the figures come either way
    }
  }
}

TEST_F(ClaudeAdapterTest, ResumeKeepsTheSessionAndPassesNoModel) {
  ClaudeAdapter adapter(agent_, services());
  auto req = request("hi");
  req.session_id = "11111111-2222-4333-8444-555555555555";
  auto r = run(adapter, req);
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error->message();
  EXPECT_EQ(r.outcome.result->session_id, req.session_id);

  Json rec = record();
  EXPECT_EQ(rec["argv"], Json::parse(R"(["--print","--output-format","stream-json","--verbose",)"
                                     R"("--include-partial-messages","--dangerously-skip-permissions",)"
                                     R"("--resume","11111111-2222-4333-8444-555555555555"])"));
  EXPECT_EQ(rec["stdin"], "<user>\nhi\n</user>\n");
  EXPECT_FALSE(rec["env"].contains("ANTHROPIC_MODEL"));
  EXPECT_FALSE(rec["env"].contains("ANTHROPIC_BASE_URL"));
  EXPECT_FALSE(rec["env"].contains("CLAUDE_CONFIG_DIR"));
  EXPECT_THAT(log_.text(), HasSubstr("Claude: WARNING - no model specified"));
}

TEST_F(ClaudeAdapterTest, FailuresCarryStandardErrorOrTheExitStatus) {
  struct Row {
    const char* mode;
    const char* exit;
    std::string want;
  };
  const std::string session = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  const Row rows[] = {
      {"fail", "", "CLI error: boom: the model is on fire\n"},
      {"silent", "3", "CLI execution failed: exit status 3"},
      {"session-not-found", "", "CLI error: No conversation found with session ID: " + session + "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    ScopedEnv env;
    env.set("FAKE_CLI_MODE", row.mode).set("FAKE_CLI_EXIT", row.exit);
    ClaudeAdapter adapter(agent_, services());
    auto req = request();
    req.session_id = session;
    auto r = run(adapter, req);
    ASSERT_FALSE(r.outcome.ok());
    EXPECT_EQ(r.outcome.error->message(), row.want);
    ASSERT_TRUE(r.outcome.result);  // the engine still learns the session
    EXPECT_EQ(r.outcome.result->session_id, session);
  }
}

// The Claude CLI says it has no login only in its closing result, with
// nothing on standard error: those words are the failure, not the bare
// exit status. Its standard error is kept to its last lines, each cut short.
TEST_F(ClaudeAdapterTest, FailuresCarryTheClisOwnWordsWithinABound) {
  {
    ScopedEnv env;
    env.set("HOME", dir_.str());  // no login there
    ClaudeAdapter adapter(agent_, services());
    auto r = run(adapter, request());
    ASSERT_FALSE(r.outcome.ok());
    EXPECT_EQ(r.outcome.error->message(), "CLI error: Not logged in · Please run /login\n");
    ASSERT_TRUE(r.outcome.result);
    EXPECT_EQ(r.outcome.result->exit_status, "exit status 1");
  }
  std::string noise;
  for (int i = 0; i < 30; ++i) noise += "line " + std::to_string(i) + " " + std::string(3000, 'n') + "\n";
  env_.set("FAKE_CLI_MODE", "replay").set("FAKE_CLI_STDERR", noise).set("FAKE_CLI_EXIT", "2");
  ClaudeAdapter adapter(agent_, services());
  auto r = run(adapter, request());
  ASSERT_FALSE(r.outcome.ok());
  const std::string& said = r.outcome.error->message();
  EXPECT_LT(said.size(), 10'000u);
  EXPECT_NE(said.find("line 29 nnn"), std::string::npos) << said.substr(0, 300);
  EXPECT_EQ(said.find("line 21 "), std::string::npos) << "only the last lines are kept";
}

// What the CLI did, as the adapter hands it on, decides the failure's
// class: its closing result's subtype and words, its standard error, and
// whether it was resumed; words that only look like a known form do not.
TEST_F(ClaudeAdapterTest, FailuresCarryWhatHappenedForTheirClass) {
  struct Row {
    const char* name;
    std::string result;  // the closing result line, "" for none
    const char* stderr_text;
    bool resume;
    CliSaid said;
    const char* subtype;
    const char* type;
  };
  const auto closing = [](const char* subtype, const char* text) {
    Json r = {{"type", "result"}, {"subtype", subtype}, {"is_error", true}};
    if (text != nullptr) r["result"] = text;
    return r.dump();
  };
  const std::string session = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  const Row rows[] = {
      {"a usage limit in a fresh thread", closing("success", "Session limit reached ∙ resets 5pm"), "", false,
       CliSaid::LimitReached, "", "usage_limit"},
      {"a refused key", "", "Invalid API key · Please run /login", true, CliSaid::NoLogin, "", "cli_login"},
      {"out of turns", closing("error_max_turns", nullptr), "", false, CliSaid::Nothing, "error_max_turns",
       "max_turns"},
      {"a proxy's timeout", "", "Error: proxy timeout after 60000ms", false, CliSaid::Nothing, "", "cli_exited"},
      {"a session phrase, fresh", "", "mcp: session not found on server github", false, CliSaid::Nothing, "",
       "cli_exited"},
      {"a session it does not have, resumed", "", "No conversation found with session ID: x", true,
       CliSaid::NoSuchSession, "", "session_error"},
      {"a lapsed login, resumed",
       closing("success", "Failed to authenticate: OAuth session expired and could not be refreshed"), "", true,
       CliSaid::NoLogin, "", "cli_login"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env;
    env.set("FAKE_CLI_MODE", "replay")
        .set("FAKE_CLI_SCRIPT", dir_.write("fail.jsonl", row.result + "\n"))
        .set("FAKE_CLI_STDERR", row.stderr_text)
        .set("FAKE_CLI_EXIT", "1");
    ClaudeAdapter adapter(agent_, services());
    auto req = request();
    if (row.resume) req.session_id = session;
    auto r = run(adapter, req);
    ASSERT_FALSE(r.outcome.ok());
    ASSERT_TRUE(r.outcome.result);
    EXPECT_EQ(r.outcome.result->resumed, row.resume);
    EXPECT_EQ(r.outcome.result->said, row.said);
    EXPECT_EQ(r.outcome.result->result_subtype, row.subtype);
    EXPECT_EQ(r.outcome.result->exit_status, "exit status 1");
    EXPECT_EQ(get_error_type(failure_facts(*r.outcome.error, &*r.outcome.result)), row.type);
  }
}

TEST_F(ClaudeAdapterTest, AProgramThatCannotStartGivesNoResult) {
  agent_.cli_path = dir_.file("no-such-cli");
  ClaudeAdapter adapter(agent_, services());
  auto r = run(adapter, request());
  ASSERT_FALSE(r.outcome.ok());
  EXPECT_THAT(r.outcome.error->message(), HasSubstr("failed to start command: "));
  EXPECT_TRUE(r.outcome.error->has_code(kCliNotStarted));
  EXPECT_FALSE(r.outcome.result);
  EXPECT_EQ(adapter.get_current_process(), nullptr);
}

TEST_F(ClaudeAdapterTest, CancelKillsTheWholeGroupPromptly) {
  env_.set("FAKE_CLI_MODE", "hang");
  ClaudeAdapter adapter(agent_, services());
  EXPECT_EQ(adapter.get_current_process(), nullptr);
  auto [ctx, cancel] = with_cancel(background());

  std::atomic<int> pid{-1};
  auto running = std::async(std::launch::async, [&] {
    return adapter.execute_with_stream(ctx, request(), [](const Chunk&) {});
  });
  ASSERT_TRUE(testing_support::eventually([&] {
    auto p = adapter.get_current_process();
    if (p) pid = p->pid();
    return p != nullptr;
  }));
  // The child and the grandchild it forked are both up.
  ASSERT_TRUE(testing_support::eventually([&] { return testing::live_group_members(pid).size() == 2; }));

  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 3s);
  auto outcome = running.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error->message(), "CLI execution failed: signal: killed");
  EXPECT_EQ(adapter.get_current_process(), nullptr);
  EXPECT_TRUE(testing_support::eventually([&] { return testing::live_group_members(pid).empty(); }));
}

TEST_F(ClaudeAdapterTest, OutputLineLimitIsTenMiBWithItsLineFeed) {
  struct Row {
    const char* bytes;
    bool fits;
  };
  for (const Row row : {Row{"10485760", true}, Row{"10485761", false}}) {
    SCOPED_TRACE(row.bytes);
    ScopedEnv env;
    env.set("FAKE_CLI_MODE", "long-line").set("FAKE_CLI_LINE_BYTES", row.bytes);
    ClaudeAdapter adapter(agent_, services());
    auto r = run(adapter, request());
    if (row.fits) {
      // The long line is no event; the one after it still arrives.
      ASSERT_TRUE(r.outcome.ok()) << r.outcome.error->message();
      ASSERT_EQ(r.chunks.size(), 1u);
      EXPECT_EQ(r.chunks[0].content, "after");
    } else {
      ASSERT_FALSE(r.outcome.ok());
      EXPECT_THAT(r.outcome.error->message(), HasSubstr("CLI output unreadable: line too long"));
      EXPECT_TRUE(r.chunks.empty());
    }
  }
}

// The Claude CLI closes by repeating the whole reply in its result line: a
// reply over the line limit, streamed as deltas, completes whole when the
// caller does not keep that text; a caller who keeps it holds the whole
// line, which the limit still bounds.
TEST_F(ClaudeAdapterTest, AClosingResultRepeatingAReplyOverTheLineLimitIsNotHeld) {
  constexpr std::size_t kReply = 11 << 20;
  constexpr std::size_t kPiece = 4096;  // the fake's deltas, each unlike the one before
  std::string reply;
  for (std::size_t i = 0; reply.size() < kReply; ++i) {
    std::string piece(std::min(kPiece, kReply - reply.size()), static_cast<char>('a' + i % 26));
    piece[0] = static_cast<char>('A' + (i / 26) % 26);
    reply += piece;
  }
  env_.set("FAKE_CLI_MODE", "reply").set("FAKE_CLI_REPLY_BYTES", std::to_string(kReply)).unset("FAKE_CLI_RESULT");
  for (const ClosingText closing : {ClosingText::UnlessTextStreamed, ClosingText::Keep}) {
    const bool kept = closing == ClosingText::Keep;
    SCOPED_TRACE(kept ? "kept" : "unless text streamed");
    ClaudeAdapter adapter(agent_, services());
    auto req = request();
    req.closing_text = closing;
    auto r = run(adapter, req);
    std::string streamed;
    for (const auto& c : r.chunks) {
      if (c.kind == ChunkKind::Text) streamed += c.content;
    }
    EXPECT_EQ(streamed.size(), kReply);
    EXPECT_TRUE(streamed == reply) << "the streamed reply is whole";
    if (kept) {
      ASSERT_FALSE(r.outcome.ok());
      EXPECT_THAT(r.outcome.error->message(), HasSubstr("CLI output unreadable: line too long"));
    } else {
      ASSERT_TRUE(r.outcome.ok()) << r.outcome.error->message();
      EXPECT_EQ(r.outcome.result->output, "");
    }
  }
}

TEST_F(ClaudeAdapterTest, AFloodOnStandardErrorNeitherBlocksNorLosesOutput) {
  std::string script;
  for (int i = 0; i < 500; ++i) {
    script += R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}})";
    script += "\n";
  }
  env_.set("FAKE_CLI_MODE", "stderr-flood").set("FAKE_CLI_SCRIPT", dir_.write("many.jsonl", script));
  ClaudeAdapter adapter(agent_, services());
  auto r = run(adapter, request());
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error->message();
  EXPECT_EQ(r.chunks.size(), 500u);
}

TEST_F(ClaudeAdapterTest, QuestionFlowStreamsTheQuestionAndTheRejection) {
  env_.set("FAKE_CLI_MODE", "question");
  ClaudeAdapter adapter(agent_, services());
  auto r = run(adapter, request());
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error->message();
  ASSERT_THAT(types(r.chunks), ElementsAreArray({"question", "thinking", "question", "tool_result", "text", "usage"}));
  EXPECT_TRUE(r.chunks[0].questions.empty());
  ASSERT_EQ(r.chunks[2].questions.size(), 1u);
  EXPECT_EQ(r.chunks[2].questions[0].question, "Which colour?");
  EXPECT_EQ(r.chunks[2].tool_id, "toolu_q1");
  EXPECT_TRUE(r.chunks[3].is_error);
  EXPECT_EQ(r.chunks[3].tool_id, "toolu_q1");

  auto sent = adapter.send_tool_result(Uuid::parse("12345678-1234-4234-8234-123456789abc").value(), "toolu_q1", "red");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "ClaudeAdapter: stdin pipe not available for invocation 12345678-1234-4234-8234-123456789abc");
}

TEST_F(ClaudeAdapterTest, HealthProbe) {
  agent_.default_model = "claude-test-1";
  struct Row {
    const char* output;
    const char* exit;
    std::string want;  // empty: healthy
  };
  const Row rows[] = {
      {"ok", "0", ""},
      {" \n\t ", "0", "claude CLI returned empty response"},
      {"bad key", "2", "claude CLI test failed: exit status 2, output: bad key\n"},
      // The probe is handed the server's environment: what it repeats of it
      // is masked.
      {"sk-ant-api03-Server7Env2Key9Qw4Er8Ty1Ui5Op3As6Df0Gh", "2",
       "claude CLI test failed: exit status 2, output: sk-a****f0Gh\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.output);
    ScopedEnv env;
    env.set("FAKE_CLI_HEALTH_OUTPUT", row.output)
        .set("FAKE_CLI_EXIT", row.exit)
        .set("ANTHROPIC_API_KEY", "sk-ant-api03-Server7Env2Key9Qw4Er8Ty1Ui5Op3As6Df0Gh");
    ClaudeAdapter adapter(agent_, services());
    auto st = adapter.check_health(background());
    if (row.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), row.want);
    }
  }
  Json rec = record();
  EXPECT_EQ(rec["argv"], Json::parse(R"(["--print","--dangerously-skip-permissions","--model","claude-test-1"])"));
  EXPECT_EQ(rec["stdin"], "reply with ok only");
  EXPECT_EQ(rec["cwd"], std::filesystem::canonical(std::filesystem::temp_directory_path()).string());
  EXPECT_FALSE(rec["env"].contains("CLAUDE_CONFIG_DIR"));
}

TEST(ClaudeCommandLine, MasksSecretsAndQuotesValues) {
  model::BaseAgent agent;
  agent.cli_path = "claude";
  ClaudeAdapter adapter(agent, {.logger = CapturedLog().logger()});
  cli::EnvMap env = {
      {"ANTHROPIC_AUTH_TOKEN", "abcd-0123456789-0123456789-01-ijkl"},  // long enough to show a quarter
      {"ANTHROPIC_API_KEY", "12345678"},         // 8 bytes
      {"CLAUDE_SECRET_THING", ""},
      {"ANTHROPIC_BASE_URL", "http://x/it's"},
      {"CLAUDE_CONFIG_DIR", "C:/cfg"},
      {"PATH", "/usr/bin"},
      {"OTHER_TOKEN", "not-shown-at-all"},
  };
  EXPECT_EQ(adapter.command_line("C:/work/o'brien", env, {"--print", "--model", "m"}),
            "cd 'C:/work/o''brien'; "
            "$env:ANTHROPIC_API_KEY='****'; "
            "$env:ANTHROPIC_AUTH_TOKEN='abcd****ijkl'; "
            "$env:ANTHROPIC_BASE_URL='http://x/it''s'; "
            "$env:CLAUDE_CONFIG_DIR='C:/cfg'; "
            "$env:CLAUDE_SECRET_THING='<empty>'; "
            "claude --print --model m");
  EXPECT_EQ(adapter.command_line("", {}, {"--print"}), "claude --print");
}

TEST(ClaudePlugin, RegistersOnceWithItsMeta) {
  AdapterRegistry registry;
  register_claude_code_plugin(registry, {.logger = CapturedLog().logger()});
  auto meta = registry.get_meta("claude_code");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "Claude Code");
  EXPECT_THAT(meta->description, ::testing::EndsWith(" - 使用 claude 命令行工具"));
  EXPECT_EQ(meta->config_dir, ".claude");
  EXPECT_EQ(meta->default_path, "claude");

  model::BaseAgent agent;
  agent.type = "claude_code";
  auto a = registry.get_adapter(&agent);
  auto b = registry.get_adapter(&agent);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  auto* claude = dynamic_cast<ClaudeAdapter*>(a.get());
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->cli_path(), "claude");  // the default program
  EXPECT_NE(dynamic_cast<ToolResultSender*>(a.get()), nullptr);
}

}  // namespace
}  // namespace orbana::agent::claude_code
