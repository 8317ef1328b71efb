#include "service/agent/engine_impl.h"

#include <exception>
#include <typeinfo>
#include <utility>

#include "db/store.h"
#include "model/enums.h"
#include "repo/base_agent_repository.h"
#include "repo/invocation_repository.h"
#include "repo/message_repository.h"
#include "service/agent/collaborators.h"
#include "service/agent/config_service.h"
#include "service/agent/invocation_writer.h"
#include "service/agent/registry.h"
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

  const ConfigPtr& config() const { return run->config(); }
  const model::BaseAgent* base_agent() const { return run->base_agent().get(); }
};

namespace {

constexpr std::string_view kNoReplyText = "the agent ended without a reply";

// What a run that ended cleanly without a word is failed with.
std::string without_reply_diagnosis(const ExecutionOutcome& outcome) {
  std::string text(kNoReplyText);
  if (!outcome.result || outcome.result->last_lines.empty()) return text + "; it wrote nothing";
  text += "; its last lines:";
  for (const auto& line : outcome.result->last_lines) text += "\n" + line;
  return text;
}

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
      buffer_(deps_.content_block_repo, *deps_.pool, clock_, log_, deps_.timer),
      listeners_(*deps_.pool, log_),
      contexts_({deps_.thread_repo, deps_.project_repo, deps_.workflow_repo, deps_.config_svc}, clock_, log_),
      prompts_({.contexts = &contexts_, .msg_repo = deps_.msg_repo, .digest = deps_.governance_digest}),
      announce_(deps_.events, clock_, log_),
      endings_({.invocation_repo = deps_.invocation_repo,
                .writer = deps_.invocation_writer,
                .stop = stop_.first,
                .retry_bound = deps_.ending_retry_bound},
               announce_, clock_, log_),
      queries_(runs_, contexts_,
               {.invocation_repo = deps_.invocation_repo, .content_block_repo = deps_.content_block_repo}, clock_,
               log_),
      router_({.mention_parser = deps_.mention_parser,
               .config_svc = deps_.config_svc,
               .workflow_repo = deps_.workflow_repo,
               .project_repo = deps_.project_repo,
               .contexts = &contexts_,
               .sessions = &sessions_,
               .spawn = [this](const ContextPtr& ctx,
                               SpawnRequest req) { return spawn_locked(ctx, std::move(req), /*strategy_decided=*/false); }},
              clock_, log_),
      dispatch_({.invocation_repo = deps_.invocation_repo,
                 .msg_repo = deps_.msg_repo,
                 .config_svc = deps_.config_svc,
                 .mention_parser = deps_.mention_parser,
                 .has_teams = deps_.workflow_repo != nullptr,
                 .contexts = &contexts_,
                 .human_tasks = deps_.human_task_enabled ? deps_.human_task_svc : nullptr,
                 .spawn = [this](const ContextPtr& ctx,
                                 SpawnRequest req) { return spawn_locked(ctx, std::move(req), /*strategy_decided=*/true); },
                 .clear_stale_run = [this](const Uuid& thread_id) { return clear_stale_run_of_thread(thread_id); }},
                clock_, log_),
      heartbeats_(*deps_.timer, clock_, deps_.logger),
      debug_runs_({.config_svc = deps_.config_svc,
                   .base_agent_repo = deps_.base_agent_repo,
                   .registry = deps_.registry,
                   .child_ledger = deps_.child_ledger},
                  log_, clock_) {
  sweep_ = deps_.timer->schedule_every(kSweepPeriod, [this] { cleanup_stale_agents(); });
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
  std::shared_ptr<const model::BaseAgent> base;
  if (!config->base_agent_id.is_nil() && deps_.base_agent_repo != nullptr) {
    if (auto b = deps_.base_agent_repo->find_by_id(ctx, config->base_agent_id)) {
      base = std::make_shared<const model::BaseAgent>(std::move(*b));
    }
  }
  if (!base && deps_.base_agent_repo != nullptr) {
    auto d = deps_.base_agent_repo->find_default(ctx);
    if (!d) {
      log_.info("No default base agent found", {log::err(d.error())});
    } else if (*d) {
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
    if (auto b = deps_.base_agent_repo->find_by_id(ctx, config.base_agent_id)) {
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
  return spawn_locked(ctx, std::move(req), /*strategy_decided=*/false);
}

Status EngineImpl::spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id,
                                                std::string_view message) {
  return dispatch_.dispatch(ctx, thread_id, message);
}

Result<model::AgentInvocation> EngineImpl::spawn_locked(const ContextPtr& ctx, SpawnRequest req,
                                                        bool strategy_decided) {
  if (stopping_) return fail(ErrorKind::Unavailable, "engine is shutting down");
  const auto t0 = clock_.mono_now();
  auto resolved = resolve_config_and_base_agent(ctx, req);
  if (!resolved) return tl::unexpected(resolved.error());
  auto [config, base_agent] = std::move(*resolved);
  log_.info("[PERF] resolveConfigAndBaseAgent", {log::dur("duration", clock_.mono_now() - t0)});

  if (req.session_strategy == SessionStrategy::Unset && !strategy_decided) {
    auto [strategy, session] = dispatch_.should_auto_resume(ctx, req.thread_id, config->id);
    req.session_strategy = strategy;
    req.session_id = std::move(session);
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
  if (auto s = deps_.invocation_repo->create(ctx, inv); !s) {
    return fail_wrap("failed to create invocation", s.error());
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
    return fail(ErrorKind::Unavailable, "engine is shutting down");
  }
  announce_.status(inv.thread_id, inv.id, RunStatus::Started, config->role, config->name, config->id.to_string(),
                   run->req.input);
  return inv;
}

// ---- the run ----------------------------------------------------------------

void EngineImpl::execute_agent(const std::shared_ptr<RunArgs>& run) {
  const auto start = clock_.mono_now();
  try {
    run_body(run);
  } catch (const std::exception& e) {
    if (!stopping_) {
      endings_.fail(run->inv, Error(ErrorKind::Internal, std::string("panic in executeAgent: ") + e.what()));
    }
  } catch (...) {
    if (!stopping_) endings_.fail(run->inv, Error(ErrorKind::Internal, "panic in executeAgent: unknown"));
  }
  if (RunPtr r = runs_.remove(run->inv.id); r && buffer_.enabled()) {
    // The last block may have grown since it was last handed over.
    if (auto row = r->take_unsaved_last_block()) buffer_.add(std::move(*row), r->invocation_id());
  }
  log_.info("executeAgent completed", {log::str("invocationID", run->inv.id.to_string()),
                                       log::dur("totalDuration", clock_.mono_now() - start)});
  buffer_.flush(run->inv.id);
  if (!stopping_) tell_listeners_run_ended(*run);
}

void EngineImpl::tell_listeners_run_ended(const RunArgs& run) {
  if (listeners_.empty()) return;
  // The stored status is the one to tell: a cancel, the sweep or a late
  // completion may each have written it, and the tool has stopped streaming,
  // so this chunk follows every other one of the run on its lane.
  auto stored = deps_.invocation_repo->find_by_id(ScopedContext(background(), 2s), run.inv.id);
  if (!stored) {
    log_.error("Failed to read invocation status for chunk listeners", {log::err(stored.error())});
    return;
  }
  Chunk end;
  end.kind = ChunkKind::Status;
  switch (stored->status) {
    case InvocationStatus::Completed:
    case InvocationStatus::Failed:
      end.content = std::string(model::to_text(stored->status));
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
  // Filled by the callback, one call at a time; read after the adapter returned.
  std::string reply;
  const std::string agent_id = run->config()->id.to_string();
  const std::string& agent_name = run->config()->name;
  Run& state = *run->run;
  auto outcome = adapter.execute_with_stream(run->ctx, req, [&](const Chunk& chunk) {
    reply += chunk.content;
    on_chunk(state, chunk, agent_id, agent_name);
  });
  run->inv.output = std::move(reply);
  // Every later write of the record (completed, interrupted, failed) keeps
  // the figures.
  put_usage(run->inv, state.usage());
  return outcome;
}

void EngineImpl::run_body(const std::shared_ptr<RunArgs>& run) {
  auto& inv = run->inv;
  const auto& config = *run->config();
  const std::string inv_id = inv.id.to_string();
  const std::string agent_id = config.id.to_string();

  log_.info("executeAgent started", {log::str("invocationID", inv_id)});
  if (deps_.faults != nullptr) deps_.faults->hold("run.start", run->ctx);
  inv.status = InvocationStatus::Running;
  if (auto w = deps_.invocation_writer->update_if_active(run->ctx, inv); !w) {
    log_.error("Failed to update invocation status to running", {log::err(w.error())});
  } else if (!*w) {
    // Cancelled before the run began: nothing to run, nothing to announce.
    log_.info("executeAgent: invocation no longer active, not starting", {log::str("invocationID", inv_id)});
    return;
  }
  announce_.status(inv.thread_id, inv.id, RunStatus::Running, config.role, config.name, agent_id, "");

  auto t = clock_.mono_now();
  auto layers = prompts_.build(run->ctx, config, &run->req, inv.thread_id);
  if (!layers) {
    log_.error("buildContextLayers failed", {log::err(layers.error())});
    endings_.fail(inv, wrap("failed to build context layers", layers.error()));
    return;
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
    endings_.fail(inv, wrap("failed to get adapter", adapter.error()));
    return;
  }
  log_.info("[PERF] getAdapter", {log::dur("duration", clock_.mono_now() - t)});
  run->run->lock()->adapter = *adapter;

  t = clock_.mono_now();
  const std::string key = SessionCache::key(inv.thread_id, config.id);
  std::string session_id;
  if (run->req.session_strategy == SessionStrategy::Resume) {
    session_id = sessions_.find(inv.thread_id, config.id).value_or("");
    if (session_id.empty() && !run->req.session_id.empty()) {
      session_id = run->req.session_id;
      log_.info("使用请求中的 SessionID（从数据库获取）", {log::str("sessionKey", key), log::str("sessionId", session_id)});
    }
    log_.info("A2A 会话策略: resume，尝试复用会话", {log::str("sessionKey", key), log::str("sessionId", session_id),
                                                    log::str("hasSession", session_id.empty() ? "false" : "true")});
  } else {
    log_.info("A2A 会话策略: new，使用新会话（不传递历史）", {log::str("sessionKey", key)});
  }

  ExecutionRequest exec_req;
  exec_req.config = run->config();
  exec_req.base_agent = run->run->base_agent();
  exec_req.context = context;
  exec_req.input = run->req.input;
  exec_req.work_dir = run->req.project_path;
  exec_req.config_dir = config.config_path;
  exec_req.session_id = session_id;
  exec_req.session_strategy = run->req.session_strategy;
  exec_req.invocation_id = inv.id;
  exec_req.child_ledger = deps_.child_ledger;
  log_.info("[PERF] buildExecutionRequest", {log::dur("duration", clock_.mono_now() - t), log::str("sessionID", session_id),
                                             log::str("sessionStrategy", model::to_text(exec_req.session_strategy))});
  log_.info("[PERF] CLI execution starting", {log::str("invocationID", inv_id)});

  t = clock_.mono_now();
  auto outcome = run_adapter(run, **adapter, exec_req);
  if (outcome.error && !session_id.empty() && is_resume_fallback_error(&*outcome.error) && !stopping_) {
    log_.warn("Session resume failed, falling back to new session",
              {log::str("invocationId", inv_id), log::str("sessionId", session_id), log::err(*outcome.error)});
    sessions_.forget(inv.thread_id, config.id);
    exec_req.session_id.clear();
    outcome = run_adapter(run, **adapter, exec_req);
    if (outcome.ok()) log_.info("Session fallback succeeded, created new session");
  }
  const std::string result_session = outcome.result ? outcome.result->session_id : std::string("nil_result");
  log_.info("[PERF] CLI execution completed",
            {log::dur("duration", clock_.mono_now() - t), log::str("invocationID", inv_id),
             log::str("hasResult", outcome.result ? "true" : "false"), log::str("resultSessionId", result_session),
             log::str("hasError", outcome.error ? "true" : "false")});

  // Shutting down: leave the invocation "running" for the next start.
  if (stopping_) return;

  bool waits_for_answer = false;
  {
    // A tool that refused a question may still end cleanly before its stop
    // takes effect: the run waits for the answer all the same.
    auto s = run->run->lock();
    waits_for_answer = !s->detached && (s->question_refused || (outcome.error && s->waiting_for_user_input));
  }
  if (waits_for_answer) {
    finish_interrupted(run, outcome);
    return;
  }
  if (outcome.error) {
    log_.error("Adapter.ExecuteWithStream failed", {log::err(*outcome.error)});
    if (outcome.result && !outcome.result->session_id.empty()) {
      auto stored = endings_.stored(inv.id);
      if (stored && stored->status == InvocationStatus::Cancelled) {
        log_.info("Execution failed but invocation was cancelled, skip sessionId save");
      } else {
        inv.session_id = outcome.result->session_id;
        if (auto w = deps_.invocation_writer->update_if_active(ScopedContext(background(), 5s), inv); !w) {
          log_.error("Failed to save sessionId on failure", {log::err(w.error())});
        }
        if (deps_.session_recorder != nullptr) {
          deps_.session_recorder->record_failed_session(inv.thread_id.to_string(), agent_id, inv.session_id);
        }
      }
    }
    endings_.fail_with_report(inv, wrap("adapter execution failed", *outcome.error), &exec_req);
    return;
  }
  if (ended_without_reply(*run)) {
    // Nothing streamed: the tool's closing result, if it gave one, is the reply.
    if (!outcome.result || outcome.result->output.empty()) {
      endings_.fail(inv, Error(ErrorKind::Internal, without_reply_diagnosis(outcome)));
      return;
    }
    inv.output = outcome.result->output;
  }
  finish_completed(run, outcome);
}

bool EngineImpl::ended_without_reply(const RunArgs& run) {
  if (!run.inv.output.empty()) return false;
  auto s = run.run->lock();
  return s->blocks.empty();
}

void EngineImpl::finish_interrupted(const std::shared_ptr<RunArgs>& run, const ExecutionOutcome& outcome) {
  auto& inv = run->inv;
  const std::string inv_id = inv.id.to_string();
  log_.info("CLI canceled due to AskUserQuestion waiting for user input",
            {log::str("invocationID", inv_id), log::str("sessionId", outcome.result ? outcome.result->session_id : "")});
  inv.status = InvocationStatus::Interrupted;
  inv.completed_at = clock_.now();
  // The text so far becomes the message below; the record keeps no partial
  // reply (it would show the tool's own "stdin is closed" rejection).
  inv.output.clear();
  if (outcome.result && !outcome.result->session_id.empty()) inv.session_id = outcome.result->session_id;
  const std::vector<ContentBlockData> blocks = run->run->blocks();
  std::optional<model::Message> reply;
  if (!blocks.empty()) {
    std::string text;
    for (const auto& b : blocks) {
      if (b.type == BlockType::Text) text += b.content;
    }
    reply = reply_message(inv.thread_id, *run->config(), std::move(text), blocks);
  }
  RunEndings::Ending ending{inv, std::move(reply), block_rows(inv.id, blocks)};
  settle_streamed_blocks(inv.id);
  switch (endings_.store(ending, {InvocationStatus::Pending, InvocationStatus::Running},
                         "Failed to save interrupted invocation")) {
    case RunEndings::Stored::Written:
      log_.info("Invocation saved as interrupted for --resume");
      break;
    case RunEndings::Stored::Refused:
      // Cancelled meanwhile: a cancelled run keeps no message.
      log_.info("Interrupted run was cancelled meanwhile, skip", {log::str("invocationID", inv_id)});
      return;
    case RunEndings::Stored::NotStored:
      return;
  }
  if (ending.reply) {
    const auto* stored_blocks = release_stored_copies(ending) ? &blocks : nullptr;
    announce_.reply(inv.thread_id, *ending.reply, stored_blocks, run->config()->name, run->config()->role);
    log_.info("Interrupted: saved agent message to database",
              {log::str("invocationID", inv_id), log::i64("contentBlocksCount", static_cast<std::int64_t>(blocks.size()))});
  }
  announce_.status(inv.thread_id, inv.id, RunStatus::Interrupted, inv.role, "", inv.agent_config_id.to_string(), "");
}

void EngineImpl::finish_completed(const std::shared_ptr<RunArgs>& run, const ExecutionOutcome& outcome) {
  auto& inv = run->inv;
  const auto& config = *run->config();
  const std::string inv_id = inv.id.to_string();
  const std::string key = SessionCache::key(inv.thread_id, config.id);

  if (outcome.result && !outcome.result->session_id.empty()) {
    const std::string& sid = outcome.result->session_id;
    sessions_.put(inv.thread_id, config.id, sid);
    inv.session_id = sid;
    log_.info("Session ID assigned to invocation", {log::str("invocationID", inv_id), log::str("sessionId", sid)});
    if (deps_.session_recorder != nullptr) {
      deps_.session_recorder->record_successful_session(inv.thread_id.to_string(), config.id.to_string(), sid);
    }
    log_.info("Session ID saved for future resume and persistence", {log::str("sessionKey", key), log::str("sessionId", sid)});
  } else {
    log_.warn("Session ID not saved: result nil or empty sessionId",
              {log::str("hasResult", outcome.result ? "true" : "false"),
               log::str("sessionId", outcome.result ? outcome.result->session_id : std::string("nil"))});
  }
  log_.info("Execution completed", {log::i64("outputLength", static_cast<std::int64_t>(inv.output.size())),
                                    log::str("invocationID", inv_id), log::str("invocationSessionId", inv.session_id)});

  if (auto stored = endings_.stored(inv.id); stored && stored->status == InvocationStatus::Cancelled) {
    log_.info("Execution completed but invocation was cancelled, skip status update");
    return;
  }
  inv.status = InvocationStatus::Completed;
  inv.completed_at = clock_.now();
  // A reply holds the blocks its own run streamed, nothing of earlier runs.
  const std::vector<ContentBlockData> blocks = run->run->blocks();
  // The reply text moves into the ending rather than being copied with the
  // record: a long reply is held as few times as the store needs.
  std::string text = std::move(inv.output);
  RunEndings::Ending ending{inv, std::nullopt, block_rows(inv.id, blocks)};
  ending.inv.output = std::move(text);
  const std::string& output = ending.inv.output;
  ending.reply = reply_message(inv.thread_id, config, output, blocks);
  settle_streamed_blocks(inv.id);
  switch (endings_.store(ending, InvocationWriter::kFinishable, "Failed to update invocation")) {
    case RunEndings::Stored::Written:
      log_.info("Invocation updated successfully",
                {log::str("invocationID", inv_id), log::str("status", model::to_text(inv.status)),
                 log::str("sessionId", inv.session_id)});
      break;
    case RunEndings::Stored::Refused:
      if (auto stored = endings_.stored(inv.id); stored && stored->status == InvocationStatus::Cancelled) {
        log_.info("Execution completed but invocation was cancelled, skip status update");
      } else {
        log_.error("Failed to update invocation", {log::err("invocation already finished")});
      }
      return;
    case RunEndings::Stored::NotStored:
      return;
  }
  if (ending.reply) {
    const auto* stored_blocks = release_stored_copies(ending) ? &blocks : nullptr;
    announce_.reply(inv.thread_id, *ending.reply, stored_blocks, config.name, config.role);
  }
  announce_.status(inv.thread_id, inv.id, RunStatus::Completed, config.role, config.name, config.id.to_string(), "");

  router_.on_completed(run->ctx, inv.thread_id, config, output);
}

std::optional<model::Message> EngineImpl::reply_message(const Uuid& thread_id,
                                                        const model::AgentRoleConfig& config,
                                                        std::string text,
                                                        const std::vector<ContentBlockData>& blocks) const {
  if (deps_.msg_repo == nullptr) return std::nullopt;
  model::Message m;
  m.thread_id = thread_id;
  m.role = model::MessageRole::Agent;
  m.agent_id = config.id.to_string();
  m.content = std::move(text);
  m.message_type = std::string(model::message_type::kText);
  m.metadata = dump_json(Json{{"agentName", config.name}, {"agentRole", config.role}});
  if (!blocks.empty()) m.content_blocks = dump_json(blocks_to_json(blocks));
  return m;
}

bool EngineImpl::release_stored_copies(RunEndings::Ending& e) {
  e.blocks = {};
  if (!e.reply || !e.reply->content_blocks) return false;
  e.reply->content_blocks.reset();
  return true;
}

std::vector<model::InvocationContentBlock> EngineImpl::block_rows(
    const Uuid& invocation_id, const std::vector<ContentBlockData>& blocks) const {
  std::vector<model::InvocationContentBlock> rows;
  if (!buffer_.enabled()) return rows;
  rows.reserve(blocks.size());
  const std::string id = invocation_id.to_string();
  for (const auto& b : blocks) rows.push_back(to_row(b, id));
  return rows;
}

void EngineImpl::settle_streamed_blocks(const Uuid& invocation_id) {
  // A batch still queued would land after the ending and put back an older
  // state of a block.
  buffer_.flush(invocation_id);
  buffer_.wait_idle();
}

// ---- answers -----------------------------------------------------------------

Status EngineImpl::submit_question_answer(const Uuid& thread_id, std::string_view tool_call_id,
                                          std::string_view answer) {
  RunPtr r;
  std::shared_ptr<AgentAdapter> adapter;
  for (const auto& candidate : runs_.of_thread(thread_id)) {
    auto s = candidate->lock();
    // A refused question is answered by resuming the tool's session, never
    // by the tool that refused it.
    if (s->detached || s->question_refused || !s->waiting_for_user_input || s->pending_question_id != tool_call_id) {
      continue;
    }
    // Claimed in the same step as the check, so one answer wins.
    s->waiting_for_user_input = false;
    s->pending_question_id.clear();
    adapter = s->adapter;
    r = candidate;
    break;
  }
  if (!r) return fail(ErrorKind::NotFound, "未找到等待输入的 Agent 或 toolCallID 不匹配");
  log_.info("收到 AskUserQuestion 答案", {log::str("threadID", thread_id.to_string()),
                                          log::str("invocationID", r->invocation_id().to_string()),
                                          log::str("toolCallID", tool_call_id), log::str("answer", answer)});

  close_human_tasks(deps_.human_task_enabled ? deps_.human_task_svc : nullptr, r->invocation_id(), log_);

  r->answer_question(tool_call_id, answer, now_ms());

  if (adapter) {
    const AgentAdapter* sender_probe = adapter.get();
    if (auto* sender = dynamic_cast<ToolResultSender*>(adapter.get())) {
      if (auto s = sender->send_tool_result(r->invocation_id(), tool_call_id, answer); !s) {
        log_.error("发送工具结果失败", {log::err(s.error())});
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

// ---- debug runs and reads ----------------------------------------------------

Result<model::AgentInvocation> EngineImpl::spawn_debug_agent(const ContextPtr& ctx, const SpawnRequest& req) {
  return debug_runs_.spawn(ctx, req);
}

Status EngineImpl::continue_debug_agent(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message) {
  return debug_runs_.continue_run(ctx, thread_id, message);
}

Result<std::vector<model::AgentInvocation>> EngineImpl::get_invocations_by_thread(const ContextPtr& ctx,
                                                                                 const Uuid& thread_id) {
  return deps_.invocation_repo->find_by_thread_id(ctx, thread_id);
}

Result<model::AgentInvocation> EngineImpl::get_invocation_status(const ContextPtr& ctx, const Uuid& invocation_id) {
  return deps_.invocation_repo->find_by_id(ctx, invocation_id);
}

}  // namespace orbana::agent
