// The dispatch of a message typed in the browser: which agent answers,
// whether it resumes its CLI session, and the busy check.

#include <algorithm>
#include <utility>

#include "base/console.h"
#include "model/enums.h"
#include "db/store.h"
#include "db/store_error.h"
#include "parser/mention_parser.h"
#include "repo/invocation_repository.h"
#include "repo/message_repository.h"
#include "repo/waiting_message_repository.h"
#include "service/agent/collaborators.h"
#include "service/agent/config_service.h"
#include "service/agent/content_block.h"
#include "service/agent/dispatch.h"

namespace orbana::agent {

namespace {

// The thread's newest messages a person's message looks through for the
// questions it answers.
constexpr std::int64_t kQuestionSearch = 10;

std::string not_in_team_text(std::string_view role_name) {
  return "消息未送达：" + std::string(role_name) + " 不在此会话的工作流团队中，没有 Agent 回答这条消息";
}

std::string removed_role_text(std::string_view role_name) {
  return "消息未送达：" + std::string(role_name) + " 已被删除，没有 Agent 回答这条消息";
}

// The person's message as the answer to a question `asker` asked: without
// the mention that addressed the asker. A message that is nothing but that
// mention is kept as typed.
std::string answer_to(const model::AgentRoleConfig& asker, std::string_view message) {
  const std::string id = asker.id.to_string();
  std::vector<parser::MentionPattern> patterns;
  if (asker.mention_patterns) {
    for (const auto& p : *asker.mention_patterns) patterns.push_back({p, id, {}});
  }
  std::string answer = parser::without_address(message, id, patterns);
  if (answer.find_first_not_of(" \t\r\n") == std::string::npos) return std::string(message);
  return answer;
}

// A turn the store refused before it read whose turn it was.
TurnTaker::Turn refused_turn(const Error& why) {
  return {.status = tl::unexpected(why), .first = std::nullopt, .started = false};
}

}  // namespace

UserDispatch::UserDispatch(Deps deps, DispatchPort& engine, Clock& clock, log::Logger& logger)
    : deps_(std::move(deps)),
      engine_(engine),
      clock_(clock),
      log_(logger),
      questions_({.msg_repo = deps_.msg_repo, .block_repo = deps_.block_repo, .invocation_repo = deps_.invocation_repo},
                 logger) {}

Result<UserDispatch::Resume> UserDispatch::should_auto_resume(const ContextPtr& ctx, const Uuid& thread_id,
                                                              const Uuid& config_id) {
  auto recent = deps_.invocation_repo->find_recently_completed_by_thread(ctx, thread_id, 5, 1);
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
  auto recent = deps_.invocation_repo->find_recently_completed_by_thread(ctx, thread_id, 5, 1);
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

void UserDispatch::answer_questions_of(const ContextPtr& ctx, const Uuid& thread_id,
                                      const model::AgentRoleConfig& target, std::string_view message) {
  // Only the role that asked gets the answer: a message to another role
  // leaves the question waiting.
  const std::string answer = answer_to(target, message);
  const std::string asker = target.id.to_string();
  const auto asked_by_target = [&](const ContentBlockData& b) {
    if (!b.agent_id.empty()) return b.agent_id == asker;
    // A block stored without its role: the run that asked names it.
    auto inv_id = Uuid::parse(b.invocation_id);
    if (!inv_id) return false;
    auto inv = deps_.invocation_repo->find_by_id(ctx, *inv_id);
    return inv && inv->agent_config_id == target.id;
  };
  std::vector<StoredQuestions::Closed> closed;
  const auto asked_by = questions_.close(ctx, thread_id, kQuestionSearch, StoredQuestions::waiting(asked_by_target),
                                         BlockStatus::Success, answer, db::now_millis(clock_), &closed);
  close_answered(asked_by);
  // The pages showing a question believe only the server: told as for a
  // form's answer, they mark it answered and drop its form.
  for (const auto& q : closed) deps_.announce->question_answered(thread_id, q.invocation_id, q.tool_call_id, answer);
}

void UserDispatch::close_answered(const std::vector<Uuid>& asked_by) {
  for (const auto& inv : asked_by) {
    engine_.question_answered(inv);
    close_human_tasks(deps_.human_tasks, inv, log_);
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

SpawnOutcome store_pending_run(const repo::AgentInvocationRepository& runs, const ContextPtr& ctx,
                               const model::AgentInvocation& inv, WithRun with,
                               const std::function<bool()>& admit) {
  const Error stopping(ErrorKind::Unavailable, "engine is shutting down", &kEngineStopping);
  SpawnOutcome out;
  if (!with.store) {
    out.status = admit() ? runs.create(ctx, inv) : tl::unexpected(stopping);
    return out;
  }
  out.tried = true;
  out.status = runs.create_with(ctx, inv, [&](db::Executor& tx) -> Status {
    if (auto stored = with.store(tx, ctx); !stored) return stored;
    // Admitted only once the store has taken the message, just before the
    // run's own row: a post that waited for a busy store while the stop
    // began rolls back, and its message waits for the next start instead of
    // standing with a run the stop cuts before its tool starts.
    if (!admit()) return tl::unexpected(stopping);
    return {};
  });
  out.landed = out.status.has_value();
  if (!out.status && out.status.error().has_code(kEngineStopping)) out.tried = false;
  return out;
}


// ---- who a message is for ----------------------------------------------------

UserDispatch::Addressees UserDispatch::addressees_of(const ContextPtr& ctx, std::string_view message,
                                                     const std::vector<ConfigPtr>& team) {
  Addressees to;
  if (deps_.mention_parser == nullptr) return to;
  auto parsed = team.empty() ? deps_.mention_parser->parse(ctx, message, "")
                             : deps_.mention_parser->parse_for_agents(ctx, message, "", team);
  if (!parsed) {
    log_.error("SpawnAgentForUserMessage: 解析 @mentions 失败", {log::err(parsed.error())});
    return to;
  }
  to.mentioned = std::move(*parsed);
  log_.info(team.empty() ? "SpawnAgentForUserMessage: 解析到 @mentions（全局范围）"
                         : "SpawnAgentForUserMessage: 解析到 @mentions（限定 workflow 范围）",
            {log::str("agentIDs", list_text(to.mentioned))});
  if (!to.mentioned.empty()) return to;
  // A line may start with "@" and address no role at all ("@Override",
  // "@everyone"): only a role the message cannot reach stops it.
  if (!team.empty()) {
    if (auto anyone = deps_.mention_parser->parse(ctx, message, ""); anyone) {
      for (const auto& text : *anyone) {
        auto id = Uuid::parse(text);
        if (!id) continue;
        if (auto c = deps_.config_svc->get_by_id(ctx, *id); c && *c) {
          to.unreachable = not_in_team_text((*c)->name);
          return to;
        }
      }
    }
  }
  if (auto removed = deps_.mention_parser->parse_removed(message); !removed.empty()) {
    to.unreachable = removed_role_text(removed.front().name);
  }
  return to;
}

Result<std::optional<UserDispatch::Target>> UserDispatch::mentioned_target(const ContextPtr& ctx, const Uuid& thread_id,
                                                                   const std::vector<std::string>& mentioned) {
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
    Target t{*c, {}};
    log_.info("SpawnAgentForUserMessage: 找到被 @ 的 Agent",
              {log::str("name", t.config->name), log::str("id", t.config->id.to_string())});
    auto resume = should_use_resume_strategy(ctx, thread_id, t.config->id, mentioned);
    if (!resume) return tl::unexpected(resume.error());
    t.resume = std::move(*resume);
    if (t.resume.first == SessionStrategy::Resume) {
      log_.info("SpawnAgentForUserMessage: 用户 @ 同一 Agent，使用 resume 会话策略",
                {log::str("agentName", t.config->name), log::str("agentID", t.config->id.to_string()),
                 log::str("sessionID", t.resume.second)});
    }
    return t;
  }
  return std::nullopt;
}

Result<std::optional<UserDispatch::Target>> UserDispatch::entry_target(const ContextPtr& ctx, const Uuid& thread_id,
                                                                       const ThreadContext& tc) {
  if (!tc.workflow_template) {
    log_.error("SpawnAgentForUserMessage: 查找工作流模板失败", {log::err("workflow template not found")});
    return std::nullopt;
  }
  const model::WorkflowTemplate& tmpl = *tc.workflow_template;
  log_.info("SpawnAgentForUserMessage: 找到工作流模板",
            {log::str("name", tmpl.name),
             log::i64("agentIDsLen", static_cast<std::int64_t>(tmpl.agent_ids ? tmpl.agent_ids->size() : 0))});
  const std::vector<std::string>& ids = tc.workflow_agent_ids;
  log_.info("SpawnAgentForUserMessage: 解析的 Agent IDs", {log::str("agentIDs", list_text(ids))});
  log_.info("SpawnAgentForUserMessage: 解析的 Transitions",
            {log::i64("count", static_cast<std::int64_t>(tc.transitions.size()))});
  if (ids.empty()) return std::nullopt;
  auto id = Uuid::parse(entry_agent_of(ids, tc.transitions));
  if (!id) return fail_wrap("invalid agent id in workflow template", id.error());
  auto c = deps_.config_svc->get_by_id(ctx, *id);
  if (!c && !is_not_found(c.error())) return tl::unexpected(c.error());
  if (!c) {
    log_.error("Agent config not found, falling back to default", {log::err(c.error())});
    return std::nullopt;
  }
  auto t = auto_resumed(ctx, thread_id, *c, "SpawnAgentForUserMessage: 使用入口 Agent",
                        "SpawnAgentForUserMessage: 自动判断使用 resume 会话策略（无@mention）");
  if (!t) return tl::unexpected(t.error());
  return std::move(*t);
}

Result<UserDispatch::Target> UserDispatch::auto_resumed(const ContextPtr& ctx, const Uuid& thread_id,
                                                        ConfigPtr config, std::string_view chosen_log,
                                                        std::string_view resume_log) {
  Target t{std::move(config), {}};
  log_.info(chosen_log, {log::str("name", t.config->name), log::str("id", t.config->id.to_string())});
  auto resume = should_auto_resume(ctx, thread_id, t.config->id);
  if (!resume) return tl::unexpected(resume.error());
  t.resume = std::move(*resume);
  if (t.resume.first == SessionStrategy::Resume) {
    log_.info(resume_log, {log::str("agentName", t.config->name), log::str("agentID", t.config->id.to_string())});
  }
  return t;
}

Result<UserDispatch::Target> UserDispatch::fallback_target(const ContextPtr& ctx, const Uuid& thread_id) {
  log_.debug("No workflow agent found, using fallback selection");
  auto all = deps_.config_svc->list(ctx);
  if (!all) return fail_wrap("no agent config available", all.error());
  if (all->empty()) return fail(ErrorKind::NotFound, kNoRole, "no agent config available");
  auto pick = std::find_if(all->begin(), all->end(), [](const auto& c) { return c.is_default; });
  if (pick == all->end()) pick = all->begin();
  return auto_resumed(ctx, thread_id, std::make_shared<const model::AgentRoleConfig>(*pick),
                      "SpawnAgentForUserMessage: 使用回退 Agent",
                      "SpawnAgentForUserMessage: 自动判断使用 resume 会话策略（回退，无@mention）");
}

Result<UserDispatch::Target> UserDispatch::pick_target(const ContextPtr& ctx, const Uuid& thread_id,
                                                       const ThreadContext& tc,
                                                       const std::vector<std::string>& mentioned) {
  if (!mentioned.empty()) {
    auto t = mentioned_target(ctx, thread_id, mentioned);
    if (!t) return tl::unexpected(t.error());
    if (*t) return std::move(**t);
  }
  const std::optional<Uuid> template_id = tc.template_id();
  if (template_id && deps_.has_teams) {
    auto entry = entry_target(ctx, thread_id, tc);
    if (!entry) return tl::unexpected(entry.error());
    if (*entry) return std::move(**entry);
  } else {
    log_.info(template_id ? "SpawnAgentForUserMessage: 工作流模板为 nil"
                          : "SpawnAgentForUserMessage: workflowTemplateID 为 nil，无法获取 Agent 列表");
  }
  return fallback_target(ctx, thread_id);
}

// ---- dispatching ---------------------------------------------------------------

SpawnOutcome UserDispatch::dispatch(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message,
                                    WithRun with) {
  log_.info("SpawnAgentForUserMessage 被调用",
            {log::str("threadID", thread_id.to_string()), log::preview("userMessage", message)});
  if (auto joined = join_busy_thread(ctx, thread_id, message, with)) return std::move(*joined);
  std::optional<LiveAnswer> answers;
  {
    // The turn check and the spawn are one step for this thread: a second
    // message waits here and then sees the run the first one started.
    auto hold = deps_.turns->hold(ctx, thread_id);
    if (!hold) return SpawnOutcome::failed(hold.error());
    SpawnOutcome out = dispatch_held(ctx, *hold, message, with, &answers);
    if (!answers) return out;
  }
  return answer_live_question(ctx, thread_id, message, std::move(with), *answers);
}

SpawnOutcome UserDispatch::answer_live_question(const ContextPtr& ctx, const Uuid& thread_id,
                                                std::string_view message, WithRun with, const LiveAnswer& answers) {
  SpawnOutcome out;
  if (with.store && deps_.store != nullptr) {
    // Stored before the tool is handed it: a message the store refuses
    // answers nothing, and the person who is told so may send it again.
    out.tried = true;
    out.status = db::retry_deadlocks(ctx, [&]() -> Status {
      auto tx = deps_.store->begin(ctx);
      if (!tx) return tl::unexpected(tx.error());
      if (auto s = with.store(*tx, ctx); !s) return s;
      return tx->commit();
    });
    if (!out.status) return out;
    out.landed = true;
  }
  auto answered = engine_.answer_live(thread_id, answers.question.tool_call_id, answers.answer);
  if (answered) {
    log_.info("SpawnAgentForUserMessage: 消息作为等待中问题的回答",
              {log::str("threadID", thread_id.to_string()),
               log::str("invocationID", answers.question.invocation_id.to_string()),
               log::str("toolCallID", answers.question.tool_call_id)});
    return out;
  }
  // Answered meanwhile, or its run ended: the message is one like any
  // other. Stored already, it goes on as a text that stores nothing more.
  log_.info("SpawnAgentForUserMessage: 问题已不再等待，消息照常派发",
            {log::str("threadID", thread_id.to_string()), log::err(answered.error())});
  auto hold = deps_.turns->hold(ctx, thread_id);
  if (!hold) {
    if (out.landed) out.status = tl::unexpected(hold.error());
    return out.landed ? std::move(out) : SpawnOutcome::failed(hold.error());
  }
  SpawnOutcome next = dispatch_held(ctx, *hold, message, out.landed ? WithRun{} : std::move(with), nullptr);
  if (out.landed) {
    next.tried = true;
    next.landed = true;
  }
  return next;
}

SpawnOutcome UserDispatch::dispatch_held(const ContextPtr& ctx, const ThreadTurns::Hold& hold,
                                         std::string_view message, WithRun with,
                                         std::optional<LiveAnswer>* answers) {
  const Uuid& thread_id = hold.thread_id();
  const Error gone(ErrorKind::NotFound, "thread not found", &kNoSuchThread);
  // Closed by its delete: nothing of the thread is read for the message.
  if (hold.closed()) return SpawnOutcome::failed(gone);
  // Thread, project and agent team are read once, as the thread's context:
  // a person's message sees the team as it is now, and the run it starts
  // builds its prompt from the same context, cached.
  auto tc_read = deps_.contexts->load(ctx, thread_id, "failed to get thread");
  if (!tc_read && is_not_found(tc_read.error())) return SpawnOutcome::failed(gone);
  if (!tc_read) return SpawnOutcome::failed(tc_read.error());
  const ThreadContext& tc = **tc_read;
  const std::vector<ConfigPtr>& team = tc.allowed_agents;
  if (!team.empty()) {
    std::vector<std::string> names;
    for (const auto& c : team) names.push_back(c->name);
    log_.info("SpawnAgentForUserMessage: 获取到 workflow agents",
              {log::i64("count", static_cast<std::int64_t>(team.size())), log::str("agentNames", list_text(names))});
  }
  Addressees to = addressees_of(ctx, message, team);
  // Given to nobody rather than to a role the person did not address, when
  // the person can be told: the caller that stores the message stores the
  // note of why too, a chat tells it. A caller that does neither keeps the
  // team's choice.
  if (!to.unreachable.empty() && (with.store || with.waits_as != nullptr || with.tells_unanswered)) {
    log_.info("SpawnAgentForUserMessage: 被 @ 的 Agent 不可达，消息不派发",
              {log::str("threadID", thread_id.to_string()), log::str("reason", to.unreachable)});
    SpawnOutcome out;
    out.unanswered = std::move(to.unreachable);
    return out;
  }
  const bool free = engine_.thread_free(thread_id);
  // A live run's question: the message answers it when it reaches the
  // role that asked, and otherwise waits behind it.
  std::optional<LiveQuestion> asked;
  if (!free) asked = engine_.live_question(thread_id);
  std::optional<Target> target;
  if (asked && answers != nullptr) {
    auto picked = pick_target(ctx, thread_id, tc, to.mentioned);
    if (!picked) return SpawnOutcome::failed(picked.error());
    target = std::move(*picked);
  }
  auto waiting = hold.count(ctx);
  if (!waiting) return SpawnOutcome::failed(waiting.error());
  switch (decide_turn({.road = Road::Message,
                       .closed = hold.closed(),
                       .run_going = !free,
                       .waiting = *waiting,
                       .may_answer = target && target->config->id == asked->config_id})) {
    case TurnVerdict::Start:
      break;
    case TurnVerdict::Answer:
      *answers = LiveAnswer{std::move(*asked), answer_to(*target->config, message)};
      return {};
    case TurnVerdict::Wait: {
      log_.info("SpawnAgentForUserMessage: 已有 Agent 运行中，消息待其结束后派发",
                {log::str("threadID", thread_id.to_string())});
      SpawnOutcome out = join_waiting([&](model::WaitingMessage& w) { return hold.add(ctx, w); }, message, with,
                                      free ? std::nullopt : engine_.run_going(thread_id), asked);
      // Free, but earlier messages wait: they go first, in order, on the
      // thread's lane.
      if (out.landed && free) deps_.lanes->give_turn(thread_id);
      return out;
    }
    case TurnVerdict::Gone:
      return SpawnOutcome::failed(gone);
    case TurnVerdict::Busy:
    case TurnVerdict::Idle:
    case TurnVerdict::AskHeld:
      return SpawnOutcome::failed(Error(ErrorKind::Internal, "no turn rule for a held message"));
  }
  log_.info("SpawnAgentForUserMessage: 工作流模板查找结果",
            {log::str("workflowTemplateID", tc.template_id() ? tc.template_id()->to_string() : ""),
             log::str("threadWorkflowTemplateID",
                      tc.thread.workflow_template_id ? tc.thread.workflow_template_id->to_string() : "")});
  if (!target) {
    auto picked = pick_target(ctx, thread_id, tc, to.mentioned);
    if (!picked) return SpawnOutcome::failed(picked.error());
    target = std::move(*picked);
  }
  WithRun waits;
  waits.waits_as = with.waits_as;
  SpawnOutcome out = spawn(ctx, thread_id, tc, *target, message, std::move(with));
  // The message answers the questions its agent asked whether or not the
  // agent's session resumes (the person replied either way), but only
  // once it is stored with the run that gives it to that agent.
  if (out.landed || out.status) answer_questions_of(ctx, thread_id, *target->config, message);
  // The engine stops before it stored anything: the message waits for the
  // next start rather than stand without its run.
  if (!out.tried && !out.status && out.status.error().has_code(kEngineStopping) && waits.waits_as != nullptr) {
    return join_waiting([&](model::WaitingMessage& w) { return hold.add(ctx, w); }, message, waits, std::nullopt,
                        std::nullopt);
  }
  return out;
}

std::optional<SpawnOutcome> UserDispatch::join_busy_thread(const ContextPtr& ctx, const Uuid& thread_id,
                                                           std::string_view message, const WithRun& with) {
  if (with.waits_as == nullptr || deps_.msg_repo == nullptr) return std::nullopt;
  const auto going = engine_.run_going(thread_id);
  const TurnVerdict look = decide_turn({.road = Road::Message,
                                        .closed = deps_.turns->closed(thread_id),
                                        .run_going = going.has_value(),
                                        .may_answer = engine_.live_question(thread_id).has_value(),
                                        .held = false});
  if (look != TurnVerdict::Wait) return std::nullopt;
  auto tc = deps_.contexts->load(ctx, thread_id, "failed to get thread");
  if (!tc || !addressees_of(ctx, message, (*tc)->allowed_agents).unreachable.empty()) return std::nullopt;
  log_.info("SpawnAgentForUserMessage: 已有 Agent 运行中，消息待其结束后派发",
            {log::str("threadID", thread_id.to_string())});
  if (deps_.faults != nullptr) deps_.faults->hold("post.joining", ctx);
  SpawnOutcome out = join_waiting(
      [&](model::WaitingMessage& w) { return deps_.turns->append(ctx, thread_id, w); }, message, with, going, {});
  if (!out.landed) return out;
  // Its place is stored, and acknowledged whatever follows: a road that
  // finds the thread free from here on gives the turn.
  auto hold = deps_.turns->hold(ctx, thread_id);
  if (!hold) {
    deps_.lanes->give_turn(thread_id);
    return out;
  }
  if (hold->closed()) {
    // Deleted meanwhile: the message has nothing to wait for.
    ignore_error(hold->drop(ctx, with.waits_as->id), "the thread's delete takes its waiting messages");
    return SpawnOutcome::failed(Error(ErrorKind::NotFound, "thread not found", &kNoSuchThread));
  }
  // The run ended between the look and the add: its end may have found
  // nothing waiting, so the turn is given from here.
  if (engine_.thread_free(thread_id)) deps_.lanes->give_turn(thread_id);
  return out;
}

SpawnOutcome UserDispatch::join_waiting(const AddWaiting& add, std::string_view message, const WithRun& with,
                                        const std::optional<RunGoing>& run_going,
                                        const std::optional<LiveQuestion>& asked) {
  model::WaitingMessage w;
  if (with.waits_as != nullptr && deps_.msg_repo != nullptr) {
    w.id = with.waits_as->id;
    w.author = with.waits_as->agent_id;
  } else {
    w.id = Uuid::random();
    w.kept = false;
  }
  w.content = std::string(message);
  SpawnOutcome out;
  out.tried = true;
  auto place = add(w);
  if (!place) {
    out.status = tl::unexpected(place.error());
    return out;
  }
  out.landed = true;
  WaitingPlace where{.position = *place, .behind_invocation = {}, .behind_agent = {}, .behind_question = {}};
  if (asked) {
    where.behind_invocation = asked->invocation_id;
    where.behind_agent = asked->agent_name;
    where.behind_question = asked->tool_call_id;
  } else if (run_going) {
    where.behind_invocation = run_going->invocation_id;
    where.behind_agent = run_going->agent_name;
  }
  out.waiting = std::move(where);
  return out;
}

SpawnOutcome UserDispatch::spawn(const ContextPtr& ctx, const Uuid& thread_id, const ThreadContext& tc,
                                 const Target& target, std::string_view input, WithRun with) {
  SpawnRequest req;
  req.thread_id = thread_id;
  req.config_id = target.config->id;
  req.role = target.config->role;
  req.input = std::string(input);
  req.project_path = tc.project ? tc.project->local_path : std::string();
  // The resume rule was applied, whichever way it went.
  req.session_strategy = target.resume.first;
  req.session_id = target.resume.second;
  req.with = std::move(with);
  return engine_.spawn(ctx, std::move(req));
}

TurnTaker::Turn UserDispatch::take_turn(const ContextPtr& ctx, const Uuid& thread_id) {
  auto hold = deps_.turns->hold(ctx, thread_id);
  if (!hold) return refused_turn(hold.error());
  return turn_held(ctx, *hold);
}

TurnTaker::Turn UserDispatch::turn_held(const ContextPtr& ctx, const ThreadTurns::Hold& hold) {
  std::int64_t waiting = 0;
  if (!hold.closed()) {
    auto n = hold.count(ctx);
    if (!n) return refused_turn(n.error());
    waiting = *n;
  }
  // A run of the thread still goes (a hand-off it made, say): the messages
  // wait for that one's end. Asked only when a message waits, since it may
  // clear a run gone quiet.
  const bool free = waiting > 0 && engine_.thread_free(hold.thread_id());
  if (decide_turn({.road = Road::Waiting, .closed = hold.closed(), .run_going = !free, .waiting = waiting}) !=
      TurnVerdict::Start) {
    return {};
  }
  auto next = hold.oldest(ctx);
  if (!next) return refused_turn(next.error());
  if (!*next) return {};
  log_.info("SpawnAgentForUserMessage: 会话已空闲，派发等待中的消息",
            {log::str("threadID", hold.thread_id().to_string())});
  Turn turn{.status = dispatch_waiting(ctx, hold, **next), .first = (*next)->id, .started = false};
  if (!turn.status) return turn;
  hold.changed();
  turn.started = true;
  return turn;
}

Status UserDispatch::dispatch_waiting(const ContextPtr& ctx, const ThreadTurns::Hold& hold,
                                      const model::WaitingMessage& w) {
  const Uuid& thread_id = hold.thread_id();
  auto tc_read = deps_.contexts->load(ctx, thread_id, "failed to get thread");
  if (!tc_read && is_not_found(tc_read.error())) {
    // The thread went without this server's delete (another server's, or
    // a restore): its messages have nobody to wait for.
    auto dropped = hold.drop(ctx, w.id);
    if (!dropped) return tl::unexpected(dropped.error());
    return {};
  }
  if (!tc_read) return tl::unexpected(tc_read.error());
  const ThreadContext& tc = **tc_read;
  // The same rule as for a fresh message, against the team as it is now.
  // A chat's text that waited is told through its chat (a notice).
  Addressees to = addressees_of(ctx, w.content, tc.allowed_agents);
  if (!to.unreachable.empty()) {
    log_.info("SpawnAgentForUserMessage: 被 @ 的 Agent 不可达，消息不派发",
              {log::str("threadID", thread_id.to_string()), log::str("reason", to.unreachable)});
    return store_unanswered(ctx, hold, w, std::move(to.unreachable));
  }
  auto target = pick_target(ctx, thread_id, tc, to.mentioned);
  // No role to answer it is no refusal of the store: trying again later
  // would only keep the person waiting.
  if (!target && target.error().has_code(kNoRole)) return store_unanswered(ctx, hold, w, std::string(kNoRoleText));
  if (!target) return tl::unexpected(target.error());
  // Its place in the conversation is its turn: after the reply it waited for.
  model::Message m = w.message();
  m.created_at = clock_.now();
  WithRun with;
  with.store = [&](db::Executor& tx, const ContextPtr& c) -> Status {
    if (w.kept) {
      if (auto s = deps_.msg_repo->insert(tx, c, m); !s) return s;
    }
    auto dropped = hold.drop(tx, c, w.id);
    if (!dropped) return tl::unexpected(dropped.error());
    return {};
  };
  SpawnOutcome out = spawn(ctx, thread_id, tc, *target, w.content, std::move(with));
  if (!out.landed) {
    if (!out.status) return out.status;
    return fail("the waiting message's run was not stored");
  }
  // Its agent now has its answer: the questions it asked are answered.
  answer_questions_of(ctx, thread_id, *target->config, w.content);
  if (!out.status) {
    log_.error("A waiting message's run did not start",
               {log::str("threadID", thread_id.to_string()), log::err(out.status.error())});
  }
  return {};
}

Status UserDispatch::store_unanswered(const ContextPtr& ctx, const ThreadTurns::Hold& hold,
                                      const model::WaitingMessage& w, std::string why) {
  model::Message m = w.message();
  m.created_at = clock_.now();
  model::Message note = model::not_answered_note(m, std::move(why));
  if (deps_.store == nullptr) return fail(ErrorKind::Unavailable, "messages cannot wait in this engine");
  auto tx = deps_.store->begin(ctx);
  if (!tx) return tl::unexpected(tx.error());
  if (w.kept) {
    if (auto s = deps_.msg_repo->insert(*tx, ctx, m); !s) return s;
    // Right after the message it answers, whatever ids the two drew.
    note.id = Uuid::random();
    note.created_at = m.created_at + std::chrono::milliseconds(1);
    if (auto s = deps_.msg_repo->insert(*tx, ctx, note); !s) return s;
  }
  auto dropped = hold.drop(*tx, ctx, w.id);
  if (!dropped) return tl::unexpected(dropped.error());
  if (auto c = tx->commit(); !c) return c;
  if (w.kept) deps_.announce->reply(note.thread_id, note, nullptr, "", "");
  if (!w.kept) {
    deps_.listeners->notice({.kind = ThreadNotice::Kind::WaitingDropped,
                  .thread_id = hold.thread_id(),
                  .invocation_id = {},
                  .agent_name = {},
                  .text = w.content,
                  .why = note.content});
  }
  hold.changed();
  return {};
}

Status UserDispatch::give_up(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& first, const Error& why) {
  auto hold = deps_.turns->hold(ctx, thread_id);
  if (!hold) return tl::unexpected(hold.error());
  auto next = hold->oldest(ctx);
  if (!next) return tl::unexpected(next.error());
  // Gone meanwhile (taken back, or its turn came): nothing to answer.
  if (!*next || (*next)->id != first) return {};
  return store_unanswered(ctx, *hold, **next,
                          "消息未送达：Agent 未能启动（" + why.message() + "），没有 Agent 回答这条消息");
}

Result<std::vector<model::WaitingMessage>> UserDispatch::waiting(const ContextPtr& ctx, const Uuid& thread_id,
                                                                 bool with_content) {
  return deps_.turns->list(ctx, thread_id, with_content);
}

Status UserDispatch::take_back(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& message_id) {
  auto hold = deps_.turns->hold(ctx, thread_id);
  if (!hold) return tl::unexpected(hold.error());
  auto dropped = hold->drop(ctx, message_id);
  if (!dropped) return tl::unexpected(dropped.error());
  if (!*dropped) return fail(ErrorKind::NotFound, "该消息不在等待中（已开始处理或已撤回）");
  return {};
}

Result<Uuid> UserDispatch::plain_message_role(const ContextPtr& ctx, const Uuid& thread_id) {
  auto tc = deps_.contexts->load(ctx, thread_id, "failed to get thread");
  if (!tc) return tl::unexpected(tc.error());
  auto target = pick_target(ctx, thread_id, **tc, {});
  if (!target) return tl::unexpected(target.error());
  return target->config->id;
}

// ---- answers to questions whose run has ended --------------------------------

Result<Uuid> UserDispatch::answer_ended_question(const ContextPtr& ctx, const Uuid& thread_id,
                                                 const QuestionRef& question, std::string_view answer,
                                                 WithRun with) {
  const std::string_view tool_call_id = question.tool_call_id;
  auto held = deps_.turns->hold(ctx, thread_id);
  if (!held) return tl::unexpected(held.error());
  const ThreadTurns::Hold& hold = *held;
  const Error no_question(ErrorKind::NotFound, "未找到等待输入的 Agent 或 toolCallID 不匹配");
  if (hold.closed()) return tl::unexpected(no_question);

  auto q = questions_.find(ctx, thread_id, tool_call_id, StoredQuestions::kSearched,
                           question.asked_in.is_nil() ? std::string() : question.asked_in.to_string());
  if (!q) return fail(ErrorKind::NotFound, "未找到等待输入的 Agent 或 toolCallID 不匹配");
  if (q->status == BlockStatus::Success) return fail(ErrorKind::Conflict, "该问题已经回答过了");
  if (q->status != BlockStatus::WaitingUserInput) {
    return fail(ErrorKind::Conflict, "该问题已结束，未被回答：" + (q->output.empty() ? std::string("已取消") : q->output));
  }
  auto asked_in = Uuid::parse(q->invocation_id);
  if (!asked_in) return fail(ErrorKind::NotFound, "未找到等待输入的 Agent 或 toolCallID 不匹配");
  auto inv = deps_.invocation_repo->find_by_id(ctx, *asked_in);
  if (!inv) return fail_wrap("failed to find invocation", inv.error());
  const auto only_this = StoredQuestions::waiting([&](const ContentBlockData& b) {
    return b.tool_id == tool_call_id && b.invocation_id == q->invocation_id;
  });
  if (inv->status == model::InvocationStatus::Cancelled || inv->status == model::InvocationStatus::Failed) {
    // Stored before questions were ended with their runs: ended now.
    const std::string why = inv->status == model::InvocationStatus::Cancelled ? "运行已取消" : "运行失败";
    questions_.close(ctx, thread_id, StoredQuestions::kSearched, only_this, BlockStatus::Cancelled, why,
                     db::now_millis(clock_));
    questions_.close_rows(ctx, *asked_in, BlockStatus::Cancelled, why, db::now_millis(clock_));
    return fail(ErrorKind::Conflict, "该问题已结束，未被回答：" + why);
  }
  if (!model::is_final(inv->status)) return fail(ErrorKind::Conflict, "提问的 Agent 仍在运行，请稍后再回答");
  auto waiting = hold.count(ctx);
  if (!waiting) return tl::unexpected(waiting.error());
  const bool free = engine_.thread_free(thread_id);
  switch (decide_turn({.road = Road::Answer, .closed = hold.closed(), .run_going = !free, .waiting = *waiting})) {
    case TurnVerdict::Start:
      break;
    case TurnVerdict::Gone:
      return tl::unexpected(no_question);
    default:
      return fail(ErrorKind::Conflict, "此会话中有 Agent 正在运行，请在它结束后再回答");
  }
  auto asker_id = Uuid::parse(q->agent_id);
  if (!asker_id) asker_id = inv->agent_config_id;
  auto asker = deps_.config_svc->get_by_id(ctx, *asker_id);
  if (!asker && !is_not_found(asker.error())) return tl::unexpected(asker.error());
  if (!asker || !*asker) return fail(ErrorKind::Conflict, "提问的 Agent 已不存在，无法回答");

  auto tc = deps_.contexts->load(ctx, thread_id, "failed to get thread");
  if (!tc) return tl::unexpected(tc.error());
  auto resume = should_auto_resume(ctx, thread_id, (*asker)->id);
  if (!resume) return tl::unexpected(resume.error());
  Target target{*asker, std::move(*resume)};
  log_.info("收到已结束运行的问题答案",
            {log::str("threadID", thread_id.to_string()), log::str("invocationID", q->invocation_id),
             log::str("toolCallID", tool_call_id), log::str("agentName", (*asker)->name),
             log::str("sessionStrategy", model::to_text(target.resume.first))});
  SpawnOutcome out = spawn(ctx, thread_id, **tc, target, answer, std::move(with));
  if (!out.status) return tl::unexpected(out.status.error());
  close_answered(questions_.close(ctx, thread_id, StoredQuestions::kSearched, only_this, BlockStatus::Success,
                                  answer, db::now_millis(clock_)));
  return *asked_in;
}

}  // namespace orbana::agent
