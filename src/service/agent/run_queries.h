#pragma once
// What the pages and the WebSocket handler read of the runs: the running
// agents of a thread and of the whole server from the run table, and the
// runs a page redraws after a reload (events::InvocationRecoverer).
//
//   RunQueries queries(runs, contexts, {.invocation_repo = &repo}, clock, logger);
//   ws::Handler handler(hub, &queries, &queries, logger, {});
//
// Holds no state of its own: it reads the engine's run table and
// thread-context cache, each under its own lock, and the database. Safe
// from any number of threads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/enums.h"
#include "service/agent/content_block.h"
#include "service/agent/run_table.h"
#include "service/agent/thread_context.h"
#include "events/ports.h"

namespace orbana::repo {
class AgentInvocationRepository;
class ContentBlockRepository;
}  // namespace orbana::repo

namespace orbana::agent {

class WaitingEndings;

// One running agent of a thread. Keys invocationId, agentId, agentName,
// accumulatedOutput, status, and endingWaits when its ending waits.
struct RunningAgentState {
  std::string invocation_id;
  std::string agent_id;
  std::string agent_name;
  std::string accumulated_output;
  model::InvocationStatus status = model::InvocationStatus::Running;
  // Its process is gone and its ending waits for the store (endingWaits,
  // true or left out): the page shows it ended, with nothing to cancel.
  bool ending_waits = false;
};
Json to_json(const RunningAgentState& s);

// One running agent of the process-wide list. Keys invocationId, agentName,
// projectName, threadTitle, startedAt (RFC 3339 with fraction),
// runningDurationSeconds.
struct RunningAgentInfo {
  Uuid invocation_id;
  std::string agent_name;
  std::string project_name;
  std::string thread_title;
  Clock::WallTime started_at{};
  std::int64_t running_duration_seconds = 0;
};
Json to_json(const RunningAgentInfo& i);
inline void to_json(Json& j, const RunningAgentInfo& i) { j = to_json(i); }

// The newest blocks of one run, in order, and how many it has in all.
struct RunBlocks {
  std::vector<ContentBlockData> blocks;
  std::size_t total = 0;
};

class RunQueries final : public events::RunningAgentsGetter, public events::InvocationRecoverer {
 public:
  struct Deps {
    const repo::AgentInvocationRepository* invocation_repo = nullptr;  // null: no recently completed runs
    const repo::ContentBlockRepository* content_block_repo = nullptr;  // null: only the blocks runs hold
    const WaitingEndings* waiting = nullptr;                           // null: no ending waits
  };
  // Everything must outlive the object.
  RunQueries(const RunTable& runs, const ThreadContextCache& contexts, Deps deps, const Clock& clock,
             log::Logger& logger)
      : runs_(runs), contexts_(contexts), deps_(deps), clock_(clock), log_(logger) {}

  // The thread's running agents with their output so far, in no order.
  std::vector<RunningAgentState> running_agents(const Uuid& thread_id) const;
  // Every running agent, with the project and thread names of the cached
  // thread context whatever its age (empty when none is cached).
  Result<std::vector<RunningAgentInfo>> get_all_running_agents(const ContextPtr& ctx) const;

  // The blocks of one run, for a page that shows a run with no reply of its
  // own (cancelled, or cut off before it said anything): its newest
  // `limit`. Those a running run holds, else those stored. A failed read
  // of the invocation (not found among them) is the error.
  Result<RunBlocks> run_blocks(const ContextPtr& ctx, const Uuid& invocation_id, std::size_t limit) const;

  // events::RunningAgentsGetter: running_agents as a JSON array; JSON null when
  // none runs, so an idle thread still gets its (empty) restore event.
  std::optional<Json> get_running_agents_for_thread(const Uuid& thread_id) override;

  // events::InvocationRecoverer. A running invocation's blocks are those its run
  // holds, else those stored; a recently completed one is named by the
  // name it ran under (its role when none was stored) and carries no blocks.
  std::vector<events::InvocationRecoveryData> get_recently_completed_invocations(const ContextPtr& ctx,
                                                                             const Uuid& thread_id,
                                                                             int minutes) override;
  std::vector<events::InvocationRecoveryData> get_running_invocations_with_content_blocks(const ContextPtr& ctx,
                                                                                      const Uuid& thread_id) override;

 private:
  const RunTable& runs_;
  const ThreadContextCache& contexts_;
  Deps deps_;
  const Clock& clock_;
  log::Logger& log_;
};

}  // namespace orbana::agent
