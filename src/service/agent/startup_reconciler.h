#pragma once
// Repairs what a stopped server left behind: the agent processes a killed
// server could not take with it are killed, and the invocations left
// "running" or "pending" become "interrupted". A "pending" one is a run
// that was acknowledged but never began; left so it would stay pending for
// ever, its message unanswered with nothing to show why. What such a run
// had streamed (its stored text blocks) becomes its reply message, as a
// live interrupted run's does, so the person still sees it after a reload.
// Before any of that, the endings the last stop kept because the store
// refused them (ending_spill.h) are stored, whole, so their runs end as
// they did rather than interrupted.
//
//   StartupReconciler reconciler({.invocations = &runs, .blocks = &blocks, .writer = &writer}, logger);
//   reconciler.kill_leftover_processes();   // before any run is spawned
//   engine.repair_leftovers(reconciler);    // the store's part, in the background
//
// The processes are killed at once (no store is read). The store's part
// may wait out a refusing store, so it runs beside a serving server, and
// the runs this process started meanwhile are left alone. Every kept
// ending and every left-over run is tried once, in turn; those the store
// refused are tried again in rounds, each for its own bound, so one the
// store will never take holds up none of the others. A kept ending past
// its bound is set aside ("*.refused") and its run repaired as cut off; a
// run past its bound is left for the next start. A cut-off run's ending
// is decided by decide_ending and written as one unit, its status with
// its reply and its blocks (each written whole again, so the pieces of a
// block that grew are joined once). Its reply is the run's, dated by the
// run's start, so it stands in the thread where the run did, before the
// replies of runs started since. A question the cut-off run waited on can
// be answered by nobody now: its block is kept, ended unanswered
// ("服务器重启"), and its human task is cancelled, as a stopped run's is.
//
// Holds references only; one repair at a time.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/invocation.h"
#include "model/message.h"
#include "platform/child_ledger.h"
#include "repo/agent_config_repository.h"
#include "repo/content_block_repository.h"
#include "repo/invocation_repository.h"
#include "service/agent/content_block.h"
#include "service/agent/ending_spill.h"

namespace orbana::agent {

inline constexpr std::string_view kOrphanOutput = "Agent process terminated unexpectedly (detected on server restart)";
inline constexpr std::string_view kNoProcessOutput = "Agent execution interrupted (server restart, no process tracking)";
// The output of a question whose run the last server left waiting.
inline constexpr std::string_view kCutOffQuestionOutput = "服务器重启";

class HumanTaskService;
class InvocationWriter;

// A completed reply whose ending start-up stored from the last stop's kept
// endings: still to be handed to the agents it mentions, once runs may
// start.
struct KeptReply {
  Uuid thread_id;
  Uuid config_id;
  std::string reply;
};

class StartupReconciler {
 public:
  struct Deps {
    // Required.
    const repo::AgentInvocationRepository* invocations = nullptr;
    const repo::ContentBlockRepository* blocks = nullptr;
    const InvocationWriter* writer = nullptr;
    // Give a kept reply its role's name; without them (or the role), the
    // invocation's role text.
    const repo::AgentConfigRepository* configs = nullptr;
    // The engine's record of its tools' process groups; null: no processes
    // are looked for.
    const platform::ChildLedger* child_ledger = nullptr;
    // The endings the last stop kept; null: none are looked for.
    const EndingSpill* spill = nullptr;
    // Cancels the tasks of the questions cut-off runs waited on; null:
    // human tasks are off.
    HumanTaskService* human_tasks = nullptr;
  };

  StartupReconciler(Deps deps, log::Logger& logger, const Clock& clock = Clock::system())
      : deps_(deps), log_(logger), clock_(clock) {}

  // Calls `once` with a fresh context until it succeeds (true) or the
  // caller gives up (false); `about` and `failure_log` say what failed.
  using Retry = std::function<bool(const std::function<Status(const ContextPtr&)>& once, const Uuid& about,
                                   std::string_view failure_log)>;
  using Step = std::function<Status(const ContextPtr&)>;

