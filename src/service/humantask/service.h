#pragma once
// Human tasks: the to-do items that say which agent, in which thread of which
// project, waits for the person and why. Created once per waiting
// invocation, completed when the person answers or marks them done,
// cancelled; every change is announced to all connected browsers.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "model/human_task.h"
#include "repo/human_task_repository.h"
#include "repo/project_repository.h"
#include "repo/thread_repository.h"
#include "service/agent/collaborators.h"

namespace orbana::events {
class ServiceEvents;
}

namespace orbana::humantask {

// The failure of completing or cancelling a task that is no longer pending.
// Its kind (Conflict) and text prefix set it apart from every other failure
// of those operations; the routes answer it as a bad request.
inline constexpr std::string_view kErrNotPending = "task is not in pending state";
inline constexpr ErrorCode kNotPending{"not pending"};
bool is_not_pending(const Error& e);

// Also the execution engine's human-task collaborator.
class Service final : public agent::HumanTaskService {
 public:
  // The thread and project repositories and the event port may be null:
  // without the repositories new tasks carry no names, without the port
  // nothing is announced.
  Service(const repo::HumanTaskRepository& tasks, const repo::ThreadRepository* threads,
          const repo::ProjectRepository* projects, events::ServiceEvents* events, const Clock& clock = Clock::system());

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The invocation's pending task when there is one (nothing created or
  // announced); otherwise a new pending task, announced as
  // "human_task_created". The insert's error unchanged. The store itself
  // refuses a second pending task of one invocation, so a caller may try
  // again after any failure.
  Result<model::HumanTask> create_task_from_waiting(const ContextPtr& ctx, const Uuid& thread_id,
                                                    const Uuid& invocation_id, const Uuid& agent_config_id,
                                                    std::string_view agent_name,
                                                    std::string_view wait_reason) override;
  // Completes every pending task of the invocation and announces
  // "human_task_completed", also when none was pending.
  Status complete_task_from_reply(const ContextPtr& ctx, const Uuid& invocation_id) override;
  // Told when the person completes or cancels a task by hand: the question
  // of the task's invocation ends without an answer, `reason` says how.
  using ClosedUnanswered = std::function<void(const Uuid& invocation_id, std::string_view reason)>;
  // Set once at start-up, before requests arrive.
  void on_closed_unanswered(ClosedUnanswered fn) { closed_unanswered_ = std::move(fn); }

  // The person marks the task done without answering (see
  // on_closed_unanswered). "task not found: <cause>", not pending: "task is
  // not in pending state: <status>", "failed to complete task: <cause>".
  Status complete(const ContextPtr& ctx, const Uuid& task_id);
  // The person cancels the task (see on_closed_unanswered). The
  // repository's errors unchanged; not pending: "task is not in pending
  // state".
  Status cancel_task(const ContextPtr& ctx, const Uuid& task_id);
  // Cancels the invocation's pending task, announced as
  // "human_task_cancelled": its run was stopped, so its question can no
  // longer be answered. No pending task is no failure.
  Status cancel_tasks_of_invocation(const ContextPtr& ctx, const Uuid& invocation_id) override;
  // Cancels every pending task of the thread, each announced as
  // "human_task_cancelled": the thread is going, so nobody can answer them.
  // Every task is tried; the first error is returned.
  // Their questions end without an answer for `why` (see
  // on_closed_unanswered).
  Status cancel_tasks_of_thread(const ContextPtr& ctx, const Uuid& thread_id, std::string_view why);

  Result<std::vector<model::HumanTask>> list(const ContextPtr& ctx, model::HumanTaskStatus status) const;
  Result<model::HumanTask> get(const ContextPtr& ctx, const Uuid& task_id) const;
  Result<std::map<std::string, std::int64_t>> get_stats(const ContextPtr& ctx) const;

 private:
  std::int64_t now_ms() const;
  // Cancels the pending task and announces it.
  Status cancel_pending(const ContextPtr& ctx, const Uuid& task_id, Uuid* invocation_id);

  const repo::HumanTaskRepository& tasks_;
  const repo::ThreadRepository* const threads_;
  const repo::ProjectRepository* const projects_;
  events::ServiceEvents* const events_;
  const Clock& clock_;
  // Makes "look for the pending task, else insert one" a single step, so
  // two questions of one invocation arriving together yield one task.
  std::mutex create_mu_;
  ClosedUnanswered closed_unanswered_;
};

}  // namespace orbana::humantask
