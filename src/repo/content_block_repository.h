#pragma once
// Table `invocation_content_blocks`: the rendered blocks of a run's output,
// written in batches while it streams.

#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "model/content_block.h"

namespace orbana::repo {

class ContentBlockRepository {
 public:
  explicit ContentBlockRepository(db::BaseRepository base, const Clock& clock = Clock::system())
      : base_(std::move(base)), clock_(clock) {}

  // Writes every block in one transaction, all or nothing, with one time
  // taken for the batch. A block whose id exists is written again: on MySQL
  // every column but id and invocation_id is updated, elsewhere the whole
  // row is replaced. An empty list touches nothing. Errors are the
  // database's, as they are.
  Status batch_upsert(const ContextPtr& ctx, const std::vector<model::InvocationContentBlock>& blocks) const;
  // The same writes through `ex` (a transaction the caller commits), with
  // no transaction of their own.
  Status upsert_all(db::Executor& ex, const ContextPtr& ctx,
                    const std::vector<model::InvocationContentBlock>& blocks) const;
  // The run's blocks in timestamp order. When the database fails part way
  // through the rows, the error is returned and `partial`, when given, holds
  // the blocks read before it.
  Result<std::vector<model::InvocationContentBlock>> find_by_invocation(
      const ContextPtr& ctx, const Uuid& invocation_id,
      std::vector<model::InvocationContentBlock>* partial = nullptr) const;

 private:
  db::BaseRepository base_;
  const Clock& clock_;
};

}  // namespace orbana::repo
