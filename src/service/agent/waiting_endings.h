#pragma once
// The runs whose ending waits to be stored with no process behind them:
// kept on disk at a stop (ending_spill.h) and not yet stored, or left by
// the last server while the start-up repair waits for the store to take
// their endings. The store still says "running" (or "pending") for them,
// and may refuse every write about them for long; so the set lives in
// memory, and a run's answers carry it (model::AgentInvocation's
// ending_waits) beside the stored status. Pages hear a run join the set
// and leave it (once its ending is stored), and read the run again then.
// Nothing here outlives the process: the next start finds the same runs
// again, from the kept files and the store. A thread with a run here holds
// its turn (holds()): nothing starts in it until the ending is stored, so
// the next run reads the reply it left; `freed` hears when its last one is.
//
//   WaitingEndings waiting(announce, [&](const Uuid& thread) { lanes.give_turn(thread); });
//   waiting.add(run_id, thread_id);   // announced: its ending waits
//   waiting.mark(runs);               // what an answer about them carries
//   waiting.remove(run_id);           // once stored: announced
//
// Safe from any number of threads; announces outside its lock.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/uuid.h"
#include "model/invocation.h"
#include "service/agent/announcer.h"

namespace orbana::agent {

class WaitingEndings {
 public:
  // `announce` must outlive the set; `freed`, when set, is told (outside
  // the lock) of a thread whose last waiting ending is stored.
  explicit WaitingEndings(Announcer& announce, std::function<void(const Uuid& thread_id)> freed = {})
      : announce_(announce), freed_(std::move(freed)) {}

  // The ending of `run`, of `thread_id`, waits to be stored. Told once.
  void add(const Uuid& run, const Uuid& thread_id) {
    {
      std::lock_guard lock(mu_);
      if (!runs_.emplace(run, thread_id).second) return;
    }
    announce_.ending_waits(thread_id, run, true);
  }

  // The ending of `run` is stored (or was found stored). Told once.
  void remove(const Uuid& run) {
    std::optional<Uuid> thread_id;
    bool last = false;
    {
      std::lock_guard lock(mu_);
      const auto it = runs_.find(run);
      if (it == runs_.end()) return;
      thread_id = it->second;
      runs_.erase(it);
      last = !holds_locked(*thread_id);
    }
    announce_.ending_waits(*thread_id, run, false);
    if (last && freed_) freed_(*thread_id);
  }

  // Whether an ending of the thread waits.
  bool holds(const Uuid& thread_id) const {
    std::lock_guard lock(mu_);
    return holds_locked(thread_id);
  }

  // Whether the ending of `run` waits: nothing runs it any more, so there is
  // nothing to stop.
  bool waits(const Uuid& run) const {
    std::lock_guard lock(mu_);
    return runs_.contains(run);
  }

  // Marks `run` when its ending waits. A run whose stored status is final
  // has its ending, whatever the set holds.
  void mark(model::AgentInvocation& run) const {
    std::lock_guard lock(mu_);
    run.ending_waits = !model::is_final(run.status) && runs_.contains(run.id);
  }
  void mark(std::vector<model::AgentInvocation>& runs) const {
    for (auto& run : runs) mark(run);
  }

 private:
  bool holds_locked(const Uuid& thread_id) const {
    return std::any_of(runs_.begin(), runs_.end(), [&](const auto& r) { return r.second == thread_id; });
  }

  Announcer& announce_;
  std::function<void(const Uuid& thread_id)> freed_;
  mutable std::mutex mu_;
  std::map<Uuid, Uuid> runs_;  // run -> its thread
};

}  // namespace orbana::agent
