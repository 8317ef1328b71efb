/*
 * Turns one session update into the chunks the adapter passes on. parse_acp_session_update reads
 * just the "sessionUpdate" text and picks a handler by it. The handler reads its members through
 * its own Reader, which collects a type error instead of throwing, and looks at that error once,
 * after the reads. It then either builds one chunk or hands the error to failed(), so no half-read
 * update gets out. Tool calls also pass through the two public question functions, which are
 * lenient where the Reader is strict. Nothing is kept between calls.
 */
#include "service/agent/plugins/open_code/acp_update.h"

#include <cstdint>
#include <optional>

#include "base/ascii.h"
#include "base/strict_reader.h"

namespace orbana::agent::open_code {

namespace {

// A session update is one record; it must be a JSON object.
class Reader : public StrictReader {
 public:
  // False means the caller must not read members. An error recorded earlier is left as it is, so
  // the first cause is the one reported.
  bool object_record(const Json& update) {
    if (update.is_object() || error) return !error;
    error = Error(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(json_detail::kind_name(update)) +
                                          " into an object");
    return false;
  }
};

// Only `text` ends up in a chunk. The other members are read so that a wrong JSON type in them
// fails the update too.
struct ContentBlock {
  std::string type, text, mime_type, data;
};

void read_block(Reader& r, const Json& obj, ContentBlock& b) {
  r.read(obj, "type", b.type);
  r.read(obj, "text", b.text);
  r.read(obj, "mimeType", b.mime_type);
  r.read(obj, "data", b.data);
}

std::vector<ContentBlock> read_blocks(Reader& r, const Json& obj, std::string_view key) {
  std::vector<ContentBlock> out;
  // No list comes back both for an absent key and for a value of the wrong type. Only r.error
  // tells the two apart, so callers must test it before using the result.
  const Json* list = r.array(obj, key);
  if (list == nullptr) return out;
  for (const Json& e : *list) {
    ContentBlock& b = out.emplace_back();
    // A null element keeps its place as an empty block: for [null, {"text":"x"}] the front block
    // has no text, and that is the one tool_call_update uses.
    if (e.is_null()) continue;
    if (!e.is_object()) {
      // An error from an earlier element is kept. The list is cut short here, which does no harm
      // because callers drop it once r.error is set.
      if (!r.error) r.error = json_detail::field_type_error(key, e, "object");
      break;
    }
    read_block(r, e, b);
  }
  return out;
}

Result<std::vector<Chunk>> failed(log::Logger& logger, std::string_view kind, const Error& cause) {
  logger.error("ACP: failed to parse " + std::string(kind), {log::err(cause)});
  return fail_wrap("ACP: parse " + std::string(kind), cause);
}

// A braced initializer list would copy the chunk, with its whole tool input; push_back can move
// it.
std::vector<Chunk> one(Chunk c) {
  std::vector<Chunk> out;
  out.push_back(std::move(c));
  return out;
}

// Content that is absent or has no text, such as an image block, still gives a chunk, with empty
// content. Only a wrong type gives an error.
Result<std::vector<Chunk>> message_chunk(const Json& update, std::string_view kind, ChunkKind chunk_kind,
                                         log::Logger& logger) {
  Reader r;
  std::string ignored;
  ContentBlock block;
  if (r.object_record(update)) {
    r.read(update, "sessionUpdate", ignored);
    if (const Json* content = r.object(update, "content")) read_block(r, *content, block);
  }
  if (r.error) return failed(logger, kind, *r.error);
  Chunk c;
  c.kind = chunk_kind;
  c.content = std::move(block.text);
  return one(std::move(c));
}

Result<std::vector<Chunk>> tool_call(const Json& update, log::Logger& logger) {
  Reader r;
  std::string ignored, id, status, title, kind;
  const Json* raw_input = nullptr;
  if (r.object_record(update)) {
    r.read(update, "sessionUpdate", ignored);
    r.read(update, "toolCallId", id);
    r.read(update, "status", status);
    r.read(update, "title", title);
    // Taken whatever its JSON type, so an odd input does not fail the call. The pointer leads into
    // `update` and is not owned here.
    raw_input = r.member(update, "rawInput");
    r.read(update, "kind", kind);
    (void)read_blocks(r, update, "content");
  }
  if (r.error) return failed(logger, "tool_call", *r.error);

  const Json input = raw_input != nullptr ? *raw_input : Json();
  logger.info("ACP: received tool_call", {log::str("toolCallId", id), log::str("title", title), log::str("kind", kind),
                                          log::str("status", status), log::str("rawInput", dump_json(input))});
  // Only an object counts as tool input. For [1,2] the log line above shows the array, but the
  // chunk gets no tool_input and the question test sees null.
  const Json* object_input = input.is_object() ? &input : nullptr;
  Chunk c;
  c.tool_name = title;
  c.tool_id = id;
  if (object_input != nullptr) c.tool_input = *object_input;
  // The title or kind alone can decide this, so a Question chunk may carry an empty `questions`
  // list.
  if (is_question_tool_call(title, kind, object_input)) {
    logger.info("ACP: detected AskUserQuestion tool", {log::str("toolCallId", id), log::str("title", title),
                                                        log::str("kind", kind), log::str("input", dump_json(input))});
    c.kind = ChunkKind::Question;
    c.questions = parse_questions_from_input(object_input);
  } else {
    c.kind = ChunkKind::ToolUse;
  }
  return one(std::move(c));
}

// The members are read before the status is looked at, so content of the wrong type fails even an
// update that is still pending.
Result<std::vector<Chunk>> tool_call_update(const Json& update, log::Logger& logger) {
  Reader r;
  std::string ignored, id, status;
  std::vector<ContentBlock> content;
  if (r.object_record(update)) {
    r.read(update, "sessionUpdate", ignored);
    r.read(update, "toolCallId", id);
    r.read(update, "status", status);
    content = read_blocks(r, update, "content");
  }
  if (r.error) return failed(logger, "tool_call_update", *r.error);
  const std::string st = ascii_lower(status);
  // Other statuses are no error: the caller gets a success with no chunks.
  if (st != "completed" && st != "failed") {
    logger.debug("ACP: skip tool_call_update with unsupported status", {log::str("status", status), log::str("toolCallId", id)});
    return std::vector<Chunk>();
  }
  Chunk c;
  c.kind = ChunkKind::ToolResult;
  c.tool_id = id;
  // Only the first block is used: blocks "first" and "second" give "first". Without blocks the
  // result is still sent, with empty content.
  if (!content.empty()) c.content = content.front().text;
  c.is_error = st == "failed";
  return one(std::move(c));
}

// Members other than the two counts, such as "cost", are not read and cannot fail the update. With
// neither count present a usage chunk is still made.
Result<std::vector<Chunk>> usage_update(const Json& update, log::Logger& logger) {
  Reader r;
  std::string ignored;
  TokenUsage u;
  if (r.object_record(update)) {
    r.read(update, "sessionUpdate", ignored);
    r.read(update, "inputTokens", u.input_tokens);
    r.read(update, "outputTokens", u.output_tokens);
  }
  if (r.error) return failed(logger, "usage_update", *r.error);
  Chunk c;
  c.kind = ChunkKind::Usage;
  c.usage = u;
  return one(std::move(c));
}

Result<std::vector<Chunk>> plan(const Json& update, log::Logger& logger) {
  Reader r;
  std::string ignored, text;
  if (r.object_record(update)) {
    r.read(update, "sessionUpdate", ignored);
    if (const Json* entries = r.array(update, "entries")) {
      bool first = true;
      for (const Json& e : *entries) {
        // Declared inside the loop so that a member absent from one entry does not take the
        // previous entry's value. A null entry thus gives the line "[0] [] ".
        std::string content, status;
        std::int64_t priority = 0;
        if (!e.is_null()) {
          if (!e.is_object()) {
            r.error = json_detail::field_type_error("entries", e, "object");
            break;
          }
          r.read(e, "content", content);
          r.read(e, "status", status);
          r.read(e, "priority", priority);
        }
        if (!first) text += '\n';
        first = false;
        // Priority 2, status "done" and content "look" give "[2] [done] look".
        text += "[" + std::to_string(priority) + "] [" + status + "] " + content;
      }
    }
  }
  if (r.error) return failed(logger, "plan", *r.error);
  Chunk c;
  c.kind = ChunkKind::Status;
  c.content = std::move(text);
  return one(std::move(c));
}

// Absent, null and wrongly typed members all give empty text, so a malformed question does not
// fail the tool call around it.
std::string text_of(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Title phrases may stand anywhere and in any case, but `kind` must match exactly: "Question" is
// not "question". The input only needs the key, whatever its value, so {"questions":5} is a
// question with no items.
bool is_question_tool_call(std::string_view title, std::string_view kind, const Json* raw_input) {
  const std::string t = ascii_lower(title);
  if (t.find("askuserquestion") != std::string::npos || t.find("ask user") != std::string::npos ||
      t.find("user question") != std::string::npos) {
    return true;
  }
  if (kind == "ask_user" || kind == "user_input" || kind == "question") return true;
  return raw_input != nullptr && raw_input->is_object() && raw_input->contains("questions");
}

std::vector<QuestionItem> parse_questions_from_input(const Json* input) {
  std::vector<QuestionItem> out;
  if (input == nullptr || !input->is_object()) return out;
  auto qs = input->find("questions");
  if (qs == input->end() || !qs->is_array()) return out;
  for (const Json& e : *qs) {
    // Elements that are no objects are dropped, so an item's index can differ from its place in
    // the input. An object without known members still gives an item, with empty texts.
    if (!e.is_object()) continue;
    QuestionItem q;
    q.header = text_of(e, "header");
    q.question = text_of(e, "question");
    if (auto ms = e.find("multiSelect"); ms != e.end() && ms->is_boolean()) q.multi_select = ms->get<bool>();
    if (auto opts = e.find("options"); opts != e.end() && opts->is_array()) {
      for (const Json& o : *opts) {
        if (!o.is_object()) continue;
        q.options.push_back({text_of(o, "label"), text_of(o, "description"), text_of(o, "preview")});
      }
    }
    out.push_back(std::move(q));
  }
  return out;
}

Result<std::vector<Chunk>> parse_acp_session_update(const Json& update, log::Logger& logger) {
  std::string kind;
  if (!update.is_object()) {
    return failed(logger, "session update header",
                  Error(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(json_detail::kind_name(update)) +
                                                " into an object"));
  }
  // An absent or null "sessionUpdate" leaves `kind` empty, which matches no handler and ends as an
  // unknown kind, not as an error.
  if (auto it = update.find("sessionUpdate"); it != update.end() && !it->is_null()) {
    if (!it->is_string()) return failed(logger, "session update header", json_detail::field_type_error("sessionUpdate", *it, "string"));
    kind = it->get<std::string>();
  }
  if (kind == "agent_message_chunk") return message_chunk(update, kind, ChunkKind::Text, logger);
  if (kind == "agent_thought_chunk") return message_chunk(update, kind, ChunkKind::Thinking, logger);
  if (kind == "tool_call") return tool_call(update, logger);
  if (kind == "tool_call_update") return tool_call_update(update, logger);
  if (kind == "usage_update") return usage_update(update, logger);
  if (kind == "plan") return plan(update, logger);
  // No other member has been read at this point, so an unknown kind gives an empty success
  // whatever else it holds.
  logger.debug("ACP: skip unknown session update", {log::str("sessionUpdate", kind)});
  return std::vector<Chunk>();
}

}  // namespace orbana::agent::open_code
