#include "service/thread/removal.h"

#include <vector>

#include "service/agent/engine.h"
#include "service/humantask/service.h"

namespace orbana::thread {

Status Removal::end_work(const ContextPtr& ctx, const Uuid& thread_id) const {
  if (d_.engine != nullptr) {
    if (auto s = d_.engine->cancel_thread_runs(ctx, thread_id); !s) {
      return fail_wrap("failed to stop the thread's agents", s.error());
    }
  }
  if (d_.human_tasks != nullptr) {
    if (auto s = d_.human_tasks->cancel_tasks_of_thread(ctx, thread_id); !s) {
      return fail_wrap("failed to cancel the thread's human tasks", s.error());
    }
  }
  return {};
}

Status Removal::remove_thread(const ContextPtr& ctx, const Uuid& id) const {
  if (auto s = end_work(ctx, id); !s) return s;
  if (auto s = d_.threads.remove(ctx, id); !s) return s;
  return end_work(ctx, id);
}

Status Removal::remove_project(const ContextPtr& ctx, const Uuid& id) const {
  auto threads = d_.threads.find_by_project_id(ctx, id);
  if (!threads) return tl::unexpected(threads.error());
  for (const auto& t : *threads) {
    if (auto s = end_work(ctx, t.id); !s) return s;
  }
  // The transaction names the threads it deleted, one made meanwhile
  // included.
  std::vector<Uuid> removed;
  if (auto s = d_.projects.remove(ctx, id, &removed); !s) return s;
  Status first;
  for (const Uuid& thread_id : removed) {
    if (auto s = end_work(ctx, thread_id); !s && first) first = std::move(s);
  }
  return first;
}

}  // namespace orbana::thread
