#pragma once
// The dispatch of a message typed in the browser: which agent answers it
// (a mentioned agent, the team's entry agent, else the default one),
// whether that agent resumes its CLI session, and when it runs: every road
// here asks decide_turn (thread_turns.h) with what it sees, under the
// thread's hold, and reaches the engine only through DispatchPort.
//
// A message that addresses a role at the start of a line ("@name") reaches
// that role or none: a role outside the thread's team, or one removed, gets
// it never, and the caller is told why (SpawnOutcome::unanswered; a caller
// that stores no rows with the run cannot tell the person, and keeps the
// team's choice of role). A line whose "@" names no role ("@Override") is
// no address: the team's choice answers. A message that arrives while a run
// of the thread goes, or while others wait, joins the thread's waiting list
// in the store; when its turn comes (the thread's lane, turn_lanes.h, takes
// it at the end of every run, at the start, and for a post that finds the
// thread free with messages waiting) it is routed by the same rules as a
// fresh one, against the team as it is then, and stored as a thread message
// with its run, or with the note that says why nobody answers it. A turn the
// store refuses is the lane's to try again; past the message's own bound
// the lane has it stored with the not-answered note. A message answers the questions
// still waiting in the thread only when it reaches the role that asked
// them: a question whose run has ended is answered by the message's run
// resuming that role, and a question a live run waits on (OpenCode asks
// without ending its run) gets the message as its answer, with no new run.
// Either way the question is announced answered as a form's answer is, and
// its answer is the message without the mention that addressed the asker
// ("@dev blue" answers "blue"); a run's input is the message as typed.
//
// Thread-safe; dispatches to different threads run at once.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fault_points.h"
#include "base/uuid.h"
#include "db/database.h"
#include "log/logger.h"
#include "model/invocation.h"
#include "model/workflow_template.h"
#include "service/agent/adapter.h"
#include "service/agent/announcer.h"
#include "service/agent/chunk_listeners.h"
#include "service/agent/engine.h"
#include "service/agent/spawn_request.h"
#include "service/agent/stored_questions.h"
#include "service/agent/thread_context.h"
#include "service/agent/thread_turns.h"
#include "service/agent/turn_lanes.h"

namespace orbana::repo {
class AgentInvocationRepository;
class ContentBlockRepository;
class MessageRepository;
}  // namespace orbana::repo

namespace orbana::agent {

class ConfigService;
class HumanTaskService;
class MentionParser;

// Stores a run's pending record, and first, in the same transaction, the
// rows of `with` when it has any (the outcome's flags tell how far they
// got, as SpawnOutcome says). `admit`, asked before anything is stored (in
// the transaction, when there is one), may refuse the run: then nothing is
// stored, and the outcome fails with kEngineStopping with `tried` unset.
// The database's error as it is.
SpawnOutcome store_pending_run(const repo::AgentInvocationRepository& runs, const ContextPtr& ctx,
                               const model::AgentInvocation& inv, WithRun with,
                               const std::function<bool()>& admit);

// A question a run of the thread waits on while it goes on.
struct LiveQuestion {
  Uuid invocation_id;
  Uuid config_id;  // the role that asked
  std::string agent_name;
  std::string tool_call_id;
};

// The run of a thread that goes: its id and its agent's name.
struct RunGoing {
  Uuid invocation_id;
  std::string agent_name;
};

// What the dispatch asks of the engine whose runs it starts, and nothing
// more: its look at a thread's runs, the spawn, and the answer handed to a
// live run. None of them takes a thread's hold.
class DispatchPort {
 public:
  // The run of the thread that goes, if any.
  virtual std::optional<RunGoing> run_going(const Uuid& thread_id) = 0;
  // Whether the thread's turn is free: no run of it goes, once a run gone
  // quiet is cleared, and no run's ending waits to be stored (kept at the
  // last stop, left running, or refused by the store), so that each
  // message runs after the reply of what came before it.
  virtual bool thread_free(const Uuid& thread_id) = 0;
  // The question a live run of the thread waits on, if any.
  virtual std::optional<LiveQuestion> live_question(const Uuid& thread_id) = 0;
  // Gives a live run's question its answer as a form's answer does
  // (delivered, its task closed, announced). Errors as the form's.
  virtual Status answer_live(const Uuid& thread_id, std::string_view tool_call_id, std::string_view answer) = 0;
  // Spawns with the session strategy already decided.
  virtual SpawnOutcome spawn(const ContextPtr& ctx, SpawnRequest req) = 0;
  // A question of the run was answered by a person's message: a task of
  // its question still being tried is not written, or closed once written.
  virtual void question_answered(const Uuid& invocation_id) = 0;

