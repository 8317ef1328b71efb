#pragma once
// Repairs, once at start-up, what a stopped server left behind: the agent
// processes a killed server could not take with it are killed, and the
// invocations left "running" or "pending" become "interrupted". A "pending"
// one is a run that was acknowledged but never began; left so it would
// stay pending for ever, its message unanswered with nothing to show why.
// Must run before this process spawns any run.

#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "log/logger.h"
#include "platform/child_ledger.h"
#include "repo/content_block_repository.h"
#include "repo/invocation_repository.h"

namespace orbana::agent {

inline constexpr std::string_view kOrphanOutput = "Agent process terminated unexpectedly (detected on server restart)";
inline constexpr std::string_view kNoProcessOutput = "Agent execution interrupted (server restart, no process tracking)";

class StartupReconciler {
 public:
  // `child_ledger` is the engine's record of its tools' process groups;
  // null: no processes are looked for.
  StartupReconciler(const repo::AgentInvocationRepository& invocation_repo,
                    const repo::ContentBlockRepository& content_block_repo, log::Logger& logger,
                    const Clock& clock = Clock::system(), const platform::ChildLedger* child_ledger = nullptr)
      : invocation_repo_(invocation_repo),
        content_block_repo_(content_block_repo),
        log_(logger),
        clock_(clock),
        child_ledger_(child_ledger) {}

  // Never fails outwards: problems are logged and start-up goes on.
  void reconcile(const ContextPtr& ctx);

 private:
  const repo::AgentInvocationRepository& invocation_repo_;
  [[maybe_unused]] const repo::ContentBlockRepository& content_block_repo_;
  log::Logger& log_;
  const Clock& clock_;
  const platform::ChildLedger* child_ledger_;
};

// A decimal process id of a live process (signal 0 probe).
bool is_process_alive(std::string_view process_id);

}  // namespace orbana::agent
