#include "service/agent/run_endings.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/context.h"
#include "model/enums.h"
#include "model/message.h"
#include "repo/invocation_repository.h"
#include "service/agent/ending_decision.h"
#include "service/agent/invocation_writer.h"
#include "service/agent/run_reply.h"

namespace orbana::agent {

using model::InvocationStatus;

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kFirstPause{200};
constexpr std::chrono::seconds kLongestPause{5};
constexpr std::chrono::seconds kTryLimit{5};
constexpr std::chrono::minutes kLongestTry{2};

// `e` as a failed record with `note` for its output that keeps the reply
// the run streamed, marked as the text of a run that did not complete. The
// reply's text stays where it was, held once with `e`'s.
HeldEnding failed_with_reply(const HeldEnding& e, const std::string& note, Clock::WallTime now,
                             const RunEndings::Announcement& a) {
  HeldEnding f = e;
  f.inv.status = InvocationStatus::Failed;
  f.output = note;
  f.inv.completed_at = now;
  f.reply = run_reply({.thread_id = e.inv.thread_id,
                       .config_id = e.inv.agent_config_id,
                       .agent_name = a.reply_name,
                       .agent_role = a.reply_role,
                       .unfinished = InvocationStatus::Failed});
  return f;
}

// `e` as it would be written, everything made: what the spill folder
// keeps.
StoredEnding as_written(const HeldEnding& e) {
  StoredEnding w{e.inv, e.reply, {}};
  const auto& blocks = e.streamed();
  w.inv.output = e.output.text(blocks);
  if (w.reply) {
    w.reply->content = e.reply_text.text(blocks);
    if (!blocks.empty()) w.reply->content_blocks = blocks_json_text(blocks);
  }
  if (e.rows) {
    const std::string id = e.inv.id.to_string();
    w.blocks.reserve(blocks.size());
    for (const auto& b : blocks) w.blocks.push_back(to_row(b, id));
  }
  return w;
}

// A refusal of what is written (a text past its bound or its column's
// width: model/record_bounds.h, db/column_widths.h) comes back the same at
// every try, whereas a busy, full or lost store may take the write later.
bool refused_for_good(const Error& e) { return e.kind() == ErrorKind::Invalid; }

RunStatus announced_status(InvocationStatus s) {
  switch (s) {
    case InvocationStatus::Completed:
      return RunStatus::Completed;
    case InvocationStatus::Cancelled:
      return RunStatus::Cancelled;
    case InvocationStatus::Interrupted:
      return RunStatus::Interrupted;
    case InvocationStatus::Pending:
    case InvocationStatus::Running:
    case InvocationStatus::Failed:
      break;
  }
  return RunStatus::Failed;
}

}  // namespace

