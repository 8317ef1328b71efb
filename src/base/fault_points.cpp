/*
 * Splits a comma-separated list into a set of armed names, then parks a thread reaching one until
 * its context ends or a polled gate file appears.
 */
#include "base/fault_points.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>

namespace orbana {

FaultPoints::FaultPoints(std::string_view list, std::string gates) : gates_(std::move(gates)) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    if (!name.empty()) points_.emplace(name);
    // After the last name, npos + 1 would wrap to 0, remove nothing and loop forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

FaultPoints FaultPoints::from_environment() {
  const char* list = std::getenv("ORBANA_FAULT_POINTS");
  const char* gates = std::getenv("ORBANA_FAULT_GATES");
  return list == nullptr ? FaultPoints() : FaultPoints(list, gates == nullptr ? std::string() : gates);
}

void FaultPoints::hold(std::string_view point, const ContextPtr& ctx) const {
  if (!armed(point)) return;
  if (gates_.empty()) {
    // An elapsed hour just starts another wait; only the context's end releases the thread.
    while (!ctx->wait_for(std::chrono::hours(1))) {
    }
    return;
  }
  const std::string gate = gates_ + "/" + std::string(point);
  // Made before the first gate check, so it appears even if the gate already exists; failure to
  // create it is ignored.
  if (const int fd = ::open((gate + ".held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  while (::access(gate.c_str(), F_OK) != 0 && !ctx->wait_for(std::chrono::milliseconds(20))) {
  }
}

}  // namespace orbana
