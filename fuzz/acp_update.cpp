// An ACP session update to chunks: at most one chunk, well formed; a
// failure names the part that failed. What a chunk carries comes out as
// the update gave it: a message chunk's text is the content block's text,
// a tool call's name, id and arguments are its title, toolCallId and
// rawInput (when an object), a finished tool call's result is its first
// content block's text. The question helpers take any input.

#include "base/ascii.h"
#include "chunk_checks.h"
#include "quiet_log.h"
#include "service/agent/plugins/open_code/acp_update.h"

using namespace orbana::agent::open_code;
using orbana::Json;
namespace agent = orbana::agent;

namespace {

// The member's text, or "" when absent or not text.
std::string text_at(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What a parsed update must give, by its kind.
void check_payload(const Json& doc, const std::vector<agent::Chunk>& chunks) {
  const std::string kind = text_at(doc, "sessionUpdate");
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    FUZZ_CHECK(chunks.size() == 1);
    FUZZ_CHECK(chunks[0].kind == (kind == "agent_message_chunk" ? agent::ChunkKind::Text : agent::ChunkKind::Thinking));
    const auto content = doc.find("content");
    FUZZ_CHECK(chunks[0].content == (content == doc.end() ? "" : text_at(*content, "text")));
  } else if (kind == "tool_call") {
    FUZZ_CHECK(chunks.size() == 1);
    FUZZ_CHECK(chunks[0].tool_name == text_at(doc, "title"));
    FUZZ_CHECK(chunks[0].tool_id == text_at(doc, "toolCallId"));
    const auto raw = doc.find("rawInput");
    const bool object = raw != doc.end() && raw->is_object();
    FUZZ_CHECK(chunks[0].tool_input.has_value() == object);
    if (object) FUZZ_CHECK(*chunks[0].tool_input == *raw);
  } else if (kind == "tool_call_update") {
    const std::string status = orbana::ascii_lower(text_at(doc, "status"));
    if (status != "completed" && status != "failed") {
      FUZZ_CHECK(chunks.empty());
      return;
    }
    FUZZ_CHECK(chunks.size() == 1);
    FUZZ_CHECK(chunks[0].kind == agent::ChunkKind::ToolResult);
    FUZZ_CHECK(chunks[0].tool_id == text_at(doc, "toolCallId"));
    FUZZ_CHECK(chunks[0].is_error == (status == "failed"));
    const auto content = doc.find("content");
    const std::string first = content != doc.end() && content->is_array() && !content->empty()
                                  ? text_at(content->front(), "text")
                                  : std::string();
    FUZZ_CHECK(chunks[0].content == first);
  } else if (kind == "usage_update") {
    FUZZ_CHECK(chunks.size() == 1 && chunks[0].usage.has_value());
  } else if (kind == "plan") {
    FUZZ_CHECK(chunks.size() == 1 && chunks[0].kind == agent::ChunkKind::Status);
  } else {
    FUZZ_CHECK(chunks.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto doc = orbana::parse_json(orbana::fuzz::as_text(data, size));
  if (!doc) return 0;
  const auto chunks = parse_acp_session_update(*doc, orbana::fuzz::quiet_logger());
  if (!chunks) {
    FUZZ_CHECK(chunks.error().message().starts_with("ACP: parse "));
  } else {
    FUZZ_CHECK(chunks->size() <= 1);
    orbana::fuzz::check_chunks(*chunks);
    check_payload(*doc, *chunks);
  }

  if (doc->is_object()) {
    const auto raw = doc->find("rawInput");
    const Json* input = raw == doc->end() ? nullptr : &*raw;
    const std::string title = text_at(*doc, "title");
    const std::string kind = text_at(*doc, "kind");
    // Lower-casing whatever precedes it never hides the marker.
    FUZZ_CHECK(is_question_tool_call(title + "AskUserQuestion", kind, input));
    for (const auto& q : parse_questions_from_input(input)) {
      FUZZ_CHECK(orbana::is_valid_utf8(q.header));
      FUZZ_CHECK(orbana::is_valid_utf8(q.question));
    }
    // A question list only comes from an object input with a "questions" member.
    if (!input || !input->is_object() || !input->contains("questions")) {
      FUZZ_CHECK(parse_questions_from_input(input).empty());
    }
  }
  return 0;
}
