// What the pages and the WebSocket handler read of the runs, the answers to
// questions that runs wait on, and the entries handed on to the dispatch and
// the chain router.

#include <typeinfo>

#include "model/enums.h"
#include "repo/content_block_repository.h"
#include "repo/invocation_repository.h"
#include "service/agent/collaborators.h"
#include "service/agent/execution_service.h"

namespace orbana::agent {

// Builds a snapshot run by run; each run is locked on its own, so the entries need not all show
// the same instant.
std::vector<RunningAgentState> ExecutionService::get_running_agents_for_thread(const Uuid& thread_id) {
  std::vector<RunningAgentState> out;
  for (const auto& r : runs_.of_thread(thread_id)) {
    RunningAgentState s;
    s.invocation_id = r->invocation_id().to_string();
    s.agent_id = r->config()->id.to_string();
    s.agent_name = r->config()->name;
    // What lock() returns lives to the end of the statement, so the text is copied while it is
    // held and the next run starts without it.
    s.accumulated_output = r->lock()->accumulated_output;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ws::InvocationRecoveryData> ExecutionService::get_running_invocations_with_content_blocks(
    const ContextPtr& ctx, const Uuid& thread_id) {
  std::vector<ws::InvocationRecoveryData> out;
  for (const auto& r : runs_.of_thread(thread_id)) {
    // Copied out under the run's lock, so that the database read and the JSON conversion below
    // work on a private list without holding it.
    std::vector<ContentBlockData> blocks = r->lock()->blocks;
    // Blocks in memory win; the stored rows are asked for only when the run has none. A failed
    // read leaves the list empty, and the run is still reported.
    if (blocks.empty() && deps_.content_block_repo != nullptr) {
      if (auto rows = deps_.content_block_repo->find_by_invocation(ctx, r->invocation_id())) {
        for (const auto& row : *rows) blocks.push_back(from_row(row));
      }
    }
    ws::InvocationRecoveryData d;
    d.invocation_id = r->invocation_id().to_string();
    d.agent_id = r->config()->id.to_string();
    d.agent_name = r->config()->name;
    d.status = std::string(model::to_text(model::InvocationStatus::Running));
    d.content_blocks = blocks_to_json(blocks);
    out.push_back(std::move(d));
  }
  return out;
}

// Gives an empty list when there is no repository and when the query fails, so the caller cannot
// tell either from a thread with no recent runs; only the log does. Content blocks are not filled
// in here.
std::vector<ws::InvocationRecoveryData> ExecutionService::get_recently_completed_invocations(const ContextPtr& ctx,
                                                                                            const Uuid& thread_id,
                                                                                            int minutes) {
  std::vector<ws::InvocationRecoveryData> out;
  if (deps_.invocation_repo == nullptr) {
    log_.info("GetRecentlyCompletedInvocations: invocationRepo is nil");
    return out;
  }
  auto invs = deps_.invocation_repo->find_recently_completed_by_thread(ctx, thread_id, minutes);
  if (!invs) {
    log_.error("GetRecentlyCompletedInvocations: failed to query", {log::err(invs.error())});
    return out;
  }
  log_.info("GetRecentlyCompletedInvocations: found invocations",
            {log::str("threadID", thread_id.to_string()), log::i64("count", static_cast<std::int64_t>(invs->size()))});
  for (const auto& inv : *invs) {
    ws::InvocationRecoveryData d;
    d.invocation_id = inv.id.to_string();
    d.agent_id = inv.agent_config_id.to_string();
    d.agent_name = inv.role;  // the role value, as the browser expects
    d.status = std::string(model::to_text(inv.status));
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<RunningAgentInfo>> ExecutionService::get_all_running_agents(const ContextPtr&) {
  std::vector<RunningAgentInfo> out;
  // Taken once before the loop, so that every duration is measured up to the same instant.
  const auto now = clock_.mono_now();
  for (const auto& r : runs_.all()) {
    RunningAgentInfo i;
    i.invocation_id = r->invocation_id();
    i.agent_name = r->config()->name;
    // The cached context whatever its age.
    if (ThreadContextPtr tc = contexts_.cached(r->thread_id())) {
      // A thread may have no project and still give its title. With no cached context, both fields
      // keep their defaults and the run is listed all the same.
      if (tc->project) i.project_name = tc->project->name;
      i.thread_title = tc->thread.name;
    }
    i.started_at = r->started_at_wall();
    // The duration comes from the monotonic clock, so a change of the wall clock cannot distort
    // it. The cast drops fractions: 59.9 s is reported as 59.
    i.running_duration_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - r->started_at()).count();
    out.push_back(std::move(i));
  }
  return out;
}

// Works in a fixed order: claim the waiting run, close its human tasks, record the answer on the
// run, pass it to the adapter, then publish the event. A send that fails returns before the event,
// so listeners hear only of answers that got past that step.
Status ExecutionService::submit_question_answer(const Uuid& thread_id, std::string_view tool_call_id,
                                                std::string_view answer) {
  RunPtr r;
  std::shared_ptr<AgentAdapter> adapter;
  for (const auto& candidate : runs_.of_thread(thread_id)) {
    // Held to the end of this iteration, covering both the check and the claim. The break releases
    // it before the slower work after the loop.
    auto s = candidate->lock();
    if (s->detached || !s->waiting_for_user_input || s->pending_question_id != tool_call_id) continue;
    // Claimed in the same step as the check, so one answer wins.
    s->waiting_for_user_input = false;
    s->pending_question_id.clear();
    // A shared copy taken under the lock keeps the adapter alive for the send below, even if the
    // run lets go of its own pointer meanwhile.
    adapter = s->adapter;
    r = candidate;
    break;
  }
  // A thread with no waiting run and a wrong tool call id end in the same error. Nothing has been
  // changed at this point.
  if (!r) return fail(ErrorKind::NotFound, "未找到等待输入的 Agent 或 toolCallID 不匹配");
  log_.info("收到 AskUserQuestion 答案", {log::str("threadID", thread_id.to_string()),
                                          log::str("invocationID", r->invocation_id().to_string()),
                                          log::str("toolCallID", tool_call_id), log::str("answer", answer)});

  close_human_tasks(deps_.human_task_enabled ? deps_.human_task_svc : nullptr, r->invocation_id(), log_);

  r->answer_question(tool_call_id, answer, now_ms());

  if (adapter) {
    // Kept for the warning below: typeid on the dereferenced base pointer gives the concrete
    // adapter's type, which the log then names.
    const AgentAdapter* sender_probe = adapter.get();
    // Taking tool results is an optional interface, so it is looked for at run time on the adapter
    // object.
    if (auto* sender = dynamic_cast<ToolResultSender*>(adapter.get())) {
      if (auto s = sender->send_tool_result(r->invocation_id(), tool_call_id, answer); !s) {
        log_.error("发送工具结果失败", {log::err(s.error())});
        // Not "not found" whatever the tool said: only a missing wait is.
        return fail(ErrorKind::Internal, s.error().message());
      }
    } else {
      // An adapter without the interface is logged and not treated as a failure: the event still
      // goes out and the call succeeds.
      log_.warn("Adapter 不支持 ToolResultSender 接口", {log::str("adapterType", typeid(*sender_probe).name())});
    }
  }

  if (deps_.events != nullptr) {
    deps_.events->question_answered(
        QuestionAnsweredEvent{r->thread_id(), r->invocation_id(), tool_call_id, answer, now_ms()});
  }
  return {};
}

Status ExecutionService::spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id,
                                                      std::string_view message) {
  return dispatch_.dispatch(ctx, thread_id, message);
}

std::shared_ptr<A2AChainContext> ExecutionService::get_or_create_human_chain_history(const ContextPtr&,
                                                                                     const Uuid& thread_id,
                                                                                     std::string_view input) {
  // Each call hands the input to the router to be recorded, so this is not a plain lookup: calling
  // it twice passes the input on twice.
  return router_.record_human_input(thread_id, input);
}

}  // namespace orbana::agent
