/*
 * Carries an agent invocation from request to stored result. A spawn resolves the config, stores a
 * pending record, enters a Run in runs_ and starts a detached thread, which builds the prompt,
 * streams the tool's output and ends as completed, interrupted or failed. Cancel, the periodic
 * sweep and shutdown act on the same Run from other threads, so the stored status settles who came
 * first: the conditional writes and re-reads exist for that. Tool session ids are cached per
 * thread and config under sessions_mu_ so that a later run can resume. Shutdown closes the table
 * first, then waits for each counted task, because those tasks use this object.
 */
#include "service/agent/execution_service.h"

#include <exception>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/time.h"
#include "db/store.h"
#include "model/enums.h"
#include "service/agent/diagnostics.h"
#include "service/agent/text.h"

namespace orbana::agent {

namespace st = model::invocation_status;
using namespace std::chrono_literals;

// What one run's thread works on: the record it writes, the run's shared
// state and its own copy of the request.
struct ExecutionService::RunArgs {
  // Made from the background context in spawn_locked, not from the caller's, so the run goes on
  // after the request that started it has ended.
  ContextPtr ctx;
  // The thread's private copy. Changes made here reach other threads only through the invocation
  // writer, and what others write to the record does not show up here; hence the re-reads before
  // final writes.
  model::AgentInvocation inv;
  // Shared with the run table, and so with cancel, sweep and shutdown. Its changing state (blocks,
  // adapter, flags) is reached through lock().
  RunPtr run;
  SpawnRequest req;

