#pragma once
// The execution engine's implementation, private to this module: the rest
// of the server holds an Engine (engine.h), built by make_engine. Tests and
// benchmarks reach the internals through EngineImplTestPeer.
//
// The engine spawns, runs and finishes regular runs; the rest is its parts,
// each an object with its own lock where it holds state:
//  - the run table (run_table.h) of per-run state (run.h); a chunk changes
//    its run through Run::apply, under that run's lock only, then leaves as
//    an event and goes to the chunk listeners (chunk_listeners.h);
//  - the run threads (base/owned_threads.h), owned and joined;
//  - the tool heartbeats (tool_heartbeats.h);
//  - the owner of each thread's turn (thread_turns.h): every road that
//    starts a run in a thread holds it, and it keeps the messages waiting
//    for the thread in the store;
//  - the dispatch of a user's message (dispatch.h), through the turn;
//  - the lane of each thread (turn_lanes.h), the one road that gives a
//    free thread's turn to its oldest waiting message;
//  - the questions kept in stored replies and block rows, answered or
//    ended without an answer (stored_questions.h);
//  - routing between agents with the chain state (chain_router.h);
//  - the CLI session cache (session_cache.h);
//  - the thread-context cache (thread_context.h) and the prompt layers
//    built from it (prompt_builder.h);
//  - the announcements of a run's status, reply and prompt (announcer.h);
//  - the final writes of failed runs (run_endings.h);
//  - what the pages and the WebSocket handler read (run_queries.h);
//  - the debug runs (debug_runs.h), which share nothing with the others.
// Files: engine_impl.cpp (spawn, the run thread and how it finishes, the
// answers to questions, the reads), stopping.cpp (a user's cancel, the
// sweep, shutdown), chunk_stream.cpp (the chunk path).
//
// Threading: each run has its own thread from spawn to its last event. The
// run table's lock is taken before a run's own lock; every other lock is
// taken alone, held briefly and never across a database call or an event.
// Listener calls and block writes go to the task pool, in each run's order.
// Debug runs have threads of their own (debug_runs.h); shutdown ends them
// before the regular runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/owned_threads.h"
#include "base/timer.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/agent_role_config.h"
#include "model/base_agent.h"
#include "model/invocation.h"
#include "model/message.h"
#include "service/agent/adapter.h"
#include "service/agent/admission_gate.h"
#include "service/agent/announcer.h"
#include "service/agent/chain_history.h"
#include "service/agent/chain_router.h"
#include "service/agent/chunk_listeners.h"
#include "service/agent/diagnostics.h"
#include "service/agent/content_block.h"
#include "service/agent/content_block_buffer.h"
#include "service/agent/debug_runs.h"
#include "service/agent/dispatch.h"
#include "service/agent/ending_decision.h"
#include "service/agent/ending_spill.h"
#include "service/agent/waiting_endings.h"
#include "service/agent/engine.h"
#include "service/agent/engine_events.h"
#include "service/agent/prompt_builder.h"
#include "service/agent/run.h"
#include "service/agent/run_endings.h"
#include "service/agent/run_queries.h"
#include "service/agent/run_table.h"
#include "service/agent/session_cache.h"
#include "service/agent/spawn_request.h"
#include "service/agent/stored_questions.h"
#include "service/agent/thread_context.h"
#include "service/agent/thread_turns.h"
#include "service/agent/tool_heartbeats.h"
#include "service/agent/turn_lanes.h"

namespace orbana::agent {

class EngineImpl final : public Engine, private DispatchPort {
 public:
  // Starts the stale-agent sweep.
  explicit EngineImpl(EngineDeps deps);
  // Calls shutdown() and joins the run threads.
  ~EngineImpl() override;

  EngineImpl(const EngineImpl&) = delete;
  EngineImpl& operator=(const EngineImpl&) = delete;

