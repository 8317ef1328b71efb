#pragma once
// The request to start one agent run, and what came of it.

#include <cstdint>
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
#include "model/message.h"
#include "service/agent/adapter.h"

namespace orbana::agent {

// The agent-to-agent chain a run belongs to (the chain history service
// builds it; the engine only carries it to prompt assembly).
struct A2AChainContext;

// The thread a message or run was meant for is not there: it never was, or
// it was deleted (its turn closed). Nothing was stored.
inline constexpr ErrorCode kNoSuchThread{"no such thread"};
// The engine stops: the run was refused before anything of it was stored.
inline constexpr ErrorCode kEngineStopping{"engine stopping"};
// A debug run named no folder to work in, nor did its debug thread: the
// caller's to give.
inline constexpr ErrorCode kNoWorkFolder{"no work folder"};
// No agent role exists to answer a message.
inline constexpr ErrorCode kNoRole{"no agent role"};
// What a person is told of a message no role exists to answer.
inline constexpr std::string_view kNoRoleText = "消息未送达：没有可用的 Agent，没有 Agent 回答这条消息";

// Rows a caller stores in the one transaction that stores the run's pending
// record, so both land or neither does: a person's message and the run
// that answers it. `store` runs inside the transaction, before the run's
// insert. A message that must wait for its thread's turn joins the
// thread's waiting list in the store instead (thread_turns.h) as
// `waits_as` (its id, author and text), and becomes that thread message at
// its turn, with its run; without `waits_as` it waits as a chat text that
// never becomes a thread message. What the members refer to must outlive
// the spawn call; the spawn lets go of them before it returns.
// SpawnOutcome tells what became of them.
struct WithRun {
  std::function<Status(db::Executor&, const ContextPtr&)> store;
  const model::Message* waits_as = nullptr;
  // The caller tells the person why a message goes unanswered
  // (SpawnOutcome::unanswered), though it stores nothing.
  bool tells_unanswered = false;
};

// Where a message that waits stands: its place in the thread's list (1 =
// next) and the run whose end it waits for (nil when it waits behind
// other messages only); when that run waits on a question the message did
// not answer (it is for another role), the question's tool call id.
struct WaitingPlace {
  std::int64_t position = 0;
  Uuid behind_invocation;
  std::string behind_agent;
  std::string behind_question;
};

// What a spawn did, and how far the rows of its WithRun got: a caller
// decides from the flags what is left to store, above all when the spawn
// failed, since a failure may come before the rows' transaction, inside
// it, or after it committed.
struct [[nodiscard]] SpawnOutcome {
  Status status;
  // The run the spawn started; none when it failed, or when no run was due
  // (the message waits, or no agent will answer).
  std::optional<model::AgentInvocation> run;
  // Set before the rows' transaction (or the waiting list's) begins: on a
  // failure with `landed` unset, neither the rows nor the run landed.
  bool tried = false;
  bool landed = false;  // that transaction committed
  // Set when the message joined the thread's waiting list (then `landed`).
  std::optional<WaitingPlace> waiting;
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