  const ConfigPtr& config() const { return run->config(); }
  // Null when resolving found no base agent; get_adapter then tries its own fallbacks. The Run
  // keeps ownership.
  const model::BaseAgent* base_agent() const { return run->base_agent().get(); }
};

Json to_json(const RunningAgentState& s) {
  Json j = Json::object();
  j["invocationId"] = s.invocation_id;
  j["agentId"] = s.agent_id;
  j["agentName"] = s.agent_name;
  j["accumulatedOutput"] = s.accumulated_output;
  j["status"] = s.status;
  return j;
}

Json to_json(const RunningAgentInfo& i) {
  Json j = Json::object();
  j["invocationId"] = i.invocation_id.to_string();
  j["agentName"] = i.agent_name;
  j["projectName"] = i.project_name;
  j["threadTitle"] = i.thread_title;
  j["startedAt"] = format_rfc3339_nano(i.started_at);
  j["runningDurationSeconds"] = i.running_duration_seconds;
  return j;
}

namespace {

template <class D>
std::int64_t ms_of(D d) {
  // The cast drops the fraction: 1,999,999 ns gives 1 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Builds on the background context, so cancelling a run does not cut short the write or read that
// records its end. The cancel function comes back through the parameter; callers invoke it once
// the work is done instead of leaving the timer to run out.
ContextPtr short_ctx(std::chrono::seconds d, CancelFn& cancel) {
  auto [ctx, c] = with_timeout(background(), d);
  cancel = std::move(c);
  return ctx;
}

}  // namespace

// The logger, clock, registry and pool are dereferenced here and the timer in the body, so all
// five must be set and must outlive this object. Other dependencies, such as events and msg_repo,
// are tested for null where they are used.
ExecutionService::ExecutionService(ExecutionDeps deps)
    : deps_(std::move(deps)),
      log_(*deps_.logger),
      clock_(*deps_.clock),
      registry_(*deps_.registry),
      buffer_(deps_.content_block_repo, *deps_.pool, clock_, log_),
      listener_lanes_(*deps_.pool) {
  // Started last, when the members the sweep uses exist. The callback holds a bare this, which is
  // why shutdown cancels it.
  sweep_ = deps_.timer->schedule_every(kSweepPeriod, [this] { cleanup_stale_agents(); });
}

// If shutdown has already run, this call does nothing more and only the wait below remains.
ExecutionService::~ExecutionService() {
  shutdown();
  // A failure write queued after the shut-down still uses this object.
  runs_.wait_tasks();
}

std::int64_t ExecutionService::now_ms() const { return db::now_millis(clock_); }

// One tool session belongs to one pair of thread and config: the same agent in two threads has two
// keys, and so has each of two agents in one thread.
std::string ExecutionService::session_key(const Uuid& thread_id, const Uuid& config_id) {
  return thread_id.to_string() + ":" + config_id.to_string();
}

void ExecutionService::forget_session(const std::string& key) {
  std::unique_lock lock(sessions_mu_);
  cli_sessions_.erase(key);
}

// The string is copied out while the shared lock is held, so the caller's value is unaffected when
// another run replaces or erases the entry.
std::optional<std::string> ExecutionService::cached_session(const Uuid& thread_id, const Uuid& config_id) const {
  std::shared_lock lock(sessions_mu_);
  const auto it = cli_sessions_.find(session_key(thread_id, config_id));
  if (it == cli_sessions_.end()) return std::nullopt;
  return it->second;
}

// Replaces any earlier session of the pair; only the latest can be resumed from the cache.
void ExecutionService::set_cached_session(const Uuid& thread_id, const Uuid& config_id, std::string session_id) {
  std::unique_lock lock(sessions_mu_);
  cli_sessions_[session_key(thread_id, config_id)] = std::move(session_id);
}

// Does not wait for the runs themselves. A run still streaming can queue more work right after
// this returns.
void ExecutionService::wait_background_idle() {
  listener_lanes_.wait_idle();
  buffer_.wait_idle();
}

// ---- resolving -------------------------------------------------------------

Result<std::pair<ConfigPtr, std::shared_ptr<const model::BaseAgent>>> ExecutionService::resolve_config_and_base_agent(
    const ContextPtr& ctx, const SpawnRequest& req) {
  // A nil config id means the request names only a role, and that role's default config is used.
  // Failing to find a config ends the spawn, since nothing can run without one; a missing base
  // agent does not.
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
  // Tried in order: the config's own base agent, then the default one, then none. A failed lookup
  // of the config's own agent is not reported but falls through to the default.
  std::shared_ptr<const model::BaseAgent> base;
  if (!config->base_agent_id.is_nil() && deps_.base_agent_repo != nullptr) {
    if (auto b = deps_.base_agent_repo->find_by_id(ctx, config->base_agent_id)) {
      base = std::make_shared<const model::BaseAgent>(std::move(*b));
    }
  }
  if (!base && deps_.base_agent_repo != nullptr) {
    // There are three outcomes: an error, a success holding nothing, and an agent. The first two
    // both leave base null, which callers must expect.
    auto d = deps_.base_agent_repo->find_default(ctx);
    if (!d) {
      log_.info("No default base agent found", {log::err(d.error())});
    } else if (*d) {
      base = std::make_shared<const model::BaseAgent>(std::move(**d));
      // Only whether a token exists is logged, not the token.
      log_.info("Using default base agent", {log::str("id", base->id.to_string()), log::str("name", base->name),
                                             log::str("hasApiToken", base->api_token.empty() ? "false" : "true")});
    } else {
      log_.info("No default base agent found", {log::err("no default base agent")});
    }
  }
  return std::pair{std::move(config), std::move(base)};
}

Result<std::shared_ptr<AgentAdapter>> ExecutionService::get_adapter(const ContextPtr& ctx,
                                                                    const model::AgentRoleConfig& config,
                                                                    const model::BaseAgent* base_agent) {
  // A base agent that was resolved is binding: if the registry has no adapter for its type, the
  // run fails with Invalid and is not handed to the default adapter.
  if (base_agent != nullptr) {
    auto adapter = registry_.get_adapter(base_agent);
    if (!adapter) return fail(ErrorKind::Invalid, "不支持的基础Agent类型: " + base_agent->type);
    return adapter;
  }
  // Reached only without a resolved base agent. The config's agent is looked up once more, which
  // can succeed if the earlier lookup failed for a passing reason. Here a failed lookup or an
  // unsupported type just leads on to the default adapter.
  if (!config.base_agent_id.is_nil() && deps_.base_agent_repo != nullptr) {
    if (auto b = deps_.base_agent_repo->find_by_id(ctx, config.base_agent_id)) {
      if (auto adapter = registry_.get_adapter(&*b)) return adapter;
    }
  }
  if (deps_.default_adapter) return deps_.default_adapter;
  return fail(ErrorKind::NotFound, "未找到可用的基础Agent，请先设置一个默认的基础Agent");
}

// ---- spawning --------------------------------------------------------------

Result<model::AgentInvocation> ExecutionService::spawn_agent(const ContextPtr& ctx, SpawnRequest req) {
  // With false, an empty strategy is filled in by should_auto_resume. With true, an empty strategy
  // stays empty, and run_body treats anything other than resume as a new session.
  return spawn_locked(ctx, std::move(req), /*strategy_decided=*/false);
}

// The caller's context covers the lookups and the creation of the record; the run gets its own.
// Until the record is created a failure leaves nothing behind, and after that each way out must
// either start the thread or close the record.
Result<model::AgentInvocation> ExecutionService::spawn_locked(const ContextPtr& ctx, SpawnRequest req,
                                                              bool strategy_decided) {
  // An early way out that saves the lookups. It is not sufficient alone, because shutdown may
  // begin right after it; the refusal by runs_.add further down is the one that counts.
  if (stopping_) return fail(ErrorKind::Unavailable, "execution service is shutting down");
  const auto t0 = clock_.mono_now();
  auto resolved = resolve_config_and_base_agent(ctx, req);
  if (!resolved) return tl::unexpected(resolved.error());
  auto [config, base_agent] = std::move(*resolved);
  log_.info("[PERF] resolveConfigAndBaseAgent", {log::dur("duration", clock_.mono_now() - t0)});

  // A strategy given in the request is kept together with its session id. Otherwise both are
  // overwritten, so a session id sent without a strategy has no effect unless strategy_decided is
  // set.
  if (req.session_strategy.empty() && !strategy_decided) {
    auto [strategy, session] = should_auto_resume(ctx, req.thread_id, config->id);
    req.session_strategy = std::move(strategy);
    req.session_id = std::move(session);
    if (req.session_strategy == kSessionStrategyResume) {
      log_.info("SpawnAgent: 自动判断使用 resume 会话策略",
                {log::str("agentName", config->name), log::str("agentID", config->id.to_string()),
                 log::str("threadID", req.thread_id.to_string())});
    }
  }

  const auto t1 = clock_.mono_now();
  // The record is stored as pending before a Run or thread exists, so the conditional writes of
  // the run and of cancel_agent have a row to work on.
  model::AgentInvocation inv;
  inv.id = Uuid::random();
  inv.thread_id = req.thread_id;
  inv.agent_config_id = config->id;
  inv.role = config->role;
  inv.agent_name = config->name;
  inv.status = std::string(st::kPending);
  inv.input = req.input;
  inv.created_at = clock_.now();
  inv.started_at = inv.created_at;
  if (auto s = deps_.invocation_repo->create(ctx, inv); !s) {
    return fail_wrap("failed to create invocation", s.error());
  }
  log_.info("[PERF] createInvocationRecord", {log::dur("duration", clock_.mono_now() - t1)});
  log_.info("[PERF] SpawnAgent total",
            {log::dur("duration", clock_.mono_now() - t0), log::str("invocationID", inv.id.to_string())});

  // The cancel function is stored in the Run's identity, which lets cancel_agent, the sweep and
  // shutdown stop the run without knowing its thread.
  auto [run_ctx, cancel] = with_cancel(background());
  auto entry = std::make_shared<Run>(Run::Identity{inv.id, inv.thread_id, config, base_agent, clock_.now(),
                                                   clock_.mono_now(), cancel});
  // Answered questions of a run of this thread still in the table carry
  // over into a resumed run, so its reply shows them.
  std::function<void(Run&)> inherit;
  if (req.session_strategy == kSessionStrategyResume) {
    // Refers to the local entry, which is moved away further down, so it must be called only while
    // runs_.add is running.
    inherit = [this, &entry](Run& other) {
      // The answered blocks are copied under the other run's lock and appended under the new run's
      // lock afterwards. The two locks are not held together here, so two runs cannot block each
      // other. Only questions with status success are taken; open ones stay behind.
      std::vector<ContentBlockData> answered;
      {
        auto o = other.lock();
        for (const auto& b : o->blocks) {
          if (b.type == block_type::kQuestion && b.status == block_status::kSuccess) answered.push_back(b);
        }
      }
      auto e = entry->lock();
      for (auto& b : answered) {
        log_.info("SpawnAgent: 继承已回答的 question block", {log::str("blockId", b.id), log::str("output", b.output)});
        e->blocks.push_back(std::move(b));
      }
    };
  }
  // The table refuses runs once shutdown has taken its list of runs to
  // stop: a run added after that would go unstopped and keep shutdown
  // waiting.
  if (!runs_.add(entry, inherit)) {
    // The pending record already exists and no thread will ever finish it, so it is closed as
    // failed here. Without this it would stay pending.
    cancel();
    inv.status = std::string(st::kFailed);
    inv.output = "execution service is shutting down";
    inv.completed_at = clock_.now();
    if (auto w = deps_.invocation_writer->update_failed(ctx, inv); !w) {
      log_.error("Failed to update invocation status", {log::err(w.error())});
    }
    return fail(ErrorKind::Unavailable, "execution service is shutting down");
  }

  // Sent before the thread starts, so that Started is announced ahead of the Running that run_body
  // sends.
  broadcast_status(inv.thread_id, inv.id, RunStatus::Started, config->role, config->name, config->id.to_string(),
                   req.input);

  auto run = std::make_shared<RunArgs>();
  run->ctx = run_ctx;
  // A copy: the thread goes on changing its own record while the caller gets the pending one
  // returned below.
  run->inv = inv;
  run->run = std::move(entry);
  run->req = std::move(req);
  // The lambda owns the RunArgs, but holds only a bare pointer to the service. The service stays
  // alive because shutdown waits on the task count in runs_, so nothing that touches it may follow
  // leave_task.
  std::thread([this, run] {
    execute_agent(run);
    runs_.leave_task();  // the last use of *this on this thread
  }).detach();
  return inv;
}

// ---- the run ----------------------------------------------------------------

void ExecutionService::execute_agent(const std::shared_ptr<RunArgs>& run) {
  // Whichever way run_body ends, by return or by exception, the steps after the catch blocks still
  // run: leave the table, save the last block, flush, tell the listeners.
  const auto start = clock_.mono_now();
  try {
    run_body(run);
  } catch (const std::exception& e) {
    // An exception that left a detached thread would end the whole process, so it becomes an
    // ordinary failure. During shutdown nothing is recorded, which leaves the invocation running
    // for the next start.
    if (!stopping_) handle_agent_error(run->inv, Error(ErrorKind::Internal, std::string("panic in executeAgent: ") + e.what()));
  } catch (...) {
    if (!stopping_) handle_agent_error(run->inv, Error(ErrorKind::Internal, "panic in executeAgent: unknown"));
  }
  // Gives null if cancel_agent, the sweep or shutdown has already taken the run out. Whoever
  // removes the Run does the closing work on it, so it is not done twice.
  if (RunPtr r = runs_.remove(run->inv.id)) {
    // The last block may have grown since it was last handed over.
    auto s = r->lock();
    if (s->last_block_unsaved && !s->blocks.empty()) {
      hand_block(*r, s->blocks.back());
      s->last_block_unsaved = false;
    }
  }
  log_.info("executeAgent completed", {log::str("invocationID", run->inv.id.to_string()),
                                       log::dur("totalDuration", clock_.mono_now() - start)});
  // Has to follow the hand-over above, or the final text of the last block would miss this flush.
  buffer_.flush(run->inv.id);
  if (!stopping_) tell_listeners_run_ended(*run);
}

void ExecutionService::tell_listeners_run_ended(const RunArgs& run) {
  {
    // Without listeners the database read below is skipped. The lock covers this check only and is
    // not held during the read.
    std::shared_lock lock(listeners_mu_);
    if (chunk_listeners_.empty()) return;
  }
  // The stored status is the one to tell: a cancel, the sweep or a late
  // completion may each have written it, and the tool has stopped streaming,
  // so this chunk follows every other one of the run on its lane.
  CancelFn cancel;
  auto stored = deps_.invocation_repo->find_by_id(short_ctx(2s, cancel), run.inv.id);
  cancel();
  if (!stored) {
    log_.error("Failed to read invocation status for chunk listeners", {log::err(stored.error())});
    return;
  }
  Chunk end;
  end.type = std::string(kChunkStatus);
  // Completed and failed are passed on as they are, while cancelled and interrupted both become
  // "stopped": a listener learns that the reply broke off, not why.
  if (stored->status == st::kCompleted || stored->status == st::kFailed) {
    end.content = stored->status;
  } else if (stored->status == st::kCancelled || stored->status == st::kInterrupted) {
    end.content = "stopped";
  } else {
    return;  // the final write was lost; there is no end to tell
  }
  notify_chunk_listeners(run.inv.thread_id, run.inv.id, end, run.config()->id.to_string(), run.config()->name);
}

// Returns a copy taken under the run's lock, so callers can encode and save the blocks without
// holding up the stream. A detached run counts as having none.
std::vector<ContentBlockData> ExecutionService::blocks_of(Run& run) {
  auto s = run.lock();
  if (s->detached) return {};
  return s->blocks;
}

ExecutionOutcome ExecutionService::run_adapter(const std::shared_ptr<RunArgs>& run, AgentAdapter& adapter,
                                               const ExecutionRequest& req) {
  // Filled by the callback, one call at a time; read after the adapter returned.
  std::string reply;
  const std::string agent_id = run->config()->id.to_string();
  const std::string& agent_name = run->config()->name;
  Run& state = *run->run;
  // Blocks until the tool is done. The callback borrows locals of this function, so the adapter
  // must not call it after returning.
  auto outcome = adapter.execute_with_stream(run->ctx, req, [&](const Chunk& chunk) {
    // The content of every chunk is added, whatever its type; sorting into blocks is left to
    // on_chunk.
    reply += chunk.content;
    on_chunk(state, chunk, chunk_kind_of(chunk.type), agent_id, agent_name);
  });
  // Replaces the output instead of adding to it. If a resume attempt streamed "abc" and the
  // fallback call then streamed "xyz", the record holds "xyz".
  run->inv.output = std::move(reply);
  return outcome;
}

// Goes from pending to the end of the tool's run. Each early return has either handed the failure
// to an error handler or found that the record is no longer active, so the caller needs no result.
void ExecutionService::run_body(const std::shared_ptr<RunArgs>& run) {
  auto& inv = run->inv;
  const auto& config = *run->config();
  const std::string inv_id = inv.id.to_string();
  const std::string agent_id = config.id.to_string();

  log_.info("executeAgent started", {log::str("invocationID", inv_id)});
  inv.status = std::string(st::kRunning);
  // The writer answers in three ways: an error, false when the record is no longer active, and
  // true. Only false stops the run; a failed write is logged and the agent still starts, since
  // later writes carry the status again.
  if (auto w = deps_.invocation_writer->update_if_active(run->ctx, inv); !w) {
    log_.error("Failed to update invocation status to running", {log::err(w.error())});
  } else if (!*w) {
    // Cancelled before the run began: nothing to run, nothing to announce.
    log_.info("executeAgent: invocation no longer active, not starting", {log::str("invocationID", inv_id)});
    return;
  }
  broadcast_status(inv.thread_id, inv.id, RunStatus::Running, config.role, config.name, agent_id, "");

  auto t = clock_.mono_now();
  auto layers = build_context_layers(run->ctx, config, &run->req, inv.thread_id);
  if (!layers) {
    log_.error("buildContextLayers failed", {log::err(layers.error())});
    handle_agent_error(inv, wrap("failed to build context layers", layers.error()));
    return;
  }
  log_.info("[PERF] buildContextLayers", {log::dur("duration", clock_.mono_now() - t)});
  auto context = std::make_shared<const ContextLayers>(std::move(*layers));

  inv.full_prompt = format_full_prompt(context.get(), run->req.input);
  // Conditional because inv still says running: a plain write could bring a record back to life
  // that was cancelled while the context was being built. Losing the prompt is not worth failing
  // the run, so errors are only logged.
  if (auto w = deps_.invocation_writer->update_if_active(run->ctx, inv); !w) {
    log_.error("Failed to update invocation with full prompt", {log::err(w.error())});
  }
  broadcast_full_prompt(inv.thread_id, inv.id, inv.full_prompt);

  t = clock_.mono_now();
  auto adapter = get_adapter(run->ctx, config, run->base_agent());
  if (!adapter) {
    log_.error("getAdapter failed", {log::err(adapter.error())});
    handle_agent_error(inv, wrap("failed to get adapter", adapter.error()));
    return;
  }
  log_.info("[PERF] getAdapter", {log::dur("duration", clock_.mono_now() - t)});
  // From here on cancel_agent and shutdown can reach the tool's process through the Run. Before
  // this they find no adapter and can only cancel the context.
  run->run->lock()->adapter = *adapter;

  t = clock_.mono_now();
  const std::string key = session_key(inv.thread_id, config.id);
  std::string session_id;
  // The cache comes before the request: with "s2" cached and "s1" in the request, "s2" is used. If
  // both are empty the strategy stays resume but the session id is empty, which also rules out the
  // fallback below.
  if (run->req.session_strategy == kSessionStrategyResume) {
    {
      std::shared_lock lock(sessions_mu_);
      if (auto it = cli_sessions_.find(key); it != cli_sessions_.end()) session_id = it->second;
    }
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
                                             log::str("sessionStrategy", exec_req.session_strategy)});
  log_.info("[PERF] CLI execution starting", {log::str("invocationID", inv_id)});

