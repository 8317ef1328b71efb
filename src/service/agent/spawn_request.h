#pragma once
// The request to start one agent run.

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/database.h"
#include "service/agent/adapter.h"

namespace orbana::agent {

// The agent-to-agent chain a run belongs to (the chain history service
// builds it; the engine only carries it to prompt assembly).
struct A2AChainContext;

// Rows a caller stores in the one transaction that stores the run's pending
// record, so both land or neither does: a person's message and the run
// that answers it. `store` runs inside the transaction, before the run's
// insert; `tried` is set before the transaction begins and `landed` once
// it committed. A message that must wait for its thread to be free is
// stored by `store_alone` instead, in a transaction of its own, before it
// waits (`tried` and `landed` as above). `unanswered` receives, in words
// for the person, why no agent will ever answer the message (it addresses
// a role that cannot get it). The pointers, when given, must outlive the
// spawn call; the spawn lets go of all of them before it returns.
struct WithPendingRun {
  std::function<Status(db::Executor&, const ContextPtr&)> store;
  std::function<Status(const ContextPtr&)> store_alone;
  bool* tried = nullptr;
  bool* landed = nullptr;
  std::string* unanswered = nullptr;
};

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
  WithPendingRun with;  // nothing stored beside the run when `store` is empty
};

}  // namespace orbana::agent
