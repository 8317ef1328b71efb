/*
 * Drives OpenCodeAdapter end to end against a fake agent program and checks both sides of the
 * exchange: the outcome and chunks the caller gets, and the JSON lines the child received. The
 * fixture points the base agent at the fake, whose behaviour a test picks through FAKE_CLI_*
 * variables and which writes its start and its input to a record file. A test sets variables and
 * agent fields, builds an adapter, runs a request, then reads the record back. Questions are
 * answered from a second thread while the run is still going. The remaining tests cover the
 * configuration document, failure classes, the health probe and the plug-in's registration.
 */
#include "service/agent/plugins/open_code/acp_adapter.h"

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_wait.h"
#include "service/agent/diagnostics.h"
#include "service/agent/plugins/common/test_fake_cli.h"
#include "service/agent/registry.h"

namespace orbana::agent::open_code {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// The fake's record: its start (argv, env, cwd), then each line it got.
struct Record {
  // Stays a null Json when the record holds no line that parses, so a lookup such as start["argv"]
  // then compares unequal instead of finding stale data.
  Json start;
  std::vector<Json> received;

  // The messages of one method, in order.
  std::vector<Json> of(std::string_view method) const {
    // Responses carry no "method", so value() gives them "" and they match no method asked for. A
    // test that wants a response has to walk `received` itself.
    std::vector<Json> out;
    for (const auto& m : received)
      if (m.value("method", "") == method) out.push_back(m);
    return out;
  }
};

// Can be called while the child is still writing: CancellingTheRunStopsTheAgent polls it until
// "initialize" shows up. The result is a snapshot, so a later look needs a new call.
Record read_record(const std::string& path) {
  Record r;
  std::istringstream lines(testing::read_file(path));
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    auto j = parse_json(line);
    // A line caught half written does not parse and is passed over. `first` is left alone by it,
    // so the start entry is still the first line that parses.
    if (!j) continue;
    if (first) {
      r.start = *j;
      first = false;
    } else {
      r.received.push_back(*j);
    }
  }
  return r;
}

// Fixture with one directory per test, which serves as the run's working folder and also holds the
// record. Adapters copy their settings from agent_ through adapter(), so a test changes agent_
// first and builds the adapter after.
class AcpAdapterTest : public ::testing::Test {
 protected:
  AcpAdapterTest() {
    agent_.type = "open_code";
    agent_.cli_path = testing::fake_cli("fake-opencode");
    // Variables inherited from the shell would switch the fake into another mode, so the common
    // ones are cleared and a test sets just what it needs.
    env_.set("FAKE_CLI_RECORD", dir_.file("record.jsonl"))
        .unset("FAKE_CLI_MODE")
        .unset("FAKE_CLI_SCRIPT")
        .unset("FAKE_CLI_INPUT_ID")
        .unset("FAKE_CLI_REJECT_RESOLVE")
        .unset("FAKE_CLI_STOP_REASON");
  }

  Record record() const { return read_record(dir_.file("record.jsonl")); }

  // The random invocation id gives each run its own key for send_tool_result. The nil id is
  // special to the adapter, and the test about it overwrites this field.
  ExecutionRequest request(std::string input = "hi") const {
    ExecutionRequest req;
    req.input = std::move(input);
    req.work_dir = dir_.path();
    req.invocation_id = Uuid::random();
    return req;
  }

  // Builds an adapter with short bounds so that a silent or lingering agent costs little time.
  // AcpTimeouts::start keeps its 30 s default here; a test that needs another opening limit sets
  // the timeouts itself.
  std::unique_ptr<OpenCodeAdapter> adapter() {
    auto a = std::make_unique<OpenCodeAdapter>(agent_, services_);
    AcpTimeouts t;
    // Together with exit_wait this puts the kill 600 ms after the child's input closed, against 10
    // s with the defaults.
    t.close_wait = 300ms;
    t.exit_wait = 300ms;
    t.answer_wait = 2s;
    t.health = 2s;
    a->set_timeouts(t);
    return a;
  }

  struct Run {
    ExecutionOutcome outcome;
    std::vector<Chunk> chunks;
  };
  // Runs one request to its end and collects the chunks in the order they were handed on. `also`
  // is called inside the adapter's callback after the chunk is stored, so blocking in it blocks
  // the sink.
  Run run(BaseAcpAdapter& a, const ExecutionRequest& req, ContextPtr ctx = background(),
          std::function<void(const Chunk&)> also = {}) {
    Run r;
    r.outcome = a.execute_with_stream(ctx, req, [&](const Chunk& c) {
      r.chunks.push_back(c);
      if (also) also(c);
    });
    return r;
  }

