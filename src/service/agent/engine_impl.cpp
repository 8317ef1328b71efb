#include "service/agent/engine_impl.h"

#include <exception>
#include <filesystem>
#include <latch>
#include <typeinfo>
#include <utility>

#include "db/store.h"
#include "model/enums.h"
#include "repo/base_agent_repository.h"
#include "repo/invocation_repository.h"
#include "repo/message_repository.h"
#include "repo/waiting_message_repository.h"
#include "service/agent/collaborators.h"
#include "service/agent/config_service.h"
#include "service/agent/invocation_writer.h"
#include "service/agent/registry.h"
#include "service/agent/run_reply.h"
#include "service/agent/diagnostics.h"
#include "service/agent/text.h"

namespace orbana::agent {

using model::InvocationStatus;

using namespace std::chrono_literals;

// What one run's thread works on: the record it writes, the run's shared
// state and its own copy of the request.
struct EngineImpl::RunArgs {
  ContextPtr ctx;
  model::AgentInvocation inv;
  RunPtr run;
  SpawnRequest req;
  // The status the run's own ending stored; none when it stored none.
  std::optional<InvocationStatus> stored_as;
  // What the tool streamed: the text of the run's text blocks, left
  // unjoined, or a string of its own (run_adapter).
  RunText streamed;
  // Counted down once the spawn announced the run "started": the run says
  // nothing before that, so a browser never hears it running first.
  std::latch announced{1};

  const ConfigPtr& config() const { return run->config(); }
  const model::BaseAgent* base_agent() const { return run->base_agent().get(); }
};

namespace {

void put_usage(model::AgentInvocation& inv, const TokenUsage& u) {
  inv.input_tokens = u.input_tokens;
  inv.output_tokens = u.output_tokens;
  inv.cache_read_tokens = u.cache_read_tokens;
  inv.cache_creation_tokens = u.cache_creation_tokens;
  inv.cost_usd = u.cost_usd;
  inv.duration_ms = u.duration_ms;
  inv.duration_api_ms = u.duration_api_ms;
}

}  // namespace

EngineImpl::EngineImpl(EngineDeps deps)
    : deps_(std::move(deps)),
      log_(*deps_.logger),
      clock_(*deps_.clock),
      registry_(*deps_.registry),
      spill_(deps_.ending_spill_folder.empty()
                 ? std::nullopt
                 : std::optional<EndingSpill>(std::in_place, deps_.ending_spill_folder, deps_.faults)),
      buffer_(deps_.content_block_repo, *deps_.pool, clock_, log_, deps_.timer),
      listeners_(*deps_.pool, log_),
      contexts_({deps_.thread_repo, deps_.project_repo, deps_.workflow_repo, deps_.config_svc}, clock_, log_),
      prompts_({.contexts = &contexts_, .msg_repo = deps_.msg_repo, .digest = deps_.governance_digest}),
      announce_(deps_.events, clock_, log_),
      endings_({.invocation_repo = deps_.invocation_repo,
                .writer = deps_.invocation_writer,
                .stop = stop_.first,
                .retry_bound = deps_.ending_retry_bound,
                .spill = spill_ ? &*spill_ : nullptr,
                .waiting = &waiting_endings_},
               announce_, clock_, log_),
      queries_(runs_, contexts_,
               {.invocation_repo = deps_.invocation_repo,
                .content_block_repo = deps_.content_block_repo,
                .waiting = &waiting_endings_},
               clock_,
               log_),
      router_({.mention_parser = deps_.mention_parser,
               .config_svc = deps_.config_svc,
               .workflow_repo = deps_.workflow_repo,
               .project_repo = deps_.project_repo,
               .contexts = &contexts_,
               .sessions = &sessions_,
               .spawn = [this](const ContextPtr& ctx, SpawnRequest req) { return run_of(spawn_in_turn(ctx, std::move(req))); },
               .retry =
                   [this](const std::function<Status(const ContextPtr&)>& once, std::string_view failure_log) {
                     return endings_.retry(once, /*bounded=*/true, Uuid::nil(), failure_log);
                   },
               .handoff_failed = [this](const Uuid& thread_id, const model::AgentRoleConfig& from,
                                        const model::AgentRoleConfig& to,
                                        const Error& err) { note_failed_handoff(thread_id, from, to, err); },
               .handoff_refused = [this](const Uuid& thread_id, const model::AgentRoleConfig& from,
                                         const RefusedHandoff& refused) {
                 note_refused_handoff(thread_id, from, refused);
               }},
              clock_, log_),
      questions_({.msg_repo = deps_.msg_repo,
                  .block_repo = deps_.content_block_repo,
                  .invocation_repo = deps_.invocation_repo},
                 log_),
      turns_({.waiting = deps_.waiting_repo,
              .changed =
                  [this](const Uuid& thread_id) {
                    auto list = turns_.list(stop_.first, thread_id, /*with_content=*/false);
                    if (!list) {
                      log_.error("The waiting list was not read for its announcement",
                                 {log::str("threadID", thread_id.to_string()), log::err(list.error())});
                      return;
                    }
                    announce_.waiting(thread_id, *list);
                  }}),
      dispatch_({.invocation_repo = deps_.invocation_repo,
                 .msg_repo = deps_.msg_repo,
                 .block_repo = deps_.content_block_repo,
                 .config_svc = deps_.config_svc,
                 .mention_parser = deps_.mention_parser,
                 .has_teams = deps_.workflow_repo != nullptr,
                 .contexts = &contexts_,
                 .human_tasks = deps_.human_task_enabled ? deps_.human_task_svc : nullptr,
                 .turns = &turns_,
                 .lanes = &lanes_,
                 .announce = &announce_,
                 .listeners = &listeners_,
                 .store = deps_.waiting_repo != nullptr ? &deps_.waiting_repo->database() : nullptr,
                 .faults = deps_.faults},
                *this, clock_, log_),
      lanes_({.taker = &dispatch_,
              .timer = deps_.timer,
              .clock = &clock_,
              .bound = deps_.ending_retry_bound,
              .attempt = [this](const std::function<Status(const ContextPtr&)>& once) {
                return endings_.attempt(once);
              },
              .logger = &log_}),
      heartbeats_(*deps_.timer, clock_, deps_.logger),
      debug_runs_({.config_svc = deps_.config_svc,
                   .base_agent_repo = deps_.base_agent_repo,
                   .registry = deps_.registry,
                   .child_ledger = deps_.child_ledger,
                   .config_folders = deps_.config_folders},
                  log_, clock_) {
  sweep_ = deps_.timer->schedule_every(deps_.sweep_period, [this] { cleanup_stale_agents(); });
}

EngineImpl::~EngineImpl() {
  shutdown();
  // A failure write started after the shut-down still uses this object.
  threads_.join_all();
}

std::int64_t EngineImpl::now_ms() const { return db::now_millis(clock_); }

// ---- resolving -------------------------------------------------------------

Result<std::pair<ConfigPtr, std::shared_ptr<const model::BaseAgent>>> EngineImpl::resolve_config_and_base_agent(
    const ContextPtr& ctx, const SpawnRequest& req) {
  ConfigPtr config;
  if (req.config_id.is_nil()) {
    auto c = deps_.config_svc->get_default_by_role(ctx, req.role);
    if (!c) return fail_wrap("failed to get default agent config", c.error());
    config = std::move(*c);
  } else {
    auto c = deps_.config_svc->get_by_id(ctx, req.config_id);
    if (!c) return fail_wrap("failed to get agent config", c.error());
    config = std::move(*c);
  }
  // A base agent that is not there falls back to the default one; a store
  // that cannot say fails the run rather than picking another agent.
  std::shared_ptr<const model::BaseAgent> base;
  if (!config->base_agent_id.is_nil() && deps_.base_agent_repo != nullptr) {
    auto b = deps_.base_agent_repo->find_by_id(ctx, config->base_agent_id);
    if (b) {
      base = std::make_shared<const model::BaseAgent>(std::move(*b));
    } else if (!is_not_found(b.error())) {
      return tl::unexpected(b.error());
    }
  }
  if (!base && deps_.base_agent_repo != nullptr) {
    auto d = deps_.base_agent_repo->find_default(ctx);
    if (!d) return tl::unexpected(d.error());
    if (*d) {
      base = std::make_shared<const model::BaseAgent>(std::move(**d));
      log_.info("Using default base agent", {log::str("id", base->id.to_string()), log::str("name", base->name),
                                             log::str("hasApiToken", base->api_token.empty() ? "false" : "true")});
    } else {
      log_.info("No default base agent found", {log::err("no default base agent")});
    }
  }
  return std::pair{std::move(config), std::move(base)};
}

Result<std::shared_ptr<AgentAdapter>> EngineImpl::get_adapter(const ContextPtr& ctx,
                                                              const model::AgentRoleConfig& config,
                                                              const model::BaseAgent* base_agent) {
  if (base_agent != nullptr) {
    auto adapter = registry_.get_adapter(base_agent);
    if (!adapter) return fail(ErrorKind::Invalid, "不支持的基础Agent类型: " + base_agent->type);
    return adapter;
  }
  if (!config.base_agent_id.is_nil() && deps_.base_agent_repo != nullptr) {
    auto b = deps_.base_agent_repo->find_by_id(ctx, config.base_agent_id);
    if (!b && !is_not_found(b.error())) return tl::unexpected(b.error());
    if (b) {
      if (auto adapter = registry_.get_adapter(&*b)) return adapter;
    }
  }
  if (deps_.default_adapter) return deps_.default_adapter;
  return fail(ErrorKind::NotFound, "未找到可用的基础Agent，请先设置一个默认的基础Agent");
}

// ---- spawning --------------------------------------------------------------

std::unique_ptr<Engine> make_engine(EngineDeps deps) { return std::make_unique<EngineImpl>(std::move(deps)); }

Result<model::AgentInvocation> EngineImpl::spawn_agent(const ContextPtr& ctx, SpawnRequest req) {
  if (!req.chain_history && !req.input.empty() && req.triggered_by.is_nil()) {
    req.chain_history = router_.record_human_input(req.thread_id, req.input);
  }
  return run_of(spawn_in_turn(ctx, std::move(req)));
}

SpawnOutcome EngineImpl::spawn_in_turn(const ContextPtr& ctx, SpawnRequest req) {
  auto hold = turns_.hold(ctx, req.thread_id);
  if (!hold) return SpawnOutcome::failed(hold.error());
  // A hand-off starts beside the run that made it: only a close refuses it.
  if (decide_turn({.road = Road::HandOff, .closed = hold->closed()}) == TurnVerdict::Gone) {
    return SpawnOutcome::failed(Error(ErrorKind::NotFound, "thread not found", &kNoSuchThread));
  }
  return spawn_locked(ctx, std::move(req), /*strategy_decided=*/false);
}

std::optional<RunGoing> EngineImpl::run_going(const Uuid& thread_id) {
  for (const RunPtr& r : runs_.of_thread(thread_id)) {
    return RunGoing{r->invocation_id(), r->config() ? r->config()->name : std::string()};
  }
  return std::nullopt;
}

Status EngineImpl::spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id,
                                                std::string_view message) {
  return dispatch_.dispatch(ctx, thread_id, message, {}).status;
}

