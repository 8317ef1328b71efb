#pragma once
// Shared worker threads for short tasks, and per-key FIFO order on top of
// them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orbana {

// Runs `fn`; an exception escaping it is written to stderr with `owner`
// instead of ending the thread (or the process).
void run_and_report(std::string_view owner, const std::function<void()>& fn) noexcept;

// Threads taking tasks from one FIFO queue. A fixed pool keeps all its
// threads; an elastic one starts threads while tasks outnumber idle ones, up
// to its maximum, and lets a thread beyond its minimum end after it has
// idled for a while, so a wide pool costs little when nothing runs.
class TaskPool {
 public:
  // `threads` of at least one, named after `name` for debuggers and top.
  TaskPool(std::size_t threads, std::string name);
  // Between `min_threads` (at least one) and `max_threads`.
  TaskPool(std::size_t max_threads, std::string name, std::size_t min_threads, std::chrono::milliseconds idle_timeout);
  // Calls shutdown(). Never destroy a pool from one of its own tasks.
  ~TaskPool();

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`. False, with the task dropped, once the pool has shut
  // down. While shutdown() drains, tasks may still be added (a task that
  // queues follow-up work keeps working); they run before the threads end.
  bool submit(std::function<void()> task);

  // Runs every queued task, then joins the threads. Safe to call more than
  // once and from several threads; called from inside a task it only starts
  // the drain (a thread cannot join itself) and the destructor joins.
  void shutdown();

  // Threads taking tasks now.
  std::size_t threads() const;
  const std::string& name() const { return name_; }

 private:
  void start_thread();  // under mu_
  void work();
  void join_retired();

  std::string name_;
  std::size_t min_threads_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_timeout_;  // zero: threads never retire
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t live_ = 0;  // threads still taking tasks
  std::size_t idle_ = 0;  // of those, waiting for a task
  std::size_t started_ = 0;
  bool stopping_ = false;
  bool closed_ = false;  // every thread has left: nothing would run a task
  std::vector<std::thread> threads_;
  std::vector<std::thread> retired_;  // ended after idling, not yet joined

  std::mutex join_mu_;
};

// Tasks with the same key run one at a time in the order they were
// submitted; tasks with different keys run in parallel on the pool. Keys
// cost nothing while idle: a key is known only while it has work.
class SerialExecutor {
 public:
  explicit SerialExecutor(TaskPool& pool) : pool_(pool) {}
  // Waits until every submitted task has run. The pool must outlive this.
  ~SerialExecutor();

  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // False, with the task dropped, when the pool no longer takes tasks.
  bool submit(std::string_view key, std::function<void()> task);

  // Blocks until no key has work left. Never call it from one of its tasks.
  void wait_idle();

  // Keys with queued or running work.
  std::size_t active_keys() const;

 private:
  void run_next(std::string key);

  TaskPool& pool_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  // A key is present exactly while one pool task runs or is queued for it.
  std::unordered_map<std::string, std::deque<std::function<void()>>> lanes_;
};

// One FIFO lane on a pool: tasks run one at a time in submission order.
class SerialQueue {
 public:
  explicit SerialQueue(TaskPool& pool) : lanes_(pool) {}

  bool submit(std::function<void()> task) { return lanes_.submit({}, std::move(task)); }
  void wait_idle() { lanes_.wait_idle(); }

 private:
  SerialExecutor lanes_;
};

}  // namespace orbana
