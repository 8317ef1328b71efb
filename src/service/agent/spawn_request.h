#pragma once
// The request to start one agent run.

#include <memory>
#include <string>

#include "base/uuid.h"
#include "service/agent/adapter.h"

namespace orbana::agent {

// The agent-to-agent chain a run belongs to (the chain history service
// builds it; the engine only carries it to prompt assembly).
struct A2AChainContext;

struct SpawnRequest {
  Uuid thread_id;
  Uuid config_id;  // nil: the default configuration of `role`
  std::string role;
  bool requires_human = false;  // carried along, unused by the engine
  std::string input;
  std::string project_path;  // the tool's working folder; empty: the server's own
  std::string session_id;    // CLI session to resume when the cache has none
  SessionStrategy session_strategy = SessionStrategy::Unset;  // Unset: the spawner decides
  std::shared_ptr<A2AChainContext> chain_history;
  Uuid triggered_by;  // nil for a person's request
};

}  // namespace orbana::agent
