/*
 * Carries out the parts of the handle that do not depend on the engine: reading a single row, and
 * the life of a transaction. A Tx owns its engine side until commit or rollback takes it; an empty
 * impl_ means finished or moved from. A transaction's exec has its text widths checked before the
 * engine sees it, its queries do not.
 */
#include "db/database.h"

#include "db/column_widths.h"

namespace orbana::db {

Error no_rows_error() { return Error(ErrorKind::NotFound, std::string(kNoRowsText)); }

Result<Row> Executor::query_one_args(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args) {
  auto rows = do_query(ctx, sql, args, 1);
  if (!rows) return tl::unexpected(rows.error());
  if (rows->empty()) {
    // An error that stopped the reading must not pass for a missing row.
    if (rows->step_error()) return tl::unexpected(*rows->step_error());
    return tl::unexpected(no_rows_error());
  }
  return (*rows)[0];
}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (impl_) ignore_error(impl_->rollback(), "an abandoned transaction is released either way");
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Tx::~Tx() {
  if (impl_) ignore_error(impl_->rollback(), "an abandoned transaction is released either way");
}

Status Tx::commit() {
  if (!impl_) return fail(std::string(kTxDoneText));
  // Taken out first, so that a second call finds the transaction finished even when this one
  // fails.
  auto impl = std::move(impl_);
  return impl->commit();
}

Status Tx::rollback() {
  if (!impl_) return fail(std::string(kTxDoneText));
  auto impl = std::move(impl_);
  return impl->rollback();
}

Result<ExecResult> Tx::do_exec(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args) {
  if (!impl_) return fail(std::string(kTxDoneText));
  if (auto s = check_widths(sql, args); !s) return tl::unexpected(s.error());
  return impl_->exec(ctx, sql, args);
}

Result<Rows> Tx::do_query(const ContextPtr& ctx, std::string_view sql, std::span<const Arg> args,
                          std::size_t max_rows) {
  if (!impl_) return fail(std::string(kTxDoneText));
  return impl_->query(ctx, sql, args, max_rows);
}

}  // namespace orbana::db
