#pragma once
// How a run's final status is written and announced when it ends other than
// by completing, and the final write a completing run shares with them.
//
//   RunEndings endings({.invocation_repo = &repo, .writer = &writer}, announce, clock, logger);
//   endings.fail(inv, wrap("failed to get adapter", err));  // "failed", announced
//
// Every write is conditional (invocation_writer.h) and runs under a fresh
// context of its own, since a cancel or the sweep may have ended the run's:
// a "cancelled" invocation stays cancelled and nothing is announced for a
// write that was refused; a write that failed is logged, and the ending is
// announced all the same.
//
// Holds no state of its own: safe from any number of threads. Each call
// reads or writes the database; never call one holding a lock others need.

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/invocation.h"
#include "service/agent/adapter.h"
#include "service/agent/announcer.h"

namespace orbana::repo {
class AgentInvocationRepository;
}

namespace orbana::agent {

class InvocationWriter;

class RunEndings {
 public:
  // Both required; everything must outlive the object.
  struct Deps {
    const repo::AgentInvocationRepository* invocation_repo = nullptr;
    const InvocationWriter* writer = nullptr;
  };
  RunEndings(Deps deps, Announcer& announce, const Clock& clock, log::Logger& logger)
      : deps_(deps), announce_(announce), clock_(clock), log_(logger) {}

  // The invocation as stored now, read under a fresh 2-second context; none
  // when the read fails.
  std::optional<model::AgentInvocation> stored(const Uuid& invocation_id) const;

  // How a final status write went.
  enum class FinalWrite { Written, Refused, Failed };
  // Writes `inv` with its final status ("completed" or "failed") set, under
  // a fresh 5-second context, unless the stored invocation was cancelled or
  // finished meanwhile; a failed write is logged as `failure_log`.
  FinalWrite write_final(const model::AgentInvocation& inv, std::string_view failure_log) const;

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

  Deps deps_;
  Announcer& announce_;
  const Clock& clock_;
  log::Logger& log_;
};

}  // namespace orbana::agent
