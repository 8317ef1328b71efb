#include "base/fault_points.h"

#include <chrono>
#include <cstdlib>

namespace orbana {

FaultPoints::FaultPoints(std::string_view list) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    if (!name.empty()) points_.emplace(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

FaultPoints FaultPoints::from_environment() {
  const char* list = std::getenv("ORBANA_FAULT_POINTS");
  return list == nullptr ? FaultPoints() : FaultPoints(list);
}

void FaultPoints::hold(std::string_view point, const ContextPtr& ctx) const {
  if (!armed(point)) return;
  while (!ctx->wait_for(std::chrono::hours(1))) {
  }
}

}  // namespace orbana
