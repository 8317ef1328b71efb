// One line of the Claude CLI's stream-json output to chunks, streaming and
// not: never fails, a line that is not a JSON object gives nothing, every
// chunk is well formed, and a streaming run takes from a full assistant
// message only its questions. What a chunk carries comes out as the line
// gave it: a line either gives nothing (a member of the wrong type
// anywhere) or exactly the chunks a plain reading of its stream event or
// assistant message names, text deltas and tool arguments unchanged. Lines
// built from the input (a text delta, a tool call, an assistant message)
// must give those chunks.

#include "chunk_checks.h"
#include "quiet_log.h"
#include "service/agent/plugins/claude_code/stream_parser.h"

using orbana::Json;
using orbana::agent::Chunk;
using orbana::agent::claude_code::parse_stream_json_line;
namespace agent = orbana::agent;

namespace {

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_at(const Json* obj, std::string_view key) {
  const Json* v = obj ? member(*obj, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

struct Want {
  agent::ChunkKind kind;
  std::string content;
  std::string tool_name, tool_id;
  std::optional<Json> tool_input;
};

Want text_of(agent::ChunkKind kind, std::string content) { return {kind, std::move(content), {}, {}, {}}; }

Want tool_of(const Json* block) {
  const std::string name = text_at(block, "name");
  Want w{name == "AskUserQuestion" ? agent::ChunkKind::Question : agent::ChunkKind::ToolUse, "", name,
         text_at(block, "id"), {}};
  const Json* input = block ? member(*block, "input") : nullptr;
  if (input && input->is_object()) w.tool_input = *input;
  return w;
}

// The chunks a stream event or an assistant message names; nullopt for
// other lines, which this model does not cover.
std::optional<std::vector<Want>> model(const Json& doc, bool streaming) {
  const std::string type = text_at(&doc, "type");
  std::vector<Want> out;
  if (type == "stream_event") {
    const Json* ev = member(doc, "event");
    const std::string ev_type = text_at(ev, "type");
    const Json* delta = ev ? member(*ev, "delta") : nullptr;
    if (ev_type == "content_block_delta") {
      const std::string dt = text_at(delta, "type");
      if (dt == "text_delta" && !text_at(delta, "text").empty()) {
        out.push_back(text_of(agent::ChunkKind::Text, text_at(delta, "text")));
      }
      if (dt == "thinking_delta" && !text_at(delta, "thinking").empty()) {
        out.push_back(text_of(agent::ChunkKind::Thinking, text_at(delta, "thinking")));
      }
    } else if (ev_type == "content_block_start") {
      const Json* block = member(*ev, "content_block");
      const std::string bt = text_at(block, "type");
      if (bt == "thinking") out.push_back(text_of(agent::ChunkKind::Thinking, ""));
      if (bt == "tool_use") out.push_back(tool_of(block));
    } else if (ev_type == "content_block_stop") {
      out.push_back(text_of(agent::ChunkKind::Thinking, ""));
    }
    return out;
  }
  if (type == "assistant") {
    const Json* msg = member(doc, "message");
    const Json* content = msg ? member(*msg, "content") : nullptr;
    if (!content || !content->is_array()) return out;
    for (const Json& item : *content) {
      const std::string it = text_at(&item, "type");
      const bool question = it == "tool_use" && text_at(&item, "name") == "AskUserQuestion";
      if (question || (!streaming && it == "tool_use")) out.push_back(tool_of(&item));
      if (!streaming && it == "text" && !text_at(&item, "text").empty()) {
        out.push_back(text_of(agent::ChunkKind::Text, text_at(&item, "text")));
      }
    }
    return out;
  }
  return std::nullopt;
}

bool same(const std::vector<Want>& want, const std::vector<Chunk>& got) {
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Want& w = want[i];
    const Chunk& g = got[i];
    if (g.kind != w.kind || g.content != w.content || g.tool_name != w.tool_name || g.tool_id != w.tool_id ||
        g.tool_input != w.tool_input) {
      return false;
    }
  }
  return true;
}

std::vector<Chunk> parse(const Json& line, bool streaming) {
  return parse_stream_json_line(orbana::dump_json(line), streaming, orbana::fuzz::quiet_logger());
}

// Lines built from the input: the text (made valid UTF-8) as a delta and as
// an assistant text item; the rest, when it parses to an object, as a tool
// call's arguments.
void check_built(std::string_view input) {
  const std::size_t cut = input.find('\0');
  const std::string text = orbana::to_valid_utf8(input.substr(0, cut));
  Json args = Json::object();
  if (cut != std::string_view::npos) {
    auto parsed = orbana::parse_json(input.substr(cut + 1));
    if (parsed && parsed->is_object()) args = std::move(*parsed);
  }
  const Json delta = {{"type", "stream_event"},
                      {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
  const auto chunks = parse(delta, true);
  FUZZ_CHECK(chunks.size() == (text.empty() ? 0u : 1u));
  if (!text.empty()) FUZZ_CHECK(chunks[0].kind == agent::ChunkKind::Text && chunks[0].content == text);

  const Json start = {{"type", "stream_event"},
                      {"event",
                       {{"type", "content_block_start"},
                        {"content_block", {{"type", "tool_use"}, {"name", "Bash"}, {"id", "toolu_1"}, {"input", args}}}}}};
  const auto tool = parse(start, true);
  FUZZ_CHECK(tool.size() == 1 && tool[0].kind == agent::ChunkKind::ToolUse && tool[0].tool_input == args);

  const Json message = {
      {"type", "assistant"},
      {"message",
       {{"content", Json::array({{{"type", "text"}, {"text", text}},
                                 {{"type", "tool_use"}, {"name", "Edit"}, {"id", "toolu_2"}, {"input", args}}})}}}};
  const auto full = parse(message, false);
  FUZZ_CHECK(full.size() == (text.empty() ? 1u : 2u));
  if (!text.empty()) FUZZ_CHECK(full[0].content == text);
  FUZZ_CHECK(full.back().tool_name == "Edit" && full.back().tool_input == args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = orbana::fuzz::as_text(data, size);
  const auto doc = orbana::parse_json(line);
  const bool object = doc && doc->is_object();
  for (const bool streaming : {false, true}) {
    const auto chunks = parse_stream_json_line(line, streaming, orbana::fuzz::quiet_logger());
    if (!object) FUZZ_CHECK(chunks.empty());
    orbana::fuzz::check_chunks(chunks);
    if (streaming && object) {
      const auto type = doc->find("type");
      if (type != doc->end() && *type == "assistant") {
        for (const auto& c : chunks) FUZZ_CHECK(c.kind == orbana::agent::ChunkKind::Question);
      }
    }
    if (object) {
      if (const auto want = model(*doc, streaming); want && !chunks.empty()) FUZZ_CHECK(same(*want, chunks));
    }
  }
  check_built(line);
  return 0;
}
