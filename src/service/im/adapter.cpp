/*
 * Turns a run's ending into the line a chat reads, with the reason added only for failed or
 * cancelled runs that carry one.
 */
#include "service/im/adapter.h"

namespace orbana::im {

std::string ending_mark(const RunEnding& ending) {
  switch (ending.kind) {
    case RunEnding::Kind::Completed:
      return "✅ 完成";
    case RunEnding::Kind::Failed:
      return ending.reason.empty() ? "❌ 失败" : "❌ 失败: " + ending.reason;
    case RunEnding::Kind::Cancelled:
      return ending.reason.empty() ? "⏹️ 已取消" : "⏹️ 已取消: " + ending.reason;
    case RunEnding::Kind::Interrupted:
      return "⚠️ 已中断";
    case RunEnding::Kind::AwaitsAnswer:
      return "❓ 等待你的回答";
  }
  // Reached only by a kind outside the enumerators.
  return "❌ 失败";
}

}  // namespace orbana::im
