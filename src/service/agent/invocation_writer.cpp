#include "service/agent/invocation_writer.h"

#include <algorithm>
#include <string>

#include "db/database.h"
#include "service/agent/text.h"

namespace orbana::agent {

namespace {

// `text` cut with the marker to at most `limit` bytes.
std::string cut(std::string_view text, std::size_t limit) { return truncate_head_tail(text, limit); }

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
  // What the metadata leaves; the text may take half of it when the whole
  // does not fit.
  const std::size_t free = room - std::min(room / 2, reply.metadata.value_or("").size());
  const std::size_t half = free / 2;
  if (blocks != nullptr && !blocks->empty()) {
    // The blocks take what the text leaves, half at least, and are written
    // within it at once: a reply of many tool calls is never written whole
    // only to be cut. The text then takes what they leave.
    reply.content_blocks = blocks_json_within(*blocks, free - std::min(reply.content.size(), half));
    const std::size_t left = free - reply.content_blocks->size();
    if (reply.content.size() > left) reply.content = cut(reply.content, left);
    return;
  }
  const std::size_t block_text = reply.content_blocks ? reply.content_blocks->size() : 0;
  if (reply.content.size() + block_text <= free) return;
  if (reply.content.size() > half) reply.content = cut(reply.content, half);
  if (block_text <= free - half) return;
  auto parsed = blocks_from_json_text(*reply.content_blocks);
  reply.content_blocks = parsed ? blocks_json_within(*parsed, half) : std::string("[]");
}

}  // namespace orbana::agent
