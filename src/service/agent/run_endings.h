#pragma once
// How a run's ending is stored and announced: the one step every way a
// run ends goes through (completed, failed, interrupted, cancelled, swept,
// given up).
//
//   RunEndings endings({.invocation_repo = &repo, .writer = &writer, .stop = stop_ctx, .spill = &spill},
//                      announce, clock, logger);
//   endings.settle(ending, {.over_swept = true}, "Failed to update invocation");
//
// An ending (status and figures, reply message, content blocks) is one
// conditional transaction (invocation_writer.h), each try under a fresh
// context of its own, since a cancel or the sweep may have ended the run's:
// a "cancelled" invocation stays cancelled and nothing is announced for an
// ending that was refused. The ending is announced (reply, then status)
// only once stored, and only once: a "failed" ending stored over the
// sweep's "failed" is not announced again.
//
// While the store fails (busy, full, gone) the ending is held here and
// tried again with a growing pause, each try given longer than the one
// before (try_limit), and nothing is announced. Past the
// retry bound, or at once when the store refuses what the ending holds (an
// Invalid error: a text past its bound, which no later try changes), the
// run is failed with a note saying its ending could not be
// stored, and what the agent said is logged; that smaller record is tried
// the same way, without a bound, and announced once stored. When `stop`
// ends, a held ending gets one last try within the stop's deadline and,
// still refused, is kept in the spill folder (ending_spill.h) for the next
// start to store, whole, and is not announced; one the folder refuses too
// is logged as lost, with what the agent said.
//
// Safe from any number of threads. Each call reads or writes the database
// and may wait out the retry bound (settle until `stop`); never call one
// holding a lock others need.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/content_block.h"
#include "model/enums.h"
#include "model/invocation.h"
#include "model/message.h"
#include "service/agent/adapter.h"
#include "service/agent/announcer.h"
#include "service/agent/ending_spill.h"
#include "service/agent/waiting_endings.h"

namespace orbana::repo {
class AgentInvocationRepository;
}

namespace orbana::agent {

class InvocationWriter;

class RunEndings {
 public:
  static constexpr std::chrono::minutes kDefaultRetryBound{10};

  // The repository and writer are required; everything must outlive the
  // object.
  struct Deps {
    const repo::AgentInvocationRepository* invocation_repo = nullptr;
    const InvocationWriter* writer = nullptr;
    // Ends at shutdown: a held ending gets its last try. Null: never.
    ContextPtr stop;
    // How long an ending is retried while the store refuses it.
    std::chrono::nanoseconds retry_bound = kDefaultRetryBound;
    // Where endings still refused at shutdown are kept; null: nowhere (they
    // are lost, the next start marks their runs interrupted).
    const EndingSpill* spill = nullptr;
    // Told of each ending that waits with no process behind it (while the
    // store refuses its tries, or kept there) and of its end; null: not
    // told.
    WaitingEndings* waiting = nullptr;
  };
  RunEndings(Deps deps, Announcer& announce, Clock& clock, log::Logger& logger)
      : deps_(std::move(deps)), announce_(announce), clock_(clock), log_(logger) {}

  // The ending as it waits for the store (invocation_writer.h).
  using Ending = HeldEnding;

  // How a stored ending is announced.
  struct Announcement {
    // It may replace the sweep's "failed" (completed and failed runs).
    bool over_swept = false;
    // The failure report of a "failed" status.
    std::string_view detail{};
    // The blocks the reply's stored block text was encoded from; the reply
    // is announced with them.
    const std::vector<ContentBlockData>* blocks = nullptr;
    // The agent name and role the reply is announced with.
    std::string_view reply_name{};
    std::string_view reply_role{};
  };

  // How settling an ending went.
  enum class Settled {
    Written,    // all of it landed and was announced; `reply` holds its id and time
    Refused,    // the stored status did not allow it (cancelled, finished): nothing written
    GaveUp,     // the store refused it to the bound: the run was failed with a note
    Kept,       // the server stopped first: kept in the spill folder, or lost without one
  };
  // Stores `e` as one unit while the stored status is pending or running
  // (or the sweep's "failed", when `a.over_swept`), retried as the header
  // says, and announces it once stored. `failure_log` notes the first
  // failed try. Once stored, its output and reply are made whole in
  // `e.inv` and `e.reply`, for the announcement and whoever reads them
  // after.
  Settled settle(Ending& e, const Announcement& a, std::string_view failure_log);

