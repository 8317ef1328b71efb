#include "service/agent/content_block.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "service/agent/text.h"

namespace orbana::agent {

Json to_json(const ContentBlockData& b) {
  Json j = Json::object();
  j["id"] = b.id;
  j["type"] = b.type.text();
  if (!b.content.empty()) j["content"] = b.content;
  j["timestamp"] = b.timestamp;
  if (b.status != BlockStatus::None) j["status"] = b.status.text();
  if (b.done) j["done"] = true;
  if (!b.tool_name.empty()) j["toolName"] = b.tool_name;
  if (!b.tool_id.empty()) j["toolId"] = b.tool_id;
  if (b.input && b.input->is_object() && !b.input->empty()) j["input"] = *b.input;
  if (!b.output.empty()) j["output"] = b.output;
  if (b.is_error) j["isError"] = true;
  if (!b.questions.empty()) {
    Json qs = Json::array();
    for (const auto& q : b.questions) qs.push_back(to_json(q));
    j["questions"] = std::move(qs);
  }
  if (!b.invocation_id.empty()) j["invocationId"] = b.invocation_id;
  if (!b.agent_id.empty()) j["agentId"] = b.agent_id;
  if (!b.agent_name.empty()) j["agentName"] = b.agent_name;
  if (b.started_at != 0) j["startedAt"] = b.started_at;
  if (b.completed_at != 0) j["completedAt"] = b.completed_at;
  return j;
}

Json blocks_to_json(const std::vector<ContentBlockData>& blocks) {
  Json arr = Json::array();
  for (const auto& b : blocks) arr.push_back(to_json(b));
  return arr;
}

namespace {

// The members of one block's object, each after a comma but the first.
class BlockWriter {
 public:
  explicit BlockWriter(std::string& out) : out_(out) {}
  void key(std::string_view k) {
    out_ += first_ ? "\"" : ",\"";
    first_ = false;
    out_ += k;
    out_ += "\":";
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    append_json_string(out_, v);
  }
  void number(std::string_view k, std::int64_t v) {
    key(k);
    out_ += std::to_string(v);
  }
  void json(std::string_view k, const Json& v) {
    key(k);
    append_json(out_, v);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// The texts a block is written with: its own, or cut versions of them.
struct BlockTexts {
  std::string_view content;
  std::string_view output;
  const Json* input = nullptr;  // null: none
};

BlockTexts own_texts(const ContentBlockData& b) {
  return {b.content, b.output, b.input && b.input->is_object() && !b.input->empty() ? &*b.input : nullptr};
}

// The members and their order are to_json's.
void append_block_json(std::string& out, const ContentBlockData& b, const BlockTexts& t) {
  out += '{';
  BlockWriter w(out);
  w.text("id", b.id);
  w.text("type", b.type.text());
  if (!t.content.empty()) w.text("content", t.content);
  w.number("timestamp", b.timestamp);
  if (b.status != BlockStatus::None) w.text("status", b.status.text());
  if (b.done) w.json("done", true);
  if (!b.tool_name.empty()) w.text("toolName", b.tool_name);
  if (!b.tool_id.empty()) w.text("toolId", b.tool_id);
  if (t.input != nullptr) w.json("input", *t.input);
  if (!t.output.empty()) w.text("output", t.output);
  if (b.is_error) w.json("isError", true);
  if (!b.questions.empty()) {
    Json qs = Json::array();
    for (const auto& q : b.questions) qs.push_back(to_json(q));
    w.json("questions", qs);
  }
  if (!b.invocation_id.empty()) w.text("invocationId", b.invocation_id);
  if (!b.agent_id.empty()) w.text("agentId", b.agent_id);
  if (!b.agent_name.empty()) w.text("agentName", b.agent_name);
  if (b.started_at != 0) w.number("startedAt", b.started_at);
  if (b.completed_at != 0) w.number("completedAt", b.completed_at);
  out += '}';
}

void append_block_json(std::string& out, const ContentBlockData& b) { append_block_json(out, b, own_texts(b)); }

}  // namespace

void append_blocks_json(std::string& out, const std::vector<ContentBlockData>& blocks) {
  out += '[';
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i != 0) out += ',';
    append_block_json(out, blocks[i]);
  }
  out += ']';
}

std::string blocks_json_text(const std::vector<ContentBlockData>& blocks) {
  std::size_t size = 2;
  for (const auto& b : blocks) size += b.content.size() + b.output.size() + 256;
  std::string text;
  text.reserve(size);
  append_blocks_json(text, blocks);
  if (text.capacity() > text.size() + text.size() / 4) text.shrink_to_fit();
  return text;
}

namespace {

// The least share of the limit a block's text is cut to before blocks are
// left out instead.
constexpr std::size_t kLeastShare = 64;

bool has_string_over(const Json& v, std::size_t share) {
  if (v.is_string()) return v.get_ref<const std::string&>().size() > share;
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (has_string_over(e, share)) return true;
    }
  }
  return false;
}

void cut_strings(Json& v, std::size_t share) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (s.size() > share) s = truncate_head_tail(s, share);
  } else if (v.is_structured()) {
    for (auto& e : v) cut_strings(e, share);
  }
}

