#pragma once
// The request to start one agent run, and what came of it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/database.h"
#include "model/invocation.h"
#include "service/agent/adapter.h"

namespace orbana::agent {

// The agent-to-agent chain a run belongs to (the chain history service
// builds it; the engine only carries it to prompt assembly).
struct A2AChainContext;

// Rows a caller stores in the one transaction that stores the run's pending
// record, so both land or neither does: a person's message and the run
// that answers it. `store` runs inside the transaction, before the run's
// insert. A message that must wait for its thread to be free is stored by
// `store_alone` instead, in a transaction of its own, before it waits.
// What the functions refer to must outlive the spawn call; the spawn lets
// go of both before it returns. SpawnOutcome tells what became of them.
struct WithRun {
  std::function<Status(db::Executor&, const ContextPtr&)> store;
  std::function<Status(const ContextPtr&)> store_alone;
};

// What a spawn did, and how far the rows of its WithRun got: a caller
// decides from the flags what is left to store, above all when the spawn
// failed, since a failure may come before the rows' transaction, inside
// it, or after it committed.
struct [[nodiscard]] SpawnOutcome {
  Status status;
  // The run the spawn started; none when it failed, or when no run was due
  // (the thread was busy, or no agent will answer).
  std::optional<model::AgentInvocation> run;
  // Set before the rows' transaction (or store_alone's) begins: on a
  // failure with `landed` unset, neither the rows nor the run landed.
  bool tried = false;
  bool landed = false;  // that transaction committed
  // Why no agent will ever answer the message (it addresses a role that
  // cannot get it), in words for the person; nothing was stored then.
  std::string unanswered;

  // A spawn that failed before the rows' transaction.
  static SpawnOutcome failed(Error why) {
    SpawnOutcome out;
    out.status = tl::unexpected(std::move(why));
    return out;
  }
};

struct SpawnRequest {
  Uuid thread_id;
  Uuid config_id;  // nil: the default configuration of `role`
  std::string role;
  bool requires_human = false;  // carried along, unused by the engine
  std::string input;
  std::string project_path;  // the tool's working folder; empty: the thread's project's, else its own
  std::string session_id;    // CLI session to resume when the cache has none
  SessionStrategy session_strategy = SessionStrategy::Unset;  // Unset: the spawner decides
  std::shared_ptr<A2AChainContext> chain_history;
  Uuid triggered_by;  // nil for a person's request
  WithRun with;  // nothing stored beside the run when `store` is empty
};

}  // namespace orbana::agent
