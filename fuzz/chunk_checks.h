#pragma once
// What holds for every chunk an adapter parser gives: a kind an adapter
// makes (never Error), text that is valid UTF-8 (it came out of parsed JSON), tool arguments that are
// an object, and question fields only on questions.

#include <vector>

#include "fuzz_support.h"
#include "service/agent/adapter.h"

namespace orbana::fuzz {

inline void check_chunk(const agent::Chunk& c) {
  using agent::ChunkKind;
  FUZZ_CHECK(c.kind != ChunkKind::Error);
  FUZZ_CHECK(is_valid_utf8(c.content));
  FUZZ_CHECK(is_valid_utf8(c.tool_name));
  FUZZ_CHECK(is_valid_utf8(c.tool_id));
  if (c.tool_input) {
    FUZZ_CHECK(c.tool_input->is_object());
    FUZZ_CHECK(json_strings_valid(*c.tool_input));
  }
  FUZZ_CHECK(c.usage.has_value() == (c.kind == ChunkKind::Usage));
  if (c.kind != ChunkKind::Question) FUZZ_CHECK(c.questions.empty());
  for (const auto& q : c.questions) {
    FUZZ_CHECK(is_valid_utf8(q.header));
    FUZZ_CHECK(is_valid_utf8(q.question));
  }
}

inline void check_chunks(const std::vector<agent::Chunk>& chunks) {
  for (const auto& c : chunks) check_chunk(c);
}

}  // namespace orbana::fuzz
