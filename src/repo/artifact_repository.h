#pragma once
// Table `artifacts`.

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "model/artifact.h"

namespace orbana::repo {

class ArtifactRepository {
 public:
  explicit ArtifactRepository(db::BaseRepository base) : base_(std::move(base)) {}

  // Stores the record with its own id and time; absent metadata is stored as
  // the text null. The database's error as it is.
  Status create(const ContextPtr& ctx, const model::Artifact& a) const;
  // "failed to find artifact: <cause>", a missing row included (NotFound).
  Result<model::Artifact> find_by_id(const ContextPtr& ctx, const Uuid& id) const;
  // The ids of the thread's artifacts, newest first: a list read an
  // artifact at a time, each being up to a post's size.
  Result<std::vector<Uuid>> find_ids_by_thread_id(const ContextPtr& ctx, const Uuid& thread_id) const;
  // The thread's artifacts, newest first.
  Result<std::vector<model::Artifact>> find_by_thread_id(const ContextPtr& ctx, const Uuid& thread_id) const;

 private:
  db::BaseRepository base_;
};

}  // namespace orbana::repo
