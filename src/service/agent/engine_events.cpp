#include "service/agent/engine_events.h"

#include <array>
#include <utility>

namespace orbana::agent {

namespace {

constexpr std::array<std::pair<ChunkKind, std::string_view>, 8> kChunkKinds{{
    {ChunkKind::Text, kChunkText},
    {ChunkKind::Thinking, kChunkThinking},
    {ChunkKind::ToolUse, kChunkToolUse},
    {ChunkKind::ToolResult, kChunkToolResult},
    {ChunkKind::Usage, kChunkUsage},
    {ChunkKind::Question, kChunkQuestion},
    {ChunkKind::Status, kChunkStatus},
    {ChunkKind::Error, kChunkError},
}};

}  // namespace

std::string_view to_text(RunStatus status) {
  switch (status) {
    case RunStatus::Started: return "started";
    case RunStatus::Running: return "running";
    case RunStatus::Completed: return "completed";
    case RunStatus::Failed: return "failed";
    case RunStatus::Cancelled: return "cancelled";
    case RunStatus::Interrupted: return "interrupted";
  }
  return "";
}

ChunkKind chunk_kind_of(std::string_view type) {
  for (const auto& [kind, text] : kChunkKinds) {
    if (text == type) return kind;
  }
  return ChunkKind::Other;
}

std::string_view to_text(ChunkKind kind) {
  for (const auto& [k, text] : kChunkKinds) {
    if (k == kind) return text;
  }
  return "";
}

}  // namespace orbana::agent
