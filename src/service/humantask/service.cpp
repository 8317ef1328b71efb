/*
 * Turns a waiting invocation into a pending task for a person, then moves that task to completed
 * or cancelled. The store is written first, events go out only after the write succeeds, and
 * closing by hand then hands a text to `closed_unanswered_` for the invocation. A real reply skips
 * that last step, since the answer itself exists. Closing by task id reads the row first and
 * refuses one that is no longer pending.
 */
#include "service/humantask/service.h"

#include <utility>

#include "base/time.h"
#include "model/enums.h"
#include "events/service_events.h"

namespace orbana::humantask {

namespace {

// What a question's output says when the person closed its task by hand.
constexpr std::string_view kCompletedUnanswered = "任务已完成，未回答";
constexpr std::string_view kCancelledUnanswered = "任务已取消";

}  // namespace

// Lets the bulk cancels tell "someone else closed it first", which they count as done, from a real
// store failure.
bool is_not_pending(const Error& e) { return e.has_code(kNotPending); }

// `threads`, `projects` and `events` may be null: the names then stay empty and no events are
// sent.
Service::Service(const repo::HumanTaskRepository& tasks, const repo::ThreadRepository* threads,
                 const repo::ProjectRepository* projects, events::ServiceEvents* events, const Clock& clock)
    : tasks_(tasks), threads_(threads), projects_(projects), events_(events), clock_(clock) {}

std::int64_t Service::now_ms() const { return unix_millis(clock_.now()); }

// Returns the task already found for the invocation, a newly stored one, or an unstored one marked
// completed when nothing is left to ask.
Result<model::HumanTask> Service::create_task_from_waiting(const ContextPtr& ctx, const Uuid& thread_id,
                                                           const Uuid& invocation_id, const Uuid& agent_config_id,
                                                           std::string_view agent_name,
                                                           std::string_view wait_reason) {
  model::HumanTask t;
  // The names are best effort: a failed lookup leaves them empty and the task is still created.
  // This runs before the lock, which then covers only the check and the insert.
  if (threads_ != nullptr) {
    if (auto thread = threads_->find_by_id(ctx, thread_id)) {
      t.thread_name = thread->name;
      t.project_id = thread->project_id;
      if (projects_ != nullptr && !t.project_id.is_nil()) {
        if (auto project = projects_->find_by_id(ctx, t.project_id)) t.project_name = project->name;
      }
    }
  }

  t.id = Uuid::random();
  t.thread_id = thread_id;
  t.invocation_id = invocation_id;
  t.agent_config_id = agent_config_id;
  t.agent_name = std::string(agent_name);
  t.wait_reason = std::string(wait_reason);
  t.status = model::HumanTaskStatus::Pending;
  t.created_at = clock_.now();
  // Only the check and the insert are one step: one task per invocation,
  // also when a caller tries again after an answer that was lost.
  {
    std::lock_guard lock(create_mu_);
    // A failed lookup counts as "no task": the question must still be shown.
    if (auto existing = tasks_.find_by_invocation(ctx, invocation_id); existing && *existing) return **existing;
    // The insert can still be refused after the check above found nothing, for instance because
    // that lookup failed. An empty inner result means refused, not an error.
    auto created = tasks_.create_unless_pending(ctx, t);
    if (!created) return tl::unexpected(created.error());
    if (!*created) {
      auto existing = tasks_.find_by_invocation(ctx, invocation_id);
      // Unlike the first lookup, a failure here is returned: the insert was refused, so there is
      // no new row to show instead.
      if (!existing) return tl::unexpected(existing.error());
      if (*existing) return **existing;
      // Its task was there and was answered since: nothing is left to ask.
      t.status = model::HumanTaskStatus::Completed;
      // This task's fresh id was never stored and no event is sent, so callers must go by its
      // status.
      return t;
    }
  }

  // Only a newly inserted task gets here; the early returns above keep a retry from announcing the
  // same task twice.
  if (events_ != nullptr) {
    events_->human_task_created({.timestamp_ms = now_ms(),
                                 .task_id = t.id,
                                 .thread_id = t.thread_id,
                                 .invocation_id = t.invocation_id,
                                 .agent_name = t.agent_name,
                                 .wait_reason = t.wait_reason,
                                 .status = std::string(model::to_text(t.status)),
                                 .project_id = t.project_id,
                                 .project_name = t.project_name,
                                 .thread_name = t.thread_name,
                                 .created_at = format_rfc3339(t.created_at)});
  }
  return t;
}

Status Service::complete_task_from_reply(const ContextPtr& ctx, const Uuid& invocation_id) {
  if (auto r = tasks_.complete_by_invocation(ctx, invocation_id); !r) return r;
  if (events_ != nullptr) events_->human_task_completed({.timestamp_ms = now_ms(), .invocation_id = invocation_id});
  return {};
}

Status Service::complete(const ContextPtr& ctx, const Uuid& task_id) {
  auto t = tasks_.find_by_id(ctx, task_id);
  if (!t) return fail_wrap("task not found", t.error());
  if (t->status != model::HumanTaskStatus::Pending) {
    return fail(ErrorKind::Conflict, kNotPending,
                std::string(kErrNotPending) + ": " + std::string(model::to_text(t->status)));
  }
  t->status = model::HumanTaskStatus::Completed;
  t->completed_at = clock_.now();
  // If the write fails, neither the event nor the callback runs, so nobody is told of a close that
  // was not stored.
  if (auto r = tasks_.update(ctx, *t); !r) return fail_wrap("failed to complete task", r.error());
  if (events_ != nullptr) events_->human_task_completed({.timestamp_ms = now_ms(), .invocation_id = t->invocation_id});
  if (closed_unanswered_) closed_unanswered_(t->invocation_id, kCompletedUnanswered);
  return {};
}

Status Service::cancel_task(const ContextPtr& ctx, const Uuid& task_id) {
  Uuid invocation_id;
  if (auto s = cancel_pending(ctx, task_id, &invocation_id); !s) return s;
  if (closed_unanswered_) closed_unanswered_(invocation_id, kCancelledUnanswered);
  return {};
}

// Shared by the cancel methods. `invocation_id` must not be null and is set only once the update
// is stored. The callback is left to the callers, because each has its own text or, for a whole
// invocation, none.
Status Service::cancel_pending(const ContextPtr& ctx, const Uuid& task_id, Uuid* invocation_id) {
  auto t = tasks_.find_by_id(ctx, task_id);
  if (!t) return tl::unexpected(t.error());
  if (t->status != model::HumanTaskStatus::Pending) {
    return fail(ErrorKind::Conflict, kNotPending, std::string(kErrNotPending));
  }
  t->status = model::HumanTaskStatus::Cancelled;
  t->completed_at = clock_.now();
  if (auto r = tasks_.update(ctx, *t); !r) return r;
  *invocation_id = t->invocation_id;
  if (events_ != nullptr) {
    events_->human_task_cancelled(
        {.timestamp_ms = now_ms(), .task_id = t->id, .status = std::string(model::to_text(t->status))});
  }
  return {};
}

Status Service::cancel_tasks_of_invocation(const ContextPtr& ctx, const Uuid& invocation_id) {
  auto pending = tasks_.find_by_invocation(ctx, invocation_id);
  if (!pending) return tl::unexpected(pending.error());
  // No task for the invocation counts as success, so this can be called without checking first.
  if (!*pending) return {};
  Uuid ignored;
  auto s = cancel_pending(ctx, (*pending)->id, &ignored);
  // Ended meanwhile by an answer or by hand: nothing is left to cancel.
  if (!s && is_not_pending(s.error())) return {};
  return s;
}

// One failure does not stop the rest. With three tasks where the second hits a store error, the
// first and third are still cancelled and the second's error is returned.
Status Service::cancel_tasks_of_thread(const ContextPtr& ctx, const Uuid& thread_id, std::string_view why) {
  auto pending = tasks_.list_pending_of_thread(ctx, thread_id);
  if (!pending) return tl::unexpected(pending.error());
  Status first;
  for (const auto& t : *pending) {
    Uuid invocation_id;
    auto s = cancel_pending(ctx, t.id, &invocation_id);
    if (s && closed_unanswered_) closed_unanswered_(invocation_id, why);
    // `first` starts as success and tests true until an error is kept, so later errors never
    // replace it.
    if (!s && !is_not_pending(s.error()) && first) first = std::move(s);
  }
  return first;
}

// A listed task may be closed before the caller acts on it; `complete` and `cancel_pending`
// therefore read the status again.
Result<std::vector<model::HumanTask>> Service::list(const ContextPtr& ctx, model::HumanTaskStatus status) const {
  return tasks_.list_by_status(ctx, status);
}

Result<model::HumanTask> Service::get(const ContextPtr& ctx, const Uuid& task_id) const {
  return tasks_.find_by_id(ctx, task_id);
}

Result<std::map<std::string, std::int64_t>> Service::get_stats(const ContextPtr& ctx) const {
  return tasks_.count_by_status(ctx);
}

}  // namespace orbana::humantask
