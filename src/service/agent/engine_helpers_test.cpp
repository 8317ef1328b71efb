// The engine's pure helpers: error classification and reports, text cuts,
// content-block JSON, the plug-in registry, the adapter contract's JSON;
// and how a run hands its blocks to its ending.

#include <gtest/gtest.h>

#include "service/agent/content_block.h"
#include "service/agent/diagnostics.h"
#include "service/agent/registry.h"
#include "service/agent/run.h"
#include "service/agent/run_table.h"
#include "service/agent/test_builders.h"
#include "service/agent/text.h"
#include "base/utf8.h"

namespace orbana::agent {
namespace {

TEST(ErrorClassification, ClassesAndFallback) {
  struct Case {
    const char* text;
    const char* type;
    bool fallback;
  };
  const Case cases[] = {
      {"SESSION EXPIRED for abc", "session_error", true},
      {"Error: Session Not Found", "session_error", true},
      {"CLI error: No conversation found with session ID: 0b9f", "session_error", true},
      {"context deadline exceeded", "context_overflow", false},
      {"timeout while resuming session", "cli_timeout", false},
      {"API rate limit", "api_error", false},
      {"rapid failure", "api_error", false},  // "rapid" holds "api"
      {"token limit reached", "context_overflow", false},
      {"permission denied", "permission_error", false},
      {"context too large", "context_overflow", true},
      {"exit status 1", "unknown", false},
      {"CLI error: boom: the model is on fire\n", "cli_exited", false},
      {"CLI execution failed: exit status 2", "cli_exited", false},
      {"adapter execution failed: CLI error: boom\n", "cli_exited", false},
      {"CLI error: API rate limit", "api_error", false},
      {R"(failed to start command: exec: "claude": executable file not found in $PATH)", "cli_start_failed", false},
      {"ACP: failed to start CLI process: fork/exec /opt/opencode: permission denied", "cli_start_failed", false},
      {"adapter execution failed: CLI error: Not logged in · Please run /login", "cli_login", false},
      {"CLI error: Invalid API key · Please run /login", "cli_login", false},
      // Every OpenCode failure names its ACP request; that is no session fault.
      {"ACP: session/new failed: agent output ended", "cli_exited", false},
      {"ACP: session/prompt failed: CLI error: boom\n", "cli_exited", false},
      {"ACP: session/set_model failed: permission denied", "permission_error", false},
      {"ACP: session/prompt failed: Session not found", "session_error", true},
  };
  for (const auto& c : cases) {
    const Error e(ErrorKind::Internal, c.text);
    EXPECT_EQ(get_error_type(&e), c.type) << c.text;
    EXPECT_EQ(is_resume_fallback_error(&e), c.fallback) << c.text;
  }
  EXPECT_EQ(get_error_type(nullptr), "unknown");
  EXPECT_FALSE(is_resume_fallback_error(nullptr));
}

TEST(ErrorClassification, SuggestionsNameTheResumedSession) {
  const Error e(ErrorKind::Internal, "exit status 1");
  EXPECT_EQ(generate_error_suggestions(&e, "0123456789abcdef0123456789abcdef0123", true),
            (std::vector<std::string>{"请检查日志获取详细信息", "会话恢复尝试失败 (sessionID: 01234567...)"}));
  EXPECT_EQ(generate_error_suggestions(&e, "abcde", true).back(), "会话恢复尝试失败 (sessionID: abcde...)");
  EXPECT_EQ(generate_error_suggestions(&e, "abcde", false).size(), 1u);
  const Error exited(ErrorKind::Internal, "CLI execution failed: exit status 2");
  EXPECT_EQ(generate_error_suggestions(&exited, "", false).front(), "Agent 的命令行工具（CLI）中途退出，退出状态：exit status 2");
  // Only the last lines of a long error output, blank ones left out.
  const Error wrote(ErrorKind::Internal, "adapter execution failed: CLI error: l1\nl2\n\nl3\nl4\nl5\nl6\n");
  EXPECT_EQ(generate_error_suggestions(&wrote, "", false).front(),
            "Agent 的命令行工具（CLI）中途以失败状态退出，它最后输出的几行：\n  l2\n  l3\n  l4\n  l5\n  l6");
  const Error ended(ErrorKind::Internal, "ACP: session/prompt failed: agent output ended");
  EXPECT_EQ(generate_error_suggestions(&ended, "", false).front(), "Agent 的命令行工具（CLI）中途退出，没有说明原因（退出状态见上）");
  // The sweep's stop names the server's setting, not a timeout of the page.
  const Error swept(ErrorKind::Deadline, "agent inactive for timeout, no output activity");
  const auto swept_advice = generate_error_suggestions(&swept, "", false);
  ASSERT_EQ(swept_advice.size(), 3u);
  EXPECT_NE(swept_advice[2].find("agent.inactive_timeout"), std::string::npos);
  EXPECT_EQ(std::count_if(swept_advice.begin(), swept_advice.end(),
                          [](const std::string& s) { return s.find("增加超时时间") != std::string::npos; }),
            0);
  const Error login(ErrorKind::Internal, "CLI error: Not logged in · Please run /login");
  const auto login_advice = generate_error_suggestions(&login, "", false);
  ASSERT_EQ(login_advice.size(), 2u);
  EXPECT_NE(login_advice[1].find("/login"), std::string::npos);
  EXPECT_EQ(login_advice[1].find("网络"), std::string::npos);
  const Error t(ErrorKind::Internal, "timeout");
  EXPECT_EQ(generate_error_suggestions(&t, "", false),
            (std::vector<std::string>{"执行超时，可能是任务过于复杂", "建议简化任务或增加超时时间"}));
}

TEST(ErrorReport, SectionsAndLengthThresholds) {
  const Error e(ErrorKind::Internal, "boom");
  EXPECT_EQ(build_detailed_error_output(e, nullptr, {"请检查日志获取详细信息"}),
            "执行失败\n\n错误类型: unknown\n\n错误详情: boom\n\n建议:\n- 请检查日志获取详细信息\n\n详细信息请查看 server.log\n");
  EXPECT_EQ(build_detailed_error_output(e, nullptr, {}, "signal: killed"),
            "执行失败\n\n错误类型: unknown\n\n错误详情: boom\n退出状态: signal: killed\n\n详细信息请查看 server.log\n");

  ExecutionRequest req;
  req.session_id = "12345678";
  req.work_dir = "/w";
  req.input = std::string(10000, 'x');
  auto layers = std::make_shared<ContextLayers>();
  layers->layer1 = std::string(500, '\n');
  req.context = layers;
  auto base = std::make_shared<model::BaseAgent>();
  base->default_model = "m1";
  req.base_agent = base;
  const std::string short_report = build_detailed_error_output(e, &req, {});
  EXPECT_NE(short_report.find("- SessionID: 12345678\n"), std::string::npos);
  EXPECT_NE(short_report.find("- 工作目录: /w\n"), std::string::npos);
  EXPECT_EQ(short_report.find("- 配置目录"), std::string::npos);
  EXPECT_NE(short_report.find("- 模型: m1\n"), std::string::npos);
  EXPECT_NE(short_report.find("- 输入长度: 10000 字符\n"), std::string::npos);
  EXPECT_EQ(short_report.find("输入较长"), std::string::npos);
  EXPECT_NE(short_report.find("- 对话历史: 约 500 行\n"), std::string::npos);
  EXPECT_EQ(short_report.find("历史较长"), std::string::npos);
  EXPECT_EQ(short_report.find("建议:"), std::string::npos);

  req.session_id = "123456789";
  req.input += "x";
  layers->layer1 += "\n";
  const std::string long_report = build_detailed_error_output(e, &req, {});
  EXPECT_NE(long_report.find("- SessionID: 12345678...\n"), std::string::npos);
  EXPECT_NE(long_report.find("  (输入较长，可能影响处理)\n"), std::string::npos);
  EXPECT_NE(long_report.find("  (历史较长，可能接近上下文限制)\n"), std::string::npos);
}

// The reason a chat is told: the report's error line without its paths,
// else the first line that says something, cut at a character.
TEST(ErrorReport, FailureReasonIsOneShortLine) {
  ExecutionRequest req;
  req.work_dir = "/srv/secret/place";
  const std::string report =
      build_detailed_error_output(Error(ErrorKind::Internal, "CLI error: boom\nmore"), &req, {"retry"});
  struct Case {
    std::string output;
    std::size_t max_bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {report, 400, "CLI error: boom"},
      {"\n  \nthe agent ended without a reply; its last lines:\nx", 400,
       "the agent ended without a reply; its last lines:"},
      {"出错了出错了", 7, "出错…"},
      {"", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(failure_reason(c.output, c.max_bytes), c.reason);
  }
}

TEST(TruncateHeadTail, KeepsHeadAndTailWithinLimit) {
  EXPECT_EQ(truncate_head_tail(std::string(800, 'a'), 800), std::string(800, 'a'));
  const std::string text = std::string(1000, 'h') + std::string(1000, 't');
  const std::string cut = truncate_head_tail(text, 800);
  ASSERT_EQ(cut.size(), 800u);
  const std::string marker = "\n\n[...truncated 1k chars...]\n\n";
  const std::size_t head = (800 - marker.size()) * 40 / 100;
  EXPECT_EQ(cut.substr(0, head), std::string(head, 'h'));
  EXPECT_EQ(cut.substr(head, marker.size()), marker);
  EXPECT_EQ(cut.substr(head + marker.size()), std::string(800 - head - marker.size(), 't'));
  EXPECT_EQ(truncate_head_tail(std::string(600, 'x'), 500).find("[...truncated 100 chars...]"), 189u);
  EXPECT_EQ(truncate_head_tail("abcdefghijklmnopqrstuvwxyz0123456789", 10), "abcdefghij");
}

TEST(TruncateHeadTail, NeverSplitsACharacter) {
  // Three-byte characters: every possible cut position lands inside one.
  std::string text;
  for (int i = 0; i < 400; ++i) text += "汉";
  for (std::size_t limit : {100u, 499u, 500u, 501u, 800u}) {
    const std::string cut = truncate_head_tail(text, limit);
    EXPECT_LE(cut.size(), limit);
    EXPECT_GE(cut.size() + 6, limit) << "no more than one character lost at each cut";
    EXPECT_TRUE(is_valid_utf8(cut)) << limit;
  }
  EXPECT_EQ(cut_with_ellipsis("汉汉汉", 4), "汉...");
  EXPECT_EQ(cut_with_ellipsis("short", 100), "short");
}

TEST(FullPrompt, TagsLayersAndInput) {
  ContextLayers l;
  l.layer0 = "sys";
  l.layer2 = "art";
  EXPECT_EQ(format_full_prompt(&l, "do it"),
            "<system>\nsys\n</system>\n\n<artifacts>\nart\n</artifacts>\n\n<user>\ndo it\n</user>\n");
  EXPECT_EQ(format_full_prompt(nullptr, "Direct message from A"), "<a2a_input>\nDirect message from A\n</a2a_input>\n");
}

TEST(ContentBlockJson, OmitsEmptyFieldsAndRoundTrips) {
  ContentBlockData b;
  b.id = "tool-1";
  b.type = BlockType::ToolUse;
  b.timestamp = 5;
  EXPECT_EQ(dump_json(to_json(b)), R"({"id":"tool-1","type":"tool_use","timestamp":5})");
  b.input = Json::object();  // empty input is left out
  EXPECT_FALSE(to_json(b).contains("input"));
  b.input = Json{{"a", 1}};
  b.status = BlockStatus::Success;
  b.questions.push_back(QuestionItem{"H", "Q?", true, {{"l", "d", ""}}});
  b.is_error = true;
  b.completed_at = 9;
  auto back = blocks_from_json_text(dump_json(blocks_to_json({b})));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(dump_json(to_json((*back)[0])), dump_json(to_json(b)));
  EXPECT_FALSE(blocks_from_json_text(R"([{"id":5}])"));
  EXPECT_FALSE(blocks_from_json_text("{}"));
}

// Stored lists may hold kinds and statuses this engine never makes, or
// none: reading them and writing them back, as JSON or as rows, keeps them.
TEST(ContentBlockJson, KindsTheEngineDoesNotMakeSurviveARoundTrip) {
  const std::string stored =
      R"([{"id":"r1","type":"tool_result","content":"x","timestamp":1,"status":"error"},)"
      R"({"id":"b2","type":"","timestamp":2},)"
      R"({"id":"b3","type":"image","timestamp":3,"status":"waiting_user_input"},)"
      R"({"id":"q4","type":"question","timestamp":4,"status":"Success"}])";
  auto blocks = blocks_from_json_text(stored);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 4u);
  EXPECT_EQ((*blocks)[0].type, BlockType::ToolResult);
  EXPECT_EQ((*blocks)[1].type, BlockType::Other);
  EXPECT_EQ((*blocks)[1].status, BlockStatus::None);
  EXPECT_EQ((*blocks)[2].status, BlockStatus::WaitingUserInput);
  EXPECT_EQ((*blocks)[3].status, BlockStatus::Other);  // names match exactly
  EXPECT_EQ(dump_json(blocks_to_json(*blocks)), stored);

  std::vector<ContentBlockData> from_rows;
  for (const auto& b : *blocks) from_rows.push_back(from_row(to_row(b, "inv")));
  EXPECT_EQ(dump_json(blocks_to_json(from_rows)), stored);
}

TEST(AdapterContractJson, UsageAndQuestions) {
  TokenUsage u;
  EXPECT_EQ(dump_json(to_json(u)), "{}");
  u.output_tokens = 3;
  u.cost_usd = 0.5;
  EXPECT_EQ(dump_json(to_json(u)), R"({"outputTokens":3,"costUsd":0.5})");
  auto qs = questions_from_json(parse_json(R"([{"Question":"Q","multiselect":true,"options":[{"label":"A"}],"x":1}])").value());
  ASSERT_TRUE(qs);
  ASSERT_EQ(qs->size(), 1u);
  EXPECT_EQ((*qs)[0].question, "Q");
  EXPECT_TRUE((*qs)[0].multi_select);
  EXPECT_EQ(dump_json(to_json((*qs)[0])),
            R"({"header":"","question":"Q","multiSelect":true,"options":[{"label":"A","description":"","preview":""}]})");
  EXPECT_FALSE(questions_from_json(parse_json(R"([{"question":5}])").value()));
}

class Dummy final : public AgentAdapter {
 public:
  Status check_health(const ContextPtr&) override { return {}; }
  ExecutionOutcome execute_with_stream(const ContextPtr&, const ExecutionRequest&, const ChunkCallback&) override {
    return {};
  }
  std::shared_ptr<AgentProcess> get_current_process() override { return nullptr; }
};

PluginMeta meta(std::string type, std::string dir) {
  return PluginMeta{std::move(type), "N", "D", [](const model::BaseAgent&) { return std::make_shared<Dummy>(); },
                    std::move(dir), "prog"};
}

// The ending takes the blocks of a run still in the table, which then
// shows what the ending kept; a run the sweep took out of the table shows
// nothing, yet its blocks still reach its ending and its last block the
// block writer.
TEST(RunEndBlocks, TheEndingTakesTheBlocksEvenOfARunThatLeftTheTable) {
  log::Logger logger{log::Level::Fatal, {}, nullptr};
  auto config = std::make_shared<model::AgentRoleConfig>();
  config->name = "Dev";
  for (const bool left : {false, true}) {
    SCOPED_TRACE(left ? "left the table" : "in the table");
    const Uuid id = Uuid::random();
    auto run = std::make_shared<agent::Run>(agent::Run::Identity{id, Uuid::random(), config, nullptr, {}, {}, nullptr}, logger);
    RunTable table;
    ASSERT_TRUE(table.add(run));
    std::int64_t ms = 1000;
    for (const char* text : {"Hello ", "world"}) {
      Chunk c;
      c.kind = ChunkKind::Text;
      c.content = text;
      ASSERT_TRUE(run->apply(c, ChunkStamp{{}, ms++, true}).applied);
    }
    if (left) {
      ASSERT_TRUE(table.remove(id));
    }
    std::string given;
    const auto kept = run->end_blocks([&](std::vector<ContentBlockData> blocks) {
      given = text_of(blocks);
      return blocks;
    });
    EXPECT_EQ(given, "Hello world");
    EXPECT_EQ(text_of(*kept), "Hello world");
    EXPECT_EQ(text_of(run->blocks()), left ? "" : "Hello world");
    EXPECT_EQ(run->text_so_far(), "Hello world");
    const auto last = run->take_unsaved_last_block();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->content, "Hello world");
  }
}

// A run whose tool waits, alive, for the person's answer is never
// inactive, however long the person takes; once answered it has the whole
// limit again from the answer, not from the question. A tool that refused
// to wait is no such run.
TEST(RunInactivity, AQuestionWaitingForThePersonIsNeverStale) {
  using namespace std::chrono_literals;
  log::Logger logger{log::Level::Fatal, {}, nullptr};
  auto config = std::make_shared<model::AgentRoleConfig>();
  const Clock::MonoTime t0{};
  const auto stale = [](agent::Run& run, Clock::MonoTime at) {
    std::chrono::nanoseconds inactive{};
    bool tools = false;
    return run.is_stale(at, 600s, &inactive, &tools);
  };
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the tool refused to wait" : "the tool waits");
    agent::Run run(agent::Run::Identity{Uuid::random(), Uuid::random(), config, nullptr, {}, t0, nullptr}, logger);
    ASSERT_TRUE(run.apply(testing::question_chunk("q1", "Which colour?"), ChunkStamp{t0, 1000, false}).applied);
    if (refused) {
      ASSERT_TRUE(run.apply(testing::tool_result_chunk("q1", "stdin is closed", true), ChunkStamp{t0, 1001, false}).applied);
      EXPECT_TRUE(stale(run, t0 + 601s));
      continue;
    }
    EXPECT_FALSE(stale(run, t0 + 48h));
    ASSERT_TRUE(run.claim_answer("q1", "blue", ChunkStamp{t0 + 48h, 2000, false}));
    EXPECT_FALSE(stale(run, t0 + 48h + 600s));
    EXPECT_TRUE(stale(run, t0 + 48h + 601s));
  }
}

