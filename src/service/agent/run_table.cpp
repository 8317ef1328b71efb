/*
 * Keeps the runs in a map behind a shared mutex: lookups share it, changes hold it alone. Both
 * ways of removing a run mark it detached before that lock is released, so whoever finds a run
 * gone finds it detached too. Lists hold copied pointers, which stay usable after the lock is
 * gone.
 */
#include "service/agent/run_table.h"

namespace orbana::agent {

namespace {

void detach(Run& run) { run.lock()->detached = true; }

}  // namespace

bool RunTable::add(const RunPtr& run) {
  std::unique_lock lock(mu_);
  // Checked under the lock that close() takes, so no run slips in after close() has made its list.
  if (closed_) return false;
  runs_.emplace(run->invocation_id(), run);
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
    // Runs under the exclusive lock, which is not recursive, so `pick` must not call back into
    // this table.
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
  // Entries stay so that find and remove still work while the runs end.
  closed_ = true;
  std::vector<RunPtr> out;
  for (const auto& [id, run] : runs_) out.push_back(run);
  return out;
}

bool RunTable::closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

}  // namespace orbana::agent