 protected:
  ~DispatchPort() = default;
};

class UserDispatch final : public TurnTaker {
 public:
  struct Deps {
    const repo::AgentInvocationRepository* invocation_repo = nullptr;  // required
    const repo::MessageRepository* msg_repo = nullptr;  // null: no question block to answer
    const repo::ContentBlockRepository* block_repo = nullptr;  // null: question rows are not rewritten
    ConfigService* config_svc = nullptr;                // required
    MentionParser* mention_parser = nullptr;            // null: no mentions
    bool has_teams = false;                             // whether agent teams are looked up
    ThreadContextCache* contexts = nullptr;             // required
    HumanTaskService* human_tasks = nullptr;            // null: human tasks are off
    ThreadTurns* turns = nullptr;                       // required
    TurnLanes* lanes = nullptr;                         // required: gives a free thread's turn
    Announcer* announce = nullptr;                      // required
    ChunkListeners* listeners = nullptr;                // required: a dropped chat text's notice
    // Where a message that answers a live run's question is stored before
    // the run gets it; null: such a message is handed on unstored.
    db::Database* store = nullptr;
    // Null: none armed.
    const FaultPoints* faults = nullptr;
  };
  // The pointers, `engine`, `clock` and `logger` must outlive the dispatch.
  UserDispatch(Deps deps, DispatchPort& engine, Clock& clock, log::Logger& logger);

  // Picks the agent and the session strategy and spawns. While another run
  // of the thread is active (or earlier messages wait), the message joins
  // the thread's waiting list instead (SpawnOutcome::waiting says where),
  // unless that run waits on a question of the role the message reaches:
  // the message is then its answer, stored first (`with.store`, alone, in
  // a transaction of its own: `landed` with no run) and only then handed to
  // the run, so a message the store refuses answers nothing. The questions
  // of stored replies a message answers are marked answered only once the
  // message is stored with its run. A full list fails with
  // repo::kWaitingFull and keeps nothing. A message
  // that addresses a role it cannot reach starts nothing and, when `with`
  // stores anything, says why (SpawnOutcome::unanswered). A thread that is
  // closed or not there fails NotFound before anything is stored. `with`
  // goes to the spawn (SpawnRequest::with).
  SpawnOutcome dispatch(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message, WithRun with);

  // TurnTaker, for the thread's lane: one turn of the thread, under its
  // hold; and the note for a message whose turn the store refused to its
  // bound.
  Turn take_turn(const ContextPtr& ctx, const Uuid& thread_id) override;
  Status give_up(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& first, const Error& why) override;

  // The thread's waiting messages, oldest first; texts only `with_content`.
  Result<std::vector<model::WaitingMessage>> waiting(const ContextPtr& ctx, const Uuid& thread_id,
                                                     bool with_content);
  // A person takes a waiting message back: it is never answered nor
  // history. NotFound when it does not wait (any more) in that thread.
  Status take_back(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& message_id);
  // The role a message of the thread that mentions no role reaches now.
  Result<Uuid> plain_message_role(const ContextPtr& ctx, const Uuid& thread_id);

  // The person's answer to a question whose run has ended: the role that
  // asked runs with the answer for its input, resuming its session as the
  // resume rule allows, and the question is marked answered. The run that
  // asked. NotFound: the
  // thread holds no such question. Conflict (text for the person): the
  // question was answered or ended without an answer, its run has not
  // ended yet, its role is gone, or another run of the thread goes.
  Result<Uuid> answer_ended_question(const ContextPtr& ctx, const Uuid& thread_id, const QuestionRef& question,
                                     std::string_view answer, WithRun with);

  // The session resume rule: "resume" and the session of the thread's
  // newest run finished within 5 minutes when it ran `config_id`. A store
  // that cannot say is an error, never a new session: that would lose the
  // thread's conversation.
  using Resume = std::pair<SessionStrategy, std::string>;
  Result<Resume> should_auto_resume(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& config_id);

