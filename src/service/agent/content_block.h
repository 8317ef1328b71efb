#pragma once
// The rendered blocks of an agent reply: kept per run while it streams, sent
// to browsers in recovery answers, stored as a JSON array with the reply
// message, and written row by row to the content-block table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "model/content_block.h"
#include "service/agent/adapter.h"

namespace orbana::agent {

// The kinds of block. The engine makes all but ToolResult, which stored
// lists written elsewhere hold; Other is any other name.
enum class BlockType { Text, Thinking, ToolUse, Question, ToolResult, Other };
// None: the block has no status. Cancelled: a question that ended without
// an answer (its output says why).
enum class BlockStatus { None, Streaming, Success, WaitingUserInput, Cancelled, Other };

// The name of each value but Other, in the enum's order.
template <class Kind>
struct KindNames;
template <>
struct KindNames<BlockType> {
  static constexpr std::array<std::string_view, 5> kNames{"text", "thinking", "tool_use", "question", "tool_result"};
};
template <>
struct KindNames<BlockStatus> {
  static constexpr std::array<std::string_view, 5> kNames{"", "streaming", "success", "waiting_user_input",
                                                          "cancelled"};
};

// A field the engine reads as an enum, from a text that may name none of
// its values (a block list stored by another writer): such a text is kept
// as Other with the text itself, so a list read and written again keeps
// its bytes.
template <class Kind>
class TextEnum {
 public:
  TextEnum(Kind kind) : kind_(kind) {}  // implicit, so that b.type = BlockType::Text reads plainly

  static TextEnum parse(std::string_view text) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i] == text) return TextEnum(static_cast<Kind>(i));
    }
    TextEnum other(Kind::Other);
    other.other_ = std::string(text);
    return other;
  }

  Kind kind() const { return kind_; }
  // The value's name, or the text an Other was read from.
  std::string_view text() const {
    return kind_ == Kind::Other ? std::string_view(other_) : kNames[static_cast<std::size_t>(kind_)];
  }

  bool operator==(Kind kind) const { return kind_ == kind; }
  bool operator==(const TextEnum&) const = default;

 private:
  static constexpr const auto& kNames = KindNames<Kind>::kNames;
  static_assert(kNames.size() == static_cast<std::size_t>(Kind::Other));

  Kind kind_;
  std::string other_;  // Other only
};

struct ContentBlockData {
  std::string id;
  TextEnum<BlockType> type = BlockType::Other;  // no name: ""
  std::string content;
  std::int64_t timestamp = 0;  // Unix milliseconds
  TextEnum<BlockStatus> status = BlockStatus::None;
  bool done = false;
  std::string tool_name;
  std::string tool_id;
  std::optional<Json> input;  // a JSON object
  std::string output;
  bool is_error = false;
  std::vector<QuestionItem> questions;
  std::string invocation_id;
  std::string agent_id;
  std::string agent_name;
  std::int64_t started_at = 0;
  std::int64_t completed_at = 0;
};

// Keys id, type, content?, timestamp, status?, done?, toolName?, toolId?,
// input?, output?, isError?, questions?, invocationId?, agentId?,
// agentName?, startedAt?, completedAt? ("?": only when not empty, zero or
// false; input only when a non-empty object).
Json to_json(const ContentBlockData& b);
Json blocks_to_json(const std::vector<ContentBlockData>& blocks);
// Appends the compact JSON text of blocks_to_json(blocks) to `out`, byte for
// byte, without building the document: a long reply's text is written once,
// straight into the bytes that carry it.
void append_blocks_json(std::string& out, const std::vector<ContentBlockData>& blocks);
// The same text as a string of its own, sized for the blocks' texts up
// front rather than grown.
std::string blocks_json_text(const std::vector<ContentBlockData>& blocks);
// The same text in at most `limit` bytes, for a store that holds no more:
// when the whole is longer, each block's texts (its content, its output,
// every string of its tool input) are cut with the head-and-tail marker to
// a share of the limit, a smaller share until the whole fits; blocks too
// many to fit even so keep the first and last of them, and one text block
// in place of the rest says how many were dropped ("[...N blocks
// dropped...]"). "[]" when not even that note fits.
std::string blocks_json_within(const std::vector<ContentBlockData>& blocks, std::size_t limit);
// The text blocks' contents in order, joined into a string sized once,
// and that string's size.
std::string text_of(const std::vector<ContentBlockData>& blocks);
std::size_t text_size_of(const std::vector<ContentBlockData>& blocks);

// A stored JSON array of blocks, read by the keys above. Invalid JSON, a
// value that is not an array, or a member of the wrong type is Invalid.
Result<std::vector<ContentBlockData>> blocks_from_json_text(std::string_view text);

// The row form of a block (questions, done flag and agent fields are not
// stored).
model::InvocationContentBlock to_row(const ContentBlockData& b, std::string_view invocation_id);
// The row that adds the text of `b` from byte `from` on to its stored form
// (see model::InvocationContentBlock::appends_at).
model::InvocationContentBlock appended_row(const ContentBlockData& b, std::string_view invocation_id,
                                           std::size_t from);
// A stored row as a block: the stored fields only.
ContentBlockData from_row(const model::InvocationContentBlock& row);

// The number in text and thinking block ids: the invocation id's first four
// bytes as a big-endian unsigned number.
std::uint32_t block_id_number(const Uuid& invocation_id);
// "text-<n>-<ms>", "thinking-<n>-<ms>".
std::string text_block_id(const Uuid& invocation_id, std::int64_t ms);
std::string thinking_block_id(const Uuid& invocation_id, std::int64_t ms);

}  // namespace orbana::agent
