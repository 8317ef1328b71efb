#pragma once
// The four context layers a run's prompt is built from:
//  0. the system layer: identity, the role's own prompt, the governance
//     digest and the agents this role hands work to;
//  1. the conversation: the chain history when the request carries one,
//     else the thread's recent messages, at most kHistoryMaxBytes (text.h);
//  2. the artifacts: left empty;
//  3. the environment: the thread's id, phase and status.
//
//   PromptBuilder prompts({.contexts = &contexts, .msg_repo = repo, .digest = &digest});
//   auto layers = prompts.build(ctx, config, &request, thread_id);
//
// The thread's place comes from the thread-context cache (thread_context.h),
// so a layer may be up to that cache's age old. Holds no state of its own:
// safe from any number of threads.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "model/agent_role_config.h"
#include "service/agent/adapter.h"
#include "service/agent/spawn_request.h"
#include "service/agent/thread_context.h"

namespace orbana::repo {
class MessageRepository;
}

namespace orbana::agent {

class GovernanceDigest;

// Messages read for the conversation layer, and how many of them it shows.
inline constexpr std::int64_t kHistoryMessagesRead = 100;
inline constexpr std::size_t kHistoryMessagesShown = 50;
// A reply's block list longer than this is read as none, and the reply
// summed up from its text instead: a list may be megabytes, and its summary
// is a line.
inline constexpr std::int64_t kHistoryBlocksMaxBytes = 256 << 10;

// The system layer of a run of `config` in the thread `tc` describes.
std::string build_dynamic_system_prompt_from_context(const ThreadContext& tc, const model::AgentRoleConfig& config,
                                                     const GovernanceDigest& digest);
// How the system layer names a downstream agent role.
std::string generate_trigger_hint(const model::AgentRoleConfig& target);

class PromptBuilder {
 public:
  // Everything must outlive the builder.
  struct Deps {
    ThreadContextCache* contexts = nullptr;            // required
    const repo::MessageRepository* msg_repo = nullptr;  // null: no conversation layer without a chain
    const GovernanceDigest* digest = nullptr;           // required
  };
  explicit PromptBuilder(Deps deps) : deps_(deps) {}

  // The layers of a run of `config` in the thread; `req` may be null. Fails
  // when the thread's context or its messages cannot be read.
  Result<ContextLayers> build(const ContextPtr& ctx, const model::AgentRoleConfig& config, const SpawnRequest* req,
                              const Uuid& thread_id) const;

 private:
  Deps deps_;
};

}  // namespace orbana::agent
