/*
 * Turns a failed agent run into a class name, advice, a readable report and a log entry.
 * failure_facts gathers what the error and the result tell, get_error_type reduces that to one
 * class, and the advice, the report and the log entry all use the class.
 * build_detailed_error_output writes the report as plain text, and failure_reason and
 * failure_class later read it back by its labels and first line, so wording changed on one side
 * must change on the other. No state is kept between calls.
 */
#include "service/agent/diagnostics.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/utf8.h"

namespace orbana::agent {

namespace {

// Counts lines, not messages; only the newest message may exceed it.
constexpr std::size_t kLastLines = 5;
// The report's line that holds the error itself.
constexpr std::string_view kDetailLabel = "错误详情: ";
// The line after it that says how the tool ended.
constexpr std::string_view kExitLabel = "退出状态: ";

// The last few non-empty lines of what the CLI wrote, indented under the
// suggestion that shows them; a message the CLI wrote over several lines
// is shown whole or not at all, but the last one always.
std::string last_lines(std::string_view text) {
  // Each inner list is one message, held as views into text; nothing is copied until the output is
  // built.
  std::vector<std::vector<std::string_view>> messages;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // Blank lines are dropped but do not end a message: an indented line after a blank one still
    // joins the message before it.
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      // A continuation line with nothing before it opens a message itself, so back() always has an
      // element.
      if (messages.empty() || !continues_message(line)) messages.emplace_back();
      messages.back().push_back(line);
    }
    // Leaves before nl + 1 is computed: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::size_t from = messages.size(), lines = 0;
  // Walks back from the newest message. With messages of 3, 3 and 2 lines it takes the 2, then 3
  // more to reach 5, and stops because another 3 would make 8. A last message of 9 lines is taken
  // whole and leaves no room for older ones.
  while (from > 0 && (from == messages.size() || lines + messages[from - 1].size() <= kLastLines)) {
    lines += messages[--from].size();
  }
  std::string out;
  for (std::size_t i = from; i < messages.size(); ++i) {
    for (const auto line : messages[i]) {
      // The break comes before each line, so the text can follow directly on the colon of the
      // suggestion.
      out += "\n  ";
      out += line;
    }
  }
  return out;
}

// A CLI that ran and ended in failure: say so, with the last lines it
// wrote, else with how its process ended. Its words are shown, not read.
void cli_exit_suggestions(const FailureFacts& f, std::vector<std::string>& out) {
  // Output of nothing but white space counts as none; otherwise the heading would stand with no
  // lines under it.
  if (!trim_space(f.cli_words).empty()) {
    out.push_back("Agent 的命令行工具（CLI）运行失败，它最后输出的几行：" + last_lines(f.cli_words));
  } else if (!f.exit_status.empty()) {
    out.push_back("Agent 的命令行工具（CLI）运行失败，退出状态：" + std::string(f.exit_status));
  } else {
    out.emplace_back("Agent 的命令行工具（CLI）运行失败，没有说明原因（见上面的错误详情）");
  }
  out.emplace_back("请按它的输出检查 CLI 的模型、API Token 和网络设置，再发一次消息");
}

// "（HTTP 429）": the status of the service's answer, where known.
std::string service_said(const FailureFacts& f) {
  return f.service_status != 0 ? "（HTTP " + std::to_string(f.service_status) + "）" : std::string();
}

// "；CLI 已重试 10 次，仍未成功": the CLI already tried again, in vain.
std::string retried(const FailureFacts& f) {
  return f.service_retries > 0 ? "；CLI 已重试 " + std::to_string(f.service_retries) + " 次，仍未成功" : std::string();
}

// The first 8 bytes (never splitting a character) and "...".
std::string short_session(std::string_view id) { return std::string(cut_utf8(id, 8)) + "..."; }

}  // namespace

// An indented line or one that opens with a closing bracket belongs to the line above it, as in a
// stack trace or printed JSON. An object printed as "{", an indented field and "}" is thus one
// message of three lines. An empty line continues nothing.
bool continues_message(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '}' ||
                           line.front() == ']' || line.front() == ')');
}

// True when a run failed while resuming a session that the CLI said it does not have. The tests
// run left to right, so the result is read only after it is known to exist.
bool resume_missed(const ExecutionOutcome& outcome) {
  return outcome.error && outcome.result && outcome.result->resumed && outcome.result->said == CliSaid::NoSuchSession;
}

