#pragma once
// Deleting a thread or a project ends what works in it first. A thread's
// turn is closed (agent/thread_turns.h: nothing starts in it from then on,
// not even a reply handing on to the next role), its pending and running
// runs are cancelled as a person's cancel does (their process groups
// killed, "cancelled" stored and announced) and its pending human tasks are
// cancelled; only then do its rows go, its waiting messages with them. A
// project goes with all of its threads, their rows and its own in one
// transaction, after every one of its threads was ended the same way.
//
//   thread::Removal removal({.threads = repo.threads, .projects = repo.projects,
//                            .engine = engine.get(), .human_tasks = &tasks});
//   if (auto st = removal.remove_thread(ctx, id); !st) ...
//
// A thread without a project takes its runs' work folder with it. The
// chats whose texts waited in a thread hear that those texts will not run
// once the thread's rows are gone, never before: a delete that fails keeps
// them waiting.
//
// A delete that fails opens the thread's turn again. A thread made in a
// project while the project goes was never closed: its work is ended once
// the rows are gone.
//
// Errors: a run or task that cannot be ended stops the delete and nothing
// is removed; the store's error otherwise. Safe from any thread; it keeps
// no state.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "model/message.h"
#include "repo/project_repository.h"
#include "repo/thread_repository.h"

namespace orbana::agent {
class Engine;
}
namespace orbana::humantask {
class Service;
}

namespace orbana::thread {

class Removal {
 public:
  // What the pointers name must outlive the removal.
  struct Deps {
    const repo::ThreadRepository& threads;
    const repo::ProjectRepository& projects;
    agent::Engine* engine = nullptr;            // null: no runs to end
    humantask::Service* human_tasks = nullptr;  // null: human tasks are off
    // Where the runs of threads without a project work, one folder per
    // thread, removed with its thread; empty: none.
    std::string own_folders_root{};
  };
  explicit Removal(Deps deps) : d_(deps) {}

  // A missing thread is no error.
  Status remove_thread(const ContextPtr& ctx, const Uuid& id) const;
  // A missing project is no error.
  Status remove_project(const ContextPtr& ctx, const Uuid& id) const;

 private:
  // Closes the thread's turn and ends its runs, then cancels its pending
  // human tasks (a cancelled run's own task included, should the run's
  // cancel have missed it).
  Status end_work(const ContextPtr& ctx, const Uuid& thread_id) const;
  // The delete failed: the thread's turn opens again.
  void reopen(const Uuid& thread_id) const;
  // The thread's waiting messages; none when they cannot be read (nobody
  // is then told of them).
  std::vector<model::WaitingMessage> waiting_of(const ContextPtr& ctx, const Uuid& thread_id) const;
  // The delete succeeded: the chats of its waiting texts hear of it.
  void tell_dropped(const Uuid& thread_id, const std::vector<model::WaitingMessage>& dropped) const;

  Deps d_;
};

}  // namespace orbana::thread