TEST(AdapterRegistry, LookupsAndCopies) {
  AdapterRegistry r;
  EXPECT_TRUE(r.get_types().empty());
  r.register_plugin(meta("claude_code", ".claude"));
  r.register_plugin(meta("open_code", ".opencode"));
  EXPECT_EQ(r.get_types().size(), 2u);
  EXPECT_EQ(r.get_adapter(nullptr), nullptr);
  model::BaseAgent b;
  b.type = "gpt";
  EXPECT_EQ(r.get_adapter(&b), nullptr);
  b.type = "claude_code";
  auto a1 = r.get_adapter(&b);
  auto a2 = r.get_adapter(&b);
  ASSERT_TRUE(a1 && a2);
  EXPECT_NE(a1, a2);
  auto m = r.get_meta("open_code");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->config_dir, ".opencode");
  m->config_dir = "changed";
  EXPECT_EQ(r.get_meta("open_code")->config_dir, ".opencode");
  EXPECT_FALSE(r.get_meta("gpt"));
}

TEST(AdapterRegistryDeathTest, SecondRegistrationStopsTheProcess) {
  EXPECT_DEATH(
      {
        AdapterRegistry r;
        r.register_plugin(meta("claude_code", ".claude"));
        r.register_plugin(meta("claude_code", ".claude"));
      },
      "plugin claude_code already registered");
}

}  // namespace
}  // namespace orbana::agent
