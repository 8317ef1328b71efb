#include "service/agent/collaborators.h"

#include <mutex>

namespace orbana::agent {

namespace {
std::mutex recorder_mu;
std::shared_ptr<SessionRecorder>& recorder_slot() {
  static auto* slot = new std::shared_ptr<SessionRecorder>();
  return *slot;
}
}  // namespace

void set_session_recorder(std::shared_ptr<SessionRecorder> recorder) {
  std::lock_guard lock(recorder_mu);
  recorder_slot() = std::move(recorder);
}

std::shared_ptr<SessionRecorder> session_recorder() {
  std::lock_guard lock(recorder_mu);
  return recorder_slot();
}

}  // namespace orbana::agent
