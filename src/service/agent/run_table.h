#pragma once
// The runs in progress, by invocation id, so cancellation, the sweep and
// shutdown can find and stop them.
//
// The table's lock is held only to find, add or remove entries; a run's own
// lock may be taken under it (never the other way round). Removing a run
// detaches it (see Run). Once closed, the table accepts no run.

#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/uuid.h"
#include "service/agent/run.h"

namespace orbana::agent {

class RunTable {
 public:
  // Adds the run, unless the table is closed (then false, nothing added).
  bool add(const RunPtr& run);
  // Removes and detaches the run; null when it is not in the table.
  RunPtr remove(const Uuid& invocation_id);
  RunPtr find(const Uuid& invocation_id) const;
  bool contains(const Uuid& invocation_id) const;
  std::size_t size() const;
  // Runs of one thread; of every thread when `thread_id` is nil. Any order.
  std::vector<RunPtr> of_thread(const Uuid& thread_id) const;
  std::vector<RunPtr> all() const { return of_thread(Uuid::nil()); }
  // Removes (detaching) every run `pick` chooses, at most `max`, in one
  // step, and returns them.
  std::vector<RunPtr> remove_if(const std::function<bool(Run&)>& pick, std::size_t max = SIZE_MAX);

  // Closes the table and returns the runs in it, which stay in.
  std::vector<RunPtr> close();
  bool closed() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<Uuid, RunPtr> runs_;
  bool closed_ = false;
};

}  // namespace orbana::agent