SpawnOutcome EngineImpl::spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id,
                                                      std::string_view message, WithRun with) {
  return dispatch_.dispatch(ctx, thread_id, message, std::move(with));
}

Result<model::AgentInvocation> EngineImpl::run_of(SpawnOutcome spawned) {
  if (!spawned.status) return tl::unexpected(std::move(spawned.status).error());
  if (!spawned.run) return fail("the spawn started no run and told no error");
  return std::move(*spawned.run);
}

SpawnOutcome EngineImpl::spawn_locked(const ContextPtr& ctx, SpawnRequest req, bool strategy_decided) {
  if (stopping_ || refusing_) {
    return SpawnOutcome::failed(Error(ErrorKind::Unavailable, "engine is shutting down", &kEngineStopping));
  }
  if (deps_.faults != nullptr) deps_.faults->hold("run.admit", stop_.first);
  const auto t0 = clock_.mono_now();
  auto resolved = resolve_config_and_base_agent(ctx, req);
  if (!resolved) return SpawnOutcome::failed(resolved.error());
  auto [config, base_agent] = std::move(*resolved);
  log_.info("[PERF] resolveConfigAndBaseAgent", {log::dur("duration", clock_.mono_now() - t0)});

  if (req.session_strategy == SessionStrategy::Unset && !strategy_decided) {
    auto resume = dispatch_.should_auto_resume(ctx, req.thread_id, config->id);
    if (!resume) return SpawnOutcome::failed(resume.error());
    req.session_strategy = resume->first;
    req.session_id = std::move(resume->second);
    if (req.session_strategy == SessionStrategy::Resume) {
      log_.info("SpawnAgent: 自动判断使用 resume 会话策略",
                {log::str("agentName", config->name), log::str("agentID", config->id.to_string()),
                 log::str("threadID", req.thread_id.to_string())});
    }
  }

  const auto t1 = clock_.mono_now();
  model::AgentInvocation inv;
  inv.id = Uuid::random();
  inv.thread_id = req.thread_id;
  inv.agent_config_id = config->id;
  inv.role = config->role;
  inv.agent_name = config->name;
  inv.status = InvocationStatus::Pending;
  inv.input = req.input;
  inv.created_at = clock_.now();
  inv.started_at = inv.created_at;
  // Before the record exists, so the start-up repair never takes it for
  // the last server's.
  note_started(inv.id);
  // The run keeps its request; what the rows' functions refer to belongs
  // to the caller, so the request lets go of them here.
  // Held until the run is in the table with its thread started, so a stop
  // either finds it there or refused it before it was stored.
  std::optional<AdmissionGate::Pass> admitted;
  SpawnOutcome spawned = store_pending_run(*deps_.invocation_repo, ctx, inv, std::exchange(req.with, {}), [&] {
    // A stop begun while the store held this run back refuses it too: the
    // requests drain before the engine stops, and a run admitted meanwhile
    // would be cut before its tool starts.
    if (refusing_) return false;
    admitted = admission_.enter();
    return admitted.has_value();
  });
  if (!spawned.status) {
    spawned.status = fail_wrap("failed to create invocation", spawned.status.error());
    return spawned;
  }
  log_.info("[PERF] createInvocationRecord", {log::dur("duration", clock_.mono_now() - t1)});
  log_.info("[PERF] SpawnAgent total",
            {log::dur("duration", clock_.mono_now() - t0), log::str("invocationID", inv.id.to_string())});

  auto [run_ctx, cancel] = with_cancel(background());
  auto run = std::make_shared<RunArgs>();
  run->ctx = run_ctx;
  run->inv = inv;
  run->run = std::make_shared<Run>(
      Run::Identity{inv.id, inv.thread_id, config, base_agent, clock_.now(), clock_.mono_now(), cancel}, log_);
  run->req = std::move(req);
  // The table refuses runs once shutdown has taken its list of runs to
  // stop, and the threads once shutdown waits for them: a run admitted
  // after either would go unstopped or unwaited.
  const bool added = runs_.add(run->run);
  if (!added || !threads_.start([this, run] { execute_agent(run); })) {
    if (added) runs_.remove(inv.id);
    cancel();
    inv.status = InvocationStatus::Failed;
    inv.output = "engine is shutting down";
    inv.completed_at = clock_.now();
    if (auto w = deps_.invocation_writer->update_failed(ctx, inv); !w) {
      log_.error("Failed to update invocation status", {log::err(w.error())});
    }
    spawned.status = fail(ErrorKind::Unavailable, "engine is shutting down");
    return spawned;
  }
  announce_.status(inv.thread_id, inv.id, RunStatus::Started, config->role, config->name, config->id.to_string(),
                   run->req.input);
  run->announced.count_down();
  spawned.run = std::move(inv);
  return spawned;
}

