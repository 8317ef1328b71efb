// Debug runs: one agent role tried on its own in a debug thread, outside
// the books of the regular runs.

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "model/enums.h"
#include "repo/base_agent_repository.h"
#include "service/agent/config_service.h"
#include "service/agent/debug_runs.h"
#include "service/agent/registry.h"
#include "service/agent/run.h"

namespace orbana::agent {

namespace {

constexpr std::string_view kErrNoManager = "debug thread manager not initialized";
constexpr std::string_view kErrNoBaseAgent = "未找到可用的基础Agent，请先设置一个默认的基础Agent";

model::Message debug_message(const Uuid& thread_id, model::MessageRole role, std::string agent_id, std::string content,
                             Clock::WallTime now) {
  model::Message m;
  m.id = Uuid::random();
  m.thread_id = thread_id;
  m.role = role;
  m.agent_id = std::move(agent_id);
  m.content = std::move(content);
  m.created_at = now;
  return m;
}

}  // namespace

// What one debug run works on.
struct DebugRuns::DebugRun {
  DebugThreadManager* manager = nullptr;
  Uuid thread_id;
  model::AgentInvocation inv;
  std::shared_ptr<AgentAdapter> adapter;
  ConfigPtr config;
  std::shared_ptr<const model::BaseAgent> base_agent;
  SpawnRequest req;
};

DebugRuns::DebugRuns(Deps deps, log::Logger& logger, Clock& clock) : deps_(deps), log_(logger), clock_(clock) {}

void DebugRuns::shutdown() {
  stopping_ = true;
  threads_.close();
  // Stopping the manager cancels every registered debug run; a run that
  // registers later is cancelled at once.
  if (DebugThreadManager* m = manager_.load(std::memory_order_acquire)) m->stop();
  // The run threads use this object: it cannot go before they do.
  threads_.join_all();
}

Result<model::AgentInvocation> DebugRuns::spawn(const ContextPtr& ctx, const SpawnRequest& req) {
  DebugThreadManager* const manager = manager_.load(std::memory_order_acquire);
  if (manager == nullptr) return fail(ErrorKind::Unavailable, std::string(kErrNoManager));
  if (!manager->get_thread(req.thread_id)) {
    return fail(ErrorKind::NotFound, "debug thread not found: " + req.thread_id.to_string());
  }
  std::string seen;
  if (!manager->try_start_execution(req.thread_id, &seen)) {
    return fail(ErrorKind::Conflict, "agent is busy, current status: " + seen);
  }
  // From here on a start that fails before the run begins puts the thread
  // back to idle.
  auto back_to_idle = [&](tl::unexpected<Error> e) {
    manager->set_status(req.thread_id, std::string(kDebugStatusIdle));
    return e;
  };

  // A request that names no folder works in its debug thread's; a run
  // never works in the server's own folder.
  const std::string work_dir = req.project_path.empty() ? manager->get_project_path(req.thread_id) : req.project_path;
  if (work_dir.empty()) {
    return back_to_idle(tl::unexpected(Error(ErrorKind::Invalid,
                                             "the debug run has no working folder: neither the request nor its "
                                             "debug thread names a project folder (projectPath)",
                                             &kNoWorkFolder)));
  }

  auto config = deps_.config_svc->get_by_id(ctx, req.config_id);
  if (!config) return back_to_idle(fail_wrap("agent config not found", config.error()));
  const model::AgentRoleConfig& role = **config;

  std::shared_ptr<const model::BaseAgent> base;
  // Only a base agent that is not there falls back, and only a missing
  // default asks for one: a store that fails says so.
  if (!role.base_agent_id.is_nil() && deps_.base_agent_repo != nullptr) {
    if (auto b = deps_.base_agent_repo->find_by_id(ctx, role.base_agent_id)) {
      base = std::make_shared<const model::BaseAgent>(std::move(*b));
    } else if (!is_not_found(b.error())) {
      return back_to_idle(tl::unexpected(b.error()));
    } else {
      log_.info("SpawnDebugAgent: baseAgent not found for config, trying default",
                {log::str("configId", role.id.to_string()), log::err(b.error())});
    }
  }
  if (!base) {
    auto d = deps_.base_agent_repo != nullptr ? deps_.base_agent_repo->find_default(ctx)
                                              : Result<std::optional<model::BaseAgent>>(std::nullopt);
    if (!d) return back_to_idle(tl::unexpected(d.error()));
    if (!*d) return back_to_idle(fail(ErrorKind::NotFound, std::string(kErrNoBaseAgent)));
    base = std::make_shared<const model::BaseAgent>(std::move(**d));
    log_.info("SpawnDebugAgent: using default baseAgent", {log::str("id", base->id.to_string()), log::str("name", base->name)});
  }
  // Whether a token is set, never the token.
  log_.info("SpawnDebugAgent: got baseAgent",
            {log::str("id", base->id.to_string()), log::str("name", base->name), log::str("type", base->type),
             log::str("defaultModel", base->default_model),
             log::str("hasApiToken", base->api_token.empty() ? "false" : "true"), log::str("apiUrl", base->api_url),
             log::str("cliPath", base->cli_path), log::str("configPath", role.config_path)});

  auto adapter = deps_.registry->get_adapter(base.get());
  if (!adapter) return back_to_idle(fail(ErrorKind::Invalid, "不支持的基础Agent类型: " + base->type));

  manager->add_message(req.thread_id,
                       debug_message(req.thread_id, model::MessageRole::User, {}, req.input, clock_.now()));

  model::AgentInvocation inv;
  inv.id = Uuid::random();
  inv.thread_id = req.thread_id;
  inv.agent_config_id = req.config_id;
  inv.role = req.role;
  inv.requires_human = req.requires_human;
  inv.status = model::InvocationStatus::Running;
  inv.input = req.input;
  inv.started_at = clock_.now();

  auto run = std::make_shared<DebugRun>();
  run->manager = manager;
  run->thread_id = req.thread_id;
  run->inv = inv;
  run->adapter = std::move(adapter);
  run->config = *config;
  run->base_agent = std::move(base);
  run->req = req;
  run->req.project_path = work_dir;
  if (!threads_.start([this, run] { execute_debug_agent(run); })) {
    return back_to_idle(fail(ErrorKind::Unavailable, "engine is shutting down"));
  }
  return inv;
}

void DebugRuns::execute_debug_agent(const std::shared_ptr<DebugRun>& run) {
  try {
    run_debug(*run);
  } catch (const std::exception& e) {
    run->manager->set_status(run->thread_id, std::string(kDebugStatusError));
    run->manager->broadcast_error(run->thread_id.to_string(), std::string("Agent执行失败: ") + e.what());
  } catch (...) {
    run->manager->set_status(run->thread_id, std::string(kDebugStatusError));
    run->manager->broadcast_error(run->thread_id.to_string(), "Agent执行失败: unknown");
  }
}

void DebugRuns::run_debug(DebugRun& run) {
  const model::AgentRoleConfig& config = *run.config;
  auto layers = std::make_shared<ContextLayers>();
  layers->layer0 = config.system_prompt;

  ExecutionRequest req;
  req.config = run.config;
  req.base_agent = run.base_agent;
  req.context = std::move(layers);
  req.input = run.req.input;
  req.work_dir = run.req.project_path;
  req.config_dir = config.config_path;
  req.child_ledger = deps_.child_ledger;

  const std::string thread_id = run.thread_id.to_string();
  if (deps_.config_folders != nullptr) {
    auto folder = deps_.config_folders->folder_for_run(background(), config);
    if (!folder) {
      run.manager->set_status(run.thread_id, std::string(kDebugStatusError));
      run.manager->broadcast_error(thread_id, "Agent执行失败: " + folder.error().message());
      return;
    }
    req.config_dir = std::move(folder->path);
    req.config_dir_hold = std::move(folder->hold);
    req.secrets = std::move(folder->secrets);
  }
  const std::string invocation_id = run.inv.id.to_string();
  const std::string agent_id = config.id.to_string();

  // Expiry of the thread and shut-down cancel the run: the context stops
  // the adapter, the kill makes sure its child goes too.
  auto [ctx, cancel] = with_cancel(background());
  auto token = run.manager->register_run_cancel(
      run.thread_id, [cancel = cancel, adapter = run.adapter] {
        // Taken before the cancel: a stopping adapter lets go of its child.
        auto process = adapter->get_current_process();
        cancel();
        if (process) ignore_error(process->kill(), "a child already gone needs no kill");
      });
  // Not registered: the thread expired before the run began, or the server
  // is going down. Either way the run has nothing left to serve.
  if (!token) cancel();
  // Dropped however the stream ends, so no later expiry reaches a run that
  // is over.
  struct Registration {
    DebugThreadManager& manager;
    const Uuid& thread_id;
    bool held;
    std::uint64_t token;
    void release() {
      if (held) manager.unregister_run_cancel(thread_id, token);
      held = false;
    }
    ~Registration() { release(); }
  } registration{*run.manager, run.thread_id, token.has_value(), token.value_or(0)};

  std::string output;
  std::int64_t chunk_count = 0;
  auto outcome = run.adapter->execute_with_stream(ctx, req, [&](const Chunk& chunk) {
    output += chunk.content;
    ++chunk_count;
    log_.info("executeDebugAgent: calling BroadcastChunk",
              {log::i64("chunkNum", chunk_count), log::str("type", to_text(chunk.kind)),
               log::i64("contentLen", static_cast<std::int64_t>(chunk.content.size()))});
    run.manager->broadcast_chunk(thread_id, invocation_id, agent_id, config.name, chunk.content);
  });
  registration.release();

  if (outcome.error) {
    log_.info("executeDebugAgent: stream complete", {log::i64("chunkCount", chunk_count), log::err(*outcome.error)});
  } else {
    log_.info("executeDebugAgent: stream complete", {log::i64("chunkCount", chunk_count)});
  }
  // Cut off by shut-down: not a failure of the tool, and nobody to tell.
  if (stopping_) return;

  if (outcome.error) {
    run.manager->set_status(run.thread_id, std::string(kDebugStatusError));
    run.manager->broadcast_error(thread_id, "Agent执行失败: " + outcome.error->message());
    return;
  }
  if (outcome.result && !outcome.result->output.empty()) output = outcome.result->output;
  model::Message reply = debug_message(run.thread_id, model::MessageRole::Agent, agent_id, output, clock_.now());
  const std::string message_id = reply.id.to_string();
  run.manager->add_message(run.thread_id, std::move(reply));
  // Free before the reply is told: a "continue" sent as the page shows the
  // reply finds the thread idle, not busy.
  run.manager->set_status(run.thread_id, std::string(kDebugStatusCompleted));
  run.manager->broadcast_message(thread_id, message_id, agent_id, config.name, config.role, output);
}

Status DebugRuns::continue_run(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message) {
  DebugThreadManager* const manager = manager_.load(std::memory_order_acquire);
  if (manager == nullptr) return fail(ErrorKind::Unavailable, std::string(kErrNoManager));
  const auto thread = manager->get_thread(thread_id);
  if (!thread) return fail(ErrorKind::NotFound, "debug thread not found: " + thread_id.to_string());

  std::optional<Uuid> agent_id;
  for (auto it = thread->messages.rbegin(); it != thread->messages.rend(); ++it) {
    const model::Message& m = **it;
    if (m.role != model::MessageRole::Agent || m.agent_id.empty()) continue;
    // A text that is no UUID names no role: the lookup below fails on it.
    auto id = Uuid::parse(m.agent_id);
    agent_id = id ? *id : Uuid::nil();
    break;
  }
  if (!agent_id) return fail(ErrorKind::NotFound, "no previous agent context found");

  auto config = deps_.config_svc->get_by_id(ctx, *agent_id);
  if (!config) return fail_wrap("agent config not found", config.error());

  SpawnRequest req;
  req.thread_id = thread_id;
  req.config_id = (*config)->id;
  req.role = (*config)->role;
  req.requires_human = (*config)->requires_human;
  req.input = std::string(message);
  req.project_path = manager->get_project_path(thread_id);
  auto inv = spawn(ctx, req);
  if (!inv) return tl::unexpected(inv.error());
  return {};
}

}  // namespace orbana::agent
