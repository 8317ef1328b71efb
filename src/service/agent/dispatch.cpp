// The dispatch of a message typed in the browser: which agent answers,
// whether it resumes its CLI session, and the busy check.

#include <algorithm>
#include <utility>

#include "base/console.h"
#include "model/enums.h"
#include "db/store.h"
#include "repo/invocation_repository.h"
#include "repo/message_repository.h"
#include "service/agent/collaborators.h"
#include "service/agent/config_service.h"
#include "service/agent/content_block.h"
#include "service/agent/dispatch.h"

namespace orbana::agent {

void UserDispatch::ThreadGate::lock(const Uuid& id) {
  std::unique_lock l(mu_);
  free_.wait(l, [&] { return !busy_.contains(id); });
  busy_.insert(id);
}

void UserDispatch::ThreadGate::unlock(const Uuid& id) {
  std::lock_guard l(mu_);
  busy_.erase(id);
  free_.notify_all();
}

UserDispatch::UserDispatch(Deps deps, Clock& clock, log::Logger& logger)
    : deps_(std::move(deps)), clock_(clock), log_(logger) {}

Result<UserDispatch::Resume> UserDispatch::should_auto_resume(const ContextPtr& ctx, const Uuid& thread_id,
                                                              const Uuid& config_id) {
  auto recent = deps_.invocation_repo->find_recently_completed_by_thread(ctx, thread_id, 5);
  if (!recent) return tl::unexpected(recent.error());
  if (recent->empty()) {
    log_.info("shouldAutoResume: 没有找到最近完成的 invocation");
    return Resume{};
  }
  const auto& last = recent->front();
  const bool same = last.agent_config_id == config_id;
  log_.info("shouldAutoResume: ID对比详情",
            {log::str("targetConfigID", config_id.to_string()),
             log::str("lastCompletedConfigID", last.agent_config_id.to_string()), log::str("相等", same ? "true" : "false"),
             log::str("lastCompletedName", last.agent_name)});
  if (!same) {
    log_.info("shouldAutoResume: 目标 Agent 与最后一个完成的 Agent 不同，使用新会话",
              {log::str("targetConfigID", config_id.to_string()),
               log::str("lastCompletedConfigID", last.agent_config_id.to_string())});
    return Resume{};
  }
  log_.info("shouldAutoResume: 目标 Agent 与最后一个完成的 Agent 相同，自动使用 resume",
            {log::str("targetConfigID", config_id.to_string()),
             log::str("lastCompletedConfigID", last.agent_config_id.to_string()),
             log::str("lastCompletedRole", last.role)});
  return Resume{SessionStrategy::Resume, last.session_id};
}

Result<UserDispatch::Resume> UserDispatch::should_use_resume_strategy(const ContextPtr& ctx, const Uuid& thread_id,
                                                                      const Uuid& config_id,
                                                                      const std::vector<std::string>& mentioned) {
  const std::string target = config_id.to_string();
  if (std::find(mentioned.begin(), mentioned.end(), target) == mentioned.end()) return Resume{};
  auto recent = deps_.invocation_repo->find_recently_completed_by_thread(ctx, thread_id, 5);
  if (!recent) return tl::unexpected(recent.error());
  if (recent->empty()) {
    log_.info("shouldUseResumeStrategy: 没有找到最近完成的 invocation");
    return Resume{};
  }
  const auto& last = recent->front();
  const bool same = last.agent_config_id == config_id;
  log_.info("shouldUseResumeStrategy: ID对比详情",
            {log::str("targetConfigID", target), log::str("lastCompletedConfigID", last.agent_config_id.to_string()),
             log::str("相等", same ? "true" : "false"), log::str("lastCompletedName", last.agent_name)});
  if (!same) {
    log_.info("shouldUseResumeStrategy: 目标 Agent 与最后一个完成的 Agent 不同，使用新会话",
              {log::str("targetConfigID", target), log::str("lastCompletedConfigID", last.agent_config_id.to_string()),
               log::str("targetRole", "N/A"), log::str("lastCompletedRole", last.role)});
    return Resume{};
  }
  log_.info("shouldUseResumeStrategy: 目标 Agent 与最后一个完成的 Agent 相同，使用 resume",
            {log::str("targetConfigID", target), log::str("lastCompletedConfigID", last.agent_config_id.to_string()),
             log::str("lastCompletedRole", last.role)});
  return Resume{SessionStrategy::Resume, last.session_id};
}

void UserDispatch::update_previous_question_block(const ContextPtr& ctx, const Uuid& thread_id,
                                                  std::string_view answer) {
  if (deps_.msg_repo == nullptr) return;
  // The questions this message answers end their human tasks as an answer
  // through the question route does.
  std::vector<std::string> asked_by;
  auto msgs = deps_.msg_repo->find_by_thread_id(ctx, thread_id, 10);
  if (!msgs || msgs->empty()) return;
  for (auto it = msgs->rbegin(); it != msgs->rend(); ++it) {
    if (it->role != model::MessageRole::Agent || !it->content_blocks || it->content_blocks->empty()) continue;
    auto blocks = blocks_from_json_text(*it->content_blocks);
    if (!blocks || blocks->empty()) continue;
    bool changed = false;
    for (auto& b : *blocks) {
      if (b.type != BlockType::Question || b.status != BlockStatus::WaitingUserInput) continue;
      b.status = BlockStatus::Success;
      b.output = std::string(answer);
      b.completed_at = db::now_millis(clock_);
      changed = true;
      if (std::find(asked_by.begin(), asked_by.end(), b.invocation_id) == asked_by.end()) {
        asked_by.push_back(b.invocation_id);
      }
      log_.info("updatePreviousQuestionBlock: 更新 question block",
                {log::str("messageId", it->id.to_string()), log::str("blockId", b.id),
                 log::str("status", b.status.text()), log::str("output", b.output)});
    }
    if (changed) {
      it->content_blocks = dump_json(blocks_to_json(*blocks));
      if (auto s = deps_.msg_repo->update(ctx, *it); !s) {
        log_.error("updatePreviousQuestionBlock: 更新消息失败", {log::err(s.error())});
      } else {
        log_.info("updatePreviousQuestionBlock: 消息更新成功", {log::str("messageId", it->id.to_string())});
      }
    }
    for (const auto& id : asked_by) {
      auto inv = Uuid::parse(id);
      if (!inv) continue;
      if (deps_.answered) deps_.answered(*inv);
      close_human_tasks(deps_.human_tasks, *inv, log_);
    }
    return;
  }
}

std::string UserDispatch::entry_agent_of(const std::vector<std::string>& ids,
                                         const std::vector<model::Transition>& transitions) const {
  if (transitions.empty()) return ids.front();
  auto it = std::find_if(ids.begin(), ids.end(), [&](const std::string& id) {
    return std::none_of(transitions.begin(), transitions.end(),
                        [&](const model::Transition& t) { return t.to_agent_id == id; });
  });
  if (it == ids.end()) {
    log_.info("SpawnAgentForUserMessage: 未找到入口 Agent，使用 agent_ids[0]");
    return ids.front();
  }
  log_.info("SpawnAgentForUserMessage: 找到入口 Agent", {log::str("entryAgentID", *it)});
  return *it;
}

Status store_pending_run(const repo::AgentInvocationRepository& runs, const ContextPtr& ctx,
                         const model::AgentInvocation& inv, WithPendingRun& with) {
  WithPendingRun taken = std::exchange(with, {});
  if (!taken.store) return runs.create(ctx, inv);
  if (taken.tried != nullptr) *taken.tried = true;
  auto stored = runs.create_with(ctx, inv, [&](db::Executor& tx) { return taken.store(tx, ctx); });
  if (stored && taken.landed != nullptr) *taken.landed = true;
  return stored;
}

Status UserDispatch::dispatch(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message,
                              WithPendingRun with) {
  log_.info("SpawnAgentForUserMessage 被调用",
            {log::str("threadID", thread_id.to_string()), log::str("userMessage", message)});
  // Thread, project and agent team are read once, as the thread's context:
  // a person's message sees the team as it is now, and the run it starts
  // builds its prompt from the same context, cached.
  auto tc_read = deps_.contexts->load(ctx, thread_id, "failed to get thread");
  if (!tc_read) return tl::unexpected(tc_read.error());
  const ThreadContext& tc = **tc_read;
  const std::optional<Uuid> template_id = tc.template_id();
  const std::string project_path = tc.project ? tc.project->local_path : std::string();
  const std::vector<ConfigPtr>& team = tc.allowed_agents;
  if (!team.empty()) {
    std::vector<std::string> names;
    for (const auto& c : team) names.push_back(c->name);
    log_.info("SpawnAgentForUserMessage: 获取到 workflow agents",
              {log::i64("count", static_cast<std::int64_t>(team.size())), log::str("agentNames", list_text(names))});
  }

  std::vector<std::string> mentioned;
  if (deps_.mention_parser != nullptr) {
    auto parsed = team.empty() ? deps_.mention_parser->parse(ctx, message, "")
                               : deps_.mention_parser->parse_for_agents(ctx, message, "", team);
    if (!parsed) {
      log_.error("SpawnAgentForUserMessage: 解析 @mentions 失败", {log::err(parsed.error())});
    } else {
      mentioned = std::move(*parsed);
      log_.info(team.empty() ? "SpawnAgentForUserMessage: 解析到 @mentions（全局范围）"
                             : "SpawnAgentForUserMessage: 解析到 @mentions（限定 workflow 范围）",
                {log::str("agentIDs", list_text(mentioned))});
    }
  }

  // The busy check and the spawn are one step for this thread: a second
  // message waits here and then sees the run the first one started.
  gate_.lock(thread_id);
  struct Release {
    ThreadGate& gate;
    Uuid id;
    ~Release() { gate.unlock(id); }
  } release{gate_, thread_id};

  if (!deps_.clear_stale_run(thread_id)) return {};

  log_.info("SpawnAgentForUserMessage: 工作流模板查找结果",
            {log::str("workflowTemplateID", template_id ? template_id->to_string() : ""),
             log::str("threadWorkflowTemplateID",
                      tc.thread.workflow_template_id ? tc.thread.workflow_template_id->to_string() : "")});

  ConfigPtr target;
  Resume resume;
  if (!mentioned.empty()) {
    log_.info("SpawnAgentForUserMessage: 用户 @mention 了 Agent，优先调用被 @ 的 Agent",
              {log::str("mentionedAgentIDs", list_text(mentioned))});
    for (const auto& text : mentioned) {
      auto id = Uuid::parse(text);
      if (!id) {
        log_.error("SpawnAgentForUserMessage: 无法解析 @mention 的 Agent ID",
                   {log::str("mentionedID", text), log::err(id.error())});
        continue;
      }
      auto c = deps_.config_svc->get_by_id(ctx, *id);
      if (!c && !is_not_found(c.error())) return tl::unexpected(c.error());
      if (!c) {
        log_.error("SpawnAgentForUserMessage: 无法找到 @mention 的 Agent 配置",
                   {log::str("mentionedID", text), log::err(c.error())});
        continue;
      }
      target = *c;
      log_.info("SpawnAgentForUserMessage: 找到被 @ 的 Agent",
                {log::str("name", target->name), log::str("id", target->id.to_string())});
      auto r = should_use_resume_strategy(ctx, thread_id, target->id, mentioned);
      if (!r) return tl::unexpected(r.error());
      resume = std::move(*r);
      if (resume.first == SessionStrategy::Resume) {
        log_.info("SpawnAgentForUserMessage: 用户 @ 同一 Agent，使用 resume 会话策略",
                  {log::str("agentName", target->name), log::str("agentID", target->id.to_string()),
                   log::str("sessionID", resume.second)});
      }
      break;
    }
  }

  if (!target && template_id && deps_.has_teams) {
    if (!tc.workflow_template) {
      log_.error("SpawnAgentForUserMessage: 查找工作流模板失败", {log::err("workflow template not found")});
    } else {
      const model::WorkflowTemplate& tmpl = *tc.workflow_template;
      log_.info("SpawnAgentForUserMessage: 找到工作流模板",
                {log::str("name", tmpl.name),
                 log::i64("agentIDsLen", static_cast<std::int64_t>(tmpl.agent_ids ? tmpl.agent_ids->size() : 0))});
      const std::vector<std::string>& ids = tc.workflow_agent_ids;
      const std::vector<model::Transition>& transitions = tc.transitions;
      log_.info("SpawnAgentForUserMessage: 解析的 Agent IDs", {log::str("agentIDs", list_text(ids))});
      log_.info("SpawnAgentForUserMessage: 解析的 Transitions",
                {log::i64("count", static_cast<std::int64_t>(transitions.size()))});
      if (!ids.empty()) {
        const std::string entry = entry_agent_of(ids, transitions);
        auto id = Uuid::parse(entry);
        if (!id) return fail_wrap("invalid agent id in workflow template", id.error());
        auto c = deps_.config_svc->get_by_id(ctx, *id);
        if (!c && !is_not_found(c.error())) return tl::unexpected(c.error());
        if (!c) {
          log_.error("Agent config not found, falling back to default", {log::err(c.error())});
        } else {
          target = *c;
          log_.info("SpawnAgentForUserMessage: 使用入口 Agent",
                    {log::str("name", target->name), log::str("id", target->id.to_string())});
          auto r = should_auto_resume(ctx, thread_id, target->id);
          if (!r) return tl::unexpected(r.error());
          resume = std::move(*r);
          if (resume.first == SessionStrategy::Resume) {
            log_.info("SpawnAgentForUserMessage: 自动判断使用 resume 会话策略（无@mention）",
                      {log::str("agentName", target->name), log::str("agentID", target->id.to_string())});
          }
        }
      }
    }
  } else if (!target) {
    log_.info(template_id ? "SpawnAgentForUserMessage: 工作流模板为 nil"
                          : "SpawnAgentForUserMessage: workflowTemplateID 为 nil，无法获取 Agent 列表");
  }

  if (!target) {
    log_.debug("No workflow agent found, using fallback selection");
    auto all = deps_.config_svc->list(ctx);
    if (!all) return fail_wrap("no agent config available", all.error());
    if (all->empty()) return fail(ErrorKind::NotFound, "no agent config available");
    auto pick = std::find_if(all->begin(), all->end(), [](const auto& c) { return c.is_default; });
    if (pick == all->end()) pick = all->begin();
    target = std::make_shared<const model::AgentRoleConfig>(*pick);
    log_.info("SpawnAgentForUserMessage: 使用回退 Agent",
              {log::str("name", target->name), log::str("id", target->id.to_string())});
    auto r = should_auto_resume(ctx, thread_id, target->id);
    if (!r) return tl::unexpected(r.error());
    resume = std::move(*r);
    if (resume.first == SessionStrategy::Resume) {
      log_.info("SpawnAgentForUserMessage: 自动判断使用 resume 会话策略（回退，无@mention）",
                {log::str("agentName", target->name), log::str("agentID", target->id.to_string())});
    }
  }

  // The message answers a question still waiting in the thread whether or
  // not the agent's session resumes: the person replied either way.
  update_previous_question_block(ctx, thread_id, message);

  SpawnRequest req;
  req.thread_id = thread_id;
  req.config_id = target->id;
  req.role = target->role;
  req.input = std::string(message);
  req.project_path = project_path;
  req.session_strategy = resume.first;
  req.session_id = resume.second;
  req.with = std::move(with);
  // The resume rule was applied above, whichever way it went.
  auto spawned = deps_.spawn(ctx, std::move(req));
  if (!spawned) return tl::unexpected(spawned.error());
  return {};
}

}  // namespace orbana::agent
