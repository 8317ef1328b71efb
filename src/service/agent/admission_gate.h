#pragma once
// Lets runs in until the engine stops, and lets the stop wait for the runs
// on their way in. A run takes a Pass inside the transaction that stores
// its record, just before the commit, and keeps it until the run is in the
// run table with its thread started; the stop closes the gate, and waits
// for the passes out, before it closes the table. So a run is either
// stored and started before the stop (and the stop then stops it as any
// other), or refused before its transaction commits: it rolls back, and
// what it would have moved (a waiting message into its thread) stays where
// it was, for the next start.
//
//   std::optional<AdmissionGate::Pass> pass;
//   tx: if (!(pass = gate.enter())) return refused;  // rolls back
//   commit; runs.add(run); threads.start(...);        // pass goes out of scope
//   gate.close(deadline);                             // at the stop
//
// Thread-safe. A Pass is move-only and lets go when destroyed.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"

namespace orbana::agent {

class AdmissionGate {
 public:
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { release(); }

   private:
    friend class AdmissionGate;
    explicit Pass(AdmissionGate& gate) : gate_(&gate) {}
    void release();
    AdmissionGate* gate_;
  };

  // A pass; none once the gate is closed.
  std::optional<Pass> enter();
  // Closes the gate and waits until every pass is out or `deadline`
  // passes (then false).
  bool close(Clock::MonoTime deadline, const Clock& clock);

 private:
  std::mutex mu_;
  std::condition_variable out_;
  std::size_t inside_ = 0;
  bool closed_ = false;
};

}  // namespace orbana::agent