  struct Hooks {
    // For the list of left-over runs.
    Retry retry;
    // One try of one run's step under a fresh context of its own; the
    // round of tries it belongs to (1: the first), which its time limit
    // grows with.
    std::function<Status(const Step&, std::int64_t round)> attempt;
    // Waits before the next round of tries; false: stop trying (the server
    // stops). None: one round only.
    std::function<bool(std::chrono::nanoseconds)> pause{};
    // How long one run's step is tried while the store refuses it.
    std::chrono::nanoseconds bound{};
    // A "running" or "pending" run of this process, not left by the last
    // one; none: every such run is left over.
    std::function<bool(const Uuid&)> own{};
    // Called with each cut-off run's ending once stored (its reply with its
    // id and time), the blocks the reply was made from, and the text of the
    // questions the repair ended unanswered (empty: it ended none).
    std::function<void(const StoredEnding&, const std::vector<ContentBlockData>&, std::string_view questions_ended)>
        repaired{};
    // Told once, before any ending is tried, the threads whose runs the
    // repair settles (their kept endings, their left-over runs): every
    // other thread is the repair's no more. Then each of those threads
    // once, as the last of its runs is settled, set aside or left for the
    // next start. A thread's turn waits for its own runs only.
    std::function<void(const std::set<Uuid>& threads)> repairing{};
    std::function<void(const Uuid& thread_id)> settled{};
    // Told of each run whose ending the repair owes, with its thread, as
    // soon as it is known (a kept ending once read, a left-over run once
    // listed), before any try; then of each such run once its ending is
    // stored, or found stored meanwhile. A run left for the next start is
    // not told again: its ending still waits.
    std::function<void(const Uuid& run, const Uuid& thread_id)> ending_waits{};
    std::function<void(const Uuid& run)> ending_stored{};
  };

  // Kills the processes the last server left. Never fails outwards.
  void kill_leftover_processes();

  // Reads the endings the last stop kept and tells each run through
  // `hooks.ending_waits`, asking the store nothing: called before requests
  // arrive, no answer shows such a run without its wait. The next repair()
  // takes them from here instead of reading them again.
  void read_kept(const Hooks& hooks);

  // The store's part: the kept endings (read here unless read_kept() read
  // them), then the left-over runs. Never
  // fails outwards: what is not stored within its bound is logged and left
  // as the header says. Returns the completed replies of the kept endings
  // it stored.
  std::vector<KeptReply> repair(const Hooks& hooks);

  // Both, each store step tried once under `ctx`.
  std::vector<KeptReply> reconcile(const ContextPtr& ctx);

 private:
  struct Round;
  // One try of the kept file `name`, read as `kept`: what became of it.
  EndingSpill::Applied::Outcome apply_file(const Hooks& hooks, Round& round, const std::string& name, EndingSpill::Kept& kept);
  // One try of the run's ending, decided and stored as one unit: false
  // when the store refused it.
  bool interrupt(const Hooks& hooks, Round& round, const model::AgentInvocation& inv);
  // Ends the questions among a cut-off run's block rows still waiting for
  // an answer, unanswered; false when none waited.
  bool end_waiting_questions(std::vector<model::InvocationContentBlock>& rows, std::string_view invocation_id) const;
  // The reply a cut-off run's text becomes; its content is the text.
  model::Message kept_reply(const ContextPtr& ctx, const model::AgentInvocation& inv, std::string text,
                            const std::vector<ContentBlockData>& blocks) const;

  const Deps deps_;
  log::Logger& log_;
  const Clock& clock_;
  // What read_kept() read, by file name, for the next repair().
  std::optional<std::map<std::string, EndingSpill::Kept>> kept_;
};

// A decimal process id of a live process (signal 0 probe).
bool is_process_alive(std::string_view process_id);

}  // namespace orbana::agent
