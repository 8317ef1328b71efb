#pragma once
// Repairs, once at start-up, what a stopped server left behind: the agent
// processes a killed server could not take with it are killed, and the
// invocations left "running" or "pending" become "interrupted". A "pending"
// one is a run that was acknowledged but never began; left so it would
// stay pending for ever, its message unanswered with nothing to show why.
// What such a run had streamed (its stored text blocks) becomes its reply
// message, as a live interrupted run's does, so the person still sees it
// after a reload. Before any of that, the endings the last stop kept
// because the store refused them (ending_spill.h) are stored, whole, so
// their runs end as they did rather than interrupted. Must run before this
// process spawns any run.

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "log/logger.h"
#include "platform/child_ledger.h"
#include "repo/agent_config_repository.h"
#include "repo/content_block_repository.h"
#include "repo/invocation_repository.h"
#include "repo/message_repository.h"
#include "service/agent/ending_spill.h"

namespace orbana::agent {

inline constexpr std::string_view kOrphanOutput = "Agent process terminated unexpectedly (detected on server restart)";
inline constexpr std::string_view kNoProcessOutput = "Agent execution interrupted (server restart, no process tracking)";

// Where a cut-off run's streamed text is kept as its reply; the configs
// give the reply its role's name (the invocation's role text otherwise).
struct ReconcilerReplies {
  const repo::MessageRepository* messages = nullptr;
  const repo::AgentConfigRepository* configs = nullptr;
};

class InvocationWriter;

// The endings the last stop kept, and the writer that stores them.
struct ReconcilerKeptEndings {
  const EndingSpill* spill = nullptr;
  const InvocationWriter* writer = nullptr;
};

// A completed reply whose ending start-up stored from the last stop's kept
// endings: still to be handed to the agents it mentions, once runs may
// start.
struct KeptReply {
  Uuid thread_id;
  Uuid config_id;
  std::string reply;
};

class StartupReconciler {
 public:
  // `child_ledger` is the engine's record of its tools' process groups;
  // null: no processes are looked for. Without `replies.messages` no reply
  // is kept.
  StartupReconciler(const repo::AgentInvocationRepository& invocation_repo,
                    const repo::ContentBlockRepository& content_block_repo, log::Logger& logger,
                    const Clock& clock = Clock::system(), const platform::ChildLedger* child_ledger = nullptr,
                    ReconcilerReplies replies = {}, ReconcilerKeptEndings kept = {})
      : invocation_repo_(invocation_repo),
        content_block_repo_(content_block_repo),
        log_(logger),
        clock_(clock),
        child_ledger_(child_ledger),
        replies_(replies),
        kept_(kept) {}

  // Never fails outwards: problems are logged and start-up goes on.
  // Returns the completed replies of the kept endings it stored.
  std::vector<KeptReply> reconcile(const ContextPtr& ctx);

 private:
  // Stores what `inv` streamed as its reply message; logs a failure.
  void keep_streamed_reply(const ContextPtr& ctx, const model::AgentInvocation& inv);

  const repo::AgentInvocationRepository& invocation_repo_;
  const repo::ContentBlockRepository& content_block_repo_;
  log::Logger& log_;
  const Clock& clock_;
  const platform::ChildLedger* child_ledger_;
  const ReconcilerReplies replies_;
  const ReconcilerKeptEndings kept_;
};

// A decimal process id of a live process (signal 0 probe).
bool is_process_alive(std::string_view process_id);

}  // namespace orbana::agent