  t = clock_.mono_now();
  auto outcome = run_adapter(run, **adapter, exec_req);
  // Retries once at most, and only if a session id was really tried, the error is one that a fresh
  // session can cure, and no shutdown is going on.
  if (outcome.error && !session_id.empty() && is_resume_fallback_error(&*outcome.error) && !stopping_) {
    log_.warn("Session resume failed, falling back to new session",
              {log::str("invocationId", inv_id), log::str("sessionId", session_id), log::err(*outcome.error)});
    // The cache entry goes first, so that a later run does not pick up the same dead session. Only
    // the id is cleared in the request; its strategy still says resume.
    forget_session(key);
    exec_req.session_id.clear();
    outcome = run_adapter(run, **adapter, exec_req);
    if (outcome.ok()) log_.info("Session fallback succeeded, created new session");
  }
  // A result may be absent whether or not there is an error, so each use of it tests for that
  // first.
  const std::string result_session = outcome.result ? outcome.result->session_id : std::string("nil_result");
  log_.info("[PERF] CLI execution completed",
            {log::dur("duration", clock_.mono_now() - t), log::str("invocationID", inv_id),
             log::str("hasResult", outcome.result ? "true" : "false"), log::str("resultSessionId", result_session),
             log::str("hasError", outcome.error ? "true" : "false")});

