#include "service/agent/invocation_writer.h"

#include <algorithm>

#include "db/database.h"
#include "service/agent/text.h"

namespace orbana::agent {

namespace {

// `text` cut with the marker to at most `limit` bytes.
std::string cut(std::string_view text, std::size_t limit) { return truncate_head_tail(text, limit); }

// The blocks' JSON text with each long text cut until the whole is at most
// `limit` bytes (escapes may make the JSON longer than its texts).
std::string blocks_json_within(const std::vector<ContentBlockData>& blocks, std::size_t limit) {
  std::size_t share = std::max<std::size_t>(limit / std::max<std::size_t>(blocks.size(), 1), 1);
  for (;;) {
    std::vector<ContentBlockData> cut_blocks = blocks;
    for (auto& b : cut_blocks) {
      if (b.content.size() > share) b.content = cut(b.content, share);
      if (b.output.size() > share) b.output = cut(b.output, share);
    }
    std::string json = blocks_json_text(cut_blocks);
    if (json.size() <= limit || share <= 64) return json;
    share /= 2;
  }
}

}  // namespace

InvocationWriter::Fitted InvocationWriter::fit_record(const model::AgentInvocation& inv,
                                                      std::string_view output) const {
  const std::size_t room = db::max_value_bytes(base_.db);
  Fitted f;
  f.output = output;
  if (inv.full_prompt.size() + output.size() <= room) return f;
  // The prompt may take half the room; the output what it leaves.
  f.inv = inv;
  if (f.inv->full_prompt.size() > room / 2) f.inv->full_prompt = cut(f.inv->full_prompt, room / 2);
  if (output.size() > room - f.inv->full_prompt.size()) {
    f.cut_output = cut(output, room - f.inv->full_prompt.size());
    f.output = f.cut_output;
  }
  return f;
}

void InvocationWriter::fit_reply(model::Message& reply, const std::vector<ContentBlockData>* blocks) const {
  const std::size_t room = db::max_value_bytes(base_.db);
  const std::size_t block_text = reply.content_blocks ? reply.content_blocks->size() : 0;
  if (reply.content.size() + block_text + reply.metadata.value_or("").size() <= room) return;
  const std::size_t half = (room - std::min(room / 2, reply.metadata.value_or("").size())) / 2;
  if (reply.content.size() > half) reply.content = cut(reply.content, half);
  if (block_text <= room - half - reply.metadata.value_or("").size()) return;
  if (blocks != nullptr) {
    reply.content_blocks = blocks_json_within(*blocks, half);
    return;
  }
  auto parsed = blocks_from_json_text(*reply.content_blocks);
  reply.content_blocks = parsed ? blocks_json_within(*parsed, half) : std::string("[]");
}

}  // namespace orbana::agent