// ---- the run ----------------------------------------------------------------

void EngineImpl::execute_agent(const std::shared_ptr<RunArgs>& run) {
  run->announced.wait();
  const auto start = clock_.mono_now();
  std::optional<std::string> crash;
  try {
    run_body(run);
  } catch (const std::exception& e) {
    crash = std::string("panic in executeAgent: ") + e.what();
  } catch (...) {
    crash = "panic in executeAgent: unknown";
  }
  if (crash) {
    try {
      end_run(run, {.end = RunEnd::Crashed, .stopping = stopping_, .error = std::move(*crash)},
              "Failed to update invocation on error");
    } catch (const std::exception& e) {
      log_.error("executeAgent: the crashed run's ending failed", {log::err(e.what())});
    }
  }
  if (RunPtr r = runs_.remove(run->inv.id); r && buffer_.enabled()) {
    // The last block may have grown since it was last handed over.
    if (auto row = r->take_unsaved_last_block()) buffer_.add(std::move(*row), r->invocation_id());
  }
  log_.info("executeAgent completed", {log::str("invocationID", run->inv.id.to_string()),
                                       log::dur("totalDuration", clock_.mono_now() - start)});
  buffer_.flush(run->inv.id);
  if (!stopping_) tell_listeners_run_ended(*run);
  // The thread may be free now: the messages that waited for it go, on
  // its lane.
  if (!stopping_) lanes_.give_turn(run->inv.thread_id);
}

void EngineImpl::tell_listeners_run_ended(const RunArgs& run) {
  if (listeners_.empty()) return;
  // The stored status is the one to tell: the run's own ending when it
  // stored one, else what a cancel or the sweep wrote. The tool has stopped
  // streaming, so this chunk follows every other one of the run on its lane.
  std::optional<InvocationStatus> status = run.stored_as;
  if (!status) {
    auto stored = deps_.invocation_repo->find_by_id(ScopedContext(background(), 2s), run.inv.id);
    if (!stored) {
      log_.error("Failed to read invocation status for chunk listeners", {log::err(stored.error())});
      return;
    }
    status = stored->status;
  }
  Chunk end;
  end.kind = ChunkKind::Status;
  switch (*status) {
    case InvocationStatus::Completed:
    case InvocationStatus::Failed:
      end.content = std::string(model::to_text(*status));
      break;
    case InvocationStatus::Cancelled:
    case InvocationStatus::Interrupted:
      end.content = "stopped";
      break;
    case InvocationStatus::Pending:
    case InvocationStatus::Running:
      return;  // the final write was lost; there is no end to tell
  }
  listeners_.notify(run.inv.thread_id, run.inv.id, end, run.config()->id.to_string(), run.config()->name);
}