template <typename F>
RunEndings::TryEnd RunEndings::keep_trying(F&& once, std::optional<Clock::MonoTime> until,
                                           const Uuid& invocation_id, std::string_view failure_log, Error& last,
                                           std::string_view retrying_log, std::string_view stored_log) {
  const ContextPtr stop = deps_.stop ? deps_.stop : background();
  std::chrono::nanoseconds pause = kFirstPause;
  for (std::int64_t attempt = 1;; ++attempt) {
    // A try that began after the stop is the last one, and within the
    // stop's deadline, which the last tries of every ending share.
    const bool last_try = stop->done();
    std::chrono::nanoseconds limit = try_limit(attempt);
    if (last_try) {
      const auto left = Clock::MonoTime(Clock::MonoTime::duration(stop_deadline_.load())) - clock_.mono_now();
      if (left <= std::chrono::nanoseconds::zero()) return TryEnd::Stop;
      limit = std::min(limit, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    auto r = once(ScopedContext(cut_.first, limit));
    if (r) {
      if (attempt > 1) {
        log_.info(stored_log,
                  {log::str("invocationID", invocation_id.to_string()), log::i64("attempts", attempt)});
      }
      return TryEnd::Done;
    }
    last = r.error();
    if (attempt == 1) log_.error(failure_log, {log::err(last)});
    if (last_try) return TryEnd::Stop;
    // No later try could fare better: the tries end as at their bound.
    if (refused_for_good(last)) return TryEnd::Bound;
    const auto now = clock_.mono_now();
    if (until && now >= *until) return TryEnd::Bound;
    auto wait = pause;
    if (until) wait = std::min(pause, std::chrono::nanoseconds(*until - now));
    log_.warn(retrying_log,
              {log::str("invocationID", invocation_id.to_string()), log::i64("attempt", attempt),
               log::dur("retryIn", wait), log::err(last)});
    // Cut short by the stop: the loop makes its last try at once.
    sleep_for(stop, wait, clock_);
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestPause);
  }
}

Result<bool> RunEndings::store_once(const ContextPtr& ctx, Ending& e, bool over_swept, bool& over_failed) const {
  over_failed = false;
  auto w = deps_.writer->store_ending(ctx, e, EndingDecision::kActive);
  if (!w || *w || !over_swept) return w;
  // The sweep failed the run first; its own ending still replaces that.
  w = deps_.writer->store_ending(ctx, e, {InvocationStatus::Failed});
  over_failed = w && *w;
  return w;
}

void RunEndings::announce_stored(Ending& e, const Announcement& a, bool over_failed) {
  // Told before the ending itself, so a page that reads the run again on
  // it finds the status the announcement then confirms.
  if (deps_.waiting != nullptr) deps_.waiting->remove(e.inv.id);
  // The texts are wanted whole from here on (the reply announced, a
  // completed reply handed on). The reply's is taken first: a text it
  // shares with the output is then copied once, and the output's moved.
  const auto& blocks = e.streamed();
  if (e.reply) e.reply->content = std::move(e.reply_text).take(blocks);
  e.inv.output = std::move(e.output).take(blocks);
  if (e.reply) {
    announce_.reply(e.inv.thread_id, *e.reply, blocks.empty() ? nullptr : a.blocks, a.reply_name, a.reply_role);
  }
  // The sweep announced its "failed" already.
  if (over_failed && e.inv.status == InvocationStatus::Failed) return;
  // Every ending names its agent, a cancelled or failed one too.
  announce_.status(e.inv.thread_id, e.inv.id, announced_status(e.inv.status), e.inv.role, e.inv.agent_name,
                   e.inv.agent_config_id.to_string(), e.inv.status == InvocationStatus::Failed ? a.detail : "");
}

RunEndings::Stored RunEndings::keep_storing(Ending& e, bool over_swept, std::optional<Clock::MonoTime> until,
                                            std::string_view failure_log) {
  Stored s;
  s.end = keep_trying(
      [&](const ContextPtr& ctx) -> Status {
        auto w = store_once(ctx, e, over_swept, s.over_failed);
        if (!w) {
          // The run's process is gone and the store holds it running: say
          // so while the tries go on.
          if (deps_.waiting != nullptr) deps_.waiting->add(e.inv.id, e.inv.thread_id);
          return tl::unexpected(w.error());
        }
        s.written = *w;
        return {};
      },
      until, e.inv.id, failure_log, s.last);
  return s;
}

RunEndings::Settled RunEndings::settle(Ending& e, const Announcement& a, std::string_view failure_log) {
  const Settled done = [&] {
    const Stored s = keep_storing(e, a.over_swept, clock_.mono_now() + deps_.retry_bound, failure_log);
    switch (s.end) {
      case TryEnd::Done:
        if (!s.written) return Settled::Refused;
        announce_stored(e, a, s.over_failed);
        return Settled::Written;
      case TryEnd::Stop:
        return keep(e, a.over_swept);
      case TryEnd::Bound:
        break;
    }
    return give_up(e, a, s.last);
  }();
  // An ending kept at the stop still waits; any other way it ended (one
  // refused as the run had finished too), it no longer does.
  if (done != Settled::Kept && deps_.waiting != nullptr) deps_.waiting->remove(e.inv.id);
  return done;
}

Result<bool> RunEndings::settle_once(const ContextPtr& ctx, Ending& e) {
  bool over_failed = false;
  auto w = store_once(ctx, e, /*over_swept=*/false, over_failed);
  if (!w || !*w) return w;
  announce_stored(e, {}, over_failed);
  return true;
}

void RunEndings::stop_by(Clock::MonoTime deadline) {
  stop_deadline_.store(deadline.time_since_epoch().count());
}

void RunEndings::cut_short() { cut_.second(); }

RunEndings::Lost RunEndings::lost() const {
  std::lock_guard lock(lost_mu_);
  return lost_;
}

RunEndings::Settled RunEndings::keep(const Ending& e, bool over_swept) {
  Status kept = fail(ErrorKind::Unavailable, "no folder to keep run endings in");
  if (deps_.spill != nullptr) kept = deps_.spill->keep(as_written(e), over_swept);
  if (!kept) {
    const std::string reply = e.reply ? e.text(e.reply_text) : std::string();
    {
      std::lock_guard lock(lost_mu_);
      lost_.invocations.push_back(e.inv.id);
      lost_.reply_bytes += reply.size();
    }
    // Nowhere else has it: the log is the only record of what the agent
    // said.
    log_.error("Run ending lost: not stored before the stop and not kept for the next start; the agent's reply follows",
               {log::str("invocationID", e.inv.id.to_string()), log::str("threadID", e.inv.thread_id.to_string()),
                log::str("status", model::to_text(e.inv.status)),
                log::i64("replyBytes", static_cast<std::int64_t>(reply.size())), log::err(kept.error()),
                log::str("reply", reply)});
    return Settled::Kept;
  }
  log_.warn("Run ending kept for the next start",
            {log::str("invocationID", e.inv.id.to_string()), log::str("folder", deps_.spill->folder())});
  if (deps_.waiting != nullptr) deps_.waiting->add(e.inv.id, e.inv.thread_id);
  return Settled::Kept;
}

RunEndings::Settled RunEndings::give_up(Ending& e, const Announcement& a, const Error& last) {
  const std::string note = "the run's ending could not be stored: " + last.message();
  // The store has it nowhere: the log is the only record of the reply.
  log_.error("Run ending not stored, the run is failed; the agent's reply follows",
             {log::str("invocationID", e.inv.id.to_string()), log::str("threadID", e.inv.thread_id.to_string()),
              log::err(last), log::str("reply", e.reply ? e.text(e.reply_text) : std::string())});
  Announcement told = a;
  told.detail = note;
  if (e.reply) {
    // Once with what the run streamed, so a person still reads it; the
    // store may be refusing that very reply, and then the record goes
    // without it.
    Ending with_reply = failed_with_reply(e, note, clock_.now(), a);
    const Stored s = keep_storing(with_reply, a.over_swept, clock_.mono_now(),
                                  "Failed record with the run's reply not stored, storing it without");
    if (s.end == TryEnd::Stop) return keep(e, a.over_swept);
    if (s.end == TryEnd::Done) {
      if (!s.written) return Settled::Refused;  // cancelled meanwhile: it stays so
      announce_stored(with_reply, told, s.over_failed);
      return Settled::GaveUp;
    }
  }
  // The failed record is the run's record with the note for its output.
  Ending failed{.inv = e.inv};
  failed.inv.status = InvocationStatus::Failed;
  failed.output = note;
  failed.inv.completed_at = clock_.now();
  const Stored s = keep_storing(failed, a.over_swept, std::nullopt, "Failed to update invocation on error");
  // Stopped before even the note landed: the whole ending waits for the
  // next start instead.
  if (s.end == TryEnd::Stop) return keep(e, a.over_swept);
  // Refused for good: the log above holds what the run said, and the next
  // start marks the run interrupted.
  if (s.end == TryEnd::Bound) return Settled::GaveUp;
  if (!s.written) return Settled::Refused;  // cancelled meanwhile: it stays so
  told.blocks = nullptr;
  announce_stored(failed, told, s.over_failed);
  return Settled::GaveUp;
}

bool RunEndings::retry(const std::function<Status(const ContextPtr&)>& once, bool bounded, const Uuid& about,
                       std::string_view failure_log) {
  Error last(ErrorKind::Internal, "");
  std::optional<Clock::MonoTime> until;
  if (bounded) until = clock_.mono_now() + deps_.retry_bound;
  return keep_trying(once, until, about, failure_log, last, "Write after a run's ending failed, retrying",
                     "Write after a run's ending done after retries") == TryEnd::Done;
}

std::chrono::nanoseconds RunEndings::try_limit(std::int64_t n) {
  std::chrono::nanoseconds limit = kTryLimit;
  for (std::int64_t i = 1; i < n && limit < kLongestTry; ++i) limit *= 2;
  return std::min<std::chrono::nanoseconds>(limit, kLongestTry);
}

Status RunEndings::attempt(const std::function<Status(const ContextPtr&)>& once, std::int64_t n) {
  std::chrono::nanoseconds limit = try_limit(n);
  if (deps_.stop && deps_.stop->done()) {
    const auto left = Clock::MonoTime(Clock::MonoTime::duration(stop_deadline_.load())) - clock_.mono_now();
    if (left <= std::chrono::nanoseconds::zero()) return fail(ErrorKind::Cancelled, "the server is stopping");
    limit = std::min(limit, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  }
  return once(ScopedContext(cut_.first, limit));
}

bool RunEndings::pause(std::chrono::nanoseconds d) {
  const ContextPtr stop = deps_.stop ? deps_.stop : background();
  if (stop->done()) return false;
  sleep_for(stop, d, clock_);
  return !stop->done();
}

void RunEndings::mark_failed(const Uuid& invocation_id, std::string_view reason) {
  std::optional<model::AgentInvocation> inv;
  Error last(ErrorKind::Internal, "");
  const auto read = keep_trying(
      [&](const ContextPtr& ctx) -> Status {
        auto found = deps_.invocation_repo->find_by_id(ctx, invocation_id);
        if (!found) return tl::unexpected(found.error());
        inv = std::move(*found);
        return {};
      },
      std::nullopt, invocation_id, "Failed to get invocation for timeout cleanup", last);
  // Stopped first: the next start marks the run interrupted.
  if (read != TryEnd::Done) return;
  if (model::is_final(inv->status)) return;
  EndingFacts facts;
  facts.end = RunEnd::Swept;
  facts.error = std::string(reason);
  const EndingDecision d = decide_ending(facts);
  Ending e{.inv = std::move(*inv)};
  e.inv.status = d.status;
  e.output = d.output;
  e.inv.completed_at = clock_.now();
  settle(e, {}, "Failed to update invocation status on timeout");
}

}  // namespace orbana::agent
