#pragma once
// The dispatch of a message typed in the browser: which agent answers it
// (a mentioned agent, the team's entry agent, else the default one),
// whether that agent resumes its CLI session, and the busy check that keeps
// a second run of the thread from starting.
//
// A message that addresses a role at the start of a line ("@name") reaches
// that role or none: a role outside the thread's team, or one removed, gets
// it never, and the caller is told why (SpawnOutcome::unanswered; a caller
// that stores no rows with the run cannot tell the person, and keeps the
// team's choice of role). A line whose "@" names no role ("@Override") is
// no address: the team's choice answers. A message that arrives while a run of
// the thread goes waits for the thread to be free and is then dispatched,
// in order of arrival: the engine calls run_waiting() whenever a run of the
// thread has ended. A message answers the questions still waiting in the
// thread only when it reaches the role that asked them.
//
// Thread-safe. One dispatch at a time per thread (the gate), so the busy
// check and the spawn that follows it cannot interleave with another
// message to the same thread; dispatches to different threads run at once.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/invocation.h"
#include "model/workflow_template.h"
#include "service/agent/adapter.h"
#include "service/agent/spawn_request.h"
#include "service/agent/stored_questions.h"
#include "service/agent/thread_context.h"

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
// got, as SpawnOutcome says). The database's error as it is.
SpawnOutcome store_pending_run(const repo::AgentInvocationRepository& runs, const ContextPtr& ctx,
                               const model::AgentInvocation& inv, WithRun with);

class UserDispatch {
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
    // Told of each run whose waiting question a person's message answered;
    // may be empty.
    std::function<void(const Uuid& invocation_id)> answered;
    // Spawns with the session strategy already decided.
    std::function<SpawnOutcome(const ContextPtr&, SpawnRequest)> spawn;
    // Clears one stale run of the thread; false when the thread is busy.
    std::function<bool(const Uuid& thread_id)> clear_stale_run;
  };
  // The pointers, `clock` and `logger` must outlive the dispatch.
  UserDispatch(Deps deps, Clock& clock, log::Logger& logger);

  // Picks the agent and the session strategy and spawns. While another run
  // of the thread is active (or earlier messages wait), the message waits
  // for run_waiting(); no error is returned then. A message that addresses
  // a role it cannot reach starts nothing and, when `with` stores anything,
  // says why (SpawnOutcome::unanswered). `with` goes to the spawn
  // (SpawnRequest::with).
  SpawnOutcome dispatch(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message, WithRun with);

  // A run of the thread has ended: the messages that waited for it are
  // dispatched, oldest first, until one starts a run.
  void run_waiting(const ContextPtr& ctx, const Uuid& thread_id);

  // The thread goes away: the messages that waited in it are never run.
  void forget_waiting(const Uuid& thread_id);

  // The person's answer to a question whose run has ended: the role that
  // asked runs with the answer for its input, resuming its session as the
  // resume rule allows, and the question is marked answered. The run that
  // asked. NotFound: the
  // thread holds no such question. Conflict (text for the person): the
  // question was answered or ended without an answer, its run has not
  // ended yet, its role is gone, or another run of the thread goes.
  Result<Uuid> answer_ended_question(const ContextPtr& ctx, const Uuid& thread_id, std::string_view tool_call_id,
                                     std::string_view answer, WithRun with);

  // The session resume rule: "resume" and the session of the thread's
  // newest run finished within 5 minutes when it ran `config_id`. A store
  // that cannot say is an error, never a new session: that would lose the
  // thread's conversation.
  using Resume = std::pair<SessionStrategy, std::string>;
  Result<Resume> should_auto_resume(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& config_id);

 private:
  class ThreadGate {
   public:
    void lock(const Uuid& id);
    void unlock(const Uuid& id);
    // Holds one thread's gate while it lives.
    class Hold {
     public:
      Hold(ThreadGate& gate, const Uuid& id) : gate_(gate), id_(id) { gate_.lock(id_); }
      ~Hold() { gate_.unlock(id_); }
      Hold(const Hold&) = delete;
      Hold& operator=(const Hold&) = delete;

     private:
      ThreadGate& gate_;
      const Uuid id_;
    };

   private:
    std::mutex mu_;
    std::condition_variable free_;
    std::unordered_set<Uuid> busy_;
  };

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
  // The rest of dispatch(), under the thread's gate; `waited`: the message
  // is the oldest that waited and the thread is free.
  SpawnOutcome dispatch_locked(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message, WithRun with,
                               bool waited);
  // Whether messages of the thread wait for it to be free.
  bool has_waiting(const Uuid& thread_id);
  // run_waiting() under the thread's gate.
  void run_waiting_locked(const ContextPtr& ctx, const Uuid& thread_id);
  SpawnOutcome spawn(const ContextPtr& ctx, const Uuid& thread_id, const ThreadContext& tc, const Target& target,
                     std::string_view input, WithRun with);

  Result<Resume> should_use_resume_strategy(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& config_id,
                                            const std::vector<std::string>& mentioned);
  // Marks the waiting questions `target` asked, among the thread's newest
  // messages, answered by `answer`, and ends their human tasks.
  void answer_questions_of(const ContextPtr& ctx, const Uuid& thread_id, const model::AgentRoleConfig& target,
                           std::string_view answer);
  // Ends the human tasks of the runs whose questions were answered.
  void close_answered(const std::vector<Uuid>& asked_by);
  // The entry agent of a team: the first of `ids` no transition leads to,
  // else the first.
  std::string entry_agent_of(const std::vector<std::string>& ids,
                             const std::vector<model::Transition>& transitions) const;

  const Deps deps_;
  Clock& clock_;
  log::Logger& log_;
  StoredQuestions questions_;
  ThreadGate gate_;
  // The messages waiting for a thread to be free, oldest first. Changed
  // under the thread's gate; the lock guards the map itself.
  std::mutex waiting_mu_;
  std::unordered_map<Uuid, std::deque<std::string>> waiting_;
};

}  // namespace orbana::agent
