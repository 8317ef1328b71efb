#pragma once
// Test and benchmark access to the execution engine's internals: the run
// table, the caches, the chain state, the prompt layers, the chunk path, the
// sweep, the final writes and the background work. Production code never
// includes this.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/agent/engine_impl.h"

namespace orbana::agent {

class EngineImplTestPeer {
 public:
  explicit EngineImplTestPeer(EngineImpl& engine) : e_(engine) {}

  std::size_t running_count() const { return e_.runs_.size(); }
  bool has_running(const Uuid& invocation_id) const { return e_.runs_.contains(invocation_id); }

  std::optional<std::string> cached_session(const Uuid& thread_id, const Uuid& config_id) const {
    return e_.sessions_.find(thread_id, config_id);
  }
  void set_cached_session(const Uuid& thread_id, const Uuid& config_id, std::string session_id) {
    e_.sessions_.put(thread_id, config_id, std::move(session_id));
  }

  // Starts a run as asked, without recording a person's turn in the chain
  // (what routing starts).
  Result<model::AgentInvocation> spawn_as_asked(const ContextPtr& ctx, SpawnRequest req) {
    return EngineImpl::run_of(e_.spawn_locked(ctx, std::move(req), /*strategy_decided=*/false));
  }
  // Records a person's input as the newest turn of the thread's chain.
  std::shared_ptr<A2AChainContext> record_human_input(const Uuid& thread_id, std::string_view input) {
    return e_.router_.record_human_input(thread_id, input);
  }
  // The chunk path of the run with this id, as its own stream uses it.
  void broadcast_chunk(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& chunk,
                       const std::string& agent_id, const std::string& agent_name) {
    e_.broadcast_chunk(thread_id, invocation_id, chunk, agent_id, agent_name);
  }

  // A copy of the thread's chain state.
  std::optional<A2AContext> a2a_context(const Uuid& thread_id) const { return e_.router_.snapshot(thread_id); }
  std::vector<ConfigPtr> get_allowed_agents_from_workflow(const ContextPtr& ctx, const Uuid& thread_id) {
    auto tc = e_.contexts_.load(ctx, thread_id, "failed to find thread");
    return tc ? (*tc)->allowed_agents : std::vector<ConfigPtr>{};
  }
  Result<std::pair<SessionStrategy, std::string>> should_auto_resume(const ContextPtr& ctx, const Uuid& thread_id,
                                                                     const Uuid& config_id) {
    return e_.dispatch_.should_auto_resume(ctx, thread_id, config_id);
  }

  // The prompt layers a run of `config` in the thread would get.
  Result<ContextLayers> build_context_layers(const ContextPtr& ctx, const model::AgentRoleConfig& config,
                                             const SpawnRequest* req, const Uuid& thread_id) {
    return e_.prompts_.build(ctx, config, req, thread_id);
  }

  // One pass of the stale-agent sweep.
  void cleanup_stale_agents() { e_.cleanup_stale_agents(); }
  void mark_invocation_failed(const Uuid& invocation_id, std::string_view reason) {
    e_.endings_.mark_failed(invocation_id, reason);
  }
  RunEndings& endings() { return e_.endings_; }
  // Waits for listener deliveries and block writes queued so far.
  void wait_background_idle() {
    e_.listeners_.wait_idle();
    e_.buffer_.wait_idle();
  }
  ContentBlockBuffer& block_buffer() { return e_.buffer_; }

  // The stop has begun, its deadline read from the engine's clock.
  bool stopping() const { return e_.stopping_; }
  // How long after the stop began the endings' last tries end.
  static constexpr std::chrono::nanoseconds tries_end_after_stop() {
    return EngineImpl::kShutdownWait - EngineImpl::kKeepReserve;
  }

 private:
  EngineImpl& e_;
};

}  // namespace orbana::agent
