#pragma once
// Table `invocation_content_blocks`: the rendered blocks of a run's output,
// written in batches while it streams.
//
// A block that grows while it streams need not be written whole each time:
// a row with `appends_at` is stored as a piece row beside the block's own
// row (id "<block id>#<byte offset>", the block's other fields, only the
// appended text), so each streamed byte is written about once. Reads give
// the block with its pieces joined, as if it had been written whole; a
// whole write of a text or thinking block drops its pieces, so a block
// written whole since (by its run's end, or once it stopped growing) is
// one row again.

#include <optional>
#include <string>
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
  // taken for the batch. A block is keyed by its run and its id together
  // (ids such as "question-<tool call id>" come from the CLI and repeat
  // across runs): a block of that run with that id is written again, every
  // column but the two updated, while another run's block with the same id
  // stays its run's. A row with `appends_at` adds a piece (see above). An
  // empty list touches nothing. Errors are the database's, as they are.
  Status batch_upsert(const ContextPtr& ctx, const std::vector<model::InvocationContentBlock>& blocks) const;
  // The same writes through `ex` (a transaction the caller commits), with
  // no transaction of their own.
  Status upsert_all(db::Executor& ex, const ContextPtr& ctx,
                    const std::vector<model::InvocationContentBlock>& blocks) const;
  // The run's blocks in timestamp order, each with its pieces joined in
  // order of their offsets up to the first gap (a piece whose write was
  // lost); a piece without its block is left out. When the database fails
  // part way through the rows, the error is returned and `partial`, when
  // given, holds the blocks read before it.
  Result<std::vector<model::InvocationContentBlock>> find_by_invocation(
      const ContextPtr& ctx, const Uuid& invocation_id,
      std::vector<model::InvocationContentBlock>* partial = nullptr) const;

 private:
  db::BaseRepository base_;
  const Clock& clock_;
};

}  // namespace orbana::repo