ExecutionOutcome EngineImpl::run_adapter(const std::shared_ptr<RunArgs>& run, AgentAdapter& adapter,
                                         const ExecutionRequest& req) {
  const std::string agent_id = run->config()->id.to_string();
  const std::string& agent_name = run->config()->name;
  Run& state = *run->run;
  // The reply is every chunk's content in order. While each chunk with a
  // content is one the run's text blocks took in, they hold the reply
  // already, and it is joined from them only as its ending is written; a
  // string of its own is kept from the first chunk they do not hold (or
  // from the start, when the blocks hold an earlier try's text). Filled by
  // the callback, one call at a time; read after the adapter returned.
  std::optional<std::string> apart;
  if (!state.text_so_far().empty()) apart.emplace();
  auto outcome = adapter.execute_with_stream(run->ctx, req, [&](const Chunk& chunk) {
    const bool in_text = on_chunk(state, chunk, agent_id, agent_name);
    if (!apart && !in_text && !chunk.content.empty()) {
      // The blocks do not hold this chunk: the reply so far is their text.
      apart = state.text_so_far();
    }
    if (apart) *apart += chunk.content;
  });
  run->streamed = apart ? RunText(std::move(*apart)) : RunText::of_blocks();
  // Every later write of the record (completed, interrupted, failed) keeps
  // the figures.
  put_usage(run->inv, state.usage());
  return outcome;
}

void EngineImpl::run_body(const std::shared_ptr<RunArgs>& run) {
  log_.info("executeAgent started", {log::str("invocationID", run->inv.id.to_string())});
  if (deps_.faults != nullptr) deps_.faults->hold("run.start", run->ctx);
  if (!mark_running(*run)) return;
  auto exec_req = prepare_tool(run);
  if (!exec_req) {
    end_run(run, {.end = RunEnd::NotStarted, .stopping = stopping_, .error = exec_req.error().message()},
            "Failed to update invocation on error");
    return;
  }
  auto outcome = run_tool(run, *exec_req);
  const std::string result_sid = outcome.result ? outcome.result->session_id : std::string();
  auto facts = facts_of(run, outcome, *exec_req);
  const auto settled = end_run(run, std::move(facts), "Failed to update invocation");
  if (settled == RunEndings::Settled::Written && outcome.error && !result_sid.empty() &&
      deps_.session_recorder != nullptr) {
    deps_.session_recorder->record_failed_session(run->inv.thread_id.to_string(), run->config()->id.to_string(),
                                                  result_sid);
  }
}

bool EngineImpl::mark_running(RunArgs& run) {
  auto& inv = run.inv;
  const auto& config = *run.config();
  inv.status = InvocationStatus::Running;
  if (auto w = deps_.invocation_writer->update_if_active(run.ctx, inv); !w) {
    log_.error("Failed to update invocation status to running", {log::err(w.error())});
  } else if (!*w) {
    // Cancelled before the run began: nothing to run, nothing to announce.
    log_.info("executeAgent: invocation no longer active, not starting", {log::str("invocationID", inv.id.to_string())});
    return false;
  }
  announce_.status(inv.thread_id, inv.id, RunStatus::Running, config.role, config.name, config.id.to_string(), "");
  return true;
}

Result<ExecutionRequest> EngineImpl::prepare_tool(const std::shared_ptr<RunArgs>& run) {
  auto& inv = run->inv;
  const auto& config = *run->config();
  auto t = clock_.mono_now();
  auto layers = prompts_.build(run->ctx, config, &run->req, inv.thread_id);
  if (!layers) {
    log_.error("buildContextLayers failed", {log::err(layers.error())});
    return fail_wrap("failed to build context layers", layers.error());
  }
  log_.info("[PERF] buildContextLayers", {log::dur("duration", clock_.mono_now() - t)});
  auto context = std::make_shared<const ContextLayers>(std::move(*layers));

  inv.full_prompt = format_full_prompt(context.get(), run->req.input);
  if (auto w = deps_.invocation_writer->update_if_active(run->ctx, inv); !w) {
    log_.error("Failed to update invocation with full prompt", {log::err(w.error())});
  }
  announce_.full_prompt(inv.thread_id, inv.id, inv.full_prompt);

  t = clock_.mono_now();
  auto adapter = get_adapter(run->ctx, config, run->base_agent());
  if (!adapter) {
    log_.error("getAdapter failed", {log::err(adapter.error())});
    return fail_wrap("failed to get adapter", adapter.error());
  }
  log_.info("[PERF] getAdapter", {log::dur("duration", clock_.mono_now() - t)});
  run->run->lock()->adapter = *adapter;

  auto work_dir = work_dir_of(*run);
  if (!work_dir) {
    log_.error("no working folder for the run", {log::err(work_dir.error())});
    return tl::unexpected(work_dir.error());
  }

  t = clock_.mono_now();
  ExecutionRequest exec_req;
  exec_req.config = run->config();
  exec_req.base_agent = run->run->base_agent();
  exec_req.context = context;
  exec_req.input = run->req.input;
  exec_req.work_dir = std::move(*work_dir);
  exec_req.config_dir = config.config_path;
  if (deps_.config_folders != nullptr) {
    auto folder = deps_.config_folders->folder_for_run(run->ctx, config);
    if (!folder) return fail_wrap("failed to bring the configuration folder up to date", folder.error());
    exec_req.config_dir = std::move(folder->path);
    exec_req.config_dir_hold = std::move(folder->hold);
    exec_req.secrets = std::move(folder->secrets);
  }
  exec_req.session_id = session_to_use(*run);
  if (deps_.config_folders != nullptr && !exec_req.session_id.empty() && !exec_req.config_dir.empty()) {
    deps_.config_folders->keep_session(config, exec_req.config_dir, exec_req.session_id);
  }
  exec_req.session_strategy = run->req.session_strategy;
  exec_req.invocation_id = inv.id;
  exec_req.child_ledger = deps_.child_ledger;
  // A reply that streamed is held in its blocks; the tool's closing text is
  // the reply only of a run that streamed none.
  exec_req.closing_text = ClosingText::UnlessTextStreamed;
  log_.info("[PERF] buildExecutionRequest",
            {log::dur("duration", clock_.mono_now() - t), log::str("sessionID", exec_req.session_id),
             log::str("sessionStrategy", model::to_text(exec_req.session_strategy))});
  return exec_req;
}

Result<std::string> EngineImpl::work_dir_of(const RunArgs& run) {
  if (!run.req.project_path.empty()) return run.req.project_path;
  auto tc = contexts_.get(run.ctx, run.inv.thread_id);
  if (!tc) return fail_wrap("the run has no working folder", tc.error());
  const ThreadContext& place = **tc;
  if (place.project && !place.project->local_path.empty()) return place.project->local_path;
  // A project's thread whose folder cannot be read must not land anywhere
  // else.
  if (!place.thread.project_id.is_nil()) {
    return fail(ErrorKind::Invalid, "the run has no working folder: its project's folder is unknown");
  }
  if (deps_.own_folders_root.empty()) {
    return fail(ErrorKind::Invalid, "the run has no working folder: its thread has no project");
  }
  std::filesystem::path folder = std::filesystem::path(deps_.own_folders_root) / run.inv.thread_id.to_string();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  if (ec) {
    return fail(ErrorKind::Internal, "the run has no working folder: cannot make " + folder.string() + ": " + ec.message());
  }
  return folder.string();
}

