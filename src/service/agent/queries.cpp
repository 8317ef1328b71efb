// Read-only queries over the running-agent table, and question answers.

#include <typeinfo>

#include "model/enums.h"
#include "service/agent/execution_service.h"
#include "service/agent/session_log.h"

namespace orbana::agent {

std::vector<RunningAgentState> ExecutionService::get_running_agents_for_thread(const Uuid& thread_id) {
  std::vector<RunningAgentState> out;
  std::shared_lock lock(mu_);
  for (const auto& [id, r] : running_agents_) {
    if (r->thread_id != thread_id) continue;
    RunningAgentState s;
    s.invocation_id = id.to_string();
    s.agent_id = r->agent_config->id.to_string();
    s.agent_name = r->agent_config->name;
    {
      std::lock_guard out_lock(r->output_mu);
      s.accumulated_output = r->accumulated_output;
    }
    s.status = "running";
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ws::InvocationRecoveryData> ExecutionService::get_running_invocations_with_content_blocks(
    const ContextPtr& ctx, const Uuid& thread_id) {
  struct Found {
    Uuid id;
    std::string agent_id, agent_name;
    std::vector<ContentBlockData> blocks;
  };
  std::vector<Found> found;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, r] : running_agents_) {
      if (r->thread_id != thread_id) continue;
      Found f{id, r->agent_config->id.to_string(), r->agent_config->name, {}};
      std::lock_guard b(r->content_blocks_mu);
      f.blocks = r->accumulated_content_blocks;
      found.push_back(std::move(f));
    }
  }
  // Stored blocks are read after the table lock is released, so a slow read
  // holds back no run.
  std::vector<ws::InvocationRecoveryData> out;
  for (auto& f : found) {
    if (f.blocks.empty() && deps_.content_block_repo != nullptr) {
      if (auto rows = deps_.content_block_repo->find_by_invocation(ctx, f.id)) {
        for (const auto& row : *rows) f.blocks.push_back(from_row(row));
      }
    }
    ws::InvocationRecoveryData d;
    d.invocation_id = f.id.to_string();
    d.agent_id = std::move(f.agent_id);
    d.agent_name = std::move(f.agent_name);
    d.status = "running";
    d.content_blocks = blocks_to_json(f.blocks);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<ws::InvocationRecoveryData> ExecutionService::get_recently_completed_invocations(const ContextPtr& ctx,
                                                                                            const Uuid& thread_id,
                                                                                            int minutes) {
  std::vector<ws::InvocationRecoveryData> out;
  if (deps_.invocation_repo == nullptr) {
    log_info("GetRecentlyCompletedInvocations: invocationRepo is nil");
    return out;
  }
  auto invs = deps_.invocation_repo->find_recently_completed_by_thread(ctx, thread_id, minutes);
  if (!invs) {
    log_error("GetRecentlyCompletedInvocations: failed to query", {log::err(invs.error())});
    return out;
  }
  log_info("GetRecentlyCompletedInvocations: found invocations",
           {log::str("threadID", thread_id.to_string()), log::i64("count", static_cast<std::int64_t>(invs->size()))});
  for (const auto& inv : *invs) {
    ws::InvocationRecoveryData d;
    d.invocation_id = inv.id.to_string();
    d.agent_id = inv.agent_config_id.to_string();
    d.agent_name = inv.role;  // the role value, as the browser expects
    d.status = inv.status;
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<RunningAgentInfo>> ExecutionService::get_all_running_agents(const ContextPtr&) {
  std::vector<RunningAgentInfo> out;
  const auto now = clock_.mono_now();
  std::shared_lock lock(mu_);
  for (const auto& [id, r] : running_agents_) {
    RunningAgentInfo i;
    i.invocation_id = id;
    i.agent_name = r->agent_config->name;
    {
      // The cached context whatever its age; tcMu may be taken under mu.
      std::shared_lock tc(tc_mu_);
      if (auto it = thread_contexts_.find(r->thread_id); it != thread_contexts_.end()) {
        if (it->second->project) i.project_name = it->second->project->name;
        i.thread_title = it->second->thread.name;
      }
    }
    i.started_at = r->started_at_wall;
    i.running_duration_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - r->started_at).count();
    out.push_back(std::move(i));
  }
  return out;
}

Status ExecutionService::submit_question_answer(const Uuid& thread_id, std::string_view tool_call_id,
                                                std::string_view answer) {
  std::shared_ptr<RunningAgent> r;
  std::shared_ptr<AgentAdapter> adapter;
  {
    std::unique_lock lock(mu_);
    for (const auto& [id, entry] : running_agents_) {
      if (entry->thread_id != thread_id) continue;
      std::lock_guard b(entry->content_blocks_mu);
      if (entry->waiting_for_user_input && entry->pending_question_id == tool_call_id) {
        r = entry;
        break;
      }
    }
    if (!r) return fail(ErrorKind::NotFound, "未找到等待输入的 Agent 或 toolCallID 不匹配");
    log_info("收到 AskUserQuestion 答案", {log::str("threadID", thread_id.to_string()),
                                           log::str("invocationID", r->invocation_id.to_string()),
                                           log::str("toolCallID", tool_call_id), log::str("answer", answer)});
    {
      std::lock_guard b(r->content_blocks_mu);
      r->waiting_for_user_input = false;
      r->pending_question_id.clear();
    }
    adapter = r->adapter;
  }

  if (deps_.human_task_enabled && deps_.human_task_svc != nullptr) {
    if (auto s = deps_.human_task_svc->complete_task_from_reply(background(), r->invocation_id); !s) {
      log_error("关闭待办任务失败", {log::err(s.error())});
    } else {
      log_info("待办任务已关闭", {log::str("invocationID", r->invocation_id.to_string())});
    }
  }

  {
    std::lock_guard b(r->content_blocks_mu);
    auto& blocks = r->accumulated_content_blocks;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      if (it->type != block_type::kQuestion || it->tool_id != tool_call_id) continue;
      it->status = std::string(block_status::kSuccess);
      it->output = std::string(answer);
      it->completed_at = now_ms();
      break;
    }
  }

  if (adapter) {
    const AgentAdapter* sender_probe = adapter.get();
    if (auto* sender = dynamic_cast<ToolResultSender*>(adapter.get())) {
      if (auto s = sender->send_tool_result(r->invocation_id, tool_call_id, answer); !s) {
        log_error("发送工具结果失败", {log::err(s.error())});
        return s;
      }
    } else {
      log_warn("Adapter 不支持 ToolResultSender 接口", {log::str("adapterType", typeid(*sender_probe).name())});
    }
  }

  send(r->thread_id, "question_answered",
       Json{{"invocationId", r->invocation_id.to_string()}, {"toolId", tool_call_id}, {"answer", answer}});
  return {};
}

}  // namespace orbana::agent