  // Engine.
  void set_debug_thread_manager(DebugThreadManager* manager) override { debug_runs_.set_manager(manager); }
  Result<model::AgentInvocation> spawn_agent(const ContextPtr& ctx, SpawnRequest req) override;
  Status spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message) override;
  SpawnOutcome spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message,
                                            WithRun with) override;
  Status cancel_agent(const ContextPtr& ctx, const Uuid& invocation_id) override;
  Result<std::optional<model::WaitingMessage>> cancel_and_tell_next(const ContextPtr& ctx,
                                                                    const Uuid& invocation_id) override;
  Status close_thread(const ContextPtr& ctx, const Uuid& thread_id) override;
  void reopen_thread(const Uuid& thread_id) override;
  void tell_dropped(const Uuid& thread_id, const std::vector<model::WaitingMessage>& dropped,
                    std::string_view why) override;
  Result<std::vector<model::WaitingMessage>> waiting_messages(const ContextPtr& ctx, const Uuid& thread_id) override;
  Status take_back_waiting(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& message_id) override;
  Result<Uuid> plain_message_role(const ContextPtr& ctx, const Uuid& thread_id) override;
  Status cancel_role_runs(const ContextPtr& ctx, const Uuid& config_id) override;
  void repair_leftovers(StartupReconciler& reconciler) override;
  void after_repair(std::function<void()> then) override;
  Status submit_question_answer(const Uuid& thread_id, std::string_view tool_call_id, std::string_view answer) override;
  Status answer_question(const ContextPtr& ctx, const Uuid& thread_id, const QuestionRef& question,
                         std::string_view answer, std::string_view author) override;
  void end_question(const Uuid& invocation_id, std::string_view reason) override;
  void add_chunk_listener(ChunkListener listener) override;
  void add_notice_listener(NoticeListener listener) override;
  Result<model::AgentInvocation> spawn_debug_agent(const ContextPtr& ctx, const SpawnRequest& req) override;
  Status continue_debug_agent(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message) override;
  Result<std::vector<model::AgentInvocation>> get_invocations_by_thread(const ContextPtr& ctx,
                                                                       const Uuid& thread_id,
                                                                       const ThreadRunsPage& page) override;
  Result<model::AgentInvocation> get_invocation_status(const ContextPtr& ctx, const Uuid& invocation_id) override;
  RunQueries& run_queries() override { return queries_; }
  void shutdown() override;
  void refuse_new_runs() override { refusing_ = true; }

 private:
  friend class EngineImplTestPeer;
  struct RunArgs;

  // The stop's deadline: the held endings' last tries end kKeepReserve
  // before it and the run threads are waited for until then; then the
  // tries still going are cut short (their endings kept for the next
  // start, within the reserve) and the threads are waited for as long
  // again before shutdown says so.
  static constexpr std::chrono::seconds kShutdownWait{5};
  // What the stop leaves of its deadline, after the endings' last tries,
  // for keeping the endings they could not store.
  static constexpr std::chrono::milliseconds kKeepReserve{1500};
  // One try at a question's human task, and the pauses between tries.
  static constexpr std::chrono::seconds kQuestionTaskTryLimit{5};
  static constexpr std::chrono::milliseconds kQuestionTaskFirstPause{200};
  static constexpr std::chrono::seconds kQuestionTaskLongestPause{5};

  std::int64_t now_ms() const;

  // ---- spawn and run (engine_impl.cpp)
  Result<std::pair<ConfigPtr, std::shared_ptr<const model::BaseAgent>>> resolve_config_and_base_agent(
      const ContextPtr& ctx, const SpawnRequest& req);
  Result<std::shared_ptr<AgentAdapter>> get_adapter(const ContextPtr& ctx, const model::AgentRoleConfig& config,
                                                    const model::BaseAgent* base_agent);
  // spawn_locked for a run asked for directly or handed on: under the
  // thread's turn, refused (NotFound) once the thread is closed.
  SpawnOutcome spawn_in_turn(const ContextPtr& ctx, SpawnRequest req);
  // Starts a run as asked: no person's turn is recorded in the chain.
  // `strategy_decided`: the caller already applied the resume rule.
  SpawnOutcome spawn_locked(const ContextPtr& ctx, SpawnRequest req, bool strategy_decided);
  // The run a spawn started, or its error, for the callers that store no
  // rows with it.
  static Result<model::AgentInvocation> run_of(SpawnOutcome spawned);
  void execute_agent(const std::shared_ptr<RunArgs>& run);
  // A run's stages, in order: stored and announced "running" (false: it
  // was cancelled first), the tool's request made (its prompt layers and
  // adapter; the error is the run's failure), the tool run (once more
  // without the session when resuming it failed), and what its ending is
  // decided from.
  void run_body(const std::shared_ptr<RunArgs>& run);
  bool mark_running(RunArgs& run);
  Result<ExecutionRequest> prepare_tool(const std::shared_ptr<RunArgs>& run);
  // The folder the run's tool works in: the request's, else its thread's
  // project's, or for a thread without a project its own under
  // EngineDeps::own_folders_root (made here). Never empty: a run without
  // one fails.
  Result<std::string> work_dir_of(const RunArgs& run);
  // The CLI session to resume, none for a new one.
  std::string session_to_use(const RunArgs& run);
  ExecutionOutcome run_tool(const std::shared_ptr<RunArgs>& run, ExecutionRequest& exec_req);
  EndingFacts facts_of(const std::shared_ptr<RunArgs>& run, ExecutionOutcome& outcome,
                       const ExecutionRequest& exec_req);
  ExecutionOutcome run_adapter(const std::shared_ptr<RunArgs>& run, AgentAdapter& adapter,
                               const ExecutionRequest& req);
  // Decides the run's ending from `facts`, stores and announces it
  // (run_endings.h), and hands a completed reply to the agents it mentions.
  RunEndings::Settled end_run(const std::shared_ptr<RunArgs>& run, EndingFacts facts, std::string_view failure_log);
  // The ending to store for decision `d` (its output and reply taken),
  // whose texts in blocks are those of `blocks`.
  RunEndings::Ending ending_of(const RunArgs& run, EndingDecision& d,
                               const std::shared_ptr<const std::vector<ContentBlockData>>& blocks);
  // Notes how the ending settled on the run and in the log.
  void note_settled(RunArgs& run, RunEndings::Settled settled, model::InvocationStatus status,
                    const RunEndings::Ending& ending, std::size_t block_count);
  // Keeps the CLI session of a completed run for the next resume.
  void remember_session(const RunArgs& run, const std::string& session_id);
  // The detailed report of a failed tool run (diagnostics.h); the
  // diagnostics are logged.
  std::string failure_report(const model::AgentInvocation& inv, const FailureFacts& f, const ExecutionRequest* req) const;
  // Stores and announces, in the thread, that a hand-off could not start
  // its agent.
  void note_failed_handoff(const Uuid& thread_id, const model::AgentRoleConfig& from,
                           const model::AgentRoleConfig& to, const Error& err);
  // ... that a hand-off named a role outside the thread's teams, or removed.
  // Hands the answer to the run of the thread that waits on the question;
  // a nil `asked_in` lets any run of the thread take it.
  Status submit_answer(const Uuid& thread_id, const QuestionRef& question, std::string_view answer);
  // Why no run of the thread (of `asked_in` when not nil) takes an answer
  // to `tool_call_id`: one of them had it answered or ended (Conflict,
  // saying which), else NotFound.
  Status unclaimed_question(const Uuid& thread_id, const QuestionRef& question);
  // Question lookup by run: the runs whose question waits under the tool
  // call id, live or stored, each once.
  std::vector<Uuid> runs_asking(const ContextPtr& ctx, const Uuid& thread_id, std::string_view tool_call_id);
  // Ends, not answered, the questions the role's ended runs wait on, with
  // their human tasks; the first error of a read.
  Status end_questions_of_role(const ContextPtr& ctx, const Uuid& config_id);
  void note_refused_handoff(const Uuid& thread_id, const model::AgentRoleConfig& from, const RefusedHandoff& refused);
  // Stores a note of `from` in the thread, with `meta` and the author's name
  // and role for metadata, and announces it as a reply.
  void note_handoff(const Uuid& thread_id, const model::AgentRoleConfig& from, std::string text, Json meta);
  // The agent message a run's ending stores, without its text and block
  // text (made as it is written); none without a message repository.
  // `unfinished`: the status of a run whose turn the text did not finish,
  // none for a whole turn.
  std::optional<model::Message> reply_message(const Uuid& thread_id, const model::AgentRoleConfig& config,
                                              std::optional<model::InvocationStatus> unfinished) const;
  // Waits until the run's block rows handed over so far are written, so
  // none is written after its ending; until `ctx` ends or the stop's
  // deadline passes at most.
  void settle_streamed_blocks(const Uuid& invocation_id, const ContextPtr& ctx);

  // ---- stopping (stopping.cpp)
  // cancel_agent, with `reason` for the output of the question the run
  // waits on.
  Status cancel_run(const ContextPtr& ctx, const Uuid& invocation_id, std::string_view reason);
  // ---- the start-up repair
  // Hands a completed reply the last stop kept to the agents it mentions.
  void hand_on_reply(const Uuid& thread_id, const Uuid& config_id, const std::string& reply);
  // Gives their turns to the messages that waited at the last stop: read
  // once (`until_read`: until the store answers, or the stop).
  void give_waiting_turns(bool until_read);
  // Whether the start-up repair still settles a run of the thread: its
  // waiting messages wait for that run's ending.
  bool under_repair(const Uuid& thread_id);
  // Whether the start-up repair must leave the run alone: one this engine
  // started while the repair went on.
  bool started_during_repair(const Uuid& invocation_id);
  void note_started(const Uuid& invocation_id);
  // Fails the swept run on a run thread, as the sweep's verdict.
  void fail_in_background(const Uuid& invocation_id);
  // One pass of the stale-agent sweep (the timer runs it every 30 s).
  void cleanup_stale_agents();
  // Clears one stale run of the thread. False when the thread is busy.
  bool clear_stale_run_of_thread(const Uuid& thread_id);
  // Cancels every pending or running run, in the table or only stored,
  // whose thread and role `pick` takes; `reason` ends their questions.
  Status cancel_runs_where(const ContextPtr& ctx,
                           const std::function<bool(const Uuid& thread_id, const Uuid& config_id)>& pick,
                           std::string_view reason);

  // ---- the chunk path (chunk_stream.cpp)
  // The chunk path of the run with this id, as its own stream uses it; a
  // chunk of a run not in the table is only announced.
  void broadcast_chunk(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& chunk,
                       const std::string& agent_id, const std::string& agent_name);
  // True when the chunk's content went into the run's text blocks.
  bool on_chunk(Run& run, const Chunk& chunk, const std::string& agent_id, const std::string& agent_name);
  void announce_chunk(const Uuid& thread_id, const Uuid& invocation_id, const Chunk& chunk,
                      const std::string& agent_id, const std::string& agent_name);
  // The human task of a question the run asked: written at once, and while
  // the store refuses it, tried again on a thread of its own with a growing
  // pause until it is stored, the question is answered in the run, the
  // ending's retry bound passes or the engine stops. The human-task service
  // makes one task per waiting invocation however often it is tried.
  void ask_person(const RunPtr& run, std::string wait_reason);
  bool try_question_task(const Run& run, std::string_view wait_reason, bool first);
  void retry_question_task(const RunPtr& run, const std::string& wait_reason);
  // A person's message answered the run's question: a task still being
  // tried is not written, or is closed once written.
  void question_answered(const Uuid& invocation_id) override;
  // ---- what the dispatch asks of the engine (dispatch.h)
  std::optional<RunGoing> run_going(const Uuid& thread_id) override;
  bool thread_free(const Uuid& thread_id) override {
    return !under_repair(thread_id) && !waiting_endings_.holds(thread_id) && clear_stale_run_of_thread(thread_id);
  }
  std::optional<LiveQuestion> live_question(const Uuid& thread_id) override;
  Status answer_live(const Uuid& thread_id, std::string_view tool_call_id, std::string_view answer) override {
    return submit_question_answer(thread_id, tool_call_id, answer);
  }
  SpawnOutcome spawn(const ContextPtr& ctx, SpawnRequest req) override {
    return spawn_locked(ctx, std::move(req), /*strategy_decided=*/true);
  }
  bool answered_while_retried(const Uuid& invocation_id);
  // After a regular run's thread is done with it: a "status" chunk to the
  // chunk listeners only, "completed", "failed" or "stopped" (cancelled or
  // interrupted) by the stored final status.
  void tell_listeners_run_ended(const RunArgs& run);

  EngineDeps deps_;
  log::Logger& log_;
  Clock& clock_;
  const AdapterRegistry& registry_;
  // Ended at shutdown: endings still retrying give up.
  const std::pair<ContextPtr, CancelFn> stop_ = with_cancel(background());

  // Null without a data folder.
  const std::optional<EndingSpill> spill_;
  ContentBlockBuffer buffer_;
  ChunkListeners listeners_;
  RunTable runs_;
  SessionCache sessions_;
  ThreadContextCache contexts_;
  PromptBuilder prompts_;
  Announcer announce_;
  // A thread freed by its last waiting ending takes its turn (lanes_ is
  // stopped before it goes).
  WaitingEndings waiting_endings_{announce_, [this](const Uuid& thread_id) { lanes_.give_turn(thread_id); }};
  RunEndings endings_;
  RunQueries queries_;
  ChainRouter router_;
  StoredQuestions questions_;
  ThreadTurns turns_;
  UserDispatch dispatch_;
  // After the dispatch it takes turns through: stopped and gone first.
  TurnLanes lanes_;
  ToolHeartbeats heartbeats_;

  TimerHandle sweep_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refusing_{false};  // the stop has begun: no run is admitted
  AdmissionGate admission_;
  // The runs whose question task is being tried again, and whether a
  // person's message answered the question meanwhile.
  std::mutex question_retries_mu_;
  std::map<Uuid, bool> question_retries_;
  std::once_flag shutdown_once_;
  // The runs started while the start-up repair goes on; none outside it.
  std::mutex repair_mu_;
  std::optional<std::set<Uuid>> started_during_repair_;
  // The threads whose runs the repair still settles.
  std::set<Uuid> repairing_threads_;
  std::vector<std::function<void()>> after_repair_;  // called as the repair ends
  DebugRuns debug_runs_;
  // Last: destroyed first, so every run thread has ended before the parts
  // it uses go.
  OwnedThreads threads_;
};

}  // namespace orbana::agent