// Collects the facts that the other functions work from. The field swept comes from neither
// argument and keeps its default until the caller sets it.
FailureFacts failure_facts(const Error& err, const ExecutionResult* result) {
  FailureFacts f;
  // Keeps the address, not a copy, so err must outlive the returned facts.
  f.error = &err;
  // Without a result the remaining fields keep their defaults, and classification rests on the
  // error alone.
  if (result == nullptr) return f;
  f.ran = true;
  f.resume_tried = result->resumed;
  f.exit_status = result->exit_status;
  f.result_subtype = result->result_subtype;
  f.said = result->said;
  f.cli_words = result->cli_words;
  f.service_retries = result->service_retries;
  f.service_status = result->service_status;
  return f;
}

// Names the class of a failure; the first match wins, so the order of the checks is the rule. What
// the server knows about the start and the stop comes before what the CLI said, and the bare fact
// that it ran comes last.
std::string_view get_error_type(const FailureFacts& f) {
  if (f.error == nullptr) return "unknown";
  // The CLI never ran: only installing it or naming its path helps.
  if (f.error->has_code(kCliNotStarted)) return "cli_start_failed";
  // Stands before the CLI's words: a run that reported a rate limit and was then stopped by the
  // sweep is a timeout.
  if (f.swept) return "cli_timeout";
  if (f.error->has_code(kCliNoHandshake)) {
    // Both cases lack a handshake; the error's kind tells a wait that ran out from any other way
    // of failing.
    return f.error->kind() == ErrorKind::Deadline ? "cli_slow_start" : "cli_no_handshake";
  }
  // There is no default case: a value not listed goes on to the checks below.
  switch (f.said) {
    case CliSaid::NoLogin:
      return "cli_login";
    case CliSaid::LimitReached:
      return "usage_limit";
    case CliSaid::RateLimited:
      return "api_rate_limited";
    case CliSaid::Overloaded:
      return "api_overloaded";
    case CliSaid::PromptTooLong:
      return "context_overflow";
    case CliSaid::ApiError:
      return "api_error";
    case CliSaid::NoSuchSession:
      // Only a resumed session can be missing; in a new one the same
      // words are the CLI's own.
      if (f.resume_tried) return "session_error";
      // Goes on instead of returning, so such a run may still be classed by its result subtype or
      // as "cli_exited".
      break;
    case CliSaid::Nothing:
      break;
  }
  if (f.result_subtype == "error_max_turns") return "max_turns";
  if (f.ran) return "cli_exited";
  return "unknown";
}

