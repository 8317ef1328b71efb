#pragma once
// The execution engine: every agent run of the server goes through it. This
// interface is all the rest of the server sees of it: the api handlers, the
// WebSocket handler, the message service's and the IM bridge's spawners and
// the server's wiring.
//
//   std::unique_ptr<agent::Engine> engine = agent::make_engine(agent::EngineDeps{...});
//   engine->set_debug_thread_manager(&debug_threads);  // once, before requests
//   auto inv = engine->spawn_agent(ctx, request);       // returns at once
//   ...
//   engine->shutdown();                                 // before the database closes
//
// A regular run is stored as a "pending" invocation and goes on in the
// background: it builds the prompt, gets a fresh adapter from the plug-in
// registry, streams the tool's chunks (content blocks, real-time events,
// questions, the tool heartbeat, chunk listeners) and ends the invocation
// "completed", "interrupted" or "failed", or leaves it "cancelled". A
// "cancelled" invocation stays cancelled: every later status write is
// conditional on the stored status (see InvocationWriter). A sweep every
// 30 s fails runs inactive for more than 600 s (1200 s with a tool call in
// progress; both set in EngineDeps); a run whose tool waits for the
// person's answer is not inactive, and its question waits until it is
// answered or ended. A completed run's reply is routed: the agents it mentions start
// next. Events leave through the EngineEvents port (engine_events.h).
//
// A debug run tries one agent role on its own in a debug thread
// (debug_thread_manager.h): it goes straight to the role's base agent with
// the system prompt as its only context and streams to the debug thread's
// browsers. It writes nothing to the database, never counts as running,
// passes no chunk to the chunk listeners, routes no mentions and handles no
// questions. It ends when the tool ends, when its debug thread expires, or
// at shutdown.
//
// Threading: every call is safe from any thread, concurrently. No call waits
// for a run (shutdown() aside): each regular run and each debug run has a
// thread of its own, owned and joined by the engine, never detached. What a
// call looks up or writes itself (the role, the base agent, the invocation
// record) runs under the caller's context; the run does not, and outlives
// the request that started it. Listener calls and content-block writes go
// to the task pool of EngineDeps.
//
// Lifetimes: everything EngineDeps points at, and the debug-thread manager,
// must outlive the engine. Destroying the engine calls shutdown().
//
// Errors come back as Result/Status with the failed step's message; once
// shutdown() is under way, a start fails Unavailable "engine is shutting
// down".
//
// The implementation (engine_impl.h) is private to this module; its header
// says how the work is split among its parts and how their locks nest.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fault_points.h"
#include "base/uuid.h"
#include "model/invocation.h"
#include "service/agent/config_folders.h"
#include "service/agent/adapter.h"
#include "service/agent/spawn_request.h"

namespace orbana {
class TaskPool;
class TimerService;
}  // namespace orbana
namespace orbana::log {
class Logger;
}
namespace orbana::platform {
class ChildLedger;
}
namespace orbana::repo {
class AgentInvocationRepository;
class BaseAgentRepository;
class ContentBlockRepository;
class MessageRepository;
class ProjectRepository;
class ThreadRepository;
class WaitingMessageRepository;
class WorkflowTemplateRepository;
}  // namespace orbana::repo

