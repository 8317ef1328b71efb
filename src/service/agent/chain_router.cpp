/*
 * Carries a conversation between agents onward: a finished run's reply is stored in the thread's
 * chain, the agents it mentions are looked up in the teams, and runs are started for them. Signal
 * routing is the fallback when the first parse finds nobody and no removed role was named. The
 * chain states are shared and guarded by mu_, which is taken in short steps and not held while a
 * run is spawned or a hand-off callback is called. An agent's id is claimed before its routed run
 * starts and released when the run completes or fails to start, so one chain does not start it
 * twice at once.
 */
#include "service/agent/chain_router.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/console.h"
#include "repo/project_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/agent/collaborators.h"
#include "service/agent/config_service.h"
#include "service/agent/text.h"

namespace orbana::agent {

namespace {

// The fraction is dropped: 12.9 seconds after the epoch gives 12.
std::int64_t unix_seconds(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An agent reply as the chain keeps it when it marks no hand-off.
std::string cut_reply(std::string_view text) {
  // Exactly 800 bytes stay whole and 801 are cut. The limit counts bytes, so Chinese text in
  // UTF-8, at three bytes a character, reaches it after about 266 characters.
  return text.size() > kDefaultHandoffMaxTokens ? truncate_head_tail(text, kDefaultHandoffMaxTokens)
                                                 : std::string(text);
}

// Drops the oldest responses beyond kMaxPreviousResponses, so a long
// exchange between agents cannot grow every later prompt without bound.
void keep_newest_responses(A2AContext& x, log::Logger& logger) {
  // The caller must hold mu_, since x is live chain state. The return also keeps the iterator
  // arithmetic below valid: with fewer than 20 entries, end() - 20 would lie before begin().
  if (x.previous_responses.size() <= kMaxPreviousResponses) return;
  logger.info("PreviousResponses 达到上限，删除最早的条目",
              {log::i64("before", static_cast<std::int64_t>(x.previous_responses.size())),
               log::i64("after", static_cast<std::int64_t>(kMaxPreviousResponses))});
  // With 21 entries the range covers the first one alone. chain_index is left as it is, so it goes
  // on counting past the number of responses still held.
  x.previous_responses.erase(x.previous_responses.begin(),
                             x.previous_responses.end() - static_cast<std::ptrdiff_t>(kMaxPreviousResponses));
}

// Candidates by id, team agents first so a routable team's record of the
// same id replaces the team's own.
std::unordered_map<std::string, ConfigPtr> candidate_map(const std::vector<ConfigPtr>& team,
                                                         const std::vector<ConfigPtr>& routable) {
  // Keys are the text form of the id, which mentioned ids must match exactly. The pointers in both
  // lists must not be null, as they are dereferenced for the key.
  std::unordered_map<std::string, ConfigPtr> out;
  for (const auto* list : {&team, &routable}) {
    // Assignment overwrites: A and B in the team with B and C in the routable list give three
    // entries, B being the routable one.
    for (const auto& c : *list) out[c->id.to_string()] = c;
  }
  return out;
}

void log_candidates(log::Logger& logger, const Uuid& thread_id, std::size_t team, std::size_t routable,
                    std::size_t total) {
  // The total can be less than the two counts added together, because an id in both lists is one
  // entry in the map.
  logger.info("T2T 路由: Agent 映射构建完成",
           {log::str("threadId", thread_id.to_string()), log::i64("currentTeamAgents", static_cast<std::int64_t>(team)),
            log::i64("routableTeamAgents", static_cast<std::int64_t>(routable)),
            log::i64("totalAgents", static_cast<std::int64_t>(total))});
}

}  // namespace

// The mention parser, the project and workflow repositories, the retry and the two hand-off
// callbacks may be left unset; they are tested before use. The context loader, config service,
// sessions and spawn function are used without a test and must be set.
ChainRouter::ChainRouter(Deps deps, Clock& clock, log::Logger& logger)
    : deps_(std::move(deps)), clock_(clock), log_(logger) {}

void ChainRouter::on_completed(const ContextPtr& ctx, const Uuid& thread_id, const model::AgentRoleConfig& config,
                               std::string_view output) {
  // The chain keeps the reply (or its hand-off block) before routing, so the
  // agents it starts see it as the chain's newest turn.
  record_response(thread_id, config, output);
  // Returns normally even when the teams cannot be read or nothing is started, so the release
  // below still happens.
  route(ctx, thread_id, config, output);
  const std::string agent_id = config.id.to_string();
  // Done after routing: until here an agent that was itself routed still holds its claim, so a
  // mention of its own id is skipped as already invoked.
  if (release_invoked_agent(thread_id, agent_id)) {
    log_.info("A2A: Agent 完成后从 InvokedAgents 移除，允许再次被调用",
              {log::str("agentId", agent_id), log::str("agentName", config.name),
               log::str("threadId", thread_id.to_string())});
  }
}

std::string build_a2a_input(const A2AContext& state) {
  // spawn_routed sets from_agent just before it calls this, so a routed run does not get the empty
  // text.
  if (!state.from_agent) return {};
  const std::string& from = state.from_agent->name;
  // Holds the rule for handing on and the sender to answer, but nothing of the reply itself; the
  // target sees that through the chain history when one is attached.
  std::string out = "## 协作规则\n\n";
  out += "A2A 出口检查：回复前问\"到我这里结束了吗？\"不是 → 末尾另起一行行首写 @句柄 触发下游。\n\n";
  out += "---\n\n";
  out += "**Direct message from " + from + "; reply to " + from + "**\n";
  return out;
}

std::string handoff_failed_text(std::string_view to_agent, std::string_view error) {
  return "A2A 交接失败：未能启动 " + std::string(to_agent) + "（" + std::string(error) + "），请稍后重试";
}

std::string handoff_refused_text(const RefusedHandoff& refused) {
  // Every reason other than Removed gets the text about the teams, so a further Why value would
  // need its own branch.
  const char* why = refused.why == RefusedHandoff::Why::Removed ? " 已被删除" : " 不在此会话的工作流团队中";
  return "A2A 交接被拒绝：" + refused.to_name + why + "，未被启动";
}

std::vector<std::string> ChainRouter::parse_mentions(std::string_view output) {
  if (deps_.mention_parser == nullptr) return {};
  // Parses under the background context, not the run's, so cancelling the run does not reach the
  // parser.
  auto parsed = deps_.mention_parser->parse(background(), output, "");
  if (!parsed) {
    log_.error("parseMentions: 解析失败", {log::err(parsed.error())});
    // An empty list reads as "nobody mentioned", so after a parse error route can still fall back
    // to signal routing.
    return {};
  }
  std::vector<std::string> ids;
  for (auto& id : *parsed) {
    // Keeps the first occurrence, so the order of mention becomes the order of spawning: a, empty,
    // b, a gives a, b. route relies on the ids being distinct when it counts its targets.
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(std::move(id));
  }
  log_.info("parseMentions: 解析结果（仅行首）",
            {log::i64("count", static_cast<std::int64_t>(ids.size())), log::str("agentIDs", list_text(ids))});
  return ids;
}

std::vector<ConfigPtr> ChainRouter::routable_team_agents(const ContextPtr& ctx, const Uuid& thread_id,
                                                         const ThreadContext& tc) {
  // Without a workflow template no other team can be reached, and routing is limited to the
  // thread's own team.
  if (!tc.workflow_template) return {};
  auto team_ids = model::parse_id_list(tc.workflow_template->routable_teams);
  if (!team_ids) {
    log_.error("Failed to parse RoutableTeams", {log::err(team_ids.error())});
    return {};
  }
  if (team_ids->empty()) return {};
  log_.info("T2T: 解析 RoutableTeams", {log::str("threadId", thread_id.to_string()),
                                       log::str("routableTeamIDs", list_text(*team_ids)),
                                       log::i64("count", static_cast<std::int64_t>(team_ids->size()))});
  std::vector<ConfigPtr> out;
  for (const auto& text : *team_ids) {
    auto team_id = Uuid::parse(text);
    if (!team_id) {
      log_.error("Invalid team ID in RoutableTeams", {log::str("teamID", text), log::err(team_id.error())});
      // One bad entry costs that team alone; the remaining teams are still read.
      continue;
    }
    if (deps_.workflow_repo == nullptr) continue;
    auto team = deps_.workflow_repo->find_by_id(ctx, *team_id);
    if (!team) {
      log_.info("RoutableTeam not found", {log::str("teamID", text), log::err(team.error())});
      continue;
    }
    auto agent_ids = model::parse_id_list(team->agent_ids);
    if (!agent_ids) {
      log_.error("Failed to parse AgentIDs from RoutableTeam", {log::str("teamID", text), log::err(agent_ids.error())});
      continue;
    }
    log_.info("T2T: 获取目标团队 Agent", {log::str("teamID", text), log::str("teamName", team->name),
                                         log::i64("agentCount", static_cast<std::int64_t>(agent_ids->size()))});
    for (const auto& agent_text : *agent_ids) {
      auto id = Uuid::parse(agent_text);
      if (!id) continue;
      // Both layers are tested: the lookup may fail, or succeed with a null pointer. Skipping both
      // keeps nulls out of the list, as candidate_map needs. An agent in two teams appears twice
      // here and is merged in the map.
      if (auto c = deps_.config_svc->get_by_id(ctx, *id); c && *c) out.push_back(std::move(*c));
    }
  }
  log_.info("T2T: 可路由团队 Agent 获取完成",
            {log::str("threadId", thread_id.to_string()), log::i64("totalAgents", static_cast<std::int64_t>(out.size()))});
  return out;
}

std::string ChainRouter::project_path_of(const ContextPtr& ctx, const Uuid& thread_id) {
  // No repository and a failed lookup both give an empty path, and the run is still requested with
  // it.
  if (deps_.project_repo == nullptr) return {};
  auto p = deps_.project_repo->get_by_thread_id(ctx, thread_id);
  return p ? p->local_path : std::string();
}

void ChainRouter::route(const ContextPtr& ctx, const Uuid& thread_id, const model::AgentRoleConfig& config,
                        std::string_view output) {
  // The teams as they are now: a role taken out of them, or a team
  // switched, while the run went must not get the hand-off.
  auto tc = deps_.contexts->load(ctx, thread_id, "failed to find thread");
  // Without the current teams there is nothing to check a target against, so nobody is started;
  // the reply is already in the chain by then.
  if (!tc) {
    log_.error("A2A: 无法读取会话及其团队，不路由",
               {log::str("threadId", thread_id.to_string()), log::err(tc.error())});
    return;
  }
  const Teams teams{(*tc)->allowed_agents, routable_team_agents(ctx, thread_id, **tc)};
  const auto mentioned = parse_mentions(output);
  // A hand-off to a removed role is refused as one outside the teams is;
  // either way the reply named someone, so signal routing does not guess.
  const bool removed = tell_removed(thread_id, config, output);
  // A reply can name both a live agent and a removed one. The removed one has been reported by
  // now, and the live one is still routed below.
  if (mentioned.empty()) {
    if (!removed) route_by_signal(ctx, thread_id, config, output, teams);
    return;
  }
  {
    std::unique_lock lock(mu_);
    // Leaves an existing state untouched. The lock ends with this block because
    // claim_invoked_agent locks mu_ itself.
    chains_.try_emplace(thread_id);
  }
  const auto& team = teams.team;
  const auto& routable = teams.routable;
  const auto candidates = candidate_map(team, routable);
  log_candidates(log_, thread_id, team.size(), routable.size(), candidates.size());
  const std::string project_path = project_path_of(ctx, thread_id);

  // Claims are settled for all mentions before the first spawn, since each run has to be told how
  // many follow it.
  std::vector<ConfigPtr> targets;
  for (const auto& id : mentioned) {
    const auto it = candidates.find(id);
    if (it == candidates.end()) {
      log_.info("路由被拒绝：目标不在工作流团队中", {log::str("agentID", id), log::str("threadId", thread_id.to_string())});
      // The refusal is reported and the loop goes on, so one target outside the teams does not
      // hold back the others.
      tell_refused(ctx, thread_id, config, id);
      continue;
    }
    if (!claim_invoked_agent(thread_id, id)) {
      log_.info("A2A 去重：Agent 已被调用过", {log::str("agentId", id), log::str("threadId", thread_id.to_string())});
      continue;
    }
    targets.push_back(it->second);  // the parsed ids are distinct
  }
  const int n = static_cast<int>(targets.size());
  // For three targets the runs get remaining 2, 1 and 0. At chain_index 4 their snapshots
  // therefore show totals of 6, 5 and 4.
  for (int k = 0; k < n; ++k) {
    spawn_routed(ctx, thread_id, config, targets[static_cast<std::size_t>(k)], project_path, n - k - 1,
                 /*with_chain=*/true, "A2A 路由触发");
  }
}

void ChainRouter::route_by_signal(const ContextPtr& ctx, const Uuid& thread_id,
                                  const model::AgentRoleConfig& config, std::string_view output,
                                  const Teams& teams) {
  const std::string self = config.id.to_string();
  {
    std::unique_lock lock(mu_);
    // Creates the chain state if the thread has none. The mark is set even when no target is found
    // below.
    chains_[thread_id].completed_agents.insert(self);
  }
  const std::string project_path = project_path_of(ctx, thread_id);
  const auto& team = teams.team;
  const auto& routable = teams.routable;
  std::vector<ConfigPtr> agents = team;
  agents.insert(agents.end(), routable.begin(), routable.end());

  std::vector<std::string> mentioned;
  if (deps_.mention_parser != nullptr) {
    // Unlike parse_mentions, this parse is given the sender's id and the agents that may be
    // reached. If it fails, the list stays empty and no run is started.
    if (auto parsed = deps_.mention_parser->parse_for_agents(ctx, output, self, agents)) {
      mentioned = std::move(*parsed);
    } else {
      log_.error("checkSignalRouting: 解析失败", {log::err(parsed.error())});
    }
  }
  log_.info("A2A @mention 解析结果（T2T 扩展范围）",
            {log::str("fromAgent", config.name), log::str("agentIDs", list_text(mentioned)),
             log::i64("count", static_cast<std::int64_t>(mentioned.size())),
             log::i64("totalAllowedAgents", static_cast<std::int64_t>(agents.size()))});
  const auto candidates = candidate_map(team, routable);
  log_candidates(log_, thread_id, team.size(), routable.size(), candidates.size());

  std::vector<ConfigPtr> targets;
  for (const auto& id : mentioned) {
    const auto it = candidates.find(id);
    if (it == candidates.end()) continue;
    // A person is never marked as invoked: only the check applies to one.
    bool invoked = false;
    if (it->second->role == "human") {
      // A shared lock is enough, since this branch looks the state up with find and changes
      // nothing.
      std::shared_lock lock(mu_);
      if (auto x = chains_.find(thread_id); x != chains_.end()) invoked = x->second.invoked_agents.contains(id);
    } else {
      // The ids are not made distinct beforehand; a second mention of the same agent fails to
      // claim and is skipped here.
      invoked = !claim_invoked_agent(thread_id, id);
    }
    if (invoked) {
      log_.info("A2A 去重：Agent 已被调用过", {log::str("agentId", id), log::str("source", "@mention")});
      continue;
    }
    targets.push_back(it->second);
    log_.info("A2A @mention 触发添加（博弈场景支持）",
              {log::str("fromAgent", config.name), log::str("toAgent", it->second->name), log::str("agentID", id)});
  }
  for (const auto& target : targets) {
    // A person can be a target for the log, but there is no run to start for one.
    if (target->role == "human") continue;
    // Sends no chain history, so the target's request carries just the input text; remaining has
    // no effect then.
    spawn_routed(ctx, thread_id, config, target, project_path, 0, /*with_chain=*/false, "A2A 触发执行");
  }
}

void ChainRouter::tell_refused(const ContextPtr& ctx, const Uuid& thread_id, const model::AgentRoleConfig& from,
                               const std::string& to_id) {
  // The log entry was already written by route, so a missing callback loses only the notice.
  if (!deps_.handoff_refused) return;
  auto id = Uuid::parse(to_id);
  if (!id) return;
  // Looked up again because the candidates do not hold this agent, and the notice needs its name.
  auto to = deps_.config_svc->get_by_id(ctx, *id);
  // Removed in the moment since the parse: left to the log.
  if (!to || !*to) return;
  deps_.handoff_refused(thread_id, from, {(*to)->id, (*to)->name, RefusedHandoff::Why::OutsideTeams});
}

// The result says whether the reply named a removed role at all. It is true even if no callback is
// set or an id cannot be read, because route uses it to hold back signal routing.
bool ChainRouter::tell_removed(const Uuid& thread_id, const model::AgentRoleConfig& from, std::string_view output) {
  if (deps_.mention_parser == nullptr) return false;
  const auto removed = deps_.mention_parser->parse_removed(output);
  for (const auto& gone : removed) {
    log_.info("路由被拒绝：目标 Agent 已被删除",
              {log::str("agentID", gone.id), log::str("agentName", gone.name),
               log::str("threadId", thread_id.to_string())});
    auto id = Uuid::parse(gone.id);
    if (deps_.handoff_refused && id) {
      deps_.handoff_refused(thread_id, from, {*id, gone.name, RefusedHandoff::Why::Removed});
    }
  }
  return !removed.empty();
}

bool ChainRouter::claim_invoked_agent(const Uuid& thread_id, const std::string& config_id) {
  std::unique_lock lock(mu_);
  // Test and insert happen under one lock, so of two routings that mention the same agent at the
  // same time one gets true and the other false. Creates the chain state if there is none.
  return chains_[thread_id].invoked_agents.insert(config_id).second;
}

void ChainRouter::spawn_routed(const ContextPtr& ctx, const Uuid& thread_id, const model::AgentRoleConfig& from,
                                    const ConfigPtr& target, const std::string& project_path, int remaining,
                                    bool with_chain, std::string_view trigger_log) {
  const std::string target_id = target->id.to_string();
  const std::string from_id = from.id.to_string();
  const bool same = target->id == from.id;
  // An agent that hands on to itself continues its session; any other target begins a new one.
  const SessionStrategy strategy = same ? SessionStrategy::Resume : SessionStrategy::New;

  SpawnRequest req;
  req.thread_id = thread_id;
  req.config_id = target->id;
  req.role = target->role;
  req.project_path = project_path;
  req.session_strategy = strategy;
  int depth = 0;
  {
    // One step, so a routing of the same thread running alongside cannot
    // put its own sender into this target's input.
    std::unique_lock lock(mu_);
    A2AContext& x = chains_[thread_id];
    // Normally present already from the claim. A person's input arriving in between clears the
    // set, and this puts the id back for the run about to start.
    x.invoked_agents.insert(target_id);
    x.from_agent = AgentInfo{from.id, from.name, from.role};
    depth = x.depth;
    req.input = build_a2a_input(x);
    // Copied while the lock is held, so the run keeps a fixed view however the live chain moves
    // on. Its from_agent is the sender set above.
    if (with_chain) req.chain_history = std::make_shared<A2AChainContext>(build_a2a_chain_context(x, strategy, remaining));
  }
  log_.info("A2A ID对比详情", {log::str("fromAgentID", from_id), log::str("toAgentID", target_id),
                              log::str("fromAgentNotNil", "true"), log::str("ID相等", same ? "true" : "false")});
  if (same) {
    log_.info("A2A 会话策略: 同Agent调用，使用 resume",
              {log::str("fromAgent", from.name), log::str("fromAgentID", from_id), log::str("toAgent", target->name),
               log::str("toAgentID", target_id)});
  } else {
    // The session has to be forgotten before the spawn below, or the new run could still find the
    // old one.
    log_.info("A2A 会话策略: 跨Agent调用，使用新会话",
              {log::str("fromAgent", from.name), log::str("fromAgentID", from_id), log::str("toAgent", target->name),
               log::str("toAgentID", target_id)});
    // The target's next run in this thread starts a fresh CLI session.
    deps_.sessions->forget(thread_id, target->id);
  }
  log_.info(trigger_log, {log::str("fromAgent", from.name), log::str("toAgent", target->name), log::i64("depth", depth),
                          log::str("threadId", thread_id.to_string()),
                          log::str("sessionStrategy", model::to_text(strategy))});

  // Written by the lambda through a reference and read after the retry returns, so the retry must
  // make its tries before returning and not keep the lambda for later.
  std::optional<Error> failure;
  if (deps_.retry) {
    // A role that is gone or a request the engine refuses outright is not
    // retried; only the store's refusals are.
    deps_.retry(
        [&](const ContextPtr& try_ctx) -> Status {
          // The request is passed as it is, not moved, because another try may need it again.
          auto inv = deps_.spawn(try_ctx, req);
          if (inv) {
            // A later success wipes the cause of earlier tries, so no failure is reported for a
            // run that did start.
            failure.reset();
            return {};
          }
          // A stop during the tries ends them with the engine's refusal;
          // the cause the person is told is what the store said before.
          if (!failure || inv.error().kind() != ErrorKind::Unavailable) failure = inv.error();
          // For example, an Internal error followed by Unavailable keeps the Internal one as the
          // cause, while a NotFound on a later try replaces it.
          const ErrorKind kind = inv.error().kind();
          // Success is returned to end the retries, not to report one: failure still holds the
          // error and is dealt with below.
          if (kind == ErrorKind::NotFound || kind == ErrorKind::Invalid) return {};
          return tl::unexpected(inv.error());
        },
        "A2A 路由启动失败，重试中");
  } else if (auto inv = deps_.spawn(ctx, std::move(req)); !inv) {
    // A single try, so the request can be moved into it.
    failure = inv.error();
  }
  if (!failure) return;
  // Released at once: a routed run that never started would otherwise
  // block this agent for the rest of the chain.
  release_invoked_agent(thread_id, target_id);
  log_.error("A2A 路由启动失败，已从 InvokedAgents 移除",
             {log::str("toAgent", target->name), log::str("toAgentID", target_id),
              log::str("threadId", thread_id.to_string()), log::err(*failure)});
  // Comes after the release, so whoever reacts to the notice by routing again finds the agent
  // free.
  if (deps_.handoff_failed) deps_.handoff_failed(thread_id, from, *target, *failure);
}

std::shared_ptr<A2AChainContext> ChainRouter::record_human_input(const Uuid& thread_id, std::string_view input) {
  ChainResponse response;
  response.agent_name = "User";
  // Only the copy among the responses is cut, above 500 bytes; original_message keeps the whole
  // input.
  response.content = input.size() > kMaxHumanInputBytes ? truncate_head_tail(input, kMaxHumanInputBytes)
                                                         : std::string(input);
  response.role = model::to_text(model::MessageRole::User);
  response.timestamp = unix_seconds(clock_.now());

  std::unique_lock lock(mu_);
  auto it = chains_.find(thread_id);
  if (it != chains_.end()) {
    A2AContext& x = it->second;
    x.previous_responses.push_back(std::move(response));
    x.original_message = std::string(input);
    ++x.chain_index;
    // A person's message begins a new round: agents still claimed from the last one may be started
    // again, and the depth returns to 0. Responses and chain_index carry on.
    x.invoked_agents.clear();
    x.completed_agents.clear();
    x.depth = 0;
    keep_newest_responses(x, log_);
    log_.info("getOrCreateHumanChainHistory: 用户后续消息",
              {log::str("threadID", thread_id.to_string()),
               log::i64("previousResponsesLen", static_cast<std::int64_t>(x.previous_responses.size())),
               log::i64("chainIndex", x.chain_index)});
  } else {
    A2AContext x;
    x.session_strategy = SessionStrategy::New;
    x.previous_responses.push_back(std::move(response));
    x.original_message = std::string(input);
    // Counts this input as the first contribution, just as the other branch adds one for it.
    x.chain_index = 1;
    it = chains_.emplace(thread_id, std::move(x)).first;
    log_.info("getOrCreateHumanChainHistory: 初始化 A2AContext",
              {log::str("threadID", thread_id.to_string()), log::i64("inputLen", static_cast<std::int64_t>(input.size()))});
  }
  // Taken under the same lock as the change, so the snapshot includes this input and nothing
  // newer. Remaining is 1 for the agent that answers: a first input shows index 1 of 2.
  return std::make_shared<A2AChainContext>(build_a2a_chain_context(it->second, SessionStrategy::New, 1));
}

void ChainRouter::record_response(const Uuid& thread_id, const model::AgentRoleConfig& config,
                                             std::string_view output) {
  ChainResponse response;
  response.agent_id = config.id;
  response.agent_name = config.name;
  response.role = config.role;
  response.timestamp = unix_seconds(clock_.now());
  const std::string agent_id = config.id.to_string();

  // Held to the end, so content, trimming and index change as one step for other readers.
  std::unique_lock lock(mu_);
  auto it = chains_.find(thread_id);
  if (it != chains_.end()) {
    A2AContext& x = it->second;
    // The tags are stored too, because build_chain_history_layer searches the stored text for
    // them; without them the block would be shown as an ordinary reply and could be cut.
    if (auto block = extract_handoff_block_with_tags(output)) {
      response.content = std::move(*block);
      log_.info("A2A: 提取到 handoff 块（含标签）",
                {log::str("agentId", agent_id), log::str("agentName", config.name),
                 log::i64("handoffLen", static_cast<std::int64_t>(response.content.size()))});
    } else {
      response.content = cut_reply(output);
      log_.info("A2A: 无 handoff，存储截断摘要",
                {log::str("agentId", agent_id), log::str("agentName", config.name),
                 log::i64("storedLen", static_cast<std::int64_t>(response.content.size()))});
    }
    x.previous_responses.push_back(std::move(response));
    keep_newest_responses(x, log_);
    // Raised before route runs: a person's input at 1 and this reply at 2 mean that two mentioned
    // agents get 2 of 3 and 2 of 2.
    ++x.chain_index;
    log_.info("A2A: Agent 输出追加到 PreviousResponses",
              {log::str("agentId", agent_id), log::str("agentName", config.name),
               log::i64("previousResponsesLen", static_cast<std::int64_t>(x.previous_responses.size())),
               log::i64("chainIndex", x.chain_index), log::str("threadId", thread_id.to_string())});
    return;
  }
  // No person's input is known for this thread, so original_message stays empty and the session
  // strategy stays Unset.
  A2AContext x;
  response.content = cut_reply(output);
  x.previous_responses.push_back(std::move(response));
  x.chain_index = 1;
  chains_.emplace(thread_id, std::move(x));
  log_.info("A2A: 创建 A2AContext 并追加 Agent 输出",
            {log::str("agentId", agent_id), log::str("agentName", config.name),
             log::str("threadId", thread_id.to_string())});
}

// True means the thread has a chain, not that the id was held; erasing an absent id does nothing.
bool ChainRouter::release_invoked_agent(const Uuid& thread_id, const std::string& config_id) {
  std::unique_lock lock(mu_);
  auto it = chains_.find(thread_id);
  if (it == chains_.end()) return false;
  it->second.invoked_agents.erase(config_id);
  return true;
}

std::optional<A2AContext> ChainRouter::snapshot(const Uuid& thread_id) const {
  std::shared_lock lock(mu_);
  auto it = chains_.find(thread_id);
  if (it == chains_.end()) return std::nullopt;
  // Returns a copy made under the shared lock, so the caller can read it afterwards without
  // locking, but it does not follow later changes.
  return it->second;
}

}  // namespace orbana::agent