std::string EngineImpl::session_to_use(const RunArgs& run) {
  const auto& config = *run.config();
  const std::string key = SessionCache::key(run.inv.thread_id, config.id);
  if (run.req.session_strategy != SessionStrategy::Resume) {
    log_.info("A2A 会话策略: new，使用新会话（不传递历史）", {log::str("sessionKey", key)});
    return {};
  }
  std::string session_id = sessions_.find(run.inv.thread_id, config.id).value_or("");
  if (session_id.empty() && !run.req.session_id.empty()) {
    session_id = run.req.session_id;
    log_.info("使用请求中的 SessionID（从数据库获取）", {log::str("sessionKey", key), log::str("sessionId", session_id)});
  }
  log_.info("A2A 会话策略: resume，尝试复用会话", {log::str("sessionKey", key), log::str("sessionId", session_id),
                                                  log::str("hasSession", session_id.empty() ? "false" : "true")});
  return session_id;
}

ExecutionOutcome EngineImpl::run_tool(const std::shared_ptr<RunArgs>& run, ExecutionRequest& exec_req) {
  const std::string inv_id = run->inv.id.to_string();
  const std::shared_ptr<AgentAdapter> adapter = run->run->lock()->adapter;
  log_.info("[PERF] CLI execution starting", {log::str("invocationID", inv_id)});
  const auto t = clock_.mono_now();
  auto outcome = run_adapter(run, *adapter, exec_req);
  // Only a session the CLI says it does not have is given up: a run that
  // failed for its login or a limit keeps the thread's conversation.
  if (!exec_req.session_id.empty() && resume_missed(outcome) && !stopping_) {
    log_.warn("Session resume failed, falling back to new session",
              {log::str("invocationId", inv_id), log::str("sessionId", exec_req.session_id),
               log::err(*outcome.error)});
    sessions_.forget(run->inv.thread_id, run->config()->id);
    exec_req.session_id.clear();
    outcome = run_adapter(run, *adapter, exec_req);
    if (outcome.ok()) log_.info("Session fallback succeeded, created new session");
  }
  const std::string result_session = outcome.result ? outcome.result->session_id : std::string("nil_result");
  log_.info("[PERF] CLI execution completed",
            {log::dur("duration", clock_.mono_now() - t), log::str("invocationID", inv_id),
             log::str("hasResult", outcome.result ? "true" : "false"), log::str("resultSessionId", result_session),
             log::str("hasError", outcome.error ? "true" : "false")});
  return outcome;
}

EndingFacts EngineImpl::facts_of(const std::shared_ptr<RunArgs>& run, ExecutionOutcome& outcome,
                                 const ExecutionRequest& exec_req) {
  auto& inv = run->inv;
  const std::string inv_id = inv.id.to_string();
  EndingFacts facts;
  facts.end = outcome.error ? RunEnd::ToolFailed : RunEnd::ToolReturned;
  facts.stopping = stopping_;
  bool swept = false;
  {
    // A tool that refused a question may still end cleanly before its stop
    // takes effect: the run waits for the answer all the same.
    auto s = run->run->lock();
    facts.waits_for_answer = !s->detached && s->question_refused;
    facts.question_lost = !s->detached && !s->question_refused && outcome.error && s->waiting_for_user_input;
    swept = s->stop_reason == kInactiveReason;
  }
  const std::string result_sid = outcome.result ? outcome.result->session_id : std::string();
  if (facts.waits_for_answer) {
    log_.info("CLI canceled due to AskUserQuestion waiting for user input",
              {log::str("invocationID", inv_id), log::str("sessionId", result_sid)});
  } else if (swept && outcome.error && !facts.stopping) {
    // The sweep stopped the tool: that is the failure, not what the tool's
    // cut channel said, nor a session the run may have resumed.
    log_.error("Adapter.ExecuteWithStream failed", {log::err(*outcome.error)});
    const Error err(ErrorKind::Deadline, std::string(kInactiveReason));
    FailureFacts f = failure_facts(err, nullptr);
    f.swept = true;
    facts.error = failure_report(inv, f, nullptr);
  } else if (outcome.error && !facts.stopping) {
    log_.error("Adapter.ExecuteWithStream failed", {log::err(*outcome.error)});
    const Error err = wrap("adapter execution failed", *outcome.error);
    facts.error = failure_report(inv, failure_facts(err, outcome.result ? &*outcome.result : nullptr), &exec_req);
  }
  // Every ending keeps the session its tool used, for a later resume.
  if (!result_sid.empty()) inv.session_id = result_sid;
  if (outcome.result) {
    // Moved, not copied: the tool's closing result repeats a streamed reply
    // whole, and a copy would be held beside the blocks until the ending
    // has decided.
    facts.closing = std::move(outcome.result->output);
    facts.last_lines = outcome.result->last_lines;
  }
  facts.streamed = std::move(run->streamed);
  return facts;
}

void EngineImpl::remember_session(const RunArgs& run, const std::string& session_id) {
  const auto& config = *run.config();
  const std::string key = SessionCache::key(run.inv.thread_id, config.id);
  if (session_id.empty()) {
    log_.warn("Session ID not saved: result nil or empty sessionId", {log::str("sessionId", "nil")});
    return;
  }
  sessions_.put(run.inv.thread_id, config.id, session_id);
  log_.info("Session ID assigned to invocation",
            {log::str("invocationID", run.inv.id.to_string()), log::str("sessionId", session_id)});
  if (deps_.session_recorder != nullptr) {
    deps_.session_recorder->record_successful_session(run.inv.thread_id.to_string(), config.id.to_string(),
                                                      session_id);
  }
  log_.info("Session ID saved for future resume and persistence",
            {log::str("sessionKey", key), log::str("sessionId", session_id)});
}

std::string EngineImpl::failure_report(const model::AgentInvocation& inv, const FailureFacts& f,
                                       const ExecutionRequest* req) const {
  log_error_diagnostics(inv, f, req, clock_, log_);
  const auto suggestions = generate_error_suggestions(f, req != nullptr ? std::string_view(req->session_id) : "");
  return build_detailed_error_output(f, req, suggestions);
}