namespace orbana::agent {

class AdapterRegistry;
class ConfigService;
class DebugThreadManager;
class EngineEvents;
class StartupReconciler;
class GovernanceDigest;
class HumanTaskService;
class InvocationWriter;
class MentionParser;
class RunQueries;
class SessionRecorder;

// Inactivity limit of a run; twice this while a tool call is in progress.
inline constexpr std::chrono::seconds kAgentExecutionTimeout{600};
inline constexpr std::chrono::seconds kSweepPeriod{30};
inline constexpr std::chrono::seconds kToolHeartbeatInterval{30};
// How long a tool that refused to wait for a question may go on before its
// run is stopped without the tool's closing figures.
inline constexpr std::chrono::seconds kRefusedQuestionGrace{15};
inline constexpr std::string_view kInactiveReason = "agent inactive for timeout, no output activity";
// Why the runs of a thread being removed were stopped, and of a role.
inline constexpr std::string_view kThreadRemovedReason = "会话已删除";
inline constexpr std::string_view kRoleRemovedReason = "提问的 Agent 已被删除";
// Why a waiting message will not run: taken back on the page.
inline constexpr std::string_view kTakenBackReason = "已在页面上撤回";

// Which of a thread's runs a list shows: at most `limit` (0: all of them),
// only those older than the run `before` when it is set, and of each long
// text (input, full prompt, output) at most `text_bytes`, its head and end
// around a cut marker. A run's own read carries its texts whole.
struct ThreadRunsPage {
  std::size_t limit = 0;
  std::optional<Uuid> before;
  std::size_t text_bytes = 64 * 1024;
};

// Receives every chunk of every regular run: (thread id, invocation id,
// chunk, agent id, agent name).
using ChunkListener =
    std::function<void(const Uuid&, const Uuid&, const Chunk&, const std::string&, const std::string&)>;

// What a chat must hear that no run's chunks tell it.
struct ThreadNotice {
  enum class Kind {
    // A waiting message that was never to become a thread message (a
    // chat's text) was dropped at its turn: nobody answers it.
    WaitingDropped,
    // A question of a run that has ended ended without an answer.
    QuestionEnded,
  };
  Kind kind = Kind::WaitingDropped;
  Uuid thread_id;
  Uuid invocation_id;      // QuestionEnded: the run that asked
  std::string agent_name;  // QuestionEnded: the role that asked
  std::string text;        // WaitingDropped: the message's text
  std::string why;         // in words for the person
};
using NoticeListener = std::function<void(const ThreadNotice&)>;

// What the engine works with. Everything the server builds is passed in;
// the pointers must outlive the engine.
struct EngineDeps {
  const repo::AgentInvocationRepository* invocation_repo = nullptr;  // required
  const repo::ThreadRepository* thread_repo = nullptr;               // required
  const repo::MessageRepository* msg_repo = nullptr;  // null: no history layer, no reply message
  // Null: a message to a busy thread cannot wait and is refused.
  const repo::WaitingMessageRepository* waiting_repo = nullptr;
  ConfigService* config_svc = nullptr;                // required
  const repo::BaseAgentRepository* base_agent_repo = nullptr;  // null: no base agent lookups
  const repo::WorkflowTemplateRepository* workflow_repo = nullptr;  // null: no agent teams
  const repo::ProjectRepository* project_repo = nullptr;            // null: no projects
  EngineEvents* events = nullptr;                  // null: nothing is announced
  std::shared_ptr<AgentAdapter> default_adapter;  // used when no base agent gives one; the server gives none
  MentionParser* mention_parser = nullptr;        // null: no mentions, no routing
  const repo::ContentBlockRepository* content_block_repo = nullptr;  // null: blocks are not written
  HumanTaskService* human_task_svc = nullptr;
  bool human_task_enabled = false;

  // Required: the session log, where the runs, dispatch, routing, prompts
  // and debug runs write.
  std::shared_ptr<log::Logger> logger;
  const InvocationWriter* invocation_writer = nullptr;  // required: the conditional status writes
  const AdapterRegistry* registry = nullptr;            // required: where adapters are found
  const GovernanceDigest* governance_digest = nullptr;  // required: the rules every system layer carries
  // Records the CLI sessions of finished runs for the session chain; null
  // records nothing.
  SessionRecorder* session_recorder = nullptr;

