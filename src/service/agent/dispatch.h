#pragma once
// The dispatch of a message typed in the browser: which agent answers it
// (a mentioned agent, the team's entry agent, else the default one),
// whether that agent resumes its CLI session, and the busy check that keeps
// a second run of the thread from starting.
//
// Thread-safe. One dispatch at a time per thread (the gate), so the busy
// check and the spawn that follows it cannot interleave with another
// message to the same thread; dispatches to different threads run at once.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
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
#include "service/agent/thread_context.h"

namespace orbana::repo {
class AgentInvocationRepository;
class MessageRepository;
}  // namespace orbana::repo

namespace orbana::agent {

class ConfigService;
class HumanTaskService;
class MentionParser;

// Stores a run's pending record, and first, in the same transaction, the
// rows of `with` when it has any (their flags set as WithPendingRun says).
// The database's error as it is. `with` is emptied either way: the spawn
// keeps its request, and what `with` refers to belongs to its caller.
Status store_pending_run(const repo::AgentInvocationRepository& runs, const ContextPtr& ctx,
                         const model::AgentInvocation& inv, WithPendingRun& with);

class UserDispatch {
 public:
  struct Deps {
    const repo::AgentInvocationRepository* invocation_repo = nullptr;  // required
    const repo::MessageRepository* msg_repo = nullptr;  // null: no question block to answer
    ConfigService* config_svc = nullptr;                // required
    MentionParser* mention_parser = nullptr;            // null: no mentions
    bool has_teams = false;                             // whether agent teams are looked up
    ThreadContextCache* contexts = nullptr;             // required
    HumanTaskService* human_tasks = nullptr;            // null: human tasks are off
    // Told of each run whose waiting question a person's message answered;
    // may be empty.
    std::function<void(const Uuid& invocation_id)> answered;
    // Spawns with the session strategy already decided.
    std::function<Result<model::AgentInvocation>(const ContextPtr&, SpawnRequest)> spawn;
    // Clears one stale run of the thread; false when the thread is busy.
    std::function<bool(const Uuid& thread_id)> clear_stale_run;
  };
  // The pointers, `clock` and `logger` must outlive the dispatch.
  UserDispatch(Deps deps, Clock& clock, log::Logger& logger);

  // Picks the agent and the session strategy and spawns, unless another run
  // of the thread is active (then nothing starts and no error is returned).
  // `with` goes to the spawn (SpawnRequest::with).
  Status dispatch(const ContextPtr& ctx, const Uuid& thread_id, std::string_view message, WithPendingRun with);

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

   private:
    std::mutex mu_;
    std::condition_variable free_;
    std::unordered_set<Uuid> busy_;
  };

  Result<Resume> should_use_resume_strategy(const ContextPtr& ctx, const Uuid& thread_id, const Uuid& config_id,
                                            const std::vector<std::string>& mentioned);
  // Marks the waiting questions of the thread's newest agent message with
  // blocks answered by `answer`.
  void update_previous_question_block(const ContextPtr& ctx, const Uuid& thread_id, std::string_view answer);
  // The entry agent of a team: the first of `ids` no transition leads to,
  // else the first.
  std::string entry_agent_of(const std::vector<std::string>& ids,
                             const std::vector<model::Transition>& transitions) const;

  const Deps deps_;
  Clock& clock_;
  log::Logger& log_;
  ThreadGate gate_;
};

}  // namespace orbana::agent
