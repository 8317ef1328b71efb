/*
 * Counts the passes under one mutex, so an entry either raises the count before the gate closes or
 * finds it closed and is refused.
 */
#include "service/agent/admission_gate.h"

namespace orbana::agent {

std::optional<AdmissionGate::Pass> AdmissionGate::enter() {
  std::lock_guard l(mu_);
  if (closed_) return std::nullopt;
  ++inside_;
  return Pass(*this);
}

void AdmissionGate::Pass::release() {
  // A moved-from pass holds no gate, so destroying it counts nothing out.
  if (gate_ == nullptr) return;
  {
    std::lock_guard l(gate_->mu_);
    --gate_->inside_;
  }
  gate_->out_.notify_all();
  gate_ = nullptr;
}

bool AdmissionGate::close(Clock::MonoTime deadline, const Clock& clock) {
  std::unique_lock l(mu_);
  closed_ = true;
  while (inside_ > 0) {
    const auto left = deadline - clock.mono_now();
    if (left <= Clock::MonoTime::duration::zero()) return false;
    out_.wait_for(l, left);
  }
  return true;
}

}  // namespace orbana::agent