  // Time, short tasks (listener calls, block writes) and periodic work.
  Clock* clock = &Clock::system();
  TaskPool* pool = nullptr;        // required
  TimerService* timer = nullptr;   // required
  // How long a run's ending is retried while the store refuses it; past
  // it the run is failed.
  std::chrono::nanoseconds ending_retry_bound = std::chrono::minutes(10);
  // Where endings the store still refuses at shutdown are kept for the
  // next start (ending_spill.h); empty: nowhere.
  std::string ending_spill_folder;

  // Threads without a project (a chat's) run their tools in a folder of
  // their own under this one, named after the thread and made (0700) when
  // a run needs it; empty: such runs do not start. A run never works in
  // the server's own folder.
  std::string own_folders_root;

  // Records the tools' process groups while they run, so the next start can
  // kill what a killed server left behind; null records nothing.
  const platform::ChildLedger* child_ledger = nullptr;

  // Brings a role's generated configuration folder up to what the role
  // binds before a run is pointed at it; null: a run takes the recorded
  // folder as it stands.
  RoleConfigFolders* config_folders = nullptr;

  // The stale-run sweep: how long a run may show no activity (twice that
  // with a tool call in progress) and how often the sweep looks. A run
  // whose tool waits for the person's answer to its question is never
  // inactive.
  std::chrono::nanoseconds inactive_limit = kAgentExecutionTimeout;
  std::chrono::nanoseconds sweep_period = kSweepPeriod;

  // Test pauses; null has none. "run.start" holds a stored, announced run
  // before it is marked running, until the run is cancelled; "ending.keep"
  // holds a stop that keeps a run's ending with its file half written
  // (ending_spill.h).
  const FaultPoints* faults = nullptr;
};

// Which question an answer is for. A tool call id is unique only inside its
// run (a CLI may number its calls per reply, so two runs of a thread can
// both wait on "toolu_1"): the run that asked names the question with it.
// A nil `asked_in` stands for the one question of the thread waiting under
// that id; where two runs wait under it the answer is refused (Conflict),
// never handed to either.
struct QuestionRef {
  Uuid asked_in{};
  std::string tool_call_id{};
};

class Engine {
 public:
  // Destroying the engine calls shutdown().
  virtual ~Engine() = default;

  // Set once by the server right after construction, before requests
  // arrive; without it every debug call fails Unavailable "debug thread
  // manager not initialized".
  virtual void set_debug_thread_manager(DebugThreadManager* manager) = 0;

  // ---- regular runs

