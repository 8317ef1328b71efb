#pragma once
// Routing between agents and the chain state it works on: a completed reply
// starts the agents it mentions (of the thread's agent team and of the teams
// it may route to), each once per chain until its run completes, and each
// routed run gets a snapshot of the thread's chain (chain_history.h) as its
// conversation layer.
//
// A hand-off whose run cannot be stored is retried as the ending before it
// was (run_endings.h); one that still fails is told to the thread.
//
// Thread-safe. The chain lock guards the chain states only; it is held for
// one read or change of a thread's state, never across a database call, a
// mention parse or a spawn.

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/agent_role_config.h"
#include "model/invocation.h"
#include "service/agent/chain_history.h"
#include "service/agent/run.h"
#include "service/agent/session_cache.h"
#include "service/agent/spawn_request.h"
#include "service/agent/thread_context.h"

namespace orbana::repo {
class ProjectRepository;
class WorkflowTemplateRepository;
}  // namespace orbana::repo

namespace orbana::agent {

class ConfigService;
class MentionParser;

// The input of a routed run: the collaboration rules and who sent it; empty
// without a routing agent.
std::string build_a2a_input(const A2AContext& state);

// The note a thread gets when a hand-off could not start its agent.
std::string handoff_failed_text(std::string_view to_agent, std::string_view error);

// A hand-off that starts nobody: the role it names is outside the thread's
// teams as they are when the run ends, or was removed.
struct RefusedHandoff {
  enum class Why { OutsideTeams, Removed };
  Uuid to_id;
  std::string to_name;
  Why why = Why::OutsideTeams;
};
// The note a thread gets when a reply's hand-off was refused.
std::string handoff_refused_text(const RefusedHandoff& refused);

class ChainRouter {
 public:
  using SpawnFn = std::function<Result<model::AgentInvocation>(const ContextPtr&, SpawnRequest)>;
  // Calls the write it is given, each time with a fresh context, until it
  // succeeds or gives up (the run endings' retry); true when it succeeded.
  using RetryFn =
      std::function<bool(const std::function<Status(const ContextPtr&)>& once, std::string_view failure_log)>;
  // Tells the thread that the hand-off from `from` to `to` could not start.
  using HandoffFailedFn = std::function<void(const Uuid& thread_id, const model::AgentRoleConfig& from,
                                             const model::AgentRoleConfig& to, const Error& error)>;
  // Tells the thread that `from`'s hand-off was refused and nothing started.
  using HandoffRefusedFn =
      std::function<void(const Uuid& thread_id, const model::AgentRoleConfig& from, const RefusedHandoff& refused)>;
  struct Deps {
    MentionParser* mention_parser = nullptr;  // null: no mentions, no routing
    ConfigService* config_svc = nullptr;      // required
    const repo::WorkflowTemplateRepository* workflow_repo = nullptr;  // null: no routable teams
    const repo::ProjectRepository* project_repo = nullptr;            // null: no project folder
    ThreadContextCache* contexts = nullptr;   // required
    SessionCache* sessions = nullptr;         // required
    SpawnFn spawn;                            // required: starts a routed run
    // Null: one try. A hand-off is tried again while the store refuses its
    // run, as the ending before it was.
    RetryFn retry{};
    HandoffFailedFn handoff_failed{};    // null: only logged
    HandoffRefusedFn handoff_refused{};  // null: only logged
  };
  // The pointers, `clock` and `logger` must outlive the router.
  ChainRouter(Deps deps, Clock& clock, log::Logger& logger);

  // Records a person's input as the newest turn of the thread's chain and
  // starts a new chain (the invoked agents are released).
  std::shared_ptr<A2AChainContext> record_human_input(const Uuid& thread_id, std::string_view input);
  // A completed reply: the chain keeps it (or its hand-off block) as its
  // newest turn, the agents it mentions start, and its own agent is released.
  // The thread's teams are read now, not taken from a cache: a role taken
  // out of them, or removed, while the run went is not started.
  void on_completed(const ContextPtr& ctx, const Uuid& thread_id, const model::AgentRoleConfig& config,
                    std::string_view output);
  // A copy of the thread's chain state.
  std::optional<A2AContext> snapshot(const Uuid& thread_id) const;

 private:
  void record_response(const Uuid& thread_id, const model::AgentRoleConfig& config, std::string_view output);
  // The thread's team and the teams it may route to, as stored now.
  struct Teams {
    std::vector<ConfigPtr> team;
    std::vector<ConfigPtr> routable;
  };
  // Hands a completed reply to the agents it mentions; without a usable
  // line-start mention, to those signal routing finds.
  void route(const ContextPtr& ctx, const Uuid& thread_id, const model::AgentRoleConfig& config,
             std::string_view output);
  void route_by_signal(const ContextPtr& ctx, const Uuid& thread_id, const model::AgentRoleConfig& config,
                       std::string_view output, const Teams& teams);
  std::vector<std::string> parse_mentions(std::string_view output);
  std::vector<ConfigPtr> routable_team_agents(const ContextPtr& ctx, const Uuid& thread_id, const ThreadContext& tc);
  std::string project_path_of(const ContextPtr& ctx, const Uuid& thread_id);
  // Marks an agent as invoked in the thread's chain; false when it already
  // was. Check and mark are one step, so two routings of the thread running
  // at once cannot both start the same agent.
  bool claim_invoked_agent(const Uuid& thread_id, const std::string& config_id);
  bool release_invoked_agent(const Uuid& thread_id, const std::string& config_id);
  // Tells the thread that `from`'s hand-off to the role `to_id`, outside
  // its teams, was refused.
  void tell_refused(const ContextPtr& ctx, const Uuid& thread_id, const model::AgentRoleConfig& from,
                    const std::string& to_id);
  // The same for the removed roles the reply hands off to; whether it names
  // any.
  bool tell_removed(const Uuid& thread_id, const model::AgentRoleConfig& from, std::string_view output);
  // Starts one routed run; `with_chain` false for signal routing.
  void spawn_routed(const ContextPtr& ctx, const Uuid& thread_id, const model::AgentRoleConfig& from,
                    const ConfigPtr& target, const std::string& project_path, int remaining, bool with_chain,
                    std::string_view trigger_log);

  const Deps deps_;
  Clock& clock_;
  log::Logger& log_;
  mutable std::shared_mutex mu_;
  std::unordered_map<Uuid, A2AContext> chains_;
};

}  // namespace orbana::agent