// `b` with each text longer than `share` cut to it with the marker: its
// content, its output and every string of its tool input, whose keys stay.
void append_cut_block(std::string& out, const ContentBlockData& b, std::size_t share) {
  BlockTexts t = own_texts(b);
  std::string content;
  std::string output;
  std::optional<Json> input;
  if (t.content.size() > share) t.content = content = truncate_head_tail(t.content, share);
  if (t.output.size() > share) t.output = output = truncate_head_tail(t.output, share);
  if (t.input != nullptr && has_string_over(*t.input, share)) {
    input = *t.input;
    cut_strings(*input, share);
    t.input = &*input;
  }
  append_block_json(out, b, t);
}

// The bytes of the strings in `v`, unescaped: less than its JSON takes.
std::size_t string_bytes(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().size();
  std::size_t n = 0;
  if (v.is_structured()) {
    for (const auto& e : v) n += string_bytes(e);
  }
  return n;
}

// The blocks with their texts cut to `share` as one JSON array, when it
// takes at most `limit` bytes. Otherwise nullopt as soon as it is seen not
// to, with `done` the blocks written by then and `written` their bytes.
std::optional<std::string> cut_within(const std::vector<ContentBlockData>& blocks, std::size_t share,
                                      std::size_t limit, std::size_t& done, std::size_t& written) {
  std::string json = "[";
  for (done = 0; done < blocks.size(); ++done) {
    if (done != 0) json += ',';
    append_cut_block(json, blocks[done], share);
    if (json.size() >= limit) {  // no room left for the bracket
      written = json.size();
      ++done;
      return std::nullopt;
    }
  }
  json += ']';
  return json;
}

// The text block that stands for `dropped` blocks left out of a reply.
ContentBlockData dropped_note(std::size_t dropped, std::int64_t timestamp) {
  ContentBlockData note;
  note.id = "dropped-blocks";
  note.type = BlockType::Text;
  note.content = "[..." + std::to_string(dropped) + " blocks dropped...]";
  note.timestamp = timestamp;
  return note;
}

// Too many blocks for `limit` even with their texts at the least share:
// the first and the last ones that fit, taken from both ends in turn, with
// a note of how many were left out between them.
std::string without_middle(const std::vector<ContentBlockData>& blocks, std::size_t limit) {
  std::vector<std::size_t> sizes(blocks.size());
  std::string one;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    one.clear();
    append_cut_block(one, blocks[i], kLeastShare);
    sizes[i] = one.size() + 1;  // and its comma
  }
  // The note at its longest: the most blocks, the longest timestamp.
  one.clear();
  append_block_json(one, dropped_note(blocks.size(), std::numeric_limits<std::int64_t>::min()));
  const std::size_t fixed = one.size() + 3;  // the brackets and the note's comma
  if (limit < fixed) return "[]";
  std::size_t room = limit - fixed;
  std::size_t head = 0;
  std::size_t tail = 0;
  for (bool front = true; head + tail < blocks.size(); front = !front) {
    const std::size_t i = front ? head : blocks.size() - 1 - tail;
    if (sizes[i] > room) break;
    room -= sizes[i];
    ++(front ? head : tail);
  }
  const std::size_t dropped = blocks.size() - head - tail;
  std::string json = "[";
  for (std::size_t i = 0; i < head; ++i) {
    append_cut_block(json, blocks[i], kLeastShare);
    json += ',';
  }
  append_block_json(json, dropped_note(dropped, dropped > 0 ? blocks[head].timestamp : 0));
  for (std::size_t i = blocks.size() - tail; i < blocks.size(); ++i) {
    json += ',';
    append_cut_block(json, blocks[i], kLeastShare);
  }
  json += ']';
  return json;
}

}  // namespace

std::string blocks_json_within(const std::vector<ContentBlockData>& blocks, std::size_t limit) {
  std::size_t done = 0;
  std::size_t written = 0;
  std::size_t texts = 0;
  for (const auto& b : blocks) texts += b.content.size() + b.output.size() + (b.input ? string_bytes(*b.input) : 0);
  // Their texts alone past the limit: not worth writing whole to see it.
  if (texts < limit) {
    if (auto whole = cut_within(blocks, std::numeric_limits<std::size_t>::max(), limit, done, written)) {
      return std::move(*whole);
    }
  }
  std::size_t share = std::max(limit / std::max<std::size_t>(blocks.size(), 1), kLeastShare);
  for (;;) {
    if (auto cut = cut_within(blocks, share, limit, done, written)) return std::move(*cut);
    if (share == kLeastShare) return without_middle(blocks, limit);
    // The next share from how far this one came: the whole at this share
    // would take about written * size / done bytes. Less by a tenth for
    // what the estimate misses, and by a quarter at least.
    const double whole = static_cast<double>(written) * static_cast<double>(blocks.size()) / static_cast<double>(done);
    const auto scaled = static_cast<std::size_t>(static_cast<double>(share) * 0.9 * static_cast<double>(limit) / whole);
    share = std::max(std::min(scaled, share - share / 4), kLeastShare);
  }
}