  // Stores a "pending" invocation, registers it, announces "started" and
  // starts its run; returns at once with the stored record. A person's
  // request (an input, no chain history, no triggering invocation) is first
  // recorded as the newest turn of the thread's chain, which starts a new
  // chain (the invoked agents are released). An unset session strategy is
  // decided by the resume rule. Errors: the role's lookup and the record's
  // insert, wrapped; Unavailable once shutdown() has begun (a record already
  // stored is then written "failed").
  virtual Result<model::AgentInvocation> spawn_agent(const ContextPtr& ctx, SpawnRequest req) = 0;
  // The dispatch of a message typed in the browser (dispatch.h): picks the
  // agent and the session strategy and spawns; while another run of the
  // thread is active, the message joins the thread's waiting list and is
  // dispatched at its turn, or answers the question that run waits on when
  // it reaches the role that asked (no error is returned either way). The
  // turn check and the spawn are one step per thread (thread_turns.h).
  virtual Status spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id,
                                              std::string_view message) = 0;
  // The same, storing `with`'s rows in the transaction that stores the
  // run's pending record (a person's message with the run that answers
  // it). A message that waits for its turn waits as `with`'s waits_as.
  // When no run is started otherwise (the message answered a live
  // question, or no agent will answer it), or the dispatch fails before
  // that transaction, `with` stores nothing and the outcome's `tried`
  // stays unset.
  virtual SpawnOutcome spawn_agent_for_user_message(const ContextPtr& ctx, const Uuid& thread_id,
                                                    std::string_view message, WithRun with) = 0;
  // Stops a run on a user's request: stores and announces "cancelled",
  // kills the child and forgets the role's CLI session in the thread. A
  // question the run waits on ends unanswered ("运行已取消") with its task.
  // Success also when the run had finished. Errors: the invocation's read
  // or write, wrapped.
  virtual Status cancel_agent(const ContextPtr& ctx, const Uuid& invocation_id) = 0;
  // cancel_agent on a person's request, and then what runs next in the
  // run's thread: its oldest waiting message (text cut to a preview), none
  // when nothing waits. Errors as cancel_agent's; the read's.
  virtual Result<std::optional<model::WaitingMessage>> cancel_and_tell_next(const ContextPtr& ctx,
                                                                            const Uuid& invocation_id) = 0;
  // The thread goes: its turn is closed (thread_turns.h), so that nothing
  // starts in it any more, then every pending or running run of it is
  // ended as cancel_agent ends one: its process group is killed, its status
  // stored and announced. Every run is tried; the first error is returned.
  // Its waiting messages go with its rows (the thread's delete), and their
  // chats are told only once they are gone (tell_dropped).
  virtual Status close_thread(const ContextPtr& ctx, const Uuid& thread_id) = 0;
  // Tells the chats whose texts are among `dropped` (the thread's waiting
  // messages, read before they went) that those texts will not run, for
  // `why`. Called once they are gone for good: a delete that fails keeps
  // them waiting, and nobody is told otherwise.
  virtual void tell_dropped(const Uuid& thread_id, const std::vector<model::WaitingMessage>& dropped,
                            std::string_view why) = 0;
  // Opens a closed thread's turn again: its delete failed.
  virtual void reopen_thread(const Uuid& thread_id) = 0;
  // The thread's waiting messages, oldest first (the next to run first),
  // with their texts.
  virtual Result<std::vector<model::WaitingMessage>> waiting_messages(const ContextPtr& ctx,
                                                                      const Uuid& thread_id) = 0;
  // A person takes a waiting message back: it is never answered nor
  // history. NotFound (text for the person) when it no longer waits.
  virtual Status take_back_waiting(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& message_id) = 0;
  // The role a message of the thread that mentions no role reaches now:
  // its team's entry role, else the default one.
  virtual Result<Uuid> plain_message_role(const ContextPtr& ctx, const Uuid& thread_id) = 0;
  // The same for every run of the agent role (its configuration id); the
  // questions its ended runs still wait on end too, not answered ("提问的
  // Agent 已被删除"), with their human tasks: the role is going away.
  virtual Status cancel_role_runs(const ContextPtr& ctx, const Uuid& config_id) = 0;
  // Hands a user's answer to the run waiting on that question. NotFound
  // when no run of the thread waits on that tool call id.
  virtual Status submit_question_answer(const Uuid& thread_id, std::string_view tool_call_id,
                                        std::string_view answer) = 0;
  // The person's answer to a question of the thread, however its run asks:
  // a run still waiting on that tool call gets it as submit_question_answer
  // hands it over; for a question whose run has ended the answer is stored
  // as `author`'s message with the run of the role that asked, resumed as
  // the resume rule allows. NotFound: the thread has no such question.
  // Conflict too for a question named by its tool call id alone that more
  // than one run waits on.
  // Conflict, with a text for the person: the question was answered, ended
  // without an answer, or cannot be answered now (another run goes).
  virtual Status answer_question(const ContextPtr& ctx, const Uuid& thread_id, const QuestionRef& question,
                                 std::string_view answer, std::string_view author) = 0;
  // The person closed the question's human task without answering it:
  // `reason` becomes the question's output, its block is "cancelled", and
  // a run still waiting on it is stopped as a cancel stops it.
  virtual void end_question(const Uuid& invocation_id, std::string_view reason) = 0;
  // Runs the store's part of the start-up repair (startup_reconciler.h) on
  // a run thread, each step retried while the store refuses it, until it is
  // done or the engine stops; the runs this engine starts meanwhile are not
  // repaired. Each cut-off run's ending is announced once stored. Then the
  // completed replies of the endings the last stop kept are handed to the
  // agents they mention, as a run's own ending hands its reply. Call once,
  // before requests arrive; `reconciler` must outlive shutdown().
  virtual void repair_leftovers(StartupReconciler& reconciler) = 0;
  // Calls `then` once the start-up repair has stored the endings it could
  // (each cut-off run is "interrupted" then), before the messages left
  // waiting take their turns: on the repair's thread, or at once on the
  // caller's when no repair goes on.
  virtual void after_repair(std::function<void()> then) = 0;
  // Called for every chunk of every later regular run, then once with a
  // "status" chunk when the run has ended ("completed", "failed" or
  // "stopped"); on the task pool, in each run's order. A listener that
  // throws is logged and the others still hear the chunk. Listeners are
  // never removed.
  virtual void add_chunk_listener(ChunkListener listener) = 0;
  // Called for every notice, on the task pool, in each thread's order.
  virtual void add_notice_listener(NoticeListener listener) = 0;