RunEndings::Settled EngineImpl::end_run(const std::shared_ptr<RunArgs>& run, EndingFacts facts,
                                        std::string_view failure_log) {
  const auto& inv = run->inv;
  const auto& config = *run->config();
  // The ending takes the run's blocks over rather than copying them: a
  // long reply is held once while its ending waits for the store.
  EndingDecision d;
  const auto blocks = run->run->end_blocks([&](std::vector<ContentBlockData> streamed) {
    facts.blocks = std::move(streamed);
    d = decide_ending(std::move(facts));
    return std::move(d.blocks);
  });
  if (d.action == EndingDecision::Action::Leave) {
    // The stop cut the run off: the next start marks it interrupted and
    // keeps what it streamed.
    log_.info("executeAgent: server stopping, run left for the next start",
              {log::str("invocationID", inv.id.to_string())});
    return RunEndings::Settled::Kept;
  }
  RunEndings::Ending ending = ending_of(*run, d, blocks);
  const std::size_t block_count = blocks->size();
  settle_streamed_blocks(inv.id, background());
  const auto settled = endings_.settle(ending,
                                       {.over_swept = d.over_swept,
                                        .detail = d.detail,
                                        .blocks = blocks.get(),
                                        .reply_name = config.name,
                                        .reply_role = config.role},
                                       failure_log);
  note_settled(*run, settled, d.status, ending, block_count);
  if (settled != RunEndings::Settled::Written) return settled;
  // A failed run's question waits for nobody: its task goes with it, and
  // the pages showing it learn why.
  if (d.status == InvocationStatus::Failed) {
    cancel_human_tasks(deps_.human_task_enabled ? deps_.human_task_svc : nullptr, inv.id, log_);
  }
  if (!d.questions_ended.empty()) announce_.question_ended(inv.thread_id, inv.id, {}, d.questions_ended);
  if (d.routes) router_.on_completed(run->ctx, inv.thread_id, config, ending.inv.output);
  return settled;
}

RunEndings::Ending EngineImpl::ending_of(const RunArgs& run, EndingDecision& d,
                                         const std::shared_ptr<const std::vector<ContentBlockData>>& blocks) {
  const auto& config = *run.config();
  // The texts stay where the decision found them, with the blocks they may
  // be the text of: a waiting ending holds what the run said once.
  RunEndings::Ending ending{.inv = run.inv, .output = std::move(d.output), .blocks = blocks};
  ending.inv.status = d.status;
  ending.inv.completed_at = clock_.now();
  const bool completed = d.status == InvocationStatus::Completed;
  if (d.reply) {
    const bool whole_turn = completed || d.asks;
    ending.reply = reply_message(run.inv.thread_id, config, whole_turn ? std::nullopt : std::optional(d.status));
    ending.reply_text = std::move(*d.reply);
    d.reply.reset();
    ending.rows = buffer_.enabled();
  }
  if (completed) {
    remember_session(run, ending.inv.session_id);
    log_.info("Execution completed",
              {log::i64("outputLength", static_cast<std::int64_t>(ending.output.size(ending.streamed()))),
               log::str("invocationID", run.inv.id.to_string()), log::str("invocationSessionId", ending.inv.session_id)});
  }
  return ending;
}

void EngineImpl::note_settled(RunArgs& run, RunEndings::Settled settled, InvocationStatus status,
                              const RunEndings::Ending& ending, std::size_t block_count) {
  const std::string inv_id = run.inv.id.to_string();
  switch (settled) {
    case RunEndings::Settled::Written:
      run.stored_as = status;
      if (status == InvocationStatus::Interrupted) {
        log_.info("Invocation saved as interrupted for --resume");
        if (ending.reply) {
          log_.info("Interrupted: saved agent message to database",
                    {log::str("invocationID", inv_id),
                     log::i64("contentBlocksCount", static_cast<std::int64_t>(block_count))});
        }
      } else {
        log_.info("Invocation updated successfully", {log::str("invocationID", inv_id),
                                                      log::str("status", model::to_text(status)),
                                                      log::str("sessionId", ending.inv.session_id)});
      }
      return;
    case RunEndings::Settled::Refused:
      // A cancel (or an earlier ending) came first: it stays as it is.
      if (status == InvocationStatus::Completed) {
        log_.info("Execution completed but invocation was cancelled, skip status update");
      } else if (status == InvocationStatus::Interrupted) {
        log_.info("Interrupted run was cancelled meanwhile, skip", {log::str("invocationID", inv_id)});
      } else {
        log_.info("handleAgentError: invocation already cancelled, skip error handling",
                  {log::str("invocationID", inv_id)});
      }
      return;
    case RunEndings::Settled::GaveUp:
      run.stored_as = InvocationStatus::Failed;
      cancel_human_tasks(deps_.human_task_enabled ? deps_.human_task_svc : nullptr, run.inv.id, log_);
      return;
    case RunEndings::Settled::Kept:
      return;
  }
}

void EngineImpl::note_failed_handoff(const Uuid& thread_id, const model::AgentRoleConfig& from,
                                     const model::AgentRoleConfig& to, const Error& err) {
  Json meta{{"handoffFailed", to.id.to_string()}, {model::message_meta::kNotice, model::message_meta::kHandoffFailed}};
  note_handoff(thread_id, from, handoff_failed_text(to.name, err.message()), std::move(meta));
}

void EngineImpl::note_refused_handoff(const Uuid& thread_id, const model::AgentRoleConfig& from,
                                      const RefusedHandoff& refused) {
  Json meta{{"handoffRefused", refused.to_id.to_string()},
            {model::message_meta::kNotice, model::message_meta::kHandoffRefused}};
  note_handoff(thread_id, from, handoff_refused_text(refused), std::move(meta));
}

void EngineImpl::note_handoff(const Uuid& thread_id, const model::AgentRoleConfig& from, std::string text,
                              Json meta) {
  if (deps_.msg_repo == nullptr) return;
  model::Message m;
  m.thread_id = thread_id;
  m.role = model::MessageRole::Agent;
  m.agent_id = from.id.to_string();
  m.content = std::move(text);
  m.message_type = std::string(model::message_type::kText);
  meta["agentName"] = from.name;
  meta["agentRole"] = from.role;
  m.metadata = dump_json(meta);
  // Tried until the store takes it: the thread is where the person looks.
  const bool stored = endings_.retry([&](const ContextPtr& ctx) { return deps_.msg_repo->create(ctx, m); },
                                     /*bounded=*/false, thread_id, "Failed to save the hand-off's note");
  if (!stored) {
    log_.error("The hand-off's note was not stored", {log::str("threadID", thread_id.to_string()),
                                                       log::str("note", m.content)});
    return;
  }
  announce_.reply(thread_id, m, nullptr, from.name, from.role);
}

