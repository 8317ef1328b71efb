#pragma once
// Minimal stand-ins for the engine's collaborators, used until the full
// services (prompt assembly, routing, chain history, mention parsing, human
// tasks) replace them. Each does the least that keeps a run whole.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "repo/human_task_repository.h"
#include "service/agent/collaborators.h"

namespace orbana::agent {

// The chain a run belongs to. Stand-in: the thread and the person's latest
// input (cut to 500 bytes, head and tail kept).
struct A2AChainContext {
  Uuid thread_id;
  std::string original_message;
  int chain_index = 1;
  SessionStrategy session_strategy;
};

// Stand-in: the role's system prompt as the system layer; no other layer,
// no cache.
class SystemPromptContextBuilder final : public ContextBuilder {
 public:
  Result<ContextLayers> build_context_layers(const ContextPtr&, const Uuid&, const model::AgentRoleConfig& config,
                                             const SpawnRequest&) override {
    ContextLayers layers;
    layers.layer0 = config.system_prompt;
    return layers;
  }
  CachedNames cached_names(const Uuid&) override { return {}; }
};

// Stand-in: routes nothing.
class NoRouting final : public Router {
 public:
  void check_routing(const ContextPtr&, const Uuid&, const model::AgentRoleConfig&, std::string_view) override {}
};

// Stand-in: keeps one chain context per thread holding the person's latest
// input; replies are not recorded.
class InputOnlyChainHistory final : public ChainHistory {
 public:
  std::shared_ptr<A2AChainContext> get_or_create_human_chain_history(const ContextPtr& ctx, const Uuid& thread_id,
                                                                     std::string_view input) override;
  void record_response(const Uuid&, const model::AgentRoleConfig&, std::string_view) override {}
  void complete_agent(const Uuid&, const Uuid&) override {}

 private:
  std::mutex mu_;  // a2aMu
  std::map<Uuid, int> chain_index_;
};

// Stand-in: finds no mentions.
class NoMentions final : public MentionParser {
 public:
  Result<std::vector<std::string>> parse(const ContextPtr&, std::string_view, std::string_view) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> parse_for_agents(
      const ContextPtr&, std::string_view, std::string_view,
      const std::vector<std::shared_ptr<const model::AgentRoleConfig>>&) override {
    return std::vector<std::string>{};
  }
};

// Stand-in: human tasks straight on the repository, without the
// announcements of the full service.
class RepositoryHumanTasks final : public HumanTaskService {
 public:
  explicit RepositoryHumanTasks(const repo::HumanTaskRepository& repo, const Clock& clock = Clock::system())
      : repo_(repo), clock_(clock) {}
  Result<model::HumanTask> create_task_from_waiting(const ContextPtr& ctx, const Uuid& thread_id,
                                                    const Uuid& invocation_id, const Uuid& agent_config_id,
                                                    std::string_view agent_name,
                                                    std::string_view wait_reason) override;
  Status complete_task_from_reply(const ContextPtr& ctx, const Uuid& invocation_id) override;

 private:
  const repo::HumanTaskRepository& repo_;
  const Clock& clock_;
};

}  // namespace orbana::agent
