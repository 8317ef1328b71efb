#pragma once
// Table `agent_invocations`.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "model/invocation.h"

namespace orbana::repo {

class AgentInvocationRepository {
 public:
  explicit AgentInvocationRepository(db::BaseRepository base, const Clock& clock = Clock::system())
      : base_(std::move(base)), clock_(clock) {}

  // Stores the record as it is (no time of its own; no process id or usage).
  // The database's error as it is.
  Status create(const ContextPtr& ctx, const model::AgentInvocation& inv) const;
  // The same in one transaction with what `first` stores before it: both
  // land or neither does; a deadlock's victim runs again, `first` too. The
  // first error as it is.
  Status create_with(const ContextPtr& ctx, const model::AgentInvocation& inv,
                     const std::function<Status(db::Executor&)>& first) const;
  // "failed to find invocation: <cause>", a missing row included (NotFound).
  Result<model::AgentInvocation> find_by_id(const ContextPtr& ctx, const Uuid& id) const;
  // The thread's runs, newest first, with their texts whole; a row that
  // cannot be read (a status this server never writes) is left out and
  // logged.
  Result<std::vector<model::AgentInvocation>> find_by_thread_id(const ContextPtr& ctx, const Uuid& thread_id) const;

  // Which of a thread's runs a list shows, and how much of each text.
  struct ListPage {
    std::size_t limit = 0;        // the most runs; 0: all of them
    std::optional<Uuid> before;   // only runs older than this one of the thread
    std::size_t text_bytes = 64 * 1024;
  };
  // A page of the thread's runs, newest first (runs made in the same
  // instant by id), as find_by_thread_id reads them but with each of input,
  // full prompt and output longer than `text_bytes` cut as cut_head_tail
  // cuts it: the store hands over the ends of a long text, never the text,
  // so the page holds about what it shows. A `before` that names no run of
  // the thread gives an empty page.
  Result<std::vector<model::AgentInvocation>> find_listed_by_thread(const ContextPtr& ctx, const Uuid& thread_id,
                                                                    const ListPage& page) const;
  // The ids of the thread's `limit` newest runs, newest first.
  Result<std::vector<Uuid>> find_ids_by_thread(const ContextPtr& ctx, const Uuid& thread_id, std::size_t limit) const;
  // Rewrites status, prompt, output, both times (absent clears), session id
  // and usage. The database's error as it is; a missing id is no error.
  Status update(const ContextPtr& ctx, const model::AgentInvocation& inv) const;
  // The same columns, but only while the stored status is one of `from`.
  // True when the row was written.
  Result<bool> update_if_status(const ContextPtr& ctx, const model::AgentInvocation& inv,
                                std::initializer_list<model::InvocationStatus> from) const;
  // The same through `ex`, which may be a transaction.
  Result<bool> update_if_status(db::Executor& ex, const ContextPtr& ctx, const model::AgentInvocation& inv,
                                std::initializer_list<model::InvocationStatus> from) const;
  // The same with `output` written in place of `inv.output`: an output
  // held apart from the record (a long reply) is written without a copy of
  // it in the record.
  Result<bool> update_if_status(db::Executor& ex, const ContextPtr& ctx, const model::AgentInvocation& inv,
                                std::initializer_list<model::InvocationStatus> from, std::string_view output) const;
  // The runs with that status, newest first, with their process id.
  Result<std::vector<model::AgentInvocation>> find_by_status(const ContextPtr& ctx,
                                                             model::InvocationStatus status) const;
  // Where the runs of one role with that status are: each run's id and its
  // thread's, newest first. "failed to find invocations by agent config:
  // <cause>".
  struct RunPlace {
    Uuid id;
    Uuid thread_id;
  };
  Result<std::vector<RunPlace>> find_places_by_config(const ContextPtr& ctx, const Uuid& agent_config_id,
                                                      model::InvocationStatus status) const;
  // A run that ended, without its texts: who ran it, how it ended and the
  // CLI session it left.
  struct EndedRun {
    Uuid id;
    Uuid agent_config_id;
    std::string role;
    std::string agent_name;
    model::InvocationStatus status = model::InvocationStatus::Completed;
    std::string session_id;
  };
  // The thread's completed, failed or interrupted runs whose completion is at
  // most `since_minutes` minutes old, latest completion first, at most
  // `limit` of them (0: all); a row that cannot be read is left out and
  // logged.
  Result<std::vector<EndedRun>> find_recently_completed_by_thread(const ContextPtr& ctx, const Uuid& thread_id,
                                                                  std::int64_t since_minutes,
                                                                  std::size_t limit = 0) const;

 private:
  static Status insert(db::Executor& ex, const ContextPtr& ctx, const model::AgentInvocation& inv);

  db::BaseRepository base_;
  const Clock& clock_;
};

}  // namespace orbana::repo