// Builds the advice for the class that get_error_type gives. The branches compare class names as
// text, so a class added there needs a branch here, or it gets only the hint to look in the log.
std::vector<std::string> generate_error_suggestions(const FailureFacts& f, std::string_view session_id) {
  std::vector<std::string> out;
  const std::string_view type = get_error_type(f);
  if (type == "cli_start_failed") {
    out.emplace_back("无法启动 Agent 的命令行工具（CLI）：服务器上没有安装它，或基础 Agent 的 CLI 路径不对");
    out.emplace_back(
        "请在服务器上安装它（Claude Code：npm install -g @anthropic-ai/claude-code；OpenCode：npm install -g "
        "opencode-ai），或在「基础 Agent」页面填写它的完整路径，再点“连接测试”确认");
  } else if (type == "cli_timeout") {
    // The sweep's limit is the server's configuration, not a field of any
    // page: say what stopped the run and who can change it.
    out.emplace_back("Agent 的命令行工具（CLI）长时间没有任何输出，服务器已停止这次执行");
    out.emplace_back("它可能在等待网络、登录或一个不会结束的命令；请查看 server.log 中它最后的输出，再发一次消息");
    out.emplace_back("如任务确实需要更长的静默时间，可由管理员调大服务器配置文件中的 agent.inactive_timeout 并重启服务器");
  } else if (type == "cli_slow_start") {
    // A live process that was slow, not a wrong program: what bounds the
    // wait is the server's configuration.
    out.emplace_back("Agent 的命令行工具（CLI）已启动，但没有在限定时间内完成 OpenCode（ACP）握手，服务器已停止这次执行");
    out.emplace_back(
        "服务器繁忙时 OpenCode 启动会变慢：请稍后再发一次消息；如经常如此，可由管理员调大服务器配置文件中的 "
        "agent.acp_start_timeout 并重启服务器");
  } else if (type == "cli_no_handshake") {
    out.emplace_back("Agent 的命令行工具（CLI）没有按 OpenCode（ACP）协议应答就结束了");
    out.emplace_back("请确认基础 Agent 的 CLI 路径指向 OpenCode，并在「基础 Agent」页面点“连接测试”确认");
  } else if (type == "cli_login") {
    out.emplace_back("Agent 的命令行工具（CLI）没有可用的登录（见上面的错误详情，那是它自己的话）");
    out.emplace_back(
        "请以运行服务器的用户在服务器上登录它（Claude Code：运行 claude 后输入 /login），或在「基础 Agent」页面为它填写 "
        "API Token，再发一次消息");
  } else if (type == "usage_limit") {
    out.emplace_back("Agent 的命令行工具（CLI）所用账号的用量已到上限（见上面的错误详情，那是它自己的话）");
    out.emplace_back("请等到它说的重置时间之后再发一次消息，或在「基础 Agent」页面为它换用其他 API Token");
  } else if (type == "api_rate_limited") {
    // Both helpers return empty text for 0, so the sentence stays whole when no status or retry
    // count is known.
    out.push_back("模型服务暂时限制了请求频率" + service_said(f) + "，这不是账号的用量上限" + retried(f));
    out.emplace_back("这通常很快会过去：请稍等几分钟再发一次消息；如经常出现，请减少同时运行的 Agent");
  } else if (type == "api_overloaded") {
    out.push_back("模型服务暂时过载或在它那一端出错" + service_said(f) + retried(f));
    out.emplace_back("这是服务端暂时的问题，不是配置错误：请稍后再发一次消息");
  } else if (type == "context_overflow") {
    out.emplace_back("上下文过长，建议开启新会话");
    out.emplace_back("或减少历史消息长度");
  } else if (type == "api_error") {
    out.emplace_back("API 调用失败，请检查 API 配置和网络连接");
  } else if (type == "session_error") {
    out.emplace_back("会话恢复失败，已尝试降级到新会话");
    out.emplace_back("如问题持续，建议清理旧会话缓存");
  } else if (type == "max_turns") {
    out.emplace_back("Agent 用完了命令行工具（CLI）允许的轮数，这次的工作没有做完");
    out.emplace_back("可以再发一次消息让它接着做");
  } else if (type == "cli_exited") {
    cli_exit_suggestions(f, out);
  } else {
    out.emplace_back("请检查日志获取详细信息");
  }
  // The session is named where its resume failed, or may have: a failure
  // of another known cause says nothing of it.
  if (f.resume_tried && !session_id.empty() && (type == "session_error" || type == "unknown")) {
    out.push_back("会话恢复尝试失败 (sessionID: " + short_session(session_id) + ")");
  }
  return out;
}

// Counts line breaks, so a last line without one is left out: "a\nb" gives 1 and "a\nb\n" gives 2.
// A null request or a missing context gives 0, so callers need not check first.
std::size_t history_lines(const ExecutionRequest* req) {
  if (req == nullptr || !req->context || req->context->layer1.empty()) return 0;
  return static_cast<std::size_t>(std::count(req->context->layer1.begin(), req->context->layer1.end(), '\n'));
}

// Writes the report in a fixed order: class, error, exit status, details of the request, advice.
// Fields that are empty are left out, and a null req drops the whole diagnostic section.
std::string build_detailed_error_output(const FailureFacts& f, const ExecutionRequest* req,
                                        const std::vector<std::string>& suggestions) {
  // failure_class accepts only text that begins with exactly this line.
  std::string out = "执行失败\n";
  out += "\n错误类型: ";
  out += get_error_type(f);
  out += "\n\n";
  out += kDetailLabel;
  // The message may span several lines; failure_reason reads back only the first of them.
  out += (f.error != nullptr ? f.error->message() : std::string()) + "\n";
  if (!f.exit_status.empty()) {
    out += kExitLabel;
    out += f.exit_status;
    out += "\n";
  }
  if (req != nullptr) {
    out += "\n诊断信息:\n";
    if (!req->session_id.empty()) {
      out += "- SessionID: ";
      // An id of 8 bytes or fewer is shown whole, since "..." would suggest that something was
      // cut.
      out += req->session_id.size() <= 8 ? req->session_id : short_session(req->session_id);
      out += "\n";
    }
    if (!req->work_dir.empty()) out += "- 工作目录: " + req->work_dir + "\n";
    if (!req->config_dir.empty()) out += "- 配置目录: " + req->config_dir + "\n";
    if (req->base_agent && !req->base_agent->default_model.empty()) {
      out += "- 模型: " + req->base_agent->default_model + "\n";
    }
    if (!req->input.empty()) {
      out += "- 输入长度: " + std::to_string(req->input.size()) + " 字符\n";
      // The bound is strict: a size of 10000 gets no remark, 10001 does.
      if (req->input.size() > 10000) out += "  (输入较长，可能影响处理)\n";
    }
    if (req->context && !req->context->layer1.empty()) {
      const std::size_t lines = history_lines(req);
      out += "- 对话历史: 约 " + std::to_string(lines) + " 行\n";
      if (lines > 500) out += "  (历史较长，可能接近上下文限制)\n";
    }
  }
  if (!suggestions.empty()) {
    out += "\n建议:\n";
    for (const auto& s : suggestions) out += "- " + s + "\n";
  }
  out += "\n详细信息请查看 server.log\n";
  return out;
}

