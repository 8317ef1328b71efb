/*
 * Converts agent data to and from JSON and wraps a platform process for the agent code. Reading
 * runs from questions_from_json through the question and option readers down to read_text, and the
 * first error travels back up unchanged, so one bad entry fails the whole list. A member that is
 * missing or null is no error and leaves the field at its default.
 */
#include "service/agent/adapter.h"

#include <csignal>

#include <utility>

#include "base/ascii.h"
#include "platform/process.h"

namespace orbana::agent {

std::string_view to_text(ChunkKind kind) {
  switch (kind) {
    case ChunkKind::Text: return "text";
    case ChunkKind::Thinking: return "thinking";
    case ChunkKind::ToolUse: return "tool_use";
    case ChunkKind::ToolResult: return "tool_result";
    case ChunkKind::Usage: return "usage";
    case ChunkKind::Question: return "question";
    case ChunkKind::Status: return "status";
    case ChunkKind::Error: return "error";
  }
  return "";
}

Json to_json(const TokenUsage& u) {
  // Zero counts are left out: 12 input tokens and nothing else give only "inputTokens", and an
  // all-zero usage gives an empty object.
  Json j = Json::object();
  if (u.input_tokens != 0) j["inputTokens"] = u.input_tokens;
  if (u.output_tokens != 0) j["outputTokens"] = u.output_tokens;
  if (u.cache_read_tokens != 0) j["cacheReadTokens"] = u.cache_read_tokens;
  if (u.cache_creation_tokens != 0) j["cacheCreationTokens"] = u.cache_creation_tokens;
  if (u.cost_usd != 0) j["costUsd"] = u.cost_usd;
  if (u.duration_ms != 0) j["durationMs"] = u.duration_ms;
  if (u.duration_api_ms != 0) j["durationApiMs"] = u.duration_api_ms;
  if (u.num_turns != 0) j["numTurns"] = u.num_turns;
  return j;
}

Json to_json(const QuestionOption& o) {
  Json j = Json::object();
  j["label"] = o.label;
  j["description"] = o.description;
  j["preview"] = o.preview;
  return j;
}

Json to_json(const QuestionItem& q) {
  Json j = Json::object();
  j["header"] = q.header;
  j["question"] = q.question;
  j["multiSelect"] = q.multi_select;
  // Starting from an array makes a question without options write [] rather than null.
  Json options = Json::array();
  for (const auto& o : q.options) options.push_back(to_json(o));
  j["options"] = std::move(options);
  return j;
}

Json to_json(const PluginTypeInfo& t) {
  Json j = Json::object();
  j["type"] = t.type;
  j["name"] = t.name;
  j["description"] = t.description;
  return j;
}

// An exact match wins; otherwise the first key equal apart from case is taken, so "multiselect" is
// found for "multiSelect". The pointer leads into obj and holds only while obj lives unchanged.
// The readers below check that obj is an object before they call this.
const Json* member_any_case(const Json& obj, std::string_view key) {
  if (const auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (iequals(it.key(), key)) return &*it;
  }
  return nullptr;
}

namespace {


// The where text names the target, so a wrong label ends in "into QuestionOption.label of type
// string".
Error type_error(std::string_view where, const Json& got, std::string_view want) {
  return Error(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(json_detail::kind_name(got)) +
                                       " into " + std::string(where) + " of type " + std::string(want));
}

// Success does not mean that a value was found: out is written only for a string and otherwise
// keeps what the caller put there.
Status read_text(const Json& obj, std::string_view key, std::string_view where, std::string& out) {
  const Json* v = member_any_case(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return tl::unexpected(type_error(where, *v, "string"));
  out = v->get<std::string>();
  return {};
}

Result<QuestionOption> option_from_json(const Json& j) {
  QuestionOption o;
  // A null entry becomes a default option, so [null] yields one option rather than an error or an
  // empty list.
  if (j.is_null()) return o;
  if (!j.is_object()) return tl::unexpected(type_error("QuestionOption", j, "object"));
  if (auto s = read_text(j, "label", "QuestionOption.label", o.label); !s) return tl::unexpected(s.error());
  if (auto s = read_text(j, "description", "QuestionOption.description", o.description); !s) {
    return tl::unexpected(s.error());
  }
  if (auto s = read_text(j, "preview", "QuestionOption.preview", o.preview); !s) return tl::unexpected(s.error());
  return o;
}

Result<QuestionItem> question_from_json(const Json& j) {
  QuestionItem q;
  if (j.is_null()) return q;
  if (!j.is_object()) return tl::unexpected(type_error("QuestionItem", j, "object"));
  if (auto s = read_text(j, "header", "QuestionItem.header", q.header); !s) return tl::unexpected(s.error());
  if (auto s = read_text(j, "question", "QuestionItem.question", q.question); !s) return tl::unexpected(s.error());
  if (const Json* v = member_any_case(j, "multiSelect"); v != nullptr && !v->is_null()) {
    // Only a real boolean passes; 1 or "true" is an error.
    if (!v->is_boolean()) return tl::unexpected(type_error("QuestionItem.multiSelect", *v, "bool"));
    q.multi_select = v->get<bool>();
  }
  if (const Json* v = member_any_case(j, "options"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return tl::unexpected(type_error("QuestionItem.options", *v, "[]QuestionOption"));
    for (const auto& e : *v) {
      auto o = option_from_json(e);
      if (!o) return tl::unexpected(o.error());
      q.options.push_back(std::move(*o));
    }
  }
  return q;
}

// Shares ownership of the process, so it stays valid as long as the handle does. SIGKILL can't be
// caught, so the processes it reaches get no chance to clean up.
class ProcessHandle final : public AgentProcess {
 public:
  explicit ProcessHandle(std::shared_ptr<platform::Process> process) : process_(std::move(process)) {}
  int pid() const override { return static_cast<int>(process_->pid()); }
  Status kill() override { return process_->kill_group(SIGKILL); }

 private:
  std::shared_ptr<platform::Process> process_;
};

}  // namespace

Result<std::vector<QuestionItem>> questions_from_json(const Json& questions) {
  std::vector<QuestionItem> out;
  if (questions.is_null()) return out;
  // The top level has no field name, so the message says "value".
  if (!questions.is_array()) return tl::unexpected(type_error("value", questions, "[]QuestionItem"));
  out.reserve(questions.size());
  for (const auto& e : questions) {
    auto q = question_from_json(e);
    // Questions already read are discarded with the error; callers never see a partial list.
    if (!q) return tl::unexpected(q.error());
    out.push_back(std::move(*q));
  }
  return out;
}

std::shared_ptr<AgentProcess> make_process_handle(std::shared_ptr<platform::Process> process) {
  // pid and kill dereference the pointer unchecked, so a handle is never built around null.
  if (!process) return nullptr;
  return std::make_shared<ProcessHandle>(std::move(process));
}

}  // namespace orbana::agent
