#pragma once
// The agent-to-agent chain: the runs that follow one input (a person's run,
// the agents it mentions, the agents they mention, ...). Per thread the
// engine keeps the chain state (A2AContext) with the chain's contributions;
// every routed run, and every run a person starts through Engine::spawn_agent,
// gets a snapshot of it (A2AChainContext) whose rendering becomes the run's
// conversation layer.
//
// Agents mark the part of a reply meant for the next agent with
// "<a2a-handoff>" ... "</a2a-handoff>"; the chain keeps that block instead of
// the whole reply.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/uuid.h"
#include "service/agent/adapter.h"

namespace orbana::agent {

// Longest stored and rendered agent contribution, in bytes.
inline constexpr std::size_t kDefaultHandoffMaxTokens = 800;
// Longest stored human input, in bytes.
inline constexpr std::size_t kMaxHumanInputBytes = 500;
// Responses a chain keeps, from a person or an agent; the oldest go first.
inline constexpr std::size_t kMaxPreviousResponses = 20;

struct AgentInfo {
  Uuid id;
  std::string name;
  std::string role;
};

// One contribution to a chain; never changed once added.
struct ChainResponse {
  Uuid agent_id;           // nil for a person's input
  std::string agent_name;  // "User" for a person's input
  std::string content;
  std::string role;  // the message role "user" for a person's input, else the agent role
  std::int64_t timestamp = 0;  // Unix seconds
};

// A snapshot of a thread's chain state, built for one run.
struct A2AChainContext {
  int chain_index = 0;
  // chain_index plus the runs the same routing step starts after this one.
  int chain_total = 0;
  std::vector<ChainResponse> previous_responses;
  std::string original_message;
  std::optional<AgentInfo> from_agent;
  SessionStrategy session_strategy = SessionStrategy::Unset;
  int depth = 0;
};

// The chain state of one thread. Guarded by the engine's chain lock.
struct A2AContext {
  int depth = 0;  // reset when a person starts a chain; never raised
  // Routed agents whose run has not completed yet (configuration id texts).
  std::unordered_set<std::string> invoked_agents;
  // Agents that went through signal routing.
  std::unordered_set<std::string> completed_agents;
  std::optional<AgentInfo> from_agent;  // the agent that routed last
  SessionStrategy session_strategy = SessionStrategy::Unset;
  std::vector<ChainResponse> previous_responses;  // oldest first
  std::string original_message;  // the latest person's input, uncut
  // Contributions added since the state was created; only grows.
  int chain_index = 0;
};

// A snapshot of `state` for a run with `strategy`, `remaining` runs of the
// same routing step starting after it.
A2AChainContext build_a2a_chain_context(const A2AContext& state, SessionStrategy strategy, int remaining);

// The conversation layer of a chained run; empty without responses.
std::string build_chain_history_layer(const A2AChainContext* chain);

// The trimmed text between the first "<a2a-handoff>" and the first
// "</a2a-handoff>" after it; none when missing or blank.
std::optional<std::string> extract_handoff_block(std::string_view text);
// That whole block, tags included; also when nothing stands between them.
std::optional<std::string> extract_handoff_block_with_tags(std::string_view text);
// The hand-off as the next agent sees it.
std::string format_handoff_for_a2a(std::string_view handoff, std::string_view sender);

}  // namespace orbana::agent