// Finds one line that tells why a run failed: the error line of a report, or the first line with
// text in any other output.
std::string failure_reason(std::string_view output, std::size_t max_bytes) {
  std::string_view line;
  // The line break in the search text makes the label match only at the start of a line. Once it
  // is found there is no fallback: an empty detail gives an empty reason.
  if (const auto at = output.find(std::string("\n") + std::string(kDetailLabel)); at != std::string_view::npos) {
    const auto rest = output.substr(at + 1 + kDetailLabel.size());
    line = trim_space(rest.substr(0, rest.find('\n')));
  } else {
    // Ends at the first line that is not blank or when the text runs out; output of blank lines
    // alone gives an empty string.
    for (std::string_view rest = output; !rest.empty() && line.empty();) {
      const auto end = rest.find('\n');
      line = trim_space(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  if (line.size() <= max_bytes) return std::string(line);
  // The ellipsis comes on top of the limit. It takes 3 bytes in UTF-8, so a limit of 100 can give
  // 103.
  return std::string(cut_utf8(line, max_bytes)) + "…";
}

// Reads the class name back from a report, and gives an empty view for other text. The result
// points into output, so it must not outlive that text.
std::string_view failure_class(std::string_view output) {
  constexpr std::string_view kClassLine = "\n错误类型: ";
  // Checked first, so that text which only quotes a class line further down is not taken for a
  // report.
  if (!output.starts_with("执行失败\n")) return {};
  const auto at = output.find(kClassLine);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = output.substr(at + kClassLine.size());
  return rest.substr(0, rest.find('\n'));
}

void log_error_diagnostics(const model::AgentInvocation& inv, const FailureFacts& f, const ExecutionRequest* req,
                           const Clock& clock, log::Logger& logger) {
  // The advice and its JSON are built only for this entry, so that work is skipped when errors are
  // not logged.
  if (!logger.enabled(log::Level::Error)) return;
  const std::string session_id = req != nullptr ? req->session_id : std::string();
  const auto suggestions = generate_error_suggestions(f, session_id);
  Json list = Json::array();
  for (const auto& s : suggestions) list.push_back(s);
  const std::string model =
      req != nullptr && req->base_agent ? req->base_agent->default_model : std::string();
  // Null requests and errors become empty text or 0, so the entry has the same fields each time.
  // isResumeAttempt follows from the request carrying a session id, not from resume_tried, so it
  // can be "true" for a CLI that never started. The duration counts from the creation of the
  // invocation.
  logger.error("Agent 执行失败 - 诊断报告",
               {log::str("invocationId", inv.id.to_string()), log::str("threadId", inv.thread_id.to_string()),
                log::str("agentId", inv.agent_config_id.to_string()), log::str("agentName", inv.agent_name),
                log::str("agentRole", inv.role), log::str("errorType", get_error_type(f)),
                log::str("errorMessage", f.error != nullptr ? std::string_view(f.error->message()) : std::string_view()),
                log::i64("inputLength", req != nullptr ? static_cast<std::int64_t>(req->input.size()) : 0),
                log::i64("historyLength", static_cast<std::int64_t>(history_lines(req))),
                log::str("sessionId", session_id), log::str("isResumeAttempt", session_id.empty() ? "false" : "true"),
                log::str("workDir", req != nullptr ? std::string_view(req->work_dir) : std::string_view()),
                log::str("configDir", req != nullptr ? std::string_view(req->config_dir) : std::string_view()),
                log::str("model", model), log::dur("duration", clock.now() - inv.created_at),
                log::str("suggestions", dump_json(list))});
}

}  // namespace orbana::agent