  // Order matters from here down: services_ is initialised from sink_, so sink_ has to be declared
  // before it.
  TempDir dir_;
  ScopedEnv env_;
  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
  // Debug level lets the tests assert on, or rule out, any message the adapter logs.
  AdapterServices services_{.logger = std::make_shared<log::Logger>(
                                log::Level::Debug, std::vector<log::Output>{{sink_, log::Encoding::Json, false}}, sink_)};
  model::BaseAgent agent_;
};

// Reduces chunks to the names of their kinds, so a whole stream's order can be compared in one
// assertion.
std::vector<std::string> types(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.emplace_back(to_text(c.kind));
  return out;
}

TEST_F(AcpAdapterTest, RunHandshakesInOrderAndStreamsTheUpdates) {
  // The inherited value must lose: the child is expected to see "1" below, because the adapter
  // lays its own entries over the environment.
  env_.set("OPENCODE_PURE", "0");
  auto a = adapter();
  auto req = request("fix it");
  req.config_dir = dir_.file("cfg");
  auto r = run(*a, req);
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error->message();
  EXPECT_EQ(r.outcome.result->session_id, "ses_fake_1");
  // Made of the two text chunks, at positions 1 and 6 of the list below; the thinking, tool and
  // status chunks between and before them add nothing.
  EXPECT_EQ(r.outcome.result->output, "Hello world");  // text chunks only
  EXPECT_THAT(types(r.chunks), ElementsAre("thinking", "text", "tool_use", "tool_result", "usage", "status", "text"));
  // Index 2 is the tool_use chunk and index 5 the status chunk of the order just checked.
  EXPECT_EQ(r.chunks[2].tool_input, Json({{"command", "ls"}}));
  EXPECT_EQ(r.chunks[5].content, "[1] [done] look");

  Record rec = record();
  EXPECT_EQ(rec.start["argv"], Json::array({"acp"}));
  EXPECT_EQ(rec.start["cwd"], dir_.str());
  EXPECT_EQ(rec.start["env"]["OPENCODE_PURE"], "1");
  EXPECT_EQ(rec.start["env"]["OPENCODE_CONFIG_DIR"], dir_.file("cfg"));
  // agent_ has no address, token or model here, so the document is empty and the variable is left
  // out altogether, not set to "".
  EXPECT_FALSE(rec.start["env"].contains("OPENCODE_CONFIG_CONTENT"));

  ASSERT_EQ(rec.received.size(), 3u);  // nothing between session/new and session/prompt
  // Compared as text, which also pins the order of the keys and the absence of spaces; the two
  // messages after it are compared as parsed documents.
  EXPECT_EQ(dump_json(rec.received[0]),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":2025,)"
            R"("clientCapabilities":{"promptCapabilities":{"image":false,"embeddedContext":false}}}})");
  // Request ids count up from 1 in sending order: initialize 1, session/new 2, session/prompt 3.
  // Other tests rely on this, reading the prompt's answer under id 3 and expecting the first tool
  // answer to go out as 4.
  EXPECT_EQ(rec.received[1], Json::parse(R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":")" +
                                         dir_.str() + R"(","mcpServers":[]}})"));
  EXPECT_EQ(rec.received[2], Json::parse(R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"ses_fake_1",)"
                                         R"("prompt":[{"type":"text","text":"<user>\nfix it\n</user>\n"}]}})"));
  // The message belongs to a configured model; without one there is nothing to skip.
  EXPECT_THAT(sink_->text(), Not(HasSubstr("ACP: skipping session/set_model")));
  EXPECT_EQ(a->get_current_process(), nullptr);
}

