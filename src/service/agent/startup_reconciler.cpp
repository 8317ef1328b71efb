#include "service/agent/startup_reconciler.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/time.h"
#include "model/enums.h"
#include "service/agent/collaborators.h"
#include "service/agent/ending_decision.h"
#include "service/agent/invocation_writer.h"
#include "service/agent/run_reply.h"

namespace orbana::agent {

bool is_process_alive(std::string_view process_id) {
  std::int64_t pid = 0;
  const auto* end = process_id.data() + process_id.size();
  const auto [p, ec] = std::from_chars(process_id.data(), end, pid);
  if (ec != std::errc() || p != end || pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

void StartupReconciler::kill_leftover_processes() {
  if (deps_.child_ledger == nullptr) return;
  // Before the records: no tool of a run marked later is left editing its
  // project folder.
  const auto sweep = deps_.child_ledger->kill_leftovers();
  if (sweep.groups > 0) {
    log_.info("StartupReconciler: killed leftover agent processes",
              {log::i64("groups", static_cast<std::int64_t>(sweep.groups)),
               log::i64("processes", static_cast<std::int64_t>(sweep.processes))});
  }
}

std::vector<KeptReply> StartupReconciler::reconcile(const ContextPtr& ctx) {
  kill_leftover_processes();
  return repair({.retry = [&ctx](const std::function<Status(const ContextPtr&)>& once, const Uuid&,
                                 std::string_view) { return once(ctx).has_value(); },
                 .attempt = [&ctx](const Step& once, std::int64_t) { return once(ctx); }});
}

namespace {

using Outcome = EndingSpill::Applied::Outcome;

// The pauses between rounds of tries.
constexpr std::chrono::milliseconds kFirstRoundPause{200};
constexpr std::chrono::seconds kLongestRoundPause{5};

// A step the store refused, tried again until its bound.
struct Refused {
  Clock::MonoTime since;
  Error last;
};

// A kept ending the store refused, held as read: a large one is read and
// decoded once, not in every try.
struct RefusedFile {
  Clock::MonoTime since;
  EndingSpill::Kept kept;
};

}  // namespace

struct StartupReconciler::Round {
  std::int64_t number = 1;
  std::vector<KeptReply> kept;
  int stored = 0;
  std::int64_t interrupted = 0;
  Error last{ErrorKind::Internal, ""};
};

namespace {

// The runs the repair still owes each thread: a thread is settled once the
// last of its runs is.
class OpenRuns {
 public:
  explicit OpenRuns(const StartupReconciler::Hooks& hooks) : hooks_(hooks) {}
  void add(const Uuid& run, const Uuid& thread) {
    if (thread_of_.emplace(run, thread).second) ++open_[thread];
  }
  std::set<Uuid> threads() const {
    std::set<Uuid> out;
    for (const auto& [thread, n] : open_) out.insert(thread);
    return out;
  }
  void done(const Uuid& run) {
    const auto it = thread_of_.find(run);
    if (it == thread_of_.end()) return;
    const Uuid thread = it->second;
    thread_of_.erase(it);
    if (--open_[thread] > 0) return;
    open_.erase(thread);
    if (hooks_.settled) hooks_.settled(thread);
  }

 private:
  const StartupReconciler::Hooks& hooks_;
  std::map<Uuid, Uuid> thread_of_;
  std::map<Uuid, std::size_t> open_;
};

}  // namespace

void StartupReconciler::read_kept(const Hooks& hooks) {
  kept_.emplace();
  if (deps_.spill == nullptr) return;
  // A kill while the last server kept an ending leaves its temporary file,
  // which no ending names and nothing else would remove.
  deps_.spill->remove_partial(log_);
  for (const auto& name : deps_.spill->files()) {
    auto kept = deps_.spill->read(name, log_);
    if (!kept) continue;  // set aside: its run is repaired as cut off
    // Once, not in every try: cutting a large block text parses it.
    if (kept->ending.reply) deps_.writer->fit(*kept->ending.reply);
    if (hooks.ending_waits) hooks.ending_waits(kept->ending.inv.id, kept->ending.inv.thread_id);
    kept_->emplace(name, std::move(*kept));
  }
}

std::vector<KeptReply> StartupReconciler::repair(const Hooks& hooks) {
  log_.info("StartupReconciler: starting reconciliation");
  Round round;
  // Kept endings first: a run whose kept ending still waits must not be
  // marked interrupted over it. Read before the store is asked anything.
  if (!kept_) read_kept(hooks);
  std::map<std::string, RefusedFile> files;
  for (auto& [name, kept] : *kept_) files.emplace(name, RefusedFile{clock_.mono_now(), std::move(kept)});
  kept_.reset();
  std::vector<model::AgentInvocation> left;
  const bool listed = hooks.retry(
      [&](const ContextPtr& ctx) -> Status {
        auto running = deps_.invocations->find_by_status(ctx, model::InvocationStatus::Running);
        if (!running) return tl::unexpected(running.error());
        auto pending = deps_.invocations->find_by_status(ctx, model::InvocationStatus::Pending);
        if (!pending) return tl::unexpected(pending.error());
        if (!pending->empty()) {
          log_.info("StartupReconciler: found pending invocations",
                    {log::i64("count", static_cast<std::int64_t>(pending->size()))});
        }
        running->insert(running->end(), std::make_move_iterator(pending->begin()),
                        std::make_move_iterator(pending->end()));
        left = std::move(*running);
        return {};
      },
      Uuid::nil(), "StartupReconciler: failed to find running invocations");
  if (!listed) return std::move(round.kept);
  if (hooks.own) std::erase_if(left, [&](const model::AgentInvocation& inv) { return hooks.own(inv.id); });
  std::erase_if(left, [&](const model::AgentInvocation& inv) {
    const std::string pid = inv.process_id.value_or("");
    if (pid.empty() || !is_process_alive(pid)) return false;
    log_.info("StartupReconciler: invocation process still alive",
              {log::str("invocationID", inv.id.to_string()), log::str("processID", pid)});
    return true;
  });
  OpenRuns open(hooks);
  for (const auto& [name, f] : files) open.add(f.kept.ending.inv.id, f.kept.ending.inv.thread_id);
  for (const auto& inv : left) {
    open.add(inv.id, inv.thread_id);
    if (hooks.ending_waits) hooks.ending_waits(inv.id, inv.thread_id);
  }
  const auto stored = [&](const Uuid& run) {
    if (hooks.ending_stored) hooks.ending_stored(run);
  };
  if (hooks.repairing) hooks.repairing(open.threads());
  if (left.empty() && files.empty()) {
    log_.info("StartupReconciler: no running invocations found");
    return std::move(round.kept);
  }
  log_.info("StartupReconciler: found running invocations",
            {log::i64("count", static_cast<std::int64_t>(left.size()))});
  // Runs held back by a kept ending still refused, and runs refused.
  std::map<Uuid, model::AgentInvocation> held;
  std::map<Uuid, std::pair<model::AgentInvocation, Refused>> runs;
  std::set<Uuid> waiting_files;
  for (const auto& [name, r] : files) {
    if (auto id = EndingSpill::run_of(name)) waiting_files.insert(*id);
  }
  const auto try_run = [&](const model::AgentInvocation& inv) {
    if (interrupt(hooks, round, inv)) {
      stored(inv.id);
      open.done(inv.id);
      return;
    }
    runs.insert_or_assign(inv.id, std::pair{inv, Refused{clock_.mono_now(), round.last}});
  };
  // A kept ending done with (or given up) lets its run go on: stored, or
  // repaired as cut off.
  const auto file_done = [&](const std::string& name, const Uuid& run, bool repair_run) {
    std::optional<Uuid> repairing;
    const auto id = EndingSpill::run_of(name);
    if (id) {
      if (auto h = held.find(*id); h != held.end()) {
        const model::AgentInvocation inv = std::move(h->second);
        held.erase(h);
        if (repair_run) {
          repairing = inv.id;
          try_run(inv);
        } else {
          stored(inv.id);
          open.done(inv.id);
        }
      }
    }
    if (repairing != run) stored(run);
    open.done(run);
  };
  for (auto& inv : left) {
    if (waiting_files.contains(inv.id)) held.emplace(inv.id, std::move(inv));
  }
  // One try of each kept ending. A refused one waits for the next round,
  // its bound counted from its first refusal, and is given up past it.
  const auto try_files = [&](bool first_round) {
    for (auto it = files.begin(); it != files.end();) {
      const std::string name = it->first;
      const Uuid run = it->second.kept.ending.inv.id;
      if (const auto outcome = apply_file(hooks, round, name, it->second.kept); outcome != Outcome::Refused) {
        it = files.erase(it);
        // Stored: its run has its ending; set aside: it is cut off.
        file_done(name, run, /*repair_run=*/outcome == Outcome::SetAside);
        continue;
      }
      if (first_round) it->second.since = clock_.mono_now();
      if (first_round || clock_.mono_now() - it->second.since < hooks.bound) {
        ++it;
        continue;
      }
      deps_.spill->give_up(name, log_, round.last);
      it = files.erase(it);
      file_done(name, run, /*repair_run=*/true);
    }
  };
  // Each kept ending once, then each left-over run once.
  try_files(true);
  for (const auto& inv : left) {
    if (!held.contains(inv.id) && !waiting_files.contains(inv.id)) try_run(inv);
  }
  std::chrono::nanoseconds pause = kFirstRoundPause;
  while ((!files.empty() || !runs.empty()) && hooks.pause && hooks.pause(pause)) {
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestRoundPause);
    ++round.number;
    try_files(false);
    for (auto it = runs.begin(); it != runs.end();) {
      if (interrupt(hooks, round, it->second.first)) {
        stored(it->first);
        open.done(it->first);
        it = runs.erase(it);
        continue;
      }
      if (clock_.mono_now() - it->second.second.since < hooks.bound) {
        ++it;
        continue;
      }
      log_.error("StartupReconciler: invocation not repaired within its bound, left for the next start",
                 {log::str("invocationID", it->first.to_string()), log::err(round.last)});
      open.done(it->first);
      it = runs.erase(it);
    }
  }
  if (round.stored > 0) {
    log_.info("StartupReconciler: stored the run endings kept at the last stop", {log::i64("count", round.stored)});
  }
  log_.info("StartupReconciler: reconciliation complete",
            {log::i64("totalRunning", static_cast<std::int64_t>(left.size())),
             log::i64("interrupted", round.interrupted)});
  return std::move(round.kept);
}

EndingSpill::Applied::Outcome StartupReconciler::apply_file(const Hooks& hooks, Round& round,
                                                           const std::string& name, EndingSpill::Kept& kept) {
  EndingSpill::Applied applied;
  const auto tried = hooks.attempt([&](const ContextPtr& ctx) -> Status {
    applied = deps_.spill->store(name, kept, *deps_.writer, *deps_.invocations, ctx, log_);
    if (applied.outcome == EndingSpill::Applied::Outcome::Refused) return tl::unexpected(applied.error);
    return {};
  }, round.number);
  if (!tried) {
    round.last = tried.error();
    return Outcome::Refused;
  }
  if (applied.outcome != Outcome::Stored) return applied.outcome;
  ++round.stored;
  const StoredEnding& e = *applied.ending;
  if (e.inv.status == model::InvocationStatus::Completed && e.reply) {
    round.kept.push_back({e.inv.thread_id, e.inv.agent_config_id, e.inv.output});
  }
  return Outcome::Stored;
}

bool StartupReconciler::interrupt(const Hooks& hooks, Round& round, const model::AgentInvocation& inv) {
  const std::string id = inv.id.to_string();
  const std::string pid = inv.process_id.value_or("");
  EndingFacts facts{.end = RunEnd::CutOff};
  if (!pid.empty()) {
    log_.info("StartupReconciler: marking orphan invocation as interrupted",
              {log::str("invocationID", id), log::str("processID", pid)});
    facts.error = std::string(kOrphanOutput);
  } else {
    log_.info("StartupReconciler: marking invocation without process_id as interrupted", {log::str("invocationID", id)});
    facts.error = std::string(kNoProcessOutput);
  }
  std::optional<StoredEnding> ending;
  std::vector<ContentBlockData> blocks;
  bool written = false;
  bool asked = false;
  const auto tried = hooks.attempt([&](const ContextPtr& ctx) -> Status {
    auto rows = deps_.blocks->find_by_invocation(ctx, inv.id);
    if (!rows) return tl::unexpected(rows.error());
    asked = end_waiting_questions(*rows, inv.id.to_string());
    EndingFacts f = facts;
    for (const auto& row : *rows) f.blocks.push_back(from_row(row));
    EndingDecision d = decide_ending(std::move(f));
    ending.emplace(StoredEnding{inv, std::nullopt, {}});
    ending->inv.status = d.status;
    ending->inv.output = std::move(d.output).take(d.blocks);
    ending->inv.completed_at = clock_.now();
    if (d.reply) ending->reply = kept_reply(ctx, inv, d.reply->text(d.blocks), d.blocks);
    // Each block written whole once more: a block that grew in pieces is
    // one row again, as a finished run's is.
    auto w = deps_.writer->store_ending(ctx, ending->inv, EndingDecision::kActive,
                                        ending->reply ? &*ending->reply : nullptr, *rows,
                                        inv.started_at.value_or(inv.created_at));
    if (!w) return tl::unexpected(w.error());
    written = *w;
    blocks = std::move(d.blocks);
    return {};
  }, round.number);
  if (!tried) {
    log_.error("StartupReconciler: failed to update invocation status",
               {log::err(tried.error()), log::str("invocationID", id)});
    round.last = tried.error();
    return false;
  }
  if (!written) {
    log_.info("StartupReconciler: invocation ended meanwhile", {log::str("invocationID", id)});
    return true;
  }
  ++round.interrupted;
  // Announced as a cancel is, so every page's 待办 and badge let it go.
  cancel_human_tasks(deps_.human_tasks, inv.id, log_);
  if (ending->reply) log_.info("StartupReconciler: kept the streamed reply", {log::str("invocationID", id)});
  if (hooks.repaired) hooks.repaired(*ending, blocks, asked ? kCutOffQuestionOutput : std::string_view());
  return true;
}

bool StartupReconciler::end_waiting_questions(std::vector<model::InvocationContentBlock>& rows,
                                              std::string_view invocation_id) const {
  const std::int64_t now = unix_millis(clock_.now());
  bool ended = false;
  for (auto& row : rows) {
    ContentBlockData b = from_row(row);
    if (b.type != BlockType::Question || b.status != BlockStatus::WaitingUserInput) continue;
    b.status = BlockStatus::Cancelled;
    b.output = std::string(kCutOffQuestionOutput);
    b.completed_at = now;
    row = to_row(b, invocation_id);
    ended = true;
  }
  return ended;
}

model::Message StartupReconciler::kept_reply(const ContextPtr& ctx, const model::AgentInvocation& inv,
                                             std::string text, const std::vector<ContentBlockData>& blocks) const {
  std::string name = inv.role;
  if (deps_.configs != nullptr) {
    if (auto config = deps_.configs->find_by_id(ctx, inv.agent_config_id)) name = config->name;
  }
  // The run did not finish its turn: the text is marked so, as a live
  // interrupted run's is.
  model::Message m = run_reply({.thread_id = inv.thread_id,
                                .config_id = inv.agent_config_id,
                                .agent_name = name,
                                .agent_role = inv.role,
                                .unfinished = model::InvocationStatus::Interrupted});
  m.content = std::move(text);
  m.content_blocks = blocks_json_text(blocks);
  return m;
}

}  // namespace orbana::agent
