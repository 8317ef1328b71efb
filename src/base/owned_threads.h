#pragma once
// Background work on threads of its own, owned and joined, never detached:
// one thread per task (an agent run, a child's output reader), for work
// that may block for long and so does not belong in a shared pool.
//
//   OwnedThreads threads;
//   if (!threads.start([run] { execute(run); })) { /* closed: shutting down */ }
//   ...
//   threads.close();
//   threads.join_until(clock.mono_now() + 5s, clock);  // false: some still run
//
// A thread that ended is joined by the next start or by a join, so the
// list holds at most the threads still running plus a few that just ended.
// Thread-safe. The destructor joins whatever is left, so an owner that
// declares this after everything its tasks use has them end first; a task
// that may block forever must be woken (a context, a waker fd) before that.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace orbana {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  ~OwnedThreads();
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // Runs `task` on a thread of its own; false, and nothing runs, once closed.
  bool start(std::function<void()> task);
  // Refuses every later start.
  void close();
  // Waits until `clock` reads `end` at most for every task to end and joins
  // those that did; true when none is left.
  bool join_until(Clock::MonoTime end, Clock& clock);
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

}  // namespace orbana