std::optional<model::Message> EngineImpl::reply_message(const Uuid& thread_id,
                                                        const model::AgentRoleConfig& config,
                                                        std::optional<InvocationStatus> unfinished) const {
  if (deps_.msg_repo == nullptr) return std::nullopt;
  return run_reply({.thread_id = thread_id,
                    .config_id = config.id,
                    .agent_name = config.name,
                    .agent_role = config.role,
                    .unfinished = unfinished});
}

void EngineImpl::settle_streamed_blocks(const Uuid& invocation_id, const ContextPtr& ctx) {
  // A batch still queued would land after the ending and put back an older
  // state of a block. The other runs' blocks are not waited for: one
  // streaming into a busy store would hold every ending up.
  if (!buffer_.settle(invocation_id, ctx)) {
    log_.warn("Run ending goes before its block rows are written",
              {log::str("invocationID", invocation_id.to_string())});
  }
}

// ---- answers -----------------------------------------------------------------

namespace {
// No run of the thread waits on the question, nor had it answered or
// ended: it may be a question whose run has ended.
constexpr ErrorCode kNoWaitingRun{"no waiting run"};
}  // namespace

Status EngineImpl::submit_question_answer(const Uuid& thread_id, std::string_view tool_call_id,
                                          std::string_view answer) {
  return submit_answer(thread_id, {.tool_call_id = std::string(tool_call_id)}, answer);
}

Status EngineImpl::submit_answer(const Uuid& thread_id, const QuestionRef& question, std::string_view answer) {
  const std::string_view tool_call_id = question.tool_call_id;
  RunPtr r;
  for (const auto& candidate : runs_.of_thread(thread_id)) {
    if (!question.asked_in.is_nil() && candidate->invocation_id() != question.asked_in) continue;
    if (candidate->claim_answer(tool_call_id, answer, {.mono = clock_.mono_now(), .unix_ms = now_ms()})) {
      r = candidate;
      break;
    }
  }
  if (!r) return unclaimed_question(thread_id, question);
  log_.info("收到 AskUserQuestion 答案", {log::str("threadID", thread_id.to_string()),
                                          log::str("invocationID", r->invocation_id().to_string()),
                                          log::str("toolCallID", tool_call_id), log::preview("answer", answer)});

  close_human_tasks(deps_.human_task_enabled ? deps_.human_task_svc : nullptr, r->invocation_id(), log_);

  if (const std::shared_ptr<AgentAdapter> adapter = r->lock()->adapter) {
    const AgentAdapter* sender_probe = adapter.get();
    if (auto* sender = dynamic_cast<ToolResultSender*>(adapter.get())) {
      if (auto s = sender->send_tool_result(r->invocation_id(), tool_call_id, answer); !s) {
        log_.error("发送工具结果失败", {log::err(s.error())});
        // Stopped while the answer was on its way: that is what happened,
        // not whatever the tool's closed channel said.
        if (std::string why = r->lock()->stop_reason; !why.empty()) {
          if (why == kThreadRemovedReason) return fail(ErrorKind::NotFound, "thread not found");
          return fail(ErrorKind::Conflict, "该问题已结束，未被回答：" + why);
        }
        // Not "not found" whatever the tool said: only a missing wait is.
        return fail(ErrorKind::Internal, s.error().message());
      }
    } else {
      log_.warn("Adapter 不支持 ToolResultSender 接口", {log::str("adapterType", typeid(*sender_probe).name())});
    }
  }

  announce_.question_answered(r->thread_id(), r->invocation_id(), tool_call_id, answer);
  return {};
}

std::optional<LiveQuestion> EngineImpl::live_question(const Uuid& thread_id) {
  for (const RunPtr& r : runs_.of_thread(thread_id)) {
    auto s = r->lock();
    // A refused question is answered by resuming the tool's session.
    if (!waits_for_person(*s)) continue;
    const ConfigPtr& asker = r->config();
    if (!asker) continue;
    return LiveQuestion{r->invocation_id(), asker->id, asker->name, s->pending_question_id};
  }
  return std::nullopt;
}

Status EngineImpl::unclaimed_question(const Uuid& thread_id, const QuestionRef& question) {
  for (const auto& run : runs_.of_thread(thread_id)) {
    if (!question.asked_in.is_nil() && run->invocation_id() != question.asked_in) continue;
    auto outcome = run->question_outcome(question.tool_call_id);
    if (!outcome) continue;
    if (outcome->first == BlockStatus::Success) return fail(ErrorKind::Conflict, "该问题已经回答过了");
    return fail(ErrorKind::Conflict, "该问题已结束，未被回答：" + outcome->second);
  }
  return fail(ErrorKind::NotFound, kNoWaitingRun, "未找到等待输入的 Agent 或 toolCallID 不匹配");
}

std::vector<Uuid> EngineImpl::runs_asking(const ContextPtr& ctx, const Uuid& thread_id,
                                          std::string_view tool_call_id) {
  std::vector<Uuid> out;
  for (const RunPtr& r : runs_.of_thread(thread_id)) {
    auto s = r->lock();
    if (waits_for_person(*s) && s->pending_question_id == tool_call_id) out.push_back(r->invocation_id());
  }
  for (const std::string& id : questions_.waiting_askers(ctx, thread_id, tool_call_id, StoredQuestions::kSearched)) {
    auto asked_in = Uuid::parse(id);
    if (asked_in && std::find(out.begin(), out.end(), *asked_in) == out.end()) out.push_back(*asked_in);
  }
  return out;
}

