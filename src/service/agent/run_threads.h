#pragma once
// The threads of the engine's runs: one thread per task (a run from its
// spawn to its last event, or the failure write of a swept run), owned here
// and joined, never detached.
//
//   RunThreads threads;
//   if (!threads.start([run] { execute(run); })) { /* closed: shutting down */ }
//   ...
//   threads.close();
//   threads.join_all(5s);  // false: some still run; join_all() waits for them
//
// A thread that ended is joined by the next start or by join_all, so the
// list holds at most the threads still running plus a few that just ended.
// Thread-safe. The destructor joins whatever is left, so an owner that
// declares this after everything its tasks use has them end first.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace orbana::agent {

class RunThreads {
 public:
  RunThreads() = default;
  ~RunThreads();
  RunThreads(const RunThreads&) = delete;
  RunThreads& operator=(const RunThreads&) = delete;

  // Runs `task` on a thread of its own; false, and nothing runs, once closed.
  bool start(std::function<void()> task);
  // Refuses every later start.
  void close();
  // Waits up to `wait` for every task to end and joins those that did;
  // true when none is left.
  bool join_all(std::chrono::milliseconds wait);
  // Waits for every task and joins it.
  void join_all();
  // Tasks not yet ended.
  std::size_t live() const;

 private:
  struct Entry {
    std::thread thread;
    bool ended = false;
  };
  // Joins the entries whose task ended; called with `mu_` held.
  void reap(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::list<Entry> threads_;
  std::size_t live_ = 0;
  bool closed_ = false;
};

}  // namespace orbana::agent