std::size_t text_size_of(const std::vector<ContentBlockData>& blocks) {
  std::size_t size = 0;
  for (const auto& b : blocks) {
    if (b.type == BlockType::Text) size += b.content.size();
  }
  return size;
}

std::string text_of(const std::vector<ContentBlockData>& blocks) {
  std::string text;
  text.reserve(text_size_of(blocks));
  for (const auto& b : blocks) {
    if (b.type == BlockType::Text) text += b.content;
  }
  return text;
}

namespace {

template <class T>
Status read_into(const Json& obj, std::string_view key, T& out) {
  auto f = read_field<T>(obj, key);
  if (!f) return tl::unexpected(f.error());
  if (f->has_value()) out = std::move(f->value);
  return {};
}

Result<ContentBlockData> block_from_json(const Json& j) {
  ContentBlockData b;
  if (j.is_null()) return b;
  std::string type, status;
  Status s;
  if (!(s = read_into(j, "id", b.id)) || !(s = read_into(j, "type", type)) ||
      !(s = read_into(j, "content", b.content)) || !(s = read_into(j, "timestamp", b.timestamp)) ||
      !(s = read_into(j, "status", status)) || !(s = read_into(j, "done", b.done)) ||
      !(s = read_into(j, "toolName", b.tool_name)) || !(s = read_into(j, "toolId", b.tool_id)) ||
      !(s = read_into(j, "output", b.output)) || !(s = read_into(j, "isError", b.is_error)) ||
      !(s = read_into(j, "invocationId", b.invocation_id)) || !(s = read_into(j, "agentId", b.agent_id)) ||
      !(s = read_into(j, "agentName", b.agent_name)) || !(s = read_into(j, "startedAt", b.started_at)) ||
      !(s = read_into(j, "completedAt", b.completed_at))) {
    return tl::unexpected(s.error());
  }
  b.type = TextEnum<BlockType>::parse(type);
  b.status = TextEnum<BlockStatus>::parse(status);
  if (const auto it = j.find("input"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail(ErrorKind::Invalid, "content block input is not an object");
    b.input = *it;
  }
  if (const auto it = j.find("questions"); it != j.end() && !it->is_null()) {
    auto qs = questions_from_json(*it);
    if (!qs) return tl::unexpected(qs.error());
    b.questions = std::move(*qs);
  }
  return b;
}

}  // namespace

Result<std::vector<ContentBlockData>> blocks_from_json_text(std::string_view text) {
  auto j = parse_json(text);
  if (!j) return tl::unexpected(j.error());
  std::vector<ContentBlockData> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return fail(ErrorKind::Invalid, "content blocks are not a JSON array");
  out.reserve(j->size());
  for (const auto& e : *j) {
    auto b = block_from_json(e);
    if (!b) return tl::unexpected(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

namespace {

model::InvocationContentBlock row_with(const ContentBlockData& b, std::string_view invocation_id,
                                       std::string_view content) {
  model::InvocationContentBlock row;
  row.id = b.id;
  row.invocation_id = std::string(invocation_id);
  row.type = std::string(b.type.text());
  row.content = std::string(content);
  row.timestamp = b.timestamp;
  row.status = std::string(b.status.text());
  row.tool_name = b.tool_name;
  row.tool_id = b.tool_id;
  row.input = b.input;
  row.output = b.output;
  row.is_error = b.is_error;
  row.started_at = b.started_at;
  row.completed_at = b.completed_at;
  return row;
}

}  // namespace

model::InvocationContentBlock to_row(const ContentBlockData& b, std::string_view invocation_id) {
  return row_with(b, invocation_id, b.content);
}

model::InvocationContentBlock appended_row(const ContentBlockData& b, std::string_view invocation_id,
                                           std::size_t from) {
  auto row = row_with(b, invocation_id, std::string_view(b.content).substr(from));
  row.appends_at = from;
  return row;
}

ContentBlockData from_row(const model::InvocationContentBlock& row) {
  ContentBlockData b;
  b.id = row.id;
  b.type = TextEnum<BlockType>::parse(row.type);
  b.content = row.content;
  b.timestamp = row.timestamp;
  b.status = TextEnum<BlockStatus>::parse(row.status);
  b.tool_name = row.tool_name;
  b.tool_id = row.tool_id;
  b.input = row.input;
  b.output = row.output;
  b.is_error = row.is_error;
  b.started_at = row.started_at;
  b.completed_at = row.completed_at;
  return b;
}

std::uint32_t block_id_number(const Uuid& invocation_id) {
  const auto& b = invocation_id.bytes();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

std::string text_block_id(const Uuid& invocation_id, std::int64_t ms) {
  return "text-" + std::to_string(block_id_number(invocation_id)) + "-" + std::to_string(ms);
}

std::string thinking_block_id(const Uuid& invocation_id, std::int64_t ms) {
  return "thinking-" + std::to_string(block_id_number(invocation_id)) + "-" + std::to_string(ms);
}

}  // namespace orbana::agent
