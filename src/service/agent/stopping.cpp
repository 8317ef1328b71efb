// How runs are stopped from outside: a user's cancel, the stale sweep and
// shutdown; and the repair at start-up of the runs the last stop cut off.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>

#include "model/enums.h"
#include "repo/invocation_repository.h"
#include "service/agent/collaborators.h"
#include "service/agent/config_service.h"
#include "service/agent/engine_impl.h"
#include "service/agent/invocation_writer.h"
#include "service/agent/startup_reconciler.h"

namespace orbana::agent {

using model::InvocationStatus;

namespace {

// Stops a run taken out of the table by a sweep: heartbeat, context. Its
// own ending then says why it stopped.
void stop_swept(Run& run) {
  run.lock()->stop_reason = std::string(kInactiveReason);
  run.stop_heartbeat();
  run.cancel();
}

}  // namespace

void EngineImpl::fail_in_background(const Uuid& invocation_id) {
  // On a run thread: the task uses this object, so shutdown waits for it as
  // it waits for the runs. Refused once shutdown waits: the invocation then
  // stays "running" for the next start to mark "interrupted".
  threads_.start([this, invocation_id] { endings_.mark_failed(invocation_id, kInactiveReason); });
}

Status EngineImpl::cancel_agent(const ContextPtr& ctx, const Uuid& invocation_id) {
  // Its process is gone and its own ending waits for the store: recording
  // it cancelled would stop nothing and put a false word over that ending.
  if (waiting_endings_.waits(invocation_id)) {
    return fail(ErrorKind::Conflict, "the run has ended and its result waits to be stored: there is nothing to cancel");
  }
  return cancel_run(ctx, invocation_id, "运行已取消");
}

Status EngineImpl::cancel_run(const ContextPtr& ctx, const Uuid& invocation_id, std::string_view reason) {
  auto inv = deps_.invocation_repo->find_by_id(ctx, invocation_id);
  if (!inv) return fail_wrap("failed to find invocation", inv.error());
  if (model::is_final(inv->status)) {
    log_.info("CancelAgent: invocation already finished",
              {log::str("invocationID", invocation_id.to_string()), log::str("status", model::to_text(inv->status))});
    return {};
  }
  EndingFacts facts{.end = RunEnd::CancelAsked};
  // The text the person watched stream stays with the stopped run: after a
  // reload the run's record is all that shows it.
  if (RunPtr r = runs_.find(invocation_id)) facts.streamed = r->text_so_far();
  EndingDecision d = decide_ending(std::move(facts));
  RunEndings::Ending ending{.inv = std::move(*inv), .output = std::move(d.output)};
  ending.inv.status = d.status;
  ending.inv.completed_at = clock_.now();
  // Stored before anything is stopped, so the run's own ending, when its
  // tool returns, is refused.
  auto w = endings_.settle_once(ctx, ending);
  if (!w) {
    log_.error("Failed to update invocation status", {log::err(w.error())});
    return fail_wrap("failed to update invocation status", w.error());
  }
  if (!*w) {
    // It finished between the read and the write.
    log_.info("CancelAgent: invocation already finished", {log::str("invocationID", invocation_id.to_string())});
    return {};
  }
  log_.info("CancelAgent: invocation status updated to cancelled (before kill)");
  const model::AgentInvocation& stopped = ending.inv;
  cancel_human_tasks(deps_.human_task_enabled ? deps_.human_task_svc : nullptr, invocation_id, log_);
  if (RunPtr r = runs_.remove(invocation_id)) {
    std::shared_ptr<AgentAdapter> adapter;
    {
      // Known before the tool is killed: an answer on its way to it learns
      // why it did not arrive.
      auto s = r->lock();
      s->stop_reason = std::string(reason);
      adapter = s->adapter;
    }
    log_.info("CancelAgent: stopping agent", {log::str("invocationID", invocation_id.to_string()),
                                              log::str("hasCmd", "false"),
                                              log::str("hasAdapter", adapter ? "true" : "false")});
    std::shared_ptr<AgentProcess> process;
    if (adapter) {
      process = adapter->get_current_process();
      log_.info("CancelAgent: got cmd from adapter", {log::str("cmdIsNil", process ? "false" : "true")});
    }
    if (process) {
      log_.info("CancelAgent: calling killChild", {log::i64("pid", process->pid())});
      r->kill_child(process, log_);
    } else {
      log_.warn("CancelAgent: cmd is nil, cannot kill process");
    }
    r->cancel();
    // A question it waits on is answered by nobody now. The last block may
    // have grown since it was last handed over; the run's own end no
    // longer finds it in the table.
    auto ended_questions = r->end_questions(reason, now_ms());
    const bool asked = !ended_questions.empty();
    if (buffer_.enabled()) {
      if (auto row = r->take_unsaved_last_block()) buffer_.add(std::move(*row), invocation_id);
      for (auto& row : ended_questions) buffer_.add(std::move(row), invocation_id);
      // An answer sent right after the cancel finds the question ended.
      if (asked) {
        settle_streamed_blocks(invocation_id, ctx);
      } else {
        buffer_.flush(invocation_id);
      }
    }
    // Told once its block is stored, so a page that reads again on hearing
    // it finds the question ended, and why: the status alone says only
    // that the run was cancelled, not that its role or thread went.
    if (asked) announce_.question_ended(stopped.thread_id, invocation_id, {}, reason);
  } else {
    log_.info("CancelAgent: agent not in runningAgents map, database already updated");
  }
  if (!stopped.agent_config_id.is_nil()) {
    sessions_.forget(stopped.thread_id, stopped.agent_config_id);
    log_.info("CancelAgent: cleared CLI session cache",
              {log::str("sessionKey", SessionCache::key(stopped.thread_id, stopped.agent_config_id))});
  }
  return {};
}

Result<std::optional<model::WaitingMessage>> EngineImpl::cancel_and_tell_next(const ContextPtr& ctx,
                                                                              const Uuid& invocation_id) {
  if (auto s = cancel_agent(ctx, invocation_id); !s) return tl::unexpected(s.error());
  auto inv = deps_.invocation_repo->find_by_id(ctx, invocation_id);
  if (!inv) return fail_wrap("failed to find invocation", inv.error());
  auto list = dispatch_.waiting(ctx, inv->thread_id, /*with_content=*/false);
  if (!list) return tl::unexpected(list.error());
  if (list->empty()) return std::nullopt;
  return std::move(list->front());
}

Status EngineImpl::close_thread(const ContextPtr& ctx, const Uuid& thread_id) {
  // First: no run ending below, and no road at all, starts another.
  if (auto closed = turns_.close(ctx, thread_id); !closed) return closed;
  return cancel_runs_where(ctx, [&](const Uuid& thread, const Uuid&) { return thread == thread_id; },
                           kThreadRemovedReason);
}

void EngineImpl::tell_dropped(const Uuid& thread_id, const std::vector<model::WaitingMessage>& dropped,
                              std::string_view why) {
  // A chat's texts are no thread messages: only their chat hears of them.
  for (const auto& w : dropped) {
    if (w.kept) continue;
    listeners_.notice({.kind = ThreadNotice::Kind::WaitingDropped,
                       .thread_id = thread_id,
                       .invocation_id = {},
                       .agent_name = {},
                       .text = w.content,
                       .why = std::string(why)});
  }
}

void EngineImpl::reopen_thread(const Uuid& thread_id) { turns_.reopen(thread_id); }

Result<std::vector<model::WaitingMessage>> EngineImpl::waiting_messages(const ContextPtr& ctx,
                                                                        const Uuid& thread_id) {
  return dispatch_.waiting(ctx, thread_id, /*with_content=*/true);
}

Status EngineImpl::take_back_waiting(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& message_id) {
  std::vector<model::WaitingMessage> taken;
  if (auto list = dispatch_.waiting(ctx, thread_id, /*with_content=*/true)) {
    for (auto& w : *list) {
      if (w.id == message_id) taken.push_back(std::move(w));
    }
  }
  if (auto s = dispatch_.take_back(ctx, thread_id, message_id); !s) return s;
  tell_dropped(thread_id, taken, kTakenBackReason);
  return {};
}

Result<Uuid> EngineImpl::plain_message_role(const ContextPtr& ctx, const Uuid& thread_id) {
  return dispatch_.plain_message_role(ctx, thread_id);
}

Status EngineImpl::cancel_role_runs(const ContextPtr& ctx, const Uuid& config_id) {
  Status cancelled = cancel_runs_where(
      ctx, [&](const Uuid&, const Uuid& config) { return config == config_id; }, kRoleRemovedReason);
  if (!cancelled) return cancelled;
  return end_questions_of_role(ctx, config_id);
}

Status EngineImpl::cancel_runs_where(const ContextPtr& ctx,
                                     const std::function<bool(const Uuid& thread_id, const Uuid& config_id)>& pick,
                                     std::string_view reason) {
  // The table first: a run is stored before it enters the table, so the
  // reads below also see every run the table had.
  std::set<Uuid> doomed;
  for (const RunPtr& r : runs_.all()) {
    if (pick(r->thread_id(), r->config() ? r->config()->id : Uuid::nil())) doomed.insert(r->invocation_id());
  }
  for (InvocationStatus status : {InvocationStatus::Pending, InvocationStatus::Running}) {
    auto stored = deps_.invocation_repo->find_by_status(ctx, status);
    if (!stored) return tl::unexpected(stored.error());
    for (const auto& inv : *stored) {
      if (pick(inv.thread_id, inv.agent_config_id)) doomed.insert(inv.id);
    }
  }
  Status first;
  for (const Uuid& id : doomed) {
    if (auto s = cancel_run(ctx, id, reason); !s && first) first = std::move(s);
  }
  return first;
}

void EngineImpl::cleanup_stale_agents() {
  const auto now = clock_.mono_now();
  const auto swept = runs_.remove_if([&](Run& r) {
    std::chrono::nanoseconds inactive{};
    bool had_tools = false;
    if (!r.is_stale(now, deps_.inactive_limit, &inactive, &had_tools)) return false;
    log_.info("清理无活动 Agent", {log::str("invocationID", r.invocation_id().to_string()),
                                  log::str("threadID", r.thread_id().to_string()), log::dur("inactiveTime", inactive),
                                  log::dur("totalRunningTime", now - r.started_at()),
                                  log::str("hadActiveTools", had_tools ? "true" : "false")});
    return true;
  });
  for (const auto& r : swept) {
    stop_swept(*r);
    fail_in_background(r->invocation_id());
  }
}

bool EngineImpl::clear_stale_run_of_thread(const Uuid& thread_id) {
  const std::size_t in_thread = runs_.of_thread(thread_id).size();
  log_.info("SpawnAgentForUserMessage: runningAgents 状态",
            {log::i64("totalRunning", static_cast<std::int64_t>(runs_.size())),
             log::i64("runningInThread", static_cast<std::int64_t>(in_thread))});
  if (in_thread == 0) return true;
  const auto now = clock_.mono_now();
  const auto cleaned = runs_.remove_if(
      [&](Run& r) {
        std::chrono::nanoseconds inactive{};
        bool had_tools = false;
        if (r.thread_id() != thread_id || !r.is_stale(now, deps_.inactive_limit, &inactive, &had_tools)) {
          return false;
        }
        log_.info("SpawnAgentForUserMessage: 检测到无活动 Agent，自动清理",
                  {log::str("invocationID", r.invocation_id().to_string()), log::dur("inactiveTime", inactive),
                   log::dur("totalRunningTime", now - r.started_at()),
                   log::str("hadActiveTools", had_tools ? "true" : "false")});
        return true;
      },
      1);
  if (cleaned.empty()) {
    log_.info("SpawnAgentForUserMessage: 已有 Agent 运行中且有活动输出，跳过");
    return false;
  }
  stop_swept(*cleaned.front());
  fail_in_background(cleaned.front()->invocation_id());
  log_.info("SpawnAgentForUserMessage: 无活动 Agent 已清理，继续执行");
  return true;
}

// ---- the start-up repair -------------------------------------------------------

void EngineImpl::repair_leftovers(StartupReconciler& reconciler) {
  {
    std::lock_guard lock(repair_mu_);
    started_during_repair_.emplace();
  }
  // Before the first request: a kept ending's run reads as waiting, and
  // its thread's turn is held, from the first answer on.
  reconciler.read_kept(
      {.ending_waits = [this](const Uuid& run, const Uuid& thread_id) { waiting_endings_.add(run, thread_id); }});
  const bool started = threads_.start([this, &reconciler] {
    auto kept = reconciler.repair(
        {.retry = [this](const std::function<Status(const ContextPtr&)>& once, const Uuid& about,
                         std::string_view failure_log) { return endings_.retry(once, /*bounded=*/false, about, failure_log); },
         .attempt = [this](const StartupReconciler::Step& once, std::int64_t round) {
           return endings_.attempt(once, round);
         },
         .pause = [this](std::chrono::nanoseconds d) { return endings_.pause(d); },
         .bound = endings_.retry_bound(),
         .own = [this](const Uuid& id) { return started_during_repair(id); },
         .repaired =
             [this](const StoredEnding& e, const std::vector<ContentBlockData>& blocks,
                    std::string_view questions_ended) {
               // A page opened since this process serves shows the run
               // going; it hears it end as a live run's page does, and why
               // its question went unanswered.
               const model::AgentInvocation& inv = e.inv;
               const std::string_view name = inv.agent_name.empty() ? std::string_view(inv.role) : inv.agent_name;
               if (e.reply) announce_.reply(inv.thread_id, *e.reply, &blocks, name, inv.role);
               announce_.status(inv.thread_id, inv.id, RunStatus::Interrupted, inv.role, name,
                                inv.agent_config_id.to_string(), "");
               if (!questions_ended.empty()) announce_.question_ended(inv.thread_id, inv.id, {}, questions_ended);
             },
         .repairing =
             [this](const std::set<Uuid>& threads) {
               {
                 std::lock_guard lock(repair_mu_);
                 repairing_threads_ = threads;
               }
               // Every other thread's messages need not wait for the repair.
               give_waiting_turns(/*until_read=*/false);
             },
         .settled =
             [this](const Uuid& thread_id) {
               {
                 std::lock_guard lock(repair_mu_);
                 repairing_threads_.erase(thread_id);
               }
               lanes_.give_turn(thread_id);
             },
         .ending_waits = [this](const Uuid& run, const Uuid& thread_id) { waiting_endings_.add(run, thread_id); },
         .ending_stored = [this](const Uuid& run) { waiting_endings_.remove(run); }});
    std::vector<std::function<void()>> then;
    {
      std::lock_guard lock(repair_mu_);
      started_during_repair_.reset();
      then.swap(after_repair_);
    }
    for (const auto& f : then) f();
    {
      // Whatever way the repair ended, it owes no thread more.
      std::lock_guard lock(repair_mu_);
      repairing_threads_.clear();
    }
    // Handed on as their runs' own endings would have, now that the runs
    // the repair marks are settled.
    for (const auto& k : kept) hand_on_reply(k.thread_id, k.config_id, k.reply);
    give_waiting_turns(/*until_read=*/true);
  });
  if (!started) {
    std::vector<std::function<void()>> then;
    {
      std::lock_guard lock(repair_mu_);
      started_during_repair_.reset();
      then.swap(after_repair_);
    }
    for (const auto& f : then) f();
  }
}

void EngineImpl::after_repair(std::function<void()> then) {
  {
    std::lock_guard lock(repair_mu_);
    if (started_during_repair_) {
      after_repair_.push_back(std::move(then));
      return;
    }
  }
  then();
}

void EngineImpl::give_waiting_turns(bool until_read) {
  // The messages that waited when the last server stopped take their
  // turns; a thread whose run goes again, or whose run the repair still
  // settles, keeps them for that run's end.
  std::vector<Uuid> threads;
  const auto list = [&](const ContextPtr& ctx) -> Status {
    auto found = turns_.threads_waiting(ctx);
    if (!found) return tl::unexpected(found.error());
    threads = std::move(*found);
    return {};
  };
  if (until_read) {
    endings_.retry(list, /*bounded=*/false, Uuid::nil(), "Waiting messages were not read at the start");
  } else if (!endings_.attempt(list)) {
    return;  // read again once the repair ends
  }
  for (const Uuid& thread_id : threads) lanes_.give_turn(thread_id);
}

bool EngineImpl::under_repair(const Uuid& thread_id) {
  std::lock_guard lock(repair_mu_);
  return repairing_threads_.contains(thread_id);
}

void EngineImpl::note_started(const Uuid& invocation_id) {
  std::lock_guard lock(repair_mu_);
  if (started_during_repair_) started_during_repair_->insert(invocation_id);
}

bool EngineImpl::started_during_repair(const Uuid& invocation_id) {
  std::lock_guard lock(repair_mu_);
  return started_during_repair_ && started_during_repair_->contains(invocation_id);
}

void EngineImpl::hand_on_reply(const Uuid& thread_id, const Uuid& config_id, const std::string& reply) {
  const ContextPtr& ctx = stop_.first;
  auto config = deps_.config_svc->get_by_id(ctx, config_id);
  if (!config) {
    log_.error("Kept reply not handed on: its role was not found",
               {log::str("threadID", thread_id.to_string()), log::str("agentConfigID", config_id.to_string()),
                log::err(config.error())});
    return;
  }
  router_.on_completed(ctx, thread_id, **config, reply);
}

// ---- shut-down ----------------------------------------------------------------

void EngineImpl::shutdown() {
  debug_runs_.shutdown();
  std::call_once(shutdown_once_, [&] {
    const auto deadline = clock_.mono_now() + kShutdownWait;
    stopping_ = true;
    // The endings' last tries end early enough that what they could not
    // store is kept by the deadline: a large ending takes its time to be
    // written to the spill folder too.
    const auto tries_end = deadline - kKeepReserve;
    endings_.stop_by(tries_end);
    // A run's end waits for its block rows before its ending: they too
    // leave the reserve.
    buffer_.stop_by(tries_end);
    if (!admission_.close(deadline, clock_)) log_.warn("engine: runs still on their way in at shutdown");
    stop_.second();
    // No turn is given from here: the messages keep their places for the
    // next start.
    lanes_.stop();
    // A spawn either lands in this list or is refused by the closed table.
    const auto runs = runs_.close();
    sweep_.cancel();
    for (const auto& r : runs) {
      const std::shared_ptr<AgentAdapter> adapter = r->lock()->adapter;
      if (adapter) r->kill_child(adapter->get_current_process(), log_);
      r->stop_heartbeat();
      r->cancel();
    }
    threads_.close();
    if (!threads_.join_until(tries_end, clock_)) {
      // An ending still being tried then (one whose try began before the
      // stop) is kept for the next start rather than waited for.
      endings_.cut_short();
      if (!threads_.join_until(clock_.mono_now() + kShutdownWait, clock_)) {
        log_.warn("engine: runs still going at shutdown",
                  {log::i64("runs", static_cast<std::int64_t>(threads_.live()))});
        // Their threads use this object: it cannot go before they do.
        threads_.join_all();
      }
    }
    if (const auto lost = endings_.lost(); !lost.invocations.empty()) {
      std::string ids;
      for (const auto& id : lost.invocations) ids += (ids.empty() ? "" : ",") + id.to_string();
      log_.error("Run endings lost at the stop: neither stored nor kept for the next start",
                 {log::i64("runs", static_cast<std::int64_t>(lost.invocations.size())), log::str("invocationIDs", ids),
                  log::i64("replyBytes", static_cast<std::int64_t>(lost.reply_bytes))});
    }
    heartbeats_.stop_all();
    listeners_.wait_idle();
    // The blocks of the runs the stop cut off, by the same deadline; the
    // endings stored or kept carry their own.
    if (const auto left = buffer_.drain(); left.rows > 0 || left.growing_blocks > 0) {
      std::string ids;
      for (const auto& id : left.invocations) ids += (ids.empty() ? "" : ",") + id;
      log_.error("Content blocks not stored before the stop",
                 {log::i64("rows", static_cast<std::int64_t>(left.rows)),
                  log::i64("bytes", static_cast<std::int64_t>(left.bytes)),
                  log::i64("growingBlocks", static_cast<std::int64_t>(left.growing_blocks)),
                  log::str("invocationIDs", ids)});
    }
  });
}

}  // namespace orbana::agent