 private:
  // Who a message is for: the team's roles it mentions at the start of a
  // line, and, when it mentions none of them but a role outside the team
  // or a removed one, why that addressee cannot get it.
  struct Addressees {
    std::vector<std::string> mentioned;  // configuration id texts
    std::string unreachable;             // empty: no addressee is missing
  };
  Addressees addressees_of(const ContextPtr& ctx, std::string_view message, const std::vector<ConfigPtr>& team);
  // The agent that answers, and whether it resumes its session.
  struct Target {
    ConfigPtr config;
    std::pair<SessionStrategy, std::string> resume;
  };
  // None when no mentioned role can be found; a store that cannot say
  // fails, as the resume reads do.
  Result<std::optional<Target>> mentioned_target(const ContextPtr& ctx, const Uuid& thread_id,
                                                 const std::vector<std::string>& mentioned);
  // None also when the entry role is not found; an id that is no UUID, or
  // a store that cannot say, fails.
  Result<std::optional<Target>> entry_target(const ContextPtr& ctx, const Uuid& thread_id, const ThreadContext& tc);
  Result<Target> fallback_target(const ContextPtr& ctx, const Uuid& thread_id);
  // `config` as the target, with the resume rule applied; the two texts
  // are logged for the choice and for a resume.
  Result<Target> auto_resumed(const ContextPtr& ctx, const Uuid& thread_id, ConfigPtr config,
                              std::string_view chosen_log, std::string_view resume_log);
  Result<Target> pick_target(const ContextPtr& ctx, const Uuid& thread_id, const ThreadContext& tc,
                             const std::vector<std::string>& mentioned);
  // A live question a message answers, and its answer.
  struct LiveAnswer {
    LiveQuestion question;
    std::string answer;
  };
  // The rest of dispatch(), under the thread's hold. With `answers`, a
  // message that reaches the role whose live question waits starts
  // nothing and names that question there: the answer goes once the hold
  // is let go, since the tool may take its time to take it.
  SpawnOutcome dispatch_held(const ContextPtr& ctx, const ThreadTurns::Hold& hold, std::string_view message,
                             WithRun with, std::optional<LiveAnswer>* answers);
  // Stores the message as `with` says, then hands it to the live run as
  // its question's answer; a question no longer waiting leaves the stored
  // message to be dispatched as any other.
  SpawnOutcome answer_live_question(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message,
                                    WithRun with, const LiveAnswer& answers);
  // Adds the message to the thread's list through `add` (the hold's, or
  // ThreadTurns::append); the outcome tells where it stands. `run_going`:
  // the run it waits for, if any; `asked`: the question that run waits on,
  // for another role than the message's.
  using AddWaiting = std::function<Result<std::int64_t>(model::WaitingMessage&)>;
  SpawnOutcome join_waiting(const AddWaiting& add, std::string_view message, const WithRun& with,
                            const std::optional<RunGoing>& run_going, const std::optional<LiveQuestion>& asked);
  // A post to a thread whose run goes, with no question the post may
  // answer and no role it names out of reach, joins the list without the
  // thread's hold (ThreadTurns::append), as decide_turn rules for what it
  // sees, then holds the thread only to give the turn should the run have
  // ended meanwhile. None: the look leaves the verdict to the held road.
  std::optional<SpawnOutcome> join_busy_thread(const ContextPtr& ctx, const Uuid& thread_id,
                                               std::string_view message, const WithRun& with);
  // One turn of the held thread: the oldest waiting message is dispatched,
  // unless the thread is closed, busy or has none. A store that refuses the
  // turn fails, with the message still waiting.
  Turn turn_held(const ContextPtr& ctx, const ThreadTurns::Hold& hold);
  // Dispatches one waiting message, which leaves the list in the
  // transaction that stores what it became.
  Status dispatch_waiting(const ContextPtr& ctx, const ThreadTurns::Hold& hold, const model::WaitingMessage& w);
  // Stores the waiting message (when kept) with the note that says why
  // nobody answers it, dropping it from the list in the same transaction,
  // and announces the note.
  Status store_unanswered(const ContextPtr& ctx, const ThreadTurns::Hold& hold, const model::WaitingMessage& w,
                          std::string why);
  SpawnOutcome spawn(const ContextPtr& ctx, const Uuid& thread_id, const ThreadContext& tc, const Target& target,
                     std::string_view input, WithRun with);

  Result<Resume> should_use_resume_strategy(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& config_id,
                                            const std::vector<std::string>& mentioned);
  // Marks the waiting questions `target` asked, among the thread's newest
  // messages, answered by `message`, and ends their human tasks; called
  // once the message is stored with the run that gives it to `target`.
  void answer_questions_of(const ContextPtr& ctx, const Uuid& thread_id, const model::AgentRoleConfig& target,
                           std::string_view message);
  // Ends the human tasks of the runs whose questions were answered.
  void close_answered(const std::vector<Uuid>& asked_by);
  // The entry agent of a team: the first of `ids` no transition leads to,
  // else the first.
  std::string entry_agent_of(const std::vector<std::string>& ids,
                             const std::vector<model::Transition>& transitions) const;

  const Deps deps_;
  DispatchPort& engine_;
  Clock& clock_;
  log::Logger& log_;
  StoredQuestions questions_;
};

}  // namespace orbana::agent