// Checks which parts of the document appear for which settings, without starting a child.
TEST_F(AcpAdapterTest, ConfigurationDocumentVariants) {
  struct Row {
    const char* url;
    const char* token;
    const char* model;
    const char* want;  // "" for no document
  };
  // Each setting adds its own part. The address and the key go into "options", which is present
  // even when empty, as the row with only a model shows. A model adds two things: its entry under
  // "models" and the top-level choice with the provider in front, so "gpt-x" becomes
  // "orbana/gpt-x".
  const Row rows[] = {
      {"", "", "", ""},
      {"http://llm.local/v1", "", "",
       R"({"provider":{"orbana":{"name":"Orbana Provider","npm":"@ai-sdk/openai-compatible","options":{"baseURL":"http://llm.local/v1"}}}})"},
      {"", "", "gpt-x",
       R"({"provider":{"orbana":{"name":"Orbana Provider","npm":"@ai-sdk/openai-compatible","options":{},)"
       R"("models":{"gpt-x":{"id":"gpt-x","name":"gpt-x"}}}},"model":"orbana/gpt-x"})"},
      {"http://llm.local/v1", "key-123", "gpt-x",
       R"({"provider":{"orbana":{"name":"Orbana Provider","npm":"@ai-sdk/openai-compatible",)"
       R"("options":{"apiKey":"key-123","baseURL":"http://llm.local/v1"},)"
       R"("models":{"gpt-x":{"id":"gpt-x","name":"gpt-x"}}}},"model":"orbana/gpt-x"})"},
  };
  for (const auto& row : rows) {
    model::BaseAgent agent;
    agent.api_url = row.url;
    agent.api_token = row.token;
    agent.default_model = row.model;
    const std::string doc = build_open_code_config_content(agent);
    // An empty document is not JSON, so this row is compared as a string and never reaches the
    // parser.
    if (*row.want == '\0') {
      EXPECT_EQ(doc, "");
      continue;
    }
    auto got = parse_json(doc);
    ASSERT_TRUE(got) << doc;
    // Ordered objects: equal only with the same keys in the same order.
    EXPECT_EQ(*got, *parse_json(row.want)) << doc;
  }
}

// The key takes two routes: unmasked into the child's environment, masked into whatever is logged.
// Both are checked from the same run.
TEST_F(AcpAdapterTest, ProviderSettingsReachTheChildWithTheKeyMaskedInTheLog) {
  agent_.api_url = "http://llm.local/v1";
  agent_.api_token = "abcd-0123456789-0123456789-01-ijkl";  // long enough to show a quarter
  agent_.default_model = "gpt-x";
  agent_.git_bash_path = "C:/Git/bin/bash.exe";
  auto a = adapter();
  auto r = run(*a, request());
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error->message();
  Record rec = record();
  // The default mask_key = false gives the real document, which the child needs in order to log in
  // to its provider.
  EXPECT_EQ(rec.start["env"]["OPENCODE_CONFIG_CONTENT"], build_open_code_config_content(agent_));
  EXPECT_EQ(rec.start["env"]["OPENCODE_GIT_BASH_PATH"], "C:/Git/bin/bash.exe");
  EXPECT_FALSE(rec.start["env"].contains("OPENCODE_CONFIG_DIR"));
  EXPECT_EQ(rec.received.size(), 3u);

  const std::string logged = sink_->text();
  EXPECT_THAT(logged, HasSubstr(R"(ACP: skipping session/set_model, using CONFIG_CONTENT model)"));
  EXPECT_THAT(logged, HasSubstr(R"("configModel":"orbana/gpt-x")"));
  EXPECT_THAT(logged, Not(HasSubstr("abcd-0123456789-0123456789-01-ijkl")));

  auto req = request();
  // The quote in the path checks the escaping: inside a single-quoted PowerShell string a quote is
  // written twice, so it's becomes it''s. No run uses this request, so the folder need not exist.
  req.work_dir = "C:/it's";
  EXPECT_EQ(a->powershell_command(req),
            "cd 'C:/it''s'; $env:OPENCODE_PURE='1'; $env:OPENCODE_GIT_BASH_PATH='C:/Git/bin/bash.exe'; "
            "$env:OPENCODE_CONFIG_CONTENT='" +
                build_open_code_config_content(agent_, true) + "'; " + agent_.cli_path + " 'acp'");
  // Of the 34 characters only the first four and the last four remain, eight in all, which is
  // under a quarter.
  EXPECT_THAT(build_open_code_config_content(agent_, true), HasSubstr(R"("apiKey":"abcd****ijkl")"));
  // With eight characters, four from each end would show the entire key, so a key this short is
  // masked completely. The function reads agent_ on each call, so the adapter built earlier plays
  // no part.
  agent_.api_token = "12345678";
  EXPECT_THAT(build_open_code_config_content(agent_, true), HasSubstr(R"("apiKey":"****")"));
}

// When session/new is answered without an id, the adapter makes up a UUID. The same one must go
// into the prompt and into the result, or the caller would store an id the agent was never given.
TEST_F(AcpAdapterTest, MissingSessionIdGetsAFreshOne) {
  env_.set("FAKE_CLI_MODE", "no-session-id").set("FAKE_CLI_STOP_REASON", "refusal");
  auto a = adapter();
  auto r = run(*a, request());
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error->message();  // a refusal still ends well
  const std::string id = r.outcome.result->session_id;
  EXPECT_TRUE(Uuid::parse(id)) << id;
  // at() throws if no prompt was recorded, which fails the test cleanly where [] would read past
  // the end.
  EXPECT_EQ(record().of("session/prompt").at(0)["params"]["sessionId"], id);
}

TEST_F(AcpAdapterTest, FailuresNameTheirStep) {
  // Only the first row waits out its limit; the others answer, and their
  // limit leaves a loaded machine room to start the agent.
  struct Row {
    const char* mode;
    std::chrono::seconds limit;
    std::string want;
    const char* exit;  // how the CLI ended; not looked at when empty
  };
  // In the first row the context's 1 s runs out long before the adapter's own 30 s for the
  // opening, so the reason is the context's "deadline exceeded" and not the text about not
  // answering as OpenCode.
  const Row rows[] = {
      {"no-init", 1s, "ACP: initialize handshake failed: ACP request initialize timed out: context deadline exceeded", ""},
      {"new-error", 30s, "ACP: session/new failed: ACP RPC error -32000: session creation failed", ""},
      // A CLI that dies mid-prompt: its own last words and how it ended.
      {"die", 30s,
       "ACP: session/prompt failed: ACP request session/prompt failed: agent output ended; CLI error: Error: provider "
       "refused the request\n",
       "exit status 3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    ScopedEnv env;
    env.set("FAKE_CLI_MODE", row.mode);
    auto a = adapter();
    auto [ctx, cancel] = with_timeout(background(), row.limit);
    auto r = run(*a, request(), ctx);
    ASSERT_FALSE(r.outcome.ok());
    EXPECT_EQ(r.outcome.error->message(), row.want);
    // A failed run still has a result once the child was started; it carries how the child ended,
    // which the "die" row reads next.
    ASSERT_TRUE(r.outcome.result);
    if (*row.exit != '\0') {
      EXPECT_EQ(r.outcome.result->exit_status, row.exit);
    }
  }

  // Here the program cannot be started at all, so the error names the start and no protocol step.
  // Only the beginning is compared because the rest is the system's own wording.
  agent_.cli_path = dir_.file("no-such-agent");
  auto r = run(*adapter(), request());
  ASSERT_FALSE(r.outcome.ok());
  EXPECT_THAT(r.outcome.error->message(), StartsWith("ACP: failed to start CLI process: "));
}

// A recorded refusal of OpenCode: its error answer to the prompt, and the
// file of what it wrote on standard error.
struct RecordedRefusal {
  // Copied whole from the recording, so that the fake can send back the same object, including
  // fields beyond its code and message.
  Json error;
  std::string stderr_file;
};
RecordedRefusal recorded_refusal(const std::string& name) {
  const std::string data = std::string(ORBANA_SOURCE_DIR) + "/src/service/agent/plugins/open_code/testdata/real-cli/";
  RecordedRefusal out;
  out.stderr_file = data + name + ".stderr.txt";
  std::istringstream lines(testing::read_file(data + name + ".stdout.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // Id 3 is the session/prompt request. The null default keeps lines without an id from
    // matching, and the is_object() check has to come first because value() throws on anything but
    // an object.
    auto doc = parse_json(line);
    if (doc && doc->is_object() && doc->value("id", Json()) == 3 && doc->contains("error")) out.error = (*doc)["error"];
  }
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function with a result
  // cannot do.
  EXPECT_TRUE(out.error.is_object()) << name;
  return out;
}

// What the agent did, as the adapter hands it on, decides the failure's
// class: its own error answer in a known form, an opening it never
// answered within our limit, a program that never started. Words that
// merely mention a session are its own.
TEST_F(AcpAdapterTest, FailuresCarryWhatHappenedForTheirClass) {
  struct Row {
    const char* name;
    const char* mode;
    const char* message;
    CliSaid said;
    const char* type;
  };
  // Three rows share the same step and differ only in the agent's words, so the class must come
  // from the message. The last one sends no words at all and is classed by the limit that passed.
  const Row rows[] = {
      {"a refused token", "new-error", "ProviderAuthError: the token was refused by the provider (401)", CliSaid::NoLogin,
       "cli_login"},
      {"no model service", "new-error", "{ service: \"session\", error: \"fetch failed\" }", CliSaid::Nothing,
       "cli_exited"},
      {"a usage limit", "new-error", "Session limit reached ∙ resets 5pm", CliSaid::LimitReached, "usage_limit"},
      // Alive, but not answering in our time: a slow start, not a wrong program.
      {"no answer to the opening", "no-init", "", CliSaid::Nothing, "cli_slow_start"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env;
    env.set("FAKE_CLI_MODE", row.mode).set("FAKE_CLI_ERROR_MESSAGE", row.message);
    auto a = std::make_unique<OpenCodeAdapter>(agent_, services_);
    AcpTimeouts t;
    // Only the agent that never answers waits out its limit; the others
    // leave a loaded machine room to start.
    t.start = std::string_view(row.mode) == "no-init" ? 1s : 30s;
    t.close_wait = 300ms;
    t.exit_wait = 300ms;
    a->set_timeouts(t);
    auto req = request();
    req.session_id = "ses_1";  // OpenCode never resumes: no resume was tried
    auto r = run(*a, req);
    ASSERT_FALSE(r.outcome.ok());
    ASSERT_TRUE(r.outcome.result);
    EXPECT_FALSE(r.outcome.result->resumed);
    EXPECT_EQ(r.outcome.result->said, row.said);
    // The class is worked out from the error together with the result, where `said` holds what was
    // recognised in the agent's answer.
    EXPECT_EQ(get_error_type(failure_facts(*r.outcome.error, &*r.outcome.result)), row.type);
  }
  agent_.cli_path = dir_.file("no-such-agent");
  auto r = run(*adapter(), request());
  ASSERT_FALSE(r.outcome.ok());
  // With no child there is nothing said and no exit status, so the error alone, with a null
  // result, has to be enough for the class.
  EXPECT_EQ(get_error_type(failure_facts(*r.outcome.error, nullptr)), "cli_start_failed");
}

// What OpenCode 1.19.5 said when its model service refused a prompt
// (testdata/real-cli, see its README): its error answer, and the same
// error printed over many lines on standard error. The person reads that
// message whole, never an object's tail; the class reads the kind OpenCode
// names for the error, else the service's words it passes on.
TEST_F(AcpAdapterTest, RecordedRefusalsAreReadWholeAndForTheirClass) {
  struct Row {
    const char* recording;
    CliSaid said;
    const char* type;
  };
  // The five recordings cover the kinds of refusal that get a class of their own; each must give
  // the same `said` and error type when replayed.
  const Row rows[] = {
      {"opencode_unauthorized", CliSaid::NoLogin, "cli_login"},
      {"opencode_usage_limit", CliSaid::LimitReached, "usage_limit"},
      {"opencode_rate_limit", CliSaid::RateLimited, "api_rate_limited"},
      {"opencode_server_error", CliSaid::Overloaded, "api_overloaded"},
      {"opencode_prompt_too_long", CliSaid::PromptTooLong, "context_overflow"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.recording);
    const RecordedRefusal recorded = recorded_refusal(row.recording);
    ScopedEnv env;
    // The error travels as JSON text in its variable, while standard error is given as the path of
    // the recorded file.
    env.set("FAKE_CLI_MODE", "prompt-error")
        .set("FAKE_CLI_ERROR", dump_json(recorded.error))
        .set("FAKE_CLI_STDERR", recorded.stderr_file);
    auto r = run(*adapter(), request());
    ASSERT_FALSE(r.outcome.ok());
    ASSERT_TRUE(r.outcome.result);
    // Built from three parts: the step with the RPC code, the agent's message, then its standard
    // error in full. Reading the expected text from the recording makes a cut or reordered line
    // fail the comparison.
    EXPECT_EQ(r.outcome.error->message(), "ACP: session/prompt failed: ACP RPC error -32603: " +
                                              recorded.error["message"].get<std::string>() +
                                              "; CLI error: " + testing::read_file(recorded.stderr_file));
    EXPECT_EQ(r.outcome.result->said, row.said);
    const FailureFacts f = failure_facts(*r.outcome.error, &*r.outcome.result);
    EXPECT_EQ(get_error_type(f), row.type);
  }
}

// Where the advice quotes what the CLI wrote, it quotes a message printed
// over several lines whole.
TEST_F(AcpAdapterTest, AdviceQuotesAMessageOverSeveralLinesWhole) {
  const RecordedRefusal recorded = recorded_refusal("opencode_server_error");
  Json unknown = recorded.error;
  // Words that match no known refusal, so the failure falls through to "cli_exited", the class
  // whose advice quotes the CLI's own output.
  unknown["message"] = "Internal error: something new";
  ScopedEnv env;
  env.set("FAKE_CLI_MODE", "prompt-error")
      .set("FAKE_CLI_ERROR", dump_json(unknown))
      .set("FAKE_CLI_STDERR", recorded.stderr_file);
  auto r = run(*adapter(), request());
  ASSERT_FALSE(r.outcome.ok());
  ASSERT_TRUE(r.outcome.result);
  const FailureFacts f = failure_facts(*r.outcome.error, &*r.outcome.result);
  ASSERT_EQ(get_error_type(f), "cli_exited");
  const std::string quoted = generate_error_suggestions(f, "").front();
  // rfind with position 0 can match only at the start, so this is a prefix test. The prefix ends
  // after the first quoted line, which opens the object.
  EXPECT_EQ(quoted.rfind("Agent 的命令行工具（CLI）运行失败，它最后输出的几行：\n  Error handling request {\n", 0), 0u)
      << quoted;
  // The closing brace must be the last thing quoted. With the opening line checked above, that
  // shows the message was cut at neither end; both lines carry the advice's two-space indent.
  EXPECT_TRUE(quoted.ends_with("\n  }")) << quoted;
}

TEST_F(AcpAdapterTest, OutputLineLimitIsTenMiBWithItsLineFeed) {
  struct Row {
    const char* bytes;
    bool fits;
  };
  // 10 MiB is 10 * 1024 * 1024 = 10485760 bytes, line feed included, so 10485759 bytes of text
  // plus the feed still fit and one byte more does not. The line too long fails the step that was
  // waiting for it, here initialize.
  for (const Row row : {Row{"10485760", true}, Row{"10485761", false}}) {
    SCOPED_TRACE(row.bytes);
    ScopedEnv env;
    env.set("FAKE_CLI_MODE", "long-init").set("FAKE_CLI_LINE_BYTES", row.bytes);
    auto r = run(*adapter(), request());
    if (row.fits) {
      ASSERT_TRUE(r.outcome.ok()) << r.outcome.error->message();
      EXPECT_FALSE(r.outcome.result->output.empty());
    } else {
      ASSERT_FALSE(r.outcome.ok());
      EXPECT_EQ(r.outcome.error->message(),
                "ACP: initialize handshake failed: ACP request initialize failed: line too long (limit 10485760 bytes)");
    }
  }
}

// The prompt is already answered when the agent refuses to leave, so killing it must not turn the
// run into a failure or lose its output.
TEST_F(AcpAdapterTest, AnAgentThatOutlivesItsInputIsKilledWithinTheBound) {
  env_.set("FAKE_CLI_MODE", "linger");
  auto a = adapter();
  const auto started = std::chrono::steady_clock::now();
  auto r = run(*a, request());
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error->message();
  // The kill is due after 300 ms + 300 ms; 3 s leaves room for a slow start yet stays below the 10
  // s that the default bounds would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(r.outcome.result->output, "Hello world");
}

TEST_F(AcpAdapterTest, CancellingTheRunStopsTheAgent) {
  env_.set("FAKE_CLI_MODE", "no-init");
  auto a = adapter();
  auto [ctx, cancel] = with_cancel(background());
  // The run blocks, so it gets a thread of its own and this one stays free to cancel. `running` is
  // declared last because a future from std::async waits for its task when destroyed, and the task
  // refers to `a` and `ctx`.
  auto running = std::async(std::launch::async, [&] { return run(*a, request(), ctx); });
  // Cancelled while it waits for the agent's answer to initialize.
  ASSERT_TRUE(testing_support::eventually([&] { return !record().of("initialize").empty(); }, 60s));
  cancel();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  auto r = running.get();
  ASSERT_FALSE(r.outcome.ok());
  EXPECT_EQ(r.outcome.error->message(),
            "ACP: initialize handshake failed: ACP request initialize timed out: context canceled");
}

TEST_F(AcpAdapterTest, PermissionRequestsAreApprovedAndUnknownRequestsRefused) {
  env_.set("FAKE_CLI_MODE", "permission");
  auto a = adapter();
  auto r = run(*a, request());
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error->message();
  // The fake puts the replies it got into its text: the option chosen for the permission, and the
  // error code for a request the adapter does not know. In JSON-RPC -32601 means "method not
  // found".
  EXPECT_EQ(r.outcome.result->output, "permission=opt-always unknown=-32601");
  EXPECT_THAT(types(r.chunks), ElementsAre("text"));  // the permission itself is no chunk
  Record rec = record();
  auto approvals = rec.of("session/resolve_permission");
  ASSERT_EQ(approvals.size(), 1u);
  // It has no "id", so it is a notification that expects no answer. It goes out once, besides the
  // reply to the request itself.
  EXPECT_EQ(approvals[0], Json::parse(R"({"jsonrpc":"2.0","method":"session/resolve_permission","params":{"allow":"allow_always"}})"));
}

// Runs the same question three ways: the answer is accepted, the answer is rejected so that the
// notification has to follow, or the agent has also sent a request of its own that needs a
// response.
class QuestionTest : public AcpAdapterTest, public ::testing::WithParamInterface<const char*> {};

// The engine answers from another thread while the run waits for the agent.
TEST_P(QuestionTest, TheAnswerReachesTheAgent) {
  const std::string variant = GetParam();
  env_.set("FAKE_CLI_MODE", "question");
  if (variant == "reject-resolve") env_.set("FAKE_CLI_REJECT_RESOLVE", "1");
  if (variant == "input-request") env_.set("FAKE_CLI_INPUT_ID", "1");
  auto a = adapter();
  auto req = request();
  std::promise<Status> answered;
  // Written by the answering thread and read only after join(), which orders the two accesses, so
  // it needs no lock.
  std::shared_ptr<AgentProcess> during;
  std::thread answerer;
  // The callback only starts the thread and returns, so the run goes on while the answer is sent.
  // tool_id is copied because the chunk is a reference that may end with the callback; `a` and
  // `req` are safe to refer to since the thread is joined before they go.
  auto r = run(*a, req, background(), [&](const Chunk& c) {
    if (c.kind != ChunkKind::Question) return;
    answerer = std::thread([&, tool_id = c.tool_id] {
      during = a->get_current_process();
      answered.set_value(a->send_tool_result(req.invocation_id, tool_id, "red"));
    });
  });
  // Without a question the thread was never started, and join() on it would throw.
  ASSERT_TRUE(answerer.joinable());
  answerer.join();
  auto sent = answered.get_future().get();
  EXPECT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error->message();
  EXPECT_EQ(r.outcome.result->output, "answer: red");
  // The child is visible only while its session waits for an answer: set during the question, null
  // again after the run.
  EXPECT_NE(during, nullptr);
  EXPECT_EQ(a->get_current_process(), nullptr);

  ASSERT_EQ(r.chunks.front().kind, ChunkKind::Question);
  EXPECT_EQ(r.chunks.front().tool_id, "call_q1");
  ASSERT_EQ(r.chunks.front().questions.size(), 2u);
  EXPECT_EQ(r.chunks.front().questions[0].options.size(), 2u);

  Record rec = record();
  auto resolves = rec.of("session/resolve_tool_call");
  ASSERT_EQ(resolves.size(), 1u);
  // Id 4 follows the prompt's 3, which is still unanswered at this point; both requests are open
  // at once.
  EXPECT_EQ(resolves[0], Json::parse(R"({"jsonrpc":"2.0","id":4,"method":"session/resolve_tool_call",)"
                                     R"("params":{"toolCallId":"call_q1","response":"red"}})"));
  // The notification is a fallback, sent only after the request was refused. In the other variants
  // a second delivery of the same answer would be an error.
  EXPECT_EQ(rec.of("session/resolve_user_input").size(), variant == "reject-resolve" ? 1u : 0u);
  bool responded = false;
  for (const auto& m : rec.received) {
    // A response is a message with an id and no method. 200 is the id the fake gave its own
    // request, apart from the ids the adapter counts up, and the response has to repeat it.
    if (!m.contains("method") && m.value("id", Json()) == Json(200)) {
      responded = true;
      EXPECT_EQ(m["result"], Json::parse(R"({"toolCallId":"call_q1","response":"red"})"));
    }
  }
  EXPECT_EQ(responded, variant == "input-request");
}

// A sink that blocks (the engine waiting on a browser's full queue) while
// the person answers: the answer still returns.
TEST_F(AcpAdapterTest, AnAnswerReturnsWhileTheSinkBlocks) {
  env_.set("FAKE_CLI_MODE", "question");
  env_.set("FAKE_CLI_INPUT_ID", "1");
  env_.set("FAKE_CLI_UPDATE_AFTER_QUESTION", "1");
  auto a = adapter();
  auto req = request();
  std::promise<Status> answered;
  // Taken before the run, because the callback waits on it while the other thread sets the
  // promise.
  auto answer = answered.get_future();
  std::thread answerer;
  bool returned_while_blocked = false;
  auto r = run(*a, req, background(), [&](const Chunk& c) {
    if (c.kind == ChunkKind::Question) {
      answerer = std::thread([&, tool_id = c.tool_id] {
        answered.set_value(a->send_tool_result(req.invocation_id, tool_id, "red"));
      });
    } else if (c.kind == ChunkKind::Text && c.content == "pondering") {
      // Waiting here holds the sink. 6 s is well over the 2 s that adapter() allows for the
      // agent's response, so an answer delivered by the fallback still counts, and the wait ends
      // as soon as the answer is ready.
      returned_while_blocked = answer.wait_for(6s) == std::future_status::ready;
    }
  });
  ASSERT_TRUE(answerer.joinable());
  answerer.join();
  EXPECT_TRUE(returned_while_blocked);
  const Status sent = answer.get();
  EXPECT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error->message();
  // "pondering" arrives first and the reply after it; text chunks are joined with nothing between
  // them.
  EXPECT_EQ(r.outcome.result->output, "ponderinganswer: red");
}

INSTANTIATE_TEST_SUITE_P(Variants, QuestionTest, ::testing::Values("resolve", "reject-resolve", "input-request"),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "reject-resolve" becomes "reject_resolve".
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

TEST_F(AcpAdapterTest, AnswersNeedARegisteredSession) {
  auto a = adapter();
  // No run has started, so nothing is registered under any id and the call fails at once without a
  // child.
  auto sent = a->send_tool_result(Uuid::nil(), "call_q1", "red");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "ACP: session not found for invocation 00000000-0000-0000-0000-000000000000");

  // A run of the nil invocation never registers its question.
  env_.set("FAKE_CLI_MODE", "question");
  auto req = request();
  req.invocation_id = Uuid::nil();
  // The agent asks and waits, but no answer can reach it, so the run would not finish by itself.
  // Cancelling from the answering thread is what ends it.
  auto [ctx, cancel] = with_cancel(background());
  std::thread answerer;
  // Set before cancel() and read after the join, so it is complete by the time it is checked.
  Status late;
  auto r = run(*a, req, ctx, [&](const Chunk& c) {
    if (c.kind != ChunkKind::Question) return;
    answerer = std::thread([&, tool_id = c.tool_id] {
      late = a->send_tool_result(Uuid::nil(), tool_id, "red");
      cancel();  // nobody can answer: stop the run
    });
  });
  answerer.join();
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message(), StartsWith("ACP: session not found for invocation "));
  EXPECT_FALSE(r.outcome.ok());
}

TEST_F(AcpAdapterTest, HealthProbe) {
  auto a = adapter();
  EXPECT_TRUE(a->check_health(background()));
  Record rec = record();
  // The child reports its folder with symbolic links resolved, so the expected path is resolved
  // too; on some systems the temporary folder is itself a link.
  EXPECT_EQ(rec.start["cwd"], std::filesystem::canonical(std::filesystem::temp_directory_path()).string());
  // The probe has no request, and so no configuration folder to pass on.
  EXPECT_FALSE(rec.start["env"].contains("OPENCODE_CONFIG_DIR"));
  // No session is opened and no prompt is sent, so a probe does not make the agent do any work.
  ASSERT_EQ(rec.received.size(), 1u);
  EXPECT_EQ(rec.received[0]["method"], "initialize");

  env_.set("FAKE_CLI_MODE", "no-init");
  auto silent = adapter()->check_health(background());
  ASSERT_FALSE(silent);
  // The 2 s health limit set in adapter() ran out, since the background context has no deadline of
  // its own.
  EXPECT_EQ(silent.error().message(),
            "ACP: health check initialize failed: ACP request initialize timed out: context deadline exceeded");

  // A program that starts, prints nothing and exits. Its message differs from the silent one's: it
  // says the program does not look like OpenCode, not that time ran out.
  agent_.cli_path = "/bin/true";
  auto mute = adapter()->check_health(background());
  ASSERT_FALSE(mute);
  EXPECT_THAT(mute.error().message(), EndsWith(": CLI（/bin/true）没有任何回应：它不像是 OpenCode 命令行工具"));

  agent_.cli_path = dir_.file("missing");
  auto missing = adapter()->check_health(background());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("ACP: health check start failed: "));
}

TEST(OpenCodePlugin, RegistersWithItsMeta) {
  AdapterRegistry registry;
  register_open_code_plugin(registry, {.logger = testing::CapturedLog().logger()});
  auto meta = registry.get_meta("open_code");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "OpenCode");
  EXPECT_EQ(meta->description, "OpenCode CLI via ACP - 结构化输出");
  EXPECT_EQ(meta->config_dir, ".opencode");
  EXPECT_EQ(meta->default_path, "opencode");
  // No cli_path is set, so the adapter has to fall back to the plug-in's default, as the last
  // check confirms.
  model::BaseAgent agent;
  agent.type = "open_code";
  auto adapter = registry.get_adapter(&agent);
  // A plain pointer into the object that `adapter` owns, valid only as long as that shared pointer
  // is held.
  auto* oc = dynamic_cast<OpenCodeAdapter*>(adapter.get());
  ASSERT_NE(oc, nullptr);
  EXPECT_EQ(oc->cli_path(), "opencode");
}

}  // namespace
}  // namespace orbana::agent::open_code
