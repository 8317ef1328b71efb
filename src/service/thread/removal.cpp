/*
 * Deletes threads and projects once the work in them has ended. Both deletes run end_work, then
 * waiting_of, then the repository's remove, and call tell_dropped only after that succeeded. When
 * ending the work or removing the rows fails, the turns are reopened and the error is returned.
 */
#include "service/thread/removal.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "service/agent/engine.h"
#include "service/humantask/service.h"

namespace orbana::thread {

// When cancelling the tasks fails, the engine has already closed the turn, so callers must reopen
// the thread on any error from here.
Status Removal::end_work(const ContextPtr& ctx, const Uuid& thread_id) const {
  if (d_.engine != nullptr) {
    if (auto s = d_.engine->close_thread(ctx, thread_id); !s) {
      return fail_wrap("failed to stop the thread's agents", s.error());
    }
  }
  if (d_.human_tasks != nullptr) {
    if (auto s = d_.human_tasks->cancel_tasks_of_thread(ctx, thread_id, agent::kThreadRemovedReason); !s) {
      return fail_wrap("failed to cancel the thread's human tasks", s.error());
    }
  }
  return {};
}

void Removal::reopen(const Uuid& thread_id) const {
  if (d_.engine != nullptr) d_.engine->reopen_thread(thread_id);
}

std::vector<model::WaitingMessage> Removal::waiting_of(const ContextPtr& ctx, const Uuid& thread_id) const {
  if (d_.engine == nullptr) return {};
  auto list = d_.engine->waiting_messages(ctx, thread_id);
  return list ? std::move(*list) : std::vector<model::WaitingMessage>{};
}

void Removal::tell_dropped(const Uuid& thread_id, const std::vector<model::WaitingMessage>& dropped) const {
  if (d_.engine != nullptr) d_.engine->tell_dropped(thread_id, dropped, agent::kThreadRemovedReason);
}

Status Removal::remove_thread(const ContextPtr& ctx, const Uuid& id) const {
  Status s = end_work(ctx, id);
  // Read once the turn is closed, so nothing joins the list after.
  std::vector<model::WaitingMessage> dropped;
  if (s) dropped = waiting_of(ctx, id);
  // Each step runs only while s is still good, so s keeps the first failure.
  if (s) s = d_.threads.remove(ctx, id);
  if (!s) {
    reopen(id);
    return s;
  }
  tell_dropped(id, dropped);
  // With an empty root the path below would be the bare id, taken relative to the working
  // directory.
  if (!d_.own_folders_root.empty()) {
    // Its runs have ended; a folder that cannot go is only left behind.
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(d_.own_folders_root) / id.to_string(), ec);
  }
  return s;
}

Status Removal::remove_project(const ContextPtr& ctx, const Uuid& id) const {
  auto threads = d_.threads.find_by_project_id(ctx, id);
  if (!threads) return tl::unexpected(threads.error());
  // Covers the whole list, so after a failure at the second of three threads the third is reopened
  // too, though it was never closed.
  const auto reopen_all = [&] {
    for (const auto& t : *threads) reopen(t.id);
  };
  std::vector<std::vector<model::WaitingMessage>> dropped;
  for (const auto& t : *threads) {
    if (auto s = end_work(ctx, t.id); !s) {
      reopen_all();
      return s;
    }
    // One entry per thread, empty ones included, because the lists are later matched to the
    // threads by index.
    dropped.push_back(waiting_of(ctx, t.id));
  }
  // The transaction names the threads it deleted, one made meanwhile
  // included.
  std::vector<Uuid> removed;
  if (auto s = d_.projects.remove(ctx, id, &removed); !s) {
    reopen_all();
    return s;
  }
  for (std::size_t i = 0; i < threads->size(); ++i) tell_dropped((*threads)[i].id, dropped[i]);
  Status first;
  for (const Uuid& thread_id : removed) {
    const bool known = std::any_of(threads->begin(), threads->end(), [&](const auto& t) { return t.id == thread_id; });
    if (known) continue;
    // The rows are already gone, so an error does not stop the loop. The other threads are still
    // ended and the first error is returned.
    if (auto s = end_work(ctx, thread_id); !s && first) first = std::move(s);
  }
  return first;
}

}  // namespace orbana::thread