  // Shutting down: leave the invocation "running" for the next start.
  if (stopping_) return;

  if (outcome.error) {
    bool waiting = false;
    {
      // When a question is waiting for the user, the error is only the effect of the tool having
      // been stopped for it. Such a run ends as interrupted, not failed. The flag is read under
      // the lock because other threads share this state.
      auto s = run->run->lock();
      waiting = !s->detached && s->waiting_for_user_input;
    }
    if (waiting) {
      finish_interrupted(run, outcome);
      return;
    }
    log_.error("Adapter.ExecuteWithStream failed", {log::err(*outcome.error)});
    // A failed run may still have opened a session worth resuming, so its id is kept. The stored
    // status is read first, because a cancelled run must not offer its session again.
    if (outcome.result && !outcome.result->session_id.empty()) {
      CancelFn cancel;
      auto stored = deps_.invocation_repo->find_by_id(short_ctx(2s, cancel), inv.id);
      cancel();
      if (stored && stored->status == st::kCancelled) {
        log_.info("Execution failed but invocation was cancelled, skip sessionId save");
      } else {
        inv.session_id = outcome.result->session_id;
        // inv still says running here, so this write adds the session id without ending the
        // record. It has to come before the failure is stored, while the record is still active.
        auto save_ctx = short_ctx(5s, cancel);
        if (auto w = deps_.invocation_writer->update_if_active(save_ctx, inv); !w) {
          log_.error("Failed to save sessionId on failure", {log::err(w.error())});
        }
        cancel();
        if (deps_.session_recorder != nullptr) {
          deps_.session_recorder->record_failed_session(inv.thread_id.to_string(), agent_id, inv.session_id);
        }
      }
    }
    // After a fallback the session id in exec_req is empty, so the report and its suggestions
    // describe a new session, not the one that could not be resumed.
    handle_agent_error_with_context(inv, wrap("adapter execution failed", *outcome.error), &exec_req);
    return;
  }
  finish_completed(run, outcome, inv.output);
}

// The status is written before the message, so that a cancel arriving in between is noticed and no
// message is left behind. If the write fails with an error, the message is still saved and the
// interruption still announced.
void ExecutionService::finish_interrupted(const std::shared_ptr<RunArgs>& run, const ExecutionOutcome& outcome) {
  auto& inv = run->inv;
  const std::string inv_id = inv.id.to_string();
  log_.info("CLI canceled due to AskUserQuestion waiting for user input",
            {log::str("invocationID", inv_id), log::str("sessionId", outcome.result ? outcome.result->session_id : "")});
  inv.status = std::string(st::kInterrupted);
  inv.completed_at = clock_.now();
  // The text so far becomes the message below; the record keeps no partial
  // reply (it would show the tool's own "stdin is closed" rejection).
  inv.output.clear();
  // An id already in the record is kept when the outcome brings none.
  if (outcome.result && !outcome.result->session_id.empty()) inv.session_id = outcome.result->session_id;
  CancelFn cancel;
  // One five-second limit covers both the status write and the saving of the message, so the
  // context is cancelled only after both, or on the early return.
  auto save_ctx = short_ctx(5s, cancel);
  auto w = deps_.invocation_writer->update_if_active(save_ctx, inv);
  if (!w) {
    log_.error("Failed to save interrupted invocation", {log::err(w.error())});
  } else if (!*w) {
    // Cancelled meanwhile: a cancelled run keeps no message.
    log_.info("Interrupted run was cancelled meanwhile, skip", {log::str("invocationID", inv_id)});
    cancel();
    return;
  } else {
    log_.info("Invocation saved as interrupted for --resume");
  }
  std::vector<ContentBlockData> blocks = blocks_of(*run->run);
  if (!blocks.empty()) {
    // Only text blocks form the message text, while the full list is saved beside it. Blocks of
    // text "Hi ", a question and text "there" give the text "Hi there" and three stored blocks.
    std::string text;
    for (const auto& b : blocks) {
      if (b.type == block_type::kText) text += b.content;
    }
    if (auto msg = save_agent_message(save_ctx, inv.thread_id, *run->config(), text, blocks)) {
      broadcast_agent_message(inv.thread_id, *msg, run->config()->name, run->config()->role);
    }
    log_.info("Interrupted: saved agent message to database",
              {log::str("invocationID", inv_id), log::i64("contentBlocksCount", static_cast<std::int64_t>(blocks.size()))});
  }
  cancel();
  broadcast_status(inv.thread_id, inv.id, RunStatus::Interrupted, inv.role, "", inv.agent_config_id.to_string(), "");
}

// The order matters: the cancel check and the final write come first, then the message, the
// Completed status, the chain record and the routing. A cancelled run returns before any of those
// later steps, so it leaves no reply and starts no further agent.
void ExecutionService::finish_completed(const std::shared_ptr<RunArgs>& run, const ExecutionOutcome& outcome,
                                        const std::string& output) {
  auto& inv = run->inv;
  const auto& config = *run->config();
  const std::string inv_id = inv.id.to_string();
  const std::string key = session_key(inv.thread_id, config.id);

  if (outcome.result && !outcome.result->session_id.empty()) {
    const std::string& sid = outcome.result->session_id;
    {
      // The inner scope releases the lock before the recorder is called, so other runs do not wait
      // for it.
      std::unique_lock lock(sessions_mu_);
      cli_sessions_[key] = sid;
    }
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
  log_.info("Execution completed", {log::i64("outputLength", static_cast<std::int64_t>(output.size())),
                                    log::str("invocationID", inv_id), log::str("invocationSessionId", inv.session_id)});

  {
    // Catches a cancel that arrived while the tool was finishing. It cannot catch one that comes
    // right after the read, which is why the write below is conditional and checked again.
    CancelFn cancel;
    auto stored = deps_.invocation_repo->find_by_id(short_ctx(2s, cancel), inv.id);
    cancel();
    if (stored && stored->status == st::kCancelled) {
      log_.info("Execution completed but invocation was cancelled, skip status update");
      return;
    }
  }

  inv.status = std::string(st::kCompleted);
  // run_body passes inv.output itself as output, so this assigns the string to itself, which is
  // allowed. Do not clear or move inv.output in this method: the message, the chain record and the
  // routing below still read it through output.
  inv.output = output;
  inv.completed_at = clock_.now();
  // A fresh context: a cancel or the sweep may have ended the run's own after
  // the CLI finished, and a write lost to that would still be announced.
  CancelFn save_cancel;
  const auto save_ctx = short_ctx(5s, save_cancel);
  auto saved = deps_.invocation_writer->update_completed(save_ctx, inv);
  save_cancel();
  if (auto& w = saved; !w) {
    log_.error("Failed to update invocation", {log::err(w.error())});
  } else if (!*w) {
    // The write was refused because the record is already finished; this read finds out how. Only
    // a cancel ends the method here. After any other ending, or a write error, the reply is still
    // saved and announced.
    CancelFn cancel;
    auto stored = deps_.invocation_repo->find_by_id(short_ctx(2s, cancel), inv.id);
    cancel();
    if (stored && stored->status == st::kCancelled) {
      log_.info("Execution completed but invocation was cancelled, skip status update");
      return;
    }
    log_.error("Failed to update invocation", {log::err("invocation already finished")});
  } else {
    log_.info("Invocation updated successfully",
              {log::str("invocationID", inv_id), log::str("status", inv.status), log::str("sessionId", inv.session_id)});
  }

  std::vector<ContentBlockData> blocks = blocks_of(*run->run);
  // A resumed reply also shows the questions answered in the previous one. The walk starts at the
  // back of the list and skips other roles and empty block lists. The first agent message with
  // blocks settles it, even if its list cannot be decoded.
  if (run->req.session_strategy == kSessionStrategyResume && deps_.msg_repo != nullptr) {
    if (auto msgs = deps_.msg_repo->find_by_thread_id(run->ctx, inv.thread_id, 10)) {
      for (auto it = msgs->rbegin(); it != msgs->rend(); ++it) {
        if (it->role != model::message_role::kAgent || !it->content_blocks || it->content_blocks->empty()) continue;
        if (auto previous = blocks_from_json_text(*it->content_blocks)) {
          if (previous->empty()) continue;
          for (auto& b : *previous) {
            if (b.type != block_type::kQuestion || b.status != block_status::kSuccess) continue;
            // spawn_locked may have carried the same questions over from a run still in the table.
            // If blocks already holds q1 and the stored message has q1 and q2, only q2 is added.
            const bool known = std::any_of(blocks.begin(), blocks.end(), [&](const auto& x) { return x.id == b.id; });
            if (!known) blocks.push_back(std::move(b));
          }
        }
        break;
      }
    }
  }

  // Only a stored message is broadcast; if saving fails, the Completed status still goes out
  // without it.
  if (auto msg = save_agent_message(run->ctx, inv.thread_id, config, output, blocks)) {
    broadcast_agent_message(inv.thread_id, *msg, config.name, config.role);
  }
  broadcast_status(inv.thread_id, inv.id, RunStatus::Completed, config.role, config.name, config.id.to_string(), "");

  // The chain keeps the reply (or its hand-off block) before routing, so the
  // agents it starts see it as the chain's newest turn.
  record_chain_response(inv.thread_id, config, output);
  check_routing(run->ctx, inv.thread_id, config, output);
  const std::string agent_id = config.id.to_string();
  // Released only after routing, so the agent still counts as invoked while check_routing looks at
  // its reply.
  if (release_invoked_agent(inv.thread_id, agent_id)) {
    log_.info("A2A: Agent 完成后从 InvokedAgents 移除，允许再次被调用",
              {log::str("agentId", agent_id), log::str("agentName", config.name),
               log::str("threadId", inv.thread_id.to_string())});
  }
}

std::optional<model::Message> ExecutionService::save_agent_message(const ContextPtr& ctx, const Uuid& thread_id,
                                                                   const model::AgentRoleConfig& config,
                                                                   const std::string& text,
                                                                   const std::vector<ContentBlockData>& blocks) {
  // Without a message store, or if the write fails, the result is empty, which tells callers not
  // to broadcast.
  if (deps_.msg_repo == nullptr) return std::nullopt;
  model::Message m;
  m.thread_id = thread_id;
  m.role = std::string(model::message_role::kAgent);
  m.agent_id = config.id.to_string();
  m.content = text;
  m.message_type = std::string(model::message_type::kText);
  m.metadata = dump_json(Json{{"agentName", config.name}, {"agentRole", config.role}});
  // Left unset when there are no blocks, so broadcast_agent_message can tell "no list" from a
  // stored one.
  if (!blocks.empty()) m.content_blocks = dump_json(blocks_to_json(blocks));
  if (auto s = deps_.msg_repo->create(ctx, m); !s) {
    log_.error("Failed to save agent message", {log::err(s.error())});
    return std::nullopt;
  }
  return m;
}

void ExecutionService::broadcast_agent_message(const Uuid& thread_id, const model::Message& msg,
                                               std::string_view agent_name, std::string_view agent_role) {
  if (deps_.events == nullptr) return;
  // No blocks without a stored list; a list that does not decode gives none
  // either.
  std::optional<std::vector<ContentBlockData>> blocks;
  if (msg.content_blocks) {
    if (auto decoded = blocks_from_json_text(*msg.content_blocks)) blocks = std::move(*decoded);
  }
  // A creation time that was never filled in counts as 0 ms, and the current time is sent in its
  // place.
  const std::int64_t created = ms_of(msg.created_at.time_since_epoch());
  // The event points at the local block list, so a receiver that wants to keep the list must copy
  // it before this call returns.
  deps_.events->agent_message(AgentMessageEvent{
      .thread_id = thread_id,
      .message_id = msg.id,
      .agent_id = msg.agent_id,
      .content = msg.content,
      .blocks = blocks ? &*blocks : nullptr,
      .agent_name = agent_name,
      .agent_role = agent_role,
      .timestamp_ms = created != 0 ? created : now_ms(),
  });
}

void ExecutionService::broadcast_status(const Uuid& thread_id, const Uuid& invocation_id, RunStatus status,
                                        std::string_view role, std::string_view agent_name, std::string_view agent_id,
                                        std::string_view detail) {
  log_.info("broadcastStatus called", {log::str("threadId", thread_id.to_string()),
                                       log::str("invocationId", invocation_id.to_string()),
                                       log::str("status", to_text(status))});
  // Tested after the log line, so status changes can be followed in the log even where no receiver
  // is set.
  if (deps_.events == nullptr) return;
  deps_.events->run_status(RunStatusEvent{
      .thread_id = thread_id,
      .invocation_id = invocation_id,
      .status = status,
      .role = role,
      .agent_name = agent_name,
      .agent_id = agent_id,
      .detail = detail,
      .timestamp_ms = now_ms(),
  });
}

// ---- failure, cancellation, sweep -------------------------------------------

void ExecutionService::handle_agent_error(const model::AgentInvocation& inv, const Error& err) {
  // Used when no execution request is at hand for a report. If the read fails, the method goes on
  // as though the run were not cancelled; the conditional write in store_failure then decides.
  CancelFn cancel;
  auto stored = deps_.invocation_repo->find_by_id(short_ctx(2s, cancel), inv.id);
  cancel();
  if (stored && stored->status == st::kCancelled) {
    log_.info("handleAgentError: invocation already cancelled, skip error handling",
              {log::str("invocationID", inv.id.to_string())});
    return;
  }
  store_failure(inv, err.message(), "");
}

// Differs from handle_agent_error in that the request is available: the error is expanded into a
// report with suggestions, and the same report is both stored and announced.
void ExecutionService::handle_agent_error_with_context(const model::AgentInvocation& inv, const Error& err,
                                                       const ExecutionRequest* req) {
  CancelFn cancel;
  auto stored = deps_.invocation_repo->find_by_id(short_ctx(2s, cancel), inv.id);
  cancel();
  if (stored && stored->status == st::kCancelled) {
    log_.info("handleAgentErrorWithContext: invocation already cancelled, skip error handling",
              {log::str("invocationID", inv.id.to_string())});
    return;
  }
  log_error_diagnostics(inv, err, req, clock_, log_);
  const std::string session_id = req != nullptr ? req->session_id : std::string();
  const auto suggestions = generate_error_suggestions(&err, session_id, !session_id.empty());
  const std::string report = build_detailed_error_output(err, req, suggestions);
  store_failure(inv, report, report);
}

void ExecutionService::store_failure(const model::AgentInvocation& inv, const std::string& output,
                                     std::string_view announced) {
  // Works on a copy, so the caller's record keeps its status and partial output.
  model::AgentInvocation failed = inv;
  failed.status = std::string(st::kFailed);
  failed.output = output;
  failed.completed_at = clock_.now();
  // A fresh context: the run's own may be the very thing that was cancelled.
  CancelFn cancel;
  const auto save_ctx = short_ctx(5s, cancel);
  auto w = deps_.invocation_writer->update_failed(save_ctx, failed);
  cancel();
  // An error while writing does not hold back the announcement: viewers still learn that the run
  // failed. Only a refused write stays silent, since the run then has another ending.
  if (!w) {
    log_.error("Failed to update invocation on error", {log::err(w.error())});
  } else if (!*w) {
    return;  // cancelled or finished meanwhile: it stays as it is
  }
  broadcast_status(inv.thread_id, inv.id, RunStatus::Failed, inv.role, "", inv.agent_config_id.to_string(), announced);
}

void ExecutionService::mark_invocation_failed(const Uuid& invocation_id, std::string_view reason) {
  // The sweep passes on only an id, so the record is loaded first; its thread, role and config id
  // are needed for the broadcast.
  auto inv = deps_.invocation_repo->find_by_id(background(), invocation_id);
  if (!inv) {
    log_.error("Failed to get invocation for timeout cleanup", {log::err(inv.error())});
    return;
  }
  inv->status = std::string(st::kFailed);
  inv->output = std::string(reason);
  inv->completed_at = clock_.now();
  // The run's own failure report may have landed first (the sweep cancelled
  // it): both failures are written and announced, whichever comes last.
  auto w = deps_.invocation_writer->update_failed(background(), *inv);
  if (!w) {
    log_.error("Failed to update invocation status on timeout", {log::err(w.error())});
  } else if (!*w) {
    return;  // cancelled or finished meanwhile
  }
  broadcast_status(inv->thread_id, inv->id, RunStatus::Failed, inv->role, "", inv->agent_config_id.to_string(), "");
}

void ExecutionService::fail_in_background(const Uuid& invocation_id) {
  // Counted with the runs: the task uses this object, so shutdown waits for
  // it as it waits for them.
  runs_.enter_task();
  // The task is counted before it is submitted. Counting inside the task would leave a gap in
  // which shutdown could see no tasks and let the object go while this one was still queued.
  const bool queued = deps_.pool->submit([this, invocation_id] {
    mark_invocation_failed(invocation_id, kInactiveReason);
    runs_.leave_task();
  });
  // A refused task will never give its count back, so it is done here; otherwise shutdown would
  // wait for ever.
  if (!queued) runs_.leave_task();
}

// The status is written before anything is stopped. Killing the tool makes the run's thread see an
// error, and that thread then reads the stored status: finding cancelled, it stores no failure.
// The other way round, it could record the run as failed first.
Status ExecutionService::cancel_agent(const ContextPtr& ctx, const Uuid& invocation_id) {
  auto inv = deps_.invocation_repo->find_by_id(ctx, invocation_id);
  if (!inv) return fail_wrap("failed to find invocation", inv.error());
  // Cancelling a finished run counts as success and changes nothing, so repeated calls do no harm.
  if (st::is_final(inv->status)) {
    log_.info("CancelAgent: invocation already finished",
              {log::str("invocationID", invocation_id.to_string()), log::str("status", inv->status)});
    return {};
  }
  inv->status = std::string(st::kCancelled);
  inv->completed_at = clock_.now();
  auto w = deps_.invocation_writer->update_if_active(ctx, *inv);
  if (!w) {
    log_.error("Failed to update invocation status", {log::err(w.error())});
    return fail_wrap("failed to update invocation status", w.error());
  }
  if (!*w) {
    // It finished between the read and the write.
    log_.info("CancelAgent: invocation already finished", {log::str("invocationID", invocation_id.to_string())});
    return {};
  }
  log_.info("CancelAgent: invocation status updated to cancelled (before kill)");
  broadcast_status(inv->thread_id, inv->id, RunStatus::Cancelled, inv->role, "", inv->agent_config_id.to_string(), "");
  // Null if the run's thread is already past its own removal, or the sweep was quicker. The shared
  // pointer keeps the Run alive here after it has left the table.
  if (RunPtr r = runs_.remove(invocation_id)) {
    // The lock lasts for this statement only. Stopping the process may take time, and the run's
    // callback needs the same lock to finish.
    const std::shared_ptr<AgentAdapter> adapter = r->lock()->adapter;
    log_.info("CancelAgent: stopping agent", {log::str("invocationID", invocation_id.to_string()),
                                              log::str("hasCmd", "false"),
                                              log::str("hasAdapter", adapter ? "true" : "false")});
    std::shared_ptr<AgentProcess> process;
    if (adapter) {
      process = adapter->get_current_process();
      log_.info("CancelAgent: got cmd from adapter", {log::str("cmdIsNil", process ? "false" : "true")});
    }
    if (process) {
      log_.info("CancelAgent: calling killChild", {log::i64("pid", process->pid())});
      r->kill_child(process, log_);
    } else {
      log_.warn("CancelAgent: cmd is nil, cannot kill process");
    }
    // Done whether or not a process was found, as it is the only way to stop a run that has not
    // yet reached its adapter.
    r->cancel();
  } else {
    log_.info("CancelAgent: agent not in runningAgents map, database already updated");
  }
  // The next run of this agent in the thread must not pick up the cancelled session from the
  // cache.
  if (!inv->agent_config_id.is_nil()) {
    const std::string key = session_key(inv->thread_id, inv->agent_config_id);
    forget_session(key);
    log_.info("CancelAgent: cleared CLI session cache", {log::str("sessionKey", key)});
  }
  return {};
}

void ExecutionService::stop_swept(Run& run) {
  run.stop_heartbeat();
  run.cancel();
}

void ExecutionService::cleanup_stale_agents() {
  const auto now = clock_.mono_now();
  // The test only picks and removes; stopping comes after the table has been gone through. Once
  // removed, a run is no longer found by cancel_agent, and its own thread gets null from remove.
  const auto swept = runs_.remove_if([&](Run& r) {
    std::chrono::nanoseconds inactive{};
    bool had_tools = false;
    if (!r.is_stale(now, kAgentExecutionTimeout, &inactive, &had_tools)) return false;
    log_.info("清理无活动 Agent", {log::str("invocationID", r.invocation_id().to_string()),
                                  log::str("threadID", r.thread_id().to_string()), log::dur("inactiveTime", inactive),
                                  log::dur("totalRunningTime", now - r.started_at()),
                                  log::str("hadActiveTools", had_tools ? "true" : "false")});
    return true;
  });
  for (const auto& r : swept) {
    stop_swept(*r);
    // The record is written from the pool, so a slow database does not hold up the timer's sweep.
    fail_in_background(r->invocation_id());
  }
}

// ---- shut-down ----------------------------------------------------------------

void ExecutionService::shutdown(std::chrono::milliseconds wait) {
  // Runs once. A second caller waits until the first is through, and its own wait value is not
  // used.
  std::call_once(shutdown_once_, [&] {
    // Set before any run is stopped: the threads that wake up with errors see it and leave their
    // records as running instead of storing failures.
    stopping_ = true;
    // A spawn either lands in this list or is refused by the closed table.
    const auto runs = runs_.close();
    sweep_.cancel();
    for (const auto& r : runs) {
      const std::shared_ptr<AgentAdapter> adapter = r->lock()->adapter;
      if (adapter) r->kill_child(adapter->get_current_process(), log_);
      r->stop_heartbeat();
      r->cancel();
    }
    // The limit decides only when the warning is logged, not when shutdown gives up.
    if (!runs_.wait_tasks(wait)) {
      log_.warn("ExecutionService: runs still going at shutdown",
                {log::i64("runs", static_cast<std::int64_t>(runs_.live_tasks()))});
      // Their threads use this object: it cannot go before they do.
      runs_.wait_tasks();
    }
    {
      // Comes after the wait, when no run is left that could still be using a heartbeat.
      std::lock_guard l(heartbeats_mu_);
      for (auto& h : heartbeats_) h->cancel();
      heartbeats_.clear();
    }
    // Runs feed both the lanes and the block buffer, so these are drained only now that the runs
    // are gone. The flush precedes the last wait so that the wait covers the writes it starts.
    listener_lanes_.wait_idle();
    buffer_.flush(Uuid::nil());
    buffer_.wait_idle();
  });
}

}  // namespace orbana::agent