  // One try under `ctx` (a person's cancel, who is told of a failure): the
  // ending while pending or running, announced when written. False: the
  // run had finished.
  Result<bool> settle_once(const ContextPtr& ctx, Ending& e);

  // Calls `once` with a fresh context of its own until it succeeds, the
  // retry bound passes (when `bounded`), it fails Invalid (no later call
  // would fare better) or the server stops (after one last call), pausing as an ending's tries do. True when it succeeded.
  // `failure_log` notes the first failure. For the writes that follow an
  // ending (a hand-off, its failure note).
  bool retry(const std::function<Status(const ContextPtr&)>& once, bool bounded, const Uuid& about,
             std::string_view failure_log);

  // How long the `n`th try of a write (1: the first) may take: 5 s, twice
  // as long as the try before it, at most 2 minutes. A large ending on a
  // busy store may need longer than any one short try, and each try that
  // runs out is work thrown away: the limit grows until the write fits.
  static std::chrono::nanoseconds try_limit(std::int64_t n);

  // One call of `once` under a fresh context of its own, as the `n`th of an
  // ending's tries is (within the stop's deadline once the server stops).
  Status attempt(const std::function<Status(const ContextPtr&)>& once, std::int64_t n = 1);
  // Waits `d`, cut short by the stop; false once the server stops.
  bool pause(std::chrono::nanoseconds d);
  std::chrono::nanoseconds retry_bound() const { return deps_.retry_bound; }

  // Fails the invocation with `reason` unless it already ended: the sweep's
  // verdict on a run that went quiet. The read and the write are retried as
  // settle's are.
  void mark_failed(const Uuid& invocation_id, std::string_view reason);

  // The stop's deadline, set before `stop` ends: the last tries after the
  // stop end by it, and past it an ending goes to the spill folder without
  // another try, so the whole stop waits the deadline once rather than a
  // try limit per ending.
  void stop_by(Clock::MonoTime deadline);
  // Ends every try still going (one that began before the stop may wait
  // its own limit): their endings go to the spill folder.
  void cut_short();

  // The endings the stop could neither store nor keep.
  struct Lost {
    std::vector<Uuid> invocations;
    std::size_t reply_bytes = 0;
  };
  Lost lost() const;

 private:
  enum class TryEnd { Done, Bound, Stop };
  // Calls `once` until it succeeds, `until` passes (when given) or `stop`
  // ends; after `stop` ended, one last call. `last` receives the last error.
  // `retrying_log` and `stored_log` note each pause and a late success.
  template <typename F>
  TryEnd keep_trying(F&& once, std::optional<Clock::MonoTime> until, const Uuid& invocation_id,
                     std::string_view failure_log, Error& last,
                     std::string_view retrying_log = "Run ending not stored yet, retrying",
                     std::string_view stored_log = "Run ending stored after retries");
  // Writes `e` once: true written, false refused.
  Result<bool> store_once(const ContextPtr& ctx, Ending& e, bool over_swept, bool& over_failed) const;
  // store_once under keep_trying: how the tries ended, whether the last one
  // wrote `e` (false: refused) and replaced the sweep's "failed", and the
  // last error.
  struct Stored {
    TryEnd end = TryEnd::Done;
    bool written = false;
    bool over_failed = false;
    Error last{ErrorKind::Internal, ""};
  };
  Stored keep_storing(Ending& e, bool over_swept, std::optional<Clock::MonoTime> until, std::string_view failure_log);
  void announce_stored(Ending& e, const Announcement& a, bool over_failed);
  // The run whose ending was not stored within the bound: failed with a
  // note, what the agent said logged; kept instead when the server stops.
  Settled give_up(Ending& e, const Announcement& a, const Error& last);
  // Keeps `e` in the spill folder (the server is stopping).
  Settled keep(const Ending& e, bool over_swept);

  Deps deps_;
  Announcer& announce_;
  Clock& clock_;
  log::Logger& log_;
  // Unset: the last tries have no deadline.
  std::atomic<Clock::MonoTime::rep> stop_deadline_{Clock::MonoTime::max().time_since_epoch().count()};
  // The parent of every try's context.
  const std::pair<ContextPtr, CancelFn> cut_ = with_cancel(background());
  mutable std::mutex lost_mu_;
  Lost lost_;
};

}  // namespace orbana::agent
