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

// A new CLI session is begun only for a resumed run whose CLI said it does
// not have the session; words about sessions anywhere else (a login whose
// "OAuth session expired") never cost the thread its conversation.
TEST(ErrorClassification, OnlyASessionTheCliDoesNotHaveBeginsAnew) {
  // Each row after the first changes exactly one fact of the first row, the only one that expects
  // a new session. Together they show that four things must hold at once: a failure, a result, a
  // resumed run and the CLI's NoSuchSession.
  struct Row {
    const char* name;
    bool failed;
    bool with_result;
    bool resumed;
    CliSaid said;
    bool begins_anew;
  };
  const Row rows[] = {
      {"a resumed session the CLI does not have", true, true, true, CliSaid::NoSuchSession, true},
      {"the same words in a new session", true, true, false, CliSaid::NoSuchSession, false},
      {"a lapsed login in a resumed run", true, true, true, CliSaid::NoLogin, false},
      {"a usage limit in a resumed run", true, true, true, CliSaid::LimitReached, false},
      {"a resumed run that failed saying nothing known", true, true, true, CliSaid::Nothing, false},
      {"a failure with no result", true, false, true, CliSaid::NoSuchSession, false},
      {"a run that did not fail", false, true, true, CliSaid::NoSuchSession, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ExecutionOutcome outcome;
    // The failing rows all carry this same text, which speaks of an expired session. Since one of
    // them begins anew and the others do not, the verdict cannot come from the words.
    if (row.failed) {
      outcome.error = Error(ErrorKind::Internal,
                            "adapter execution failed: CLI error: Failed to authenticate: OAuth session expired and could "
                            "not be refreshed\n");
    }
    // Without a result, the row's resumed and said values never reach the outcome. resume_missed
    // has to accept the empty optional and answer false rather than read through it.
    if (row.with_result) {
      outcome.result.emplace();
      outcome.result->resumed = row.resumed;
      outcome.result->said = row.said;
    }
    // run_tool acts on this answer: true makes it forget the thread's cached session, clear the
    // session id and run the adapter a second time. A wrong true would therefore cost the
    // conversation.
    EXPECT_EQ(resume_missed(outcome), row.begins_anew);
  }
}

// A failure's class and advice follow from what happened (whether the CLI
// started, answered its handshake, was resumed, how it ended, a known form
// of its words, our sweep), never from words found anywhere in its text.
TEST(ErrorClassification, TheClassFollowsWhatHappened) {
  // The rows are filled by position, and type and advice come after members with defaults, so a
  // row has to spell out everything up to advice. Only retries and status can be left off the end.
  // A member added in the middle shifts the values of the rows.
  struct Row {
    const char* name;
    Error error;
    bool ran = true;
    bool resumed = false;
    std::string exit_status;
    std::string subtype;
    CliSaid said = CliSaid::Nothing;
    std::string words;
    const char* type;
    const char* advice;  // the first suggestion
    // The count reaches the advice only for some classes: 10 retries of a 529 add "CLI 已重试 10
    // 次，仍未成功", a 500 with 0 retries leaves that clause out, and a refused login with 10 retries
    // mentions none.
    int retries = 0;
    // The HTTP status is quoted in the advice for a rate limit or an overloaded service, as in
    // "HTTP 529". A login refused with 401 or a usage limit with 429 keeps the same advice as a
    // row with no status.
    int status = 0;
  };
  // This prefix names the protocol and a failed request, and its row has the kind Unavailable, yet
  // the expected class is cli_exited: neither the wrapping text nor the kind may decide it.
  const std::string oc_prompt = "adapter execution failed: ACP: session/prompt failed: ACP request session/prompt failed: ";
  const Row rows[] = {
      {"a token the provider refused",
       Error(ErrorKind::Internal, "adapter execution failed: CLI error: ProviderAuthError: the token was refused by the "
                                  "provider (401)\n"),
       true, false, "exit status 1", "", CliSaid::NoLogin, "ProviderAuthError: the token was refused by the provider (401)\n",
       "cli_login", "Agent 的命令行工具（CLI）没有可用的登录（见上面的错误详情，那是它自己的话）"},
      {"a session limit in a fresh thread",
       Error(ErrorKind::Internal, "adapter execution failed: CLI error: Session limit reached ∙ resets 5pm\n"), true, false,
       "exit status 1", "", CliSaid::LimitReached, "Session limit reached ∙ resets 5pm\n", "usage_limit",
       "Agent 的命令行工具（CLI）所用账号的用量已到上限（见上面的错误详情，那是它自己的话）"},
      {"a session limit in a resumed thread",
       Error(ErrorKind::Internal, "adapter execution failed: CLI error: Session limit reached ∙ resets 5pm\n"), true, true,
       "exit status 1", "", CliSaid::LimitReached, "Session limit reached ∙ resets 5pm\n", "usage_limit",
       "Agent 的命令行工具（CLI）所用账号的用量已到上限（见上面的错误详情，那是它自己的话）"},
      {"a usage limit with its reset time",
       Error(ErrorKind::Internal, "adapter execution failed: CLI error: Claude AI usage limit reached|1765000000\n"), true,
       false, "exit status 1", "", CliSaid::LimitReached, "Claude AI usage limit reached|1765000000\n", "usage_limit",
       "Agent 的命令行工具（CLI）所用账号的用量已到上限（见上面的错误详情，那是它自己的话）"},
      {"a proxy's timeout, in the CLI's words",
       Error(ErrorKind::Internal, "adapter execution failed: CLI error: Error: proxy timeout after 60000ms\n"), true, false,
       "exit status 1", "", CliSaid::Nothing, "Error: proxy timeout after 60000ms\n", "cli_exited",
       "Agent 的命令行工具（CLI）运行失败，它最后输出的几行：\n  Error: proxy timeout after 60000ms"},
      {"OpenCode without its model service, a thread's first run",
       Error(ErrorKind::Unavailable, oc_prompt + "ACP RPC error -32603: Internal error; CLI error: ERROR { service: "
                                                 "\"session\", error: \"fetch failed\" }\n"),
       true, false, "signal: killed", "", CliSaid::Nothing, "ERROR { service: \"session\", error: \"fetch failed\" }\n",
       "cli_exited", "Agent 的命令行工具（CLI）运行失败，它最后输出的几行：\n  ERROR { service: \"session\", error: \"fetch failed\" }"},
      {"a session phrase in a fresh run is the CLI's own",
       Error(ErrorKind::Internal, "adapter execution failed: CLI error: mcp: session not found on server github\n"), true,
       false, "exit status 1", "", CliSaid::Nothing, "mcp: session not found on server github\n", "cli_exited",
       "Agent 的命令行工具（CLI）运行失败，它最后输出的几行：\n  mcp: session not found on server github"},
      {"a login word inside other words",
       Error(ErrorKind::Internal, "adapter execution failed: CLI error: npm warn: you are not logged in to the registry\n"),
       true, false, "exit status 2", "", CliSaid::Nothing, "npm warn: you are not logged in to the registry\n",
       "cli_exited", "Agent 的命令行工具（CLI）运行失败，它最后输出的几行：\n  npm warn: you are not logged in to the registry"},
      {"a permission word in the CLI's words",
       Error(ErrorKind::Internal, "adapter execution failed: CLI error: Bash permission was denied by settings\n"), true,
       false, "exit status 1", "", CliSaid::Nothing, "Bash permission was denied by settings\n", "cli_exited",
       "Agent 的命令行工具（CLI）运行失败，它最后输出的几行：\n  Bash permission was denied by settings"},
      {"a conversation too long for the model",
       Error(ErrorKind::Internal, "adapter execution failed: CLI error: Prompt is too long\n"), true, false,
       "exit status 1", "", CliSaid::PromptTooLong, "Prompt is too long\n", "context_overflow", "上下文过长，建议开启新会话"},
      {"the CLI ran out of turns",
       Error(ErrorKind::Internal, "adapter execution failed: CLI execution failed: exit status 1"), true, false,
       "exit status 1", "error_max_turns", CliSaid::Nothing, "", "max_turns",
       "Agent 用完了命令行工具（CLI）允许的轮数，这次的工作没有做完"},
      {"OpenCode that never answered its handshake in our time",
       Error(ErrorKind::Deadline,
             "adapter execution failed: ACP: initialize handshake failed: opencode did not answer as OpenCode (ACP) "
             "within 30s",
             &kCliNoHandshake),
       true, false, "signal: killed", "", CliSaid::Nothing, "", "cli_slow_start",
       "Agent 的命令行工具（CLI）已启动，但没有在限定时间内完成 OpenCode（ACP）握手，服务器已停止这次执行"},
      {"a program that ended without answering as OpenCode",
       Error(ErrorKind::Unavailable,
             "adapter execution failed: ACP: initialize handshake failed: cat ended without answering as OpenCode (ACP)",
             &kCliNoHandshake),
       true, false, "exit status 0", "", CliSaid::Nothing, "", "cli_no_handshake",
       "Agent 的命令行工具（CLI）没有按 OpenCode（ACP）协议应答就结束了"},
      {"a refused key in a resumed thread",
       Error(ErrorKind::Internal,
             "adapter execution failed: CLI error: Failed to authenticate. API Error: 401 Invalid bearer token\n"),
       true, true, "exit status 1", "", CliSaid::NoLogin, "Failed to authenticate. API Error: 401 Invalid bearer token\n",
       "cli_login", "Agent 的命令行工具（CLI）没有可用的登录（见上面的错误详情，那是它自己的话）", 10, 401},
      {"a login whose refresh was refused, in a resumed thread",
       Error(ErrorKind::Internal,
             "adapter execution failed: CLI error: Failed to authenticate: OAuth session expired and could not be "
             "refreshed\n"),
       true, true, "exit status 1", "", CliSaid::NoLogin,
       "Failed to authenticate: OAuth session expired and could not be refreshed\n", "cli_login",
       "Agent 的命令行工具（CLI）没有可用的登录（见上面的错误详情，那是它自己的话）"},
      {"a usage limit, as the Claude CLI says it",
       Error(ErrorKind::Internal, "adapter execution failed: CLI error: You've hit your 5-hour limit · resets 9:46am (UTC)\n"),
       true, true, "exit status 1", "", CliSaid::LimitReached, "You've hit your 5-hour limit · resets 9:46am (UTC)\n",
       "usage_limit", "Agent 的命令行工具（CLI）所用账号的用量已到上限（见上面的错误详情，那是它自己的话）", 0, 429},
      {"a rate limit the CLI retried for minutes",
       Error(ErrorKind::Internal,
             "adapter execution failed: CLI error: API Error: Request rejected (429) · Number of request tokens has "
             "exceeded your per-minute rate limit\n"),
       true, false, "exit status 1", "", CliSaid::RateLimited, "", "api_rate_limited",
       "模型服务暂时限制了请求频率（HTTP 429），这不是账号的用量上限；CLI 已重试 10 次，仍未成功", 10, 429},
      {"an overloaded service",
       Error(ErrorKind::Internal, "adapter execution failed: CLI error: API Error: 529 Overloaded. This is a server-side "
                                  "issue, usually temporary — try again in a moment.\n"),
       true, false, "exit status 1", "", CliSaid::Overloaded, "", "api_overloaded",
       "模型服务暂时过载或在它那一端出错（HTTP 529）；CLI 已重试 10 次，仍未成功", 10, 529},
      {"a service failing on its side, tried once",
       Error(ErrorKind::Internal, "adapter execution failed: CLI error: API Error: 500 Internal server error.\n"), true,
       false, "exit status 1", "", CliSaid::Overloaded, "", "api_overloaded", "模型服务暂时过载或在它那一端出错（HTTP 500）",
       0, 500},
      {"a prompt too long, as the Claude CLI says it",
       Error(ErrorKind::Internal, "adapter execution failed: CLI error: Prompt is too long · the request is ~250000 "
                                  "tokens (limit 200000) but this conversation is only ~2585 tokens\n"),
       true, true, "exit status 1", "", CliSaid::PromptTooLong, "", "context_overflow", "上下文过长，建议开启新会话", 0, 400},
      {"an API error the CLI reports with a timeout word",
       Error(ErrorKind::Internal, "adapter execution failed: CLI error: API Error: Request timeout (proxy)\n"), true,
       false, "exit status 1", "", CliSaid::ApiError, "API Error: Request timeout (proxy)\n", "api_error",
       "API 调用失败，请检查 API 配置和网络连接"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh result for each row, so that no field of one row leaks into the next.
    ExecutionResult result;
    result.resumed = row.resumed;
    result.exit_status = row.exit_status;
    result.result_subtype = row.subtype;
    result.said = row.said;
    result.cli_words = row.words;
    result.service_retries = row.retries;
    result.service_status = row.status;
    // The result goes in by pointer because a run may have none. facts_of in the engine passes
    // null in the same way when the adapter returned no result.
    const FailureFacts f = failure_facts(row.error, row.ran ? &result : nullptr);
    EXPECT_EQ(get_error_type(f), row.type);
    // A session id is given for resumed rows only. The loop below then shows that an id alone adds
    // no line about a failed resume when the cause was a login, a limit or a long prompt.
    const auto advice = generate_error_suggestions(f, row.resumed ? "0123456789abcdef" : "");
    // A fatal check, because front() on an empty vector is undefined behaviour.
    ASSERT_FALSE(advice.empty());
    EXPECT_EQ(advice.front(), row.advice);
    for (const auto& line : advice) {
      // No row is told that a resume fell back, nor that it failed: each
      // failed for a cause of its own.
      EXPECT_EQ(line.find("降级"), std::string::npos) << line;
      EXPECT_EQ(line.find("会话恢复尝试失败"), std::string::npos) << line;
    }
  }
}

// The classes that come from what the engine and the adapter know before
// the CLI says anything: not started, swept, a refused resume.
TEST(ErrorClassification, StartSweepAndResume) {
  const Error not_started(ErrorKind::Internal,
                          R"(failed to start command: exec: "claude": executable file not found in $PATH)", &kCliNotStarted);
  EXPECT_EQ(get_error_type(failure_facts(not_started, nullptr)), "cli_start_failed");
  // Without the fact, the same words are not a start failure.
  EXPECT_EQ(get_error_type(failure_facts(Error(ErrorKind::Internal, not_started.message()), nullptr)), "unknown");

  const Error swept(ErrorKind::Deadline, "agent inactive for timeout, no output activity");
  FailureFacts sf = failure_facts(swept, nullptr);
  // failure_facts is given no stop reason, so the caller has to set this flag. facts_of does so
  // after finding kInactiveReason as the run's stop reason.
  sf.swept = true;
  EXPECT_EQ(get_error_type(sf), "cli_timeout");
  const auto swept_advice = generate_error_suggestions(sf, "");
  // The size is asserted first because the next line reads index 2, the suggestion that names the
  // setting a person can change.
  ASSERT_EQ(swept_advice.size(), 3u);
  EXPECT_NE(swept_advice[2].find("agent.inactive_timeout"), std::string::npos);

  const Error refused(ErrorKind::Internal,
                      "adapter execution failed: CLI error: No conversation found with session ID: 0b9f\n");
  ExecutionResult resumed;
  resumed.resumed = true;
  resumed.exit_status = "exit status 1";
  resumed.said = CliSaid::NoSuchSession;
  // session_error needs both facts: the run was resumed and the CLI said NoSuchSession. The copy
  // below turns off only resumed, and the same error becomes cli_exited.
  EXPECT_EQ(get_error_type(failure_facts(refused, &resumed)), "session_error");
  // Comparing the whole vector also fixes the order: the general advice comes first and the line
  // naming the session comes last.
  EXPECT_EQ(generate_error_suggestions(failure_facts(refused, &resumed), "abcde"),
            (std::vector<std::string>{"会话恢复失败，已尝试降级到新会话", "如问题持续，建议清理旧会话缓存",
                                      "会话恢复尝试失败 (sessionID: abcde...)"}));
  ExecutionResult fresh = resumed;
  fresh.resumed = false;
  EXPECT_EQ(get_error_type(failure_facts(refused, &fresh)), "cli_exited");
  // Facts with nothing filled in must still give a class, so get_error_type has to cope with
  // having neither an error nor a result.
  EXPECT_EQ(get_error_type(FailureFacts{}), "unknown");
}

TEST(ErrorClassification, SuggestionsNameTheResumedSession) {
  const Error e(ErrorKind::Internal, "exit status 1");
  FailureFacts f = failure_facts(e, nullptr);
  // Set by hand because no result was passed that could say the run was resumed.
  f.resume_tried = true;
  // The id has 36 characters and only its first 8 are shown, followed by three dots.
  EXPECT_EQ(generate_error_suggestions(f, "0123456789abcdef0123456789abcdef0123"),
            (std::vector<std::string>{"请检查日志获取详细信息", "会话恢复尝试失败 (sessionID: 01234567...)"}));
  // An id shorter than 8 characters is shown whole, and the dots are added all the same.
  EXPECT_EQ(generate_error_suggestions(f, "abcde").back(), "会话恢复尝试失败 (sessionID: abcde...)");
  f.resume_tried = false;
  // With resume_tried off the id is ignored, which leaves only the general advice.
  EXPECT_EQ(generate_error_suggestions(f, "abcde").size(), 1u);
  ExecutionResult exited;
  // The tool left no words here, so the advice falls back to quoting the exit status.
  exited.exit_status = "exit status 2";
  const Error failed(ErrorKind::Internal, "CLI execution failed: exit status 2");
  EXPECT_EQ(generate_error_suggestions(failure_facts(failed, &exited), "").front(),
            "Agent 的命令行工具（CLI）运行失败，退出状态：exit status 2");
  // Only the last lines of a long error output, blank ones left out.
  ExecutionResult wrote;
  // There are six lines with text and five are kept: counting back from l6 gives l2 to l6 and
  // drops l1. The blank line between l2 and l3 does not use up one of the five.
  wrote.cli_words = "l1\nl2\n\nl3\nl4\nl5\nl6\n";
  EXPECT_EQ(generate_error_suggestions(failure_facts(failed, &wrote), "").front(),
            "Agent 的命令行工具（CLI）运行失败，它最后输出的几行：\n  l2\n  l3\n  l4\n  l5\n  l6");
  // With neither words nor an exit status, the advice says that no reason was given and points to
  // the error details above it.
  const ExecutionResult quiet;
  EXPECT_EQ(generate_error_suggestions(failure_facts(failed, &quiet), "").front(),
            "Agent 的命令行工具（CLI）运行失败，没有说明原因（见上面的错误详情）");
  ExecutionResult login;
  login.said = CliSaid::NoLogin;
  const auto login_advice = generate_error_suggestions(failure_facts(failed, &login), "");
  ASSERT_EQ(login_advice.size(), 2u);
  EXPECT_NE(login_advice[1].find("/login"), std::string::npos);
  // The CLI said the login was the trouble, so advice about the network would send the person the
  // wrong way.
  EXPECT_EQ(login_advice[1].find("网络"), std::string::npos);
}

TEST(ErrorReport, SectionsAndLengthThresholds) {
  const Error boom(ErrorKind::Internal, "boom");
  const FailureFacts e = failure_facts(boom, nullptr);
  // The whole text is compared, so the order of the sections and the blank lines between them are
  // fixed too. A null request leaves out the section on the request.
  EXPECT_EQ(build_detailed_error_output(e, nullptr, {"请检查日志获取详细信息"}),
            "执行失败\n\n错误类型: unknown\n\n错误详情: boom\n\n建议:\n- 请检查日志获取详细信息\n\n详细信息请查看 server.log\n");
  ExecutionResult killed;
  killed.exit_status = "signal: killed";
  // An empty list of suggestions drops its heading as well. The exit status goes straight under
  // the error details, and having one turns the class from unknown into cli_exited.
  EXPECT_EQ(build_detailed_error_output(failure_facts(boom, &killed), nullptr, {}),
            "执行失败\n\n错误类型: cli_exited\n\n错误详情: boom\n退出状态: signal: killed\n\n详细信息请查看 server.log\n");

  ExecutionRequest req;
  // The first report sits exactly on each threshold: an id of 8 characters, an input of 10000 and
  // a history of 500 lines. None of them may cause a cut or a warning.
  req.session_id = "12345678";
  req.work_dir = "/w";
  req.input = std::string(10000, 'x');
  // The test keeps this non-const pointer to the layers the request shares, so the line added to
  // layer1 further down is seen by the second report without setting the context again.
  auto layers = std::make_shared<ContextLayers>();
  // The length of the history is measured by its newlines, so 500 of them read as about 500 lines.
  layers->layer1 = std::string(500, '\n');
  req.context = layers;
  auto base = std::make_shared<model::BaseAgent>();
  // No role config is set on the request, so the model in the report has to come from the base
  // agent.
  base->default_model = "m1";
  req.base_agent = base;
  const std::string short_report = build_detailed_error_output(e, &req, {});
  EXPECT_NE(short_report.find("- SessionID: 12345678\n"), std::string::npos);
  EXPECT_NE(short_report.find("- 工作目录: /w\n"), std::string::npos);
  // The request's config_dir is empty, and a field without a value gets no line rather than an
  // empty one.
  EXPECT_EQ(short_report.find("- 配置目录"), std::string::npos);
  EXPECT_NE(short_report.find("- 模型: m1\n"), std::string::npos);
  EXPECT_NE(short_report.find("- 输入长度: 10000 字符\n"), std::string::npos);
  EXPECT_EQ(short_report.find("输入较长"), std::string::npos);
  EXPECT_NE(short_report.find("- 对话历史: 约 500 行\n"), std::string::npos);
  EXPECT_EQ(short_report.find("历史较长"), std::string::npos);
  EXPECT_EQ(short_report.find("建议:"), std::string::npos);

  // One step past each threshold: 9 characters of id are cut to 8 plus dots, 10001 characters of
  // input and 501 lines of history each bring their warning.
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
  // This folder is written into the report, so the first case shows that the reason taken from the
  // report leaves it out.
  req.work_dir = "/srv/secret/place";
  // The message has two lines and only the first may reach the reason.
  const Error boom(ErrorKind::Internal, "CLI error: boom\nmore");
  const std::string report = build_detailed_error_output(failure_facts(boom, nullptr), &req, {"retry"});
  struct Case {
    std::string output;
    std::size_t max_bytes;
    std::string reason;
  };
  // In the third case the characters take 3 bytes each, so a limit of 7 falls inside the third one
  // and the cut moves back to 6 bytes. The ellipsis is added outside the limit, which makes the
  // reason 9 bytes long. The second case skips an empty line and one of spaces only.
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
  // A text exactly as long as the limit comes back unchanged, with no marker.
  EXPECT_EQ(truncate_head_tail(std::string(800, 'a'), 800), std::string(800, 'a'));
  const std::string text = std::string(1000, 'h') + std::string(1000, 't');
  const std::string cut = truncate_head_tail(text, 800);
  ASSERT_EQ(cut.size(), 800u);
  // The count in the marker is the text's length less the limit, in whole thousands once it is
  // large enough: 2000 - 800 = 1200 reads as 1k.
  const std::string marker = "\n\n[...truncated 1k chars...]\n\n";
  // The marker takes 30 bytes of the 800. Of the 770 left, the head gets 40 percent, 308 bytes,
  // and the tail the remaining 462, so the end of the text keeps the larger share.
  const std::size_t head = (800 - marker.size()) * 40 / 100;
  EXPECT_EQ(cut.substr(0, head), std::string(head, 'h'));
  EXPECT_EQ(cut.substr(head, marker.size()), marker);
  EXPECT_EQ(cut.substr(head + marker.size()), std::string(800 - head - marker.size(), 't'));
  // Here the marker is 31 bytes long, so the head is 469 * 40 / 100 = 187 bytes. The two newlines
  // that open the marker put the bracket at 189.
  EXPECT_EQ(truncate_head_tail(std::string(600, 'x'), 500).find("[...truncated 100 chars...]"), 189u);
  // A limit of 10 has no room for the marker, so the text is simply cut to its first 10 bytes.
  EXPECT_EQ(truncate_head_tail("abcdefghijklmnopqrstuvwxyz0123456789", 10), "abcdefghij");
}

TEST(TruncateHeadTail, NeverSplitsACharacter) {
  // Three-byte characters: every possible cut position lands inside one.
  std::string text;
  for (int i = 0; i < 400; ++i) text += "汉";
  // The text is 1200 bytes long. Divided by 3, these limits leave remainders of 1, 1, 2, 0 and 2,
  // so cuts both on and off a character's edge are tried.
  for (std::size_t limit : {100u, 499u, 500u, 501u, 800u}) {
    const std::string cut = truncate_head_tail(text, limit);
    EXPECT_LE(cut.size(), limit);
    // The 6 allows for one three-byte character at the end of the head and one at the start of the
    // tail.
    EXPECT_GE(cut.size() + 6, limit) << "no more than one character lost at each cut";
    EXPECT_TRUE(is_valid_utf8(cut)) << limit;
  }
  // The limit covers the kept text but not the dots: one character of 3 bytes fits into 4, and the
  // result is 6 bytes long.
  EXPECT_EQ(cut_with_ellipsis("汉汉汉", 4), "汉...");
  EXPECT_EQ(cut_with_ellipsis("short", 100), "short");
}

TEST(FullPrompt, TagsLayersAndInput) {
  ContextLayers l;
  l.layer0 = "sys";
  l.layer2 = "art";
  // layer1 is empty and gets no tags at all. prepare_tool stores this text as the record's
  // full_prompt and announces it, while the tool is handed the layers and the input separately.
  EXPECT_EQ(format_full_prompt(&l, "do it"),
            "<system>\nsys\n</system>\n\n<artifacts>\nart\n</artifacts>\n\n<user>\ndo it\n</user>\n");
  EXPECT_EQ(format_full_prompt(nullptr, "Direct message from A"), "<a2a_input>\nDirect message from A\n</a2a_input>\n");
}

TEST(ContentBlockJson, OmitsEmptyFieldsAndRoundTrips) {
  ContentBlockData b;
  b.id = "tool-1";
  b.type = BlockType::ToolUse;
  b.timestamp = 5;
  // The comparison is on the dumped text, so the order of the keys counts as well as which of them
  // are left out.
  EXPECT_EQ(dump_json(to_json(b)), R"({"id":"tool-1","type":"tool_use","timestamp":5})");
  b.input = Json::object();  // empty input is left out
  EXPECT_FALSE(to_json(b).contains("input"));
  b.input = Json{{"a", 1}};
  b.status = BlockStatus::Success;
  // Filled by position: header, question, whether several answers may be chosen, then the options,
  // each with a label, a description and a preview.
  b.questions.push_back(QuestionItem{"H", "Q?", true, {{"l", "d", ""}}});
  b.is_error = true;
  b.completed_at = 9;
  auto back = blocks_from_json_text(dump_json(blocks_to_json({b})));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  // Both sides are compared as JSON, so this covers just the fields that to_json writes.
  EXPECT_EQ(dump_json(to_json((*back)[0])), dump_json(to_json(b)));
  // One field of the wrong type refuses the whole list, and so does a top level that is not an
  // array. The caller gets no partly read list.
  EXPECT_FALSE(blocks_from_json_text(R"([{"id":5}])"));
  EXPECT_FALSE(blocks_from_json_text("{}"));
}

// Stored lists may hold kinds and statuses this engine never makes, or
// none: reading them and writing them back, as JSON or as rows, keeps them.
TEST(ContentBlockJson, KindsTheEngineDoesNotMakeSurviveARoundTrip) {
  // The keys stand in the order to_json writes them, because the text is compared character for
  // character after the round trip.
  const std::string stored =
      R"([{"id":"r1","type":"tool_result","content":"x","timestamp":1,"status":"error"},)"
      R"({"id":"b2","type":"","timestamp":2},)"
      R"({"id":"b3","type":"image","timestamp":3,"status":"waiting_user_input"},)"
      R"({"id":"q4","type":"question","timestamp":4,"status":"Success"}])";
  auto blocks = blocks_from_json_text(stored);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 4u);
  EXPECT_EQ((*blocks)[0].type, BlockType::ToolResult);
  // An empty kind reads as Other yet must be written back as "", so a block has to keep the stored
  // word beside the enum value. The same goes for the status "Success" below.
  EXPECT_EQ((*blocks)[1].type, BlockType::Other);
  EXPECT_EQ((*blocks)[1].status, BlockStatus::None);
  EXPECT_EQ((*blocks)[2].status, BlockStatus::WaitingUserInput);
  EXPECT_EQ((*blocks)[3].status, BlockStatus::Other);  // names match exactly
  EXPECT_EQ(dump_json(blocks_to_json(*blocks)), stored);

  std::vector<ContentBlockData> from_rows;
  // The row is given an invocation id that the stored text lacks. It must not appear in the JSON
  // made from the block read back.
  for (const auto& b : *blocks) from_rows.push_back(from_row(to_row(b, "inv")));
  EXPECT_EQ(dump_json(blocks_to_json(from_rows)), stored);
}

TEST(AdapterContractJson, UsageAndQuestions) {
  TokenUsage u;
  // Figures that are zero are left out, so a run with no usage gives an empty object.
  EXPECT_EQ(dump_json(to_json(u)), "{}");
  u.output_tokens = 3;
  u.cost_usd = 0.5;
  EXPECT_EQ(dump_json(to_json(u)), R"({"outputTokens":3,"costUsd":0.5})");
  // "Question" and "multiselect" are accepted although to_json writes "question" and
  // "multiSelect", and the unknown key "x" is ignored.
  auto qs = questions_from_json(parse_json(R"([{"Question":"Q","multiselect":true,"options":[{"label":"A"}],"x":1}])").value());
  ASSERT_TRUE(qs);
  ASSERT_EQ(qs->size(), 1u);
  EXPECT_EQ((*qs)[0].question, "Q");
  EXPECT_TRUE((*qs)[0].multi_select);
  // Unlike usage, a question is written with all of its fields: the header, description and
  // preview that the input lacked come out as empty strings.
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
  // The factory makes a new Dummy on each call, which is what lets LookupsAndCopies expect two
  // lookups to give different adapters.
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
    // The stamps rise with each chunk: 1000 for the first, 1001 for the second.
    std::int64_t ms = 1000;
    // Both chunks join into one text block, which is why the last block taken below holds the
    // whole "Hello world".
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
    // The callback gets the blocks by value, and what it returns becomes the kept list. end_run
    // calls decide_ending inside it, so the ending is decided on exactly the blocks that were
    // handed over.
    const auto kept = run->end_blocks([&](std::vector<ContentBlockData> blocks) {
      given = text_of(blocks);
      return blocks;
    });
    EXPECT_EQ(given, "Hello world");
    // The kept list is full in both cases, because end_run still needs it to write the ending of a
    // run that has left the table.
    EXPECT_EQ(text_of(*kept), "Hello world");
    EXPECT_EQ(text_of(run->blocks()), left ? "" : "Hello world");
    EXPECT_EQ(run->text_so_far(), "Hello world");
    // execute_agent asks for this block after end_run and hands it to the buffer, so giving the
    // blocks to the ending must not lose it.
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
  // The times are passed in rather than read from a clock, so the 48 hours below cost no waiting.
  const Clock::MonoTime t0{};
  // is_stale also reports through two out-parameters. The test does not need them, so the helper
  // supplies them and returns only the verdict, always with a limit of 600 seconds.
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
      // The tool itself gives a result for the question's own call id, so nothing waits for the
      // person any more and the ordinary limit counts again: 601 seconds after t0 the run is
      // stale.
      ASSERT_TRUE(run.apply(testing::tool_result_chunk("q1", "stdin is closed", true), ChunkStamp{t0, 1001, false}).applied);
      EXPECT_TRUE(stale(run, t0 + 601s));
      continue;
    }
    EXPECT_FALSE(stale(run, t0 + 48h));
    // The stamp of the claimed answer restarts the count. submit_answer passes the current time
    // here in the same way.
    ASSERT_TRUE(run.claim_answer("q1", "blue", ChunkStamp{t0 + 48h, 2000, false}));
    // Exactly 600 seconds after the answer is still within the limit and 601 is not, so the limit
    // itself is allowed.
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
  // An unknown type gives null rather than an error of its own. EngineImpl::get_adapter turns that
  // null into the Invalid error that names the type.
  EXPECT_EQ(r.get_adapter(&b), nullptr);
  b.type = "claude_code";
  auto a1 = r.get_adapter(&b);
  auto a2 = r.get_adapter(&b);
  ASSERT_TRUE(a1 && a2);
  // Each lookup makes an adapter of its own, so two runs of the same type do not share one through
  // the registry.
  EXPECT_NE(a1, a2);
  auto m = r.get_meta("open_code");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->config_dir, ".opencode");
  // get_meta hands out a copy: changing it must leave the registry's own entry as it was, which
  // the next line reads again.
  m->config_dir = "changed";
  EXPECT_EQ(r.get_meta("open_code")->config_dir, ".opencode");
  EXPECT_FALSE(r.get_meta("gpt"));
}

TEST(AdapterRegistryDeathTest, SecondRegistrationStopsTheProcess) {
  // The registry is built inside the statement because gtest runs that part in a child process.
  // The second registration ends only the child, and the text is matched against what it wrote to
  // stderr.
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