Status EngineImpl::answer_question(const ContextPtr& ctx, const Uuid& thread_id, const QuestionRef& asked,
                                   std::string_view answer, std::string_view author) {
  QuestionRef question = asked;
  if (question.asked_in.is_nil()) {
    // Named by its tool call id alone: taken only where it names one.
    const std::vector<Uuid> askers = runs_asking(ctx, thread_id, question.tool_call_id);
    if (askers.size() > 1) {
      return fail(ErrorKind::Conflict, "有 " + std::to_string(askers.size()) +
                                           " 个问题在等待同一个 toolCallId 的回答，请同时给出 invocationId");
    }
    if (askers.size() == 1) question.asked_in = askers.front();
  }
  const std::string_view tool_call_id = question.tool_call_id;
  auto live = submit_answer(thread_id, question, answer);
  if (live || !live.error().has_code(kNoWaitingRun)) return live;
  // No run waits on it: the question's run has ended (or never was).
  model::Message m;
  m.thread_id = thread_id;
  m.role = model::MessageRole::User;
  m.agent_id = std::string(author);
  m.content = std::string(answer);
  m.message_type = std::string(model::message_type::kText);
  WithRun with;
  if (deps_.msg_repo != nullptr) {
    with.store = [this, &m](db::Executor& tx, const ContextPtr& c) { return deps_.msg_repo->create(tx, c, m); };
  }
  auto asked_in = dispatch_.answer_ended_question(ctx, thread_id, question, answer, std::move(with));
  if (!asked_in) return tl::unexpected(asked_in.error());
  // The pages showing the question mark it answered, as for a live run.
  announce_.question_answered(thread_id, *asked_in, tool_call_id, answer);
  return {};
}

void EngineImpl::end_question(const Uuid& invocation_id, std::string_view reason) {
  const ContextPtr& ctx = stop_.first;
  if (runs_.find(invocation_id)) {
    // The run still waits on the question: nobody will answer it now.
    // The cancel tells the pages showing the question why it ended.
    if (auto s = cancel_run(ctx, invocation_id, reason); !s) {
      log_.error("The run of an ended question was not stopped",
                 {log::str("invocationID", invocation_id.to_string()), log::err(s.error())});
    }
    return;
  }
  auto inv = deps_.invocation_repo->find_by_id(ctx, invocation_id);
  if (!inv) {
    log_.error("The run of an ended question was not read",
               {log::str("invocationID", invocation_id.to_string()), log::err(inv.error())});
    return;
  }
  const std::string asked_in = invocation_id.to_string();
  const auto closed =
      questions_.close(ctx, inv->thread_id, StoredQuestions::kSearched,
                       StoredQuestions::waiting([&](const ContentBlockData& b) { return b.invocation_id == asked_in; }),
                       BlockStatus::Cancelled, reason, now_ms());
  questions_.close_rows(ctx, invocation_id, BlockStatus::Cancelled, reason, now_ms());
  // Every page showing the question learns it ended, as the chat does: a
  // person's task closed on 待办 leaves nothing else to tell them.
  announce_.question_ended(inv->thread_id, invocation_id, {}, reason);
  if (!closed.empty()) {
    listeners_.notice({.kind = ThreadNotice::Kind::QuestionEnded,
                       .thread_id = inv->thread_id,
                       .invocation_id = invocation_id,
                       .agent_name = inv->agent_name.empty() ? inv->role : inv->agent_name,
                       .text = {},
                       .why = std::string(reason)});
  }
}

Status EngineImpl::end_questions_of_role(const ContextPtr& ctx, const Uuid& config_id) {
  // A run that ends to wait for an answer is stored interrupted.
  auto asked_in = deps_.invocation_repo->find_places_by_config(ctx, config_id, InvocationStatus::Interrupted);
  if (!asked_in) return tl::unexpected(asked_in.error());
  const std::string role = config_id.to_string();
  std::set<Uuid> threads;
  std::set<std::string, std::less<>> runs;
  for (const auto& run : *asked_in) {
    cancel_human_tasks(deps_.human_task_enabled ? deps_.human_task_svc : nullptr, run.id, log_);
    questions_.close_rows(ctx, run.id, BlockStatus::Cancelled, kRoleRemovedReason, now_ms());
    threads.insert(run.thread_id);
    runs.insert(run.id.to_string());
  }
  // A block stored without its role is known by the run that asked.
  const auto asked_by_role = [&](const ContentBlockData& b) {
    return b.agent_id.empty() ? runs.contains(b.invocation_id) : b.agent_id == role;
  };
  std::vector<std::pair<Uuid, Uuid>> ended;  // thread, run
  for (const Uuid& thread : threads) {
    for (const Uuid& run : questions_.close(ctx, thread, StoredQuestions::kSearched,
                                            StoredQuestions::waiting(asked_by_role), BlockStatus::Cancelled,
                                            kRoleRemovedReason, now_ms())) {
      ended.emplace_back(thread, run);
    }
  }
  // Told once every question is closed, so a page that reads again on
  // hearing it finds them ended; a second pass over the same role closes
  // nothing and tells nothing.
  for (const auto& [thread, run] : ended) {
    announce_.question_ended(thread, run, {}, kRoleRemovedReason);
    // A chat showing the question of a run that ended to wait for its
    // answer is told as the pages are; a run cancelled above tells its
    // question's end in its own card.
    if (!runs.contains(run.to_string())) continue;
    auto inv = deps_.invocation_repo->find_by_id(ctx, run);
    listeners_.notice({.kind = ThreadNotice::Kind::QuestionEnded,
                       .thread_id = thread,
                       .invocation_id = run,
                       .agent_name = !inv ? std::string() : inv->agent_name.empty() ? inv->role : inv->agent_name,
                       .text = {},
                       .why = std::string(kRoleRemovedReason)});
  }
  return {};
}

// ---- debug runs and reads ----------------------------------------------------

Result<model::AgentInvocation> EngineImpl::spawn_debug_agent(const ContextPtr& ctx, const SpawnRequest& req) {
  return debug_runs_.spawn(ctx, req);
}

Status EngineImpl::continue_debug_agent(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message) {
  return debug_runs_.continue_run(ctx, thread_id, message);
}

Result<std::vector<model::AgentInvocation>> EngineImpl::get_invocations_by_thread(const ContextPtr& ctx,
                                                                                 const Uuid& thread_id,
                                                                                 const ThreadRunsPage& page) {
  auto runs = deps_.invocation_repo->find_listed_by_thread(
      ctx, thread_id, {.limit = page.limit, .before = page.before, .text_bytes = page.text_bytes});
  if (runs) waiting_endings_.mark(*runs);
  return runs;
}

Result<model::AgentInvocation> EngineImpl::get_invocation_status(const ContextPtr& ctx, const Uuid& invocation_id) {
  auto run = deps_.invocation_repo->find_by_id(ctx, invocation_id);
  if (run) waiting_endings_.mark(*run);
  return run;
}

}  // namespace orbana::agent
