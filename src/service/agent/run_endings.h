#pragma once
// How a run's ending is stored, and how it is written and announced when
// the run ends other than by completing.
//
//   RunEndings endings({.invocation_repo = &repo, .writer = &writer, .stop = stop_ctx}, announce, clock, logger);
//   endings.fail(inv, wrap("failed to get adapter", err));  // "failed", announced
//
// An ending (status and figures, reply message, content blocks) is one
// conditional transaction (invocation_writer.h), each try under a fresh
// context of its own, since a cancel or the sweep may have ended the run's:
// a "cancelled" invocation stays cancelled and nothing is announced for an
// ending that was refused. While the store fails (busy, full, gone) the
// ending is held here and tried again with a growing pause, and nothing is
// announced. Past the retry bound, or once `stop` ends, the run is failed
// with a note saying its ending could not be stored (one try), what the
// agent said is logged, and the failure is announced.
//
// Holds no state of its own: safe from any number of threads. Each call
// reads or writes the database and may wait out the retry bound; never call
// one holding a lock others need.

#include <chrono>
#include <initializer_list>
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
    // Ends at shutdown: endings stop being retried. Null: never.
    ContextPtr stop;
    // How long an ending is retried while the store refuses it.
    std::chrono::nanoseconds retry_bound = kDefaultRetryBound;
  };
  RunEndings(Deps deps, Announcer& announce, Clock& clock, log::Logger& logger)
      : deps_(std::move(deps)), announce_(announce), clock_(clock), log_(logger) {}

  // One run's ending as stored: `inv` carries its final status, time,
  // output and figures; `reply` is the agent message to store with it.
  struct Ending {
    model::AgentInvocation inv;
    std::optional<model::Message> reply;
    std::vector<model::InvocationContentBlock> blocks;
  };
  // How storing an ending went.
  enum class Stored {
    Written,    // all of it landed; `reply` holds its id and time
    Refused,    // the stored status was not one of `from`: nothing written
    NotStored,  // the store refused it to the bound or shutdown: failed
  };
  // Stores `e` as one unit while the stored status is one of `from`,
  // retried as the header says. `failure_log` notes the first failed try.
  // On NotStored the run has been failed and announced as such, and the
  // reply's text logged.
  Stored store(Ending& e, std::initializer_list<model::InvocationStatus> from, std::string_view failure_log);

  // The invocation as stored now, read under a fresh 2-second context; none
  // when the read fails.
  std::optional<model::AgentInvocation> stored(const Uuid& invocation_id) const;

  // How a final status write went.
  enum class FinalWrite { Written, Refused, Failed };
  // Writes `inv` with its final status ("completed" or "failed") set,
  // unless the stored invocation was cancelled or finished meanwhile;
  // retried as store() is. Failed: not stored within the bound (logged as
  // `failure_log`, nothing announced).
  FinalWrite write_final(const model::AgentInvocation& inv, std::string_view failure_log);

  // Fails the run with the error's text as its output, unless it was
  // cancelled.
  void fail(const model::AgentInvocation& inv, const Error& err);
  // Fails the run with the detailed report (diagnostics.h) of a failed tool
  // run as its output and as the announced detail, unless it was cancelled;
  // the diagnostics are logged. `req` may be null.
  void fail_with_report(const model::AgentInvocation& inv, const Error& err, const ExecutionRequest* req);
  // Fails the invocation with `reason`, whatever its run does later: the
  // sweep's verdict on a run that went quiet.
  void mark_failed(const Uuid& invocation_id, std::string_view reason);

 private:
  // Writes the run as failed with `output` and announces it with
  // `announced`, unless it was cancelled or finished meanwhile.
  void store_failure(const model::AgentInvocation& inv, const std::string& output, std::string_view announced);

  // Tries `e` until it is stored, is refused, the bound passes or `stop`
  // ends.
  // Fills `last` with the last error when it gives up.
  std::optional<bool> try_until_bound(Ending& e, std::initializer_list<model::InvocationStatus> from,
                                      std::string_view failure_log, Error& last);
  // The run whose ending was not stored: failed with a note (one try),
  // what the agent said logged, the failure announced.
  void give_up(const Ending& e, const Error& last);

  Deps deps_;
  Announcer& announce_;
  Clock& clock_;
  log::Logger& log_;
};

}  // namespace orbana::agent
