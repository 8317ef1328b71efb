#include "base/executor.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

namespace orbana {

namespace {

thread_local const TaskPool* current_pool = nullptr;

void name_thread(const std::string& name) {
  // The kernel keeps at most 15 bytes.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

void run_and_report(std::string_view owner, const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%.*s: task failed: %s\n", static_cast<int>(owner.size()), owner.data(), e.what());
  } catch (...) {
    std::fprintf(stderr, "%.*s: task failed: unknown exception\n", static_cast<int>(owner.size()), owner.data());
  }
}

TaskPool::TaskPool(std::size_t threads, std::string name)
    : TaskPool(threads, std::move(name), threads, std::chrono::milliseconds::zero()) {}

TaskPool::TaskPool(std::size_t max_threads, std::string name, std::size_t min_threads,
                   std::chrono::milliseconds idle_timeout)
    : name_(std::move(name)),
      min_threads_(std::max<std::size_t>(min_threads, 1)),
      max_threads_(std::max(max_threads, min_threads_)),
      idle_timeout_(idle_timeout) {
  std::lock_guard lock(mu_);
  threads_.reserve(max_threads_);
  for (std::size_t i = 0; i < min_threads_; ++i) start_thread();
}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::start_thread() {
  ++live_;
  threads_.emplace_back([this, n = started_++] {
    name_thread(name_ + "-" + std::to_string(n));
    work();
  });
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

bool TaskPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(task));
    if (!stopping_ && queue_.size() > idle_ && live_ < max_threads_) start_thread();
  }
  wake_.notify_one();
  join_retired();
  return true;
}

void TaskPool::join_retired() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(retired_);
  }
  // A retired thread has left the lock for good; joining waits only for it
  // to return.
  for (auto& t : done) t.join();
}

void TaskPool::shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A thread cannot join itself: from inside a task, only start the drain;
  // the destructor (outside the pool) joins.
  if (current_pool == this) return;
  std::lock_guard join_lock(join_mu_);
  std::vector<std::thread> all;
  {
    // No thread starts or retires once stopping: the set is final.
    std::lock_guard lock(mu_);
    all.swap(threads_);
    for (auto& t : retired_) all.push_back(std::move(t));
    retired_.clear();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

void TaskPool::work() {
  current_pool = this;
  std::unique_lock lock(mu_);
  const auto ready = [&] { return stopping_ || !queue_.empty(); };
  for (;;) {
    if (!ready()) {
      ++idle_;
      bool woke = true;
      if (idle_timeout_ == std::chrono::milliseconds::zero()) {
        wake_.wait(lock, ready);
      } else {
        woke = wake_.wait_for(lock, idle_timeout_, ready);
      }
      --idle_;
      if (!woke) {
        if (live_ <= min_threads_) continue;
        --live_;
        const auto self = std::this_thread::get_id();
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
          if (it->get_id() != self) continue;
          retired_.push_back(std::move(*it));
          threads_.erase(it);
          break;
        }
        return;
      }
    }
    if (queue_.empty()) break;  // stopping, and nothing left to drain
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_and_report(name_, task);
    task = nullptr;  // captures die outside the lock
    lock.lock();
  }
  if (--live_ == 0) closed_ = true;
}

SerialExecutor::~SerialExecutor() { wait_idle(); }

bool SerialExecutor::submit(std::string_view key, std::function<void()> task) {
  std::lock_guard lock(mu_);
  auto [lane, fresh] = lanes_.try_emplace(std::string(key));
  lane->second.push_back(std::move(task));
  if (!fresh) return true;  // the key's runner will get to it
  // Submitting under our lock keeps a second task of this key from slipping
  // in before we know whether the pool took the runner. The pool never
  // calls back into us while holding its own lock.
  if (pool_.submit([this, k = lane->first] { run_next(k); })) return true;
  lanes_.erase(lane);
  if (lanes_.empty()) idle_.notify_all();
  return false;
}

void SerialExecutor::run_next(std::string key) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      auto& lane = lanes_.at(key);
      task = std::move(lane.front());
      lane.pop_front();
      // The lane stays while its task runs, so a new task of this key
      // queues behind it instead of starting a second runner.
    }
    run_and_report(pool_.name(), task);
    task = nullptr;
    {
      std::lock_guard lock(mu_);
      const auto lane = lanes_.find(key);
      if (lane->second.empty()) {
        lanes_.erase(lane);
        if (lanes_.empty()) idle_.notify_all();
        return;
      }
    }
    // Go to the back of the pool's queue so one busy key cannot hold a
    // thread while other keys wait. The pool is still running us, so it
    // accepts; should it not, carry on here rather than strand the lane.
    if (pool_.submit([this, k = key]() mutable { run_next(std::move(k)); })) return;
  }
}

void SerialExecutor::wait_idle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return lanes_.empty(); });
}

std::size_t SerialExecutor::active_keys() const {
  std::lock_guard lock(mu_);
  return lanes_.size();
}

}  // namespace orbana
