#pragma once
// Table `projects`.

#include <cstdint>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "model/project.h"

namespace orbana::repo {

class ProjectRepository {
 public:
  explicit ProjectRepository(db::BaseRepository base, const Clock& clock = Clock::system())
      : base_(std::move(base)), clock_(clock) {}

  // Stores the record with the current time as both times; only on success
  // are the record's times set. "failed to create project: <cause>"; texts
  // past their bounds (model/record_bounds.h) are refused unwrapped, here
  // and by update, before anything is written.
  Status create(const ContextPtr& ctx, model::Project& p) const;
  // "failed to find project: <cause>", a missing row included (NotFound).
  Result<model::Project> find_by_id(const ContextPtr& ctx, const Uuid& id) const;
  // Newest first, LIMIT and OFFSET exactly as given.
  Result<std::vector<model::Project>> find_all(const ContextPtr& ctx, std::int64_t limit, std::int64_t offset) const;
  // The ids of the `limit` newest, newest first (the order of find_all).
  Result<std::vector<Uuid>> newest_ids(const ContextPtr& ctx, std::int64_t limit) const;
  // The projects `ids` names, in that order; ids without a row are passed
  // over.
  Result<std::vector<model::Project>> find_by_ids(const ContextPtr& ctx, std::span<const Uuid> ids) const;
  // Every project, newest first.
  Result<std::vector<model::Project>> list_all(const ContextPtr& ctx) const;
  // Sets the record's updated time to now (even when the write then fails)
  // and rewrites every column but id and created_at. A missing id is no error.
  Status update(const ContextPtr& ctx, model::Project& p) const;
  // Deletes the project with its threads and their messages (waiting ones
  // included) in one transaction, so a failure leaves all of it; a missing id is no error.
  // `removed_threads`, when given, receives the ids of the threads deleted.
  // The nil id, which the IM bridge's project-less threads carry, deletes
  // no thread.
  Status remove(const ContextPtr& ctx, const Uuid& id, std::vector<Uuid>* removed_threads = nullptr) const;
  // The project of the thread. "failed to find project by thread: <cause>".
  Result<model::Project> get_by_thread_id(const ContextPtr& ctx, const Uuid& thread_id) const;

 private:
  db::BaseRepository base_;
  const Clock& clock_;
};

}  // namespace orbana::repo
