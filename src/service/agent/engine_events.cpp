/*
 * Turns a run status into its fixed lower-case word; the returned views point at string literals,
 * so they never dangle.
 */
#include "service/agent/engine_events.h"

namespace orbana::agent {

std::string_view to_text(RunStatus status) {
  switch (status) {
    case RunStatus::Started: return "started";
    case RunStatus::Running: return "running";
    case RunStatus::Completed: return "completed";
    case RunStatus::Failed: return "failed";
    case RunStatus::Cancelled: return "cancelled";
    case RunStatus::Interrupted: return "interrupted";
  }
  // Reached only by a value outside the enumerators, which gives empty text.
  return "";
}

}  // namespace orbana::agent
