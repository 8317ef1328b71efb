#pragma once
// The engine's debug runs (what a debug run is and is not: engine.h). Each
// run has a thread of its own, owned here; the debug-thread manager tells a
// run that its thread expired or that the server is going down.
//
//   DebugRuns debug({.config_svc = &configs, .registry = &plugins, ...}, logger, clock);
//   debug.set_manager(&debug_threads);   // once, before requests
//   auto inv = debug.spawn(ctx, request);
//   debug.shutdown();                    // cancels and waits for every run
//
// Thread-safe. A run touches nothing of the engine's regular runs.

#include <atomic>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/owned_threads.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/invocation.h"
#include "service/agent/config_folders.h"
#include "service/agent/debug_thread_manager.h"
#include "service/agent/spawn_request.h"

namespace orbana::platform {
class ChildLedger;
}
namespace orbana::repo {
class BaseAgentRepository;
}

namespace orbana::agent {

class AdapterRegistry;
class ConfigService;

class DebugRuns {
 public:
  // What the runs look up and start with; everything must outlive this.
  struct Deps {
    ConfigService* config_svc = nullptr;                         // required
    const repo::BaseAgentRepository* base_agent_repo = nullptr;  // null: no base agent lookups
    const AdapterRegistry* registry = nullptr;                   // required
    const platform::ChildLedger* child_ledger = nullptr;         // null records nothing
    RoleConfigFolders* config_folders = nullptr;  // null: the recorded folder as it stands
  };
  DebugRuns(Deps deps, log::Logger& logger, Clock& clock);

  DebugRuns(const DebugRuns&) = delete;
  DebugRuns& operator=(const DebugRuns&) = delete;

  // The manager must outlive this.
  void set_manager(DebugThreadManager* manager) { manager_.store(manager, std::memory_order_release); }

  // Engine::spawn_debug_agent and Engine::continue_debug_agent.
  Result<model::AgentInvocation> spawn(const ContextPtr& ctx, const SpawnRequest& req);
  Status continue_run(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message);

  // Refuses new runs, stops the manager (which cancels every registered
  // run; one that registers later is cancelled at once) and waits for the
  // runs. A run cut off this way tells nobody. Safe to call more than once.
  void shutdown();

 private:
  struct DebugRun;
  void execute_debug_agent(const std::shared_ptr<DebugRun>& run);
  void run_debug(DebugRun& run);

  const Deps deps_;
  log::Logger& log_;
  Clock& clock_;
  std::atomic<DebugThreadManager*> manager_{nullptr};
  std::atomic<bool> stopping_{false};
  // None starts once stopping. Last: destroyed first, so no run outlives
  // what it uses.
  OwnedThreads threads_;
};

}  // namespace orbana::agent
