#pragma once
// The runs in progress, by invocation id, and the count of the tasks that
// use the engine (run threads and background failure writes), so shutdown
// can stop every run and wait for all of them.
//
// The table's lock is held only to find, add or remove entries; a run's own
// lock may be taken under it (never the other way round). Removing a run
// detaches it (see Run). Once closed, the table accepts no run.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/uuid.h"
#include "service/agent/run.h"

namespace orbana::agent {

class RunTable {
 public:
  // Adds the run and counts a task for its thread, unless the table is
  // closed (then false, nothing added). `before_add`, when given, runs
  // under the table lock with the first other run of the same thread, if
  // there is one.
  bool add(const RunPtr& run, const std::function<void(Run& same_thread)>& before_add = {});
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

  // Counts a task that uses the engine; also after closing, so the owner's
  // last wait covers it.
  void enter_task();
  // Counts one task as ended (a run's, or one enter_task admitted).
  void leave_task();
  // Whether every task has ended within `wait`.
  bool wait_tasks(std::chrono::milliseconds wait);
  void wait_tasks();
  std::size_t live_tasks() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<Uuid, RunPtr> runs_;
  bool closed_ = false;

  mutable std::mutex tasks_mu_;
  std::condition_variable tasks_done_;
  std::size_t live_tasks_ = 0;
};

}  // namespace orbana::agent