  // ---- debug runs

  // Starts a debug run in the request's debug thread (its thread id, config
  // id, role, requires-human flag, input and project path are read) and
  // returns at once with the in-memory invocation. The lookups run under
  // `ctx`, the run does not. Errors: NotFound "debug thread not found:
  // <id>", Conflict "agent is busy, current status: <status>", the role's
  // lookup, no usable base agent; a start that fails after the busy check
  // puts the thread back to idle.
  virtual Result<model::AgentInvocation> spawn_debug_agent(const ContextPtr& ctx, const SpawnRequest& req) = 0;
  // A further message in a debug thread, sent to the role that answered
  // last, in the thread's stored project folder. NotFound "no previous
  // agent context found" before any role answered; otherwise as
  // spawn_debug_agent.
  virtual Status continue_debug_agent(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message) = 0;

  // ---- reads

  // A page of the thread's runs, newest first, each long text cut as
  // `page` says; the repository's error as it is. Each run whose ending
  // waits to be stored with no process behind it says so (ending_waits,
  // waiting_endings.h), in both reads.
  virtual Result<std::vector<model::AgentInvocation>> get_invocations_by_thread(const ContextPtr& ctx,
                                                                               const Uuid& thread_id,
                                                                               const ThreadRunsPage& page) = 0;
  // The stored invocation; the repository's error as it is.
  virtual Result<model::AgentInvocation> get_invocation_status(const ContextPtr& ctx, const Uuid& invocation_id) = 0;
  // The running agents and the runs a page redraws after a reload
  // (run_queries.h); lives as long as the engine.
  virtual RunQueries& run_queries() = 0;

  // ---- stopping

  // Stops the debug-thread manager (which cancels every debug run) and
  // waits for the debug runs; then refuses new runs, stops the sweep, kills
  // every running child and waits for the run threads: an ending the store
  // still refuses gets one last try within 5 s of the stop, for all of
  // them together, and is then kept for the next start (or logged as lost
  // when it cannot be kept); past 10 s it logs a warning and waits on
  // (their invocations stay "running", for the next start to mark
  // "interrupted"). Then it waits for the chunk listeners and writes the
  // buffered blocks. Call before the database closes, and never from a
  // chunk listener. Idempotent.
  virtual void shutdown() = 0;
  // The stop has begun (the server drains its requests before shutdown()):
  // no run is admitted from now on, so none starts only to be cut before
  // its tool does. A person's message that would start one waits in its
  // thread's list for the next start; a run asked for directly fails
  // Unavailable "engine is shutting down". Runs going go on until
  // shutdown(). Idempotent.
  virtual void refuse_new_runs() = 0;
};

// Builds the engine; its stale-agent sweep starts on `deps.timer` at once.
std::unique_ptr<Engine> make_engine(EngineDeps deps);

}  // namespace orbana::agent
