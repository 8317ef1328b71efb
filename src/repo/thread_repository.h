#pragma once
// Table `threads`.

#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "model/thread.h"

namespace orbana::repo {

class ThreadRepository {
 public:
  explicit ThreadRepository(db::BaseRepository base, const Clock& clock = Clock::system())
      : base_(std::move(base)), clock_(clock) {}

  // Stores the record (no abort token) with the current time as both times;
  // only on success are the record's times set.
  // "failed to create thread: <cause>".
  Status create(const ContextPtr& ctx, model::Thread& t) const;
  // "failed to find thread: <cause>", a missing row included (NotFound).
  Result<model::Thread> find_by_id(const ContextPtr& ctx, const Uuid& id) const;
  // The project's threads, newest first.
  Result<std::vector<model::Thread>> find_by_project_id(const ContextPtr& ctx, const Uuid& project_id) const;
  // Sets the record's updated time to now, then rewrites status, phase,
  // current agent, depth, workflow template, abort token and updated time;
  // name and project never change. The database's error is returned as it is.
  Status update(const ContextPtr& ctx, model::Thread& t) const;
  // Deletes the thread's messages, those waiting included, and the thread in
  // one transaction, so a failure leaves all in place. "failed to delete
  // thread messages: <cause>", "failed to delete thread: <cause>". A missing id is no error.
  Status remove(const ContextPtr& ctx, const Uuid& id) const;

 private:
  db::BaseRepository base_;
  const Clock& clock_;
};

}  // namespace orbana::repo
