#include "service/agent/run_table.h"

namespace orbana::agent {

namespace {

void detach(Run& run) { run.lock()->detached = true; }

}  // namespace

bool RunTable::add(const RunPtr& run, const std::function<void(Run& same_thread)>& before_add) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  if (before_add) {
    for (auto& [id, other] : runs_) {
      if (other->thread_id() != run->thread_id()) continue;
      before_add(*other);
      break;
    }
  }
  runs_.emplace(run->invocation_id(), run);
  std::lock_guard tasks(tasks_mu_);
  ++live_tasks_;
  return true;
}

RunPtr RunTable::remove(const Uuid& invocation_id) {
  std::unique_lock lock(mu_);
  auto it = runs_.find(invocation_id);
  if (it == runs_.end()) return nullptr;
  RunPtr run = std::move(it->second);
  runs_.erase(it);
  detach(*run);
  return run;
}

RunPtr RunTable::find(const Uuid& invocation_id) const {
  std::shared_lock lock(mu_);
  auto it = runs_.find(invocation_id);
  return it == runs_.end() ? nullptr : it->second;
}

bool RunTable::contains(const Uuid& invocation_id) const {
  std::shared_lock lock(mu_);
  return runs_.contains(invocation_id);
}

std::size_t RunTable::size() const {
  std::shared_lock lock(mu_);
  return runs_.size();
}

std::vector<RunPtr> RunTable::of_thread(const Uuid& thread_id) const {
  std::vector<RunPtr> out;
  std::shared_lock lock(mu_);
  for (const auto& [id, run] : runs_) {
    if (thread_id.is_nil() || run->thread_id() == thread_id) out.push_back(run);
  }
  return out;
}

std::vector<RunPtr> RunTable::remove_if(const std::function<bool(Run&)>& pick, std::size_t max) {
  std::vector<RunPtr> out;
  std::unique_lock lock(mu_);
  for (auto it = runs_.begin(); it != runs_.end() && out.size() < max;) {
    if (!pick(*it->second)) {
      ++it;
      continue;
    }
    detach(*it->second);
    out.push_back(std::move(it->second));
    it = runs_.erase(it);
  }
  return out;
}

std::vector<RunPtr> RunTable::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  std::vector<RunPtr> out;
  for (const auto& [id, run] : runs_) out.push_back(run);
  return out;
}

bool RunTable::closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

void RunTable::enter_task() {
  std::lock_guard lock(tasks_mu_);
  ++live_tasks_;
}

void RunTable::leave_task() {
  std::lock_guard lock(tasks_mu_);
  --live_tasks_;
  // Notified under the lock: a waiter that returns may destroy the table.
  tasks_done_.notify_all();
}

bool RunTable::wait_tasks(std::chrono::milliseconds wait) {
  std::unique_lock lock(tasks_mu_);
  return tasks_done_.wait_for(lock, wait, [&] { return live_tasks_ == 0; });
}

void RunTable::wait_tasks() {
  std::unique_lock lock(tasks_mu_);
  tasks_done_.wait(lock, [&] { return live_tasks_ == 0; });
}

std::size_t RunTable::live_tasks() const {
  std::lock_guard lock(tasks_mu_);
  return live_tasks_;
}

}  // namespace orbana::agent
