#include "repo/content_block_repository.h"

#include "repo/conversation_rows.h"

namespace orbana::repo {

namespace {

#define BLOCK_INSERT                                                                                          \
  "INSERT INTO invocation_content_blocks (id, invocation_id, type, content, tool_name, tool_id, input, "     \
  "output, is_error, status, timestamp, started_at, completed_at, created_at) "                             \
  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"

// The block keeps its invocation on MySQL.
constexpr std::string_view kMySqlUpsert =
    BLOCK_INSERT
    " ON DUPLICATE KEY UPDATE type = VALUES(type), content = VALUES(content), tool_name = VALUES(tool_name), "
    "tool_id = VALUES(tool_id), input = VALUES(input), output = VALUES(output), is_error = VALUES(is_error), "
    "status = VALUES(status), timestamp = VALUES(timestamp), started_at = VALUES(started_at), "
    "completed_at = VALUES(completed_at), created_at = VALUES(created_at)";

// Every column is replaced, the invocation included, as a whole-row replace
// would, but in place: no delete of the old row.
constexpr std::string_view kSqliteUpsert =
    BLOCK_INSERT
    " ON CONFLICT (id) DO UPDATE SET invocation_id = excluded.invocation_id, type = excluded.type, "
    "content = excluded.content, tool_name = excluded.tool_name, tool_id = excluded.tool_id, "
    "input = excluded.input, output = excluded.output, is_error = excluded.is_error, status = excluded.status, "
    "timestamp = excluded.timestamp, started_at = excluded.started_at, completed_at = excluded.completed_at, "
    "created_at = excluded.created_at";

Status read_block(const db::Row& row, model::InvocationContentBlock& b) {
  std::optional<std::string> input;
  std::optional<std::int64_t> started, completed;
  if (auto s = row.scan(b.id, b.invocation_id, b.type, b.content, b.tool_name, b.tool_id, input, b.output,
                        b.is_error, b.status, b.timestamp, started, completed);
      !s) {
    return s;
  }
  b.input = detail::decode_object(input);
  b.started_at = started.value_or(0);
  b.completed_at = completed.value_or(0);
  return {};
}

}  // namespace

Status ContentBlockRepository::batch_upsert(const ContextPtr& ctx,
                                            const std::vector<model::InvocationContentBlock>& blocks) const {
  if (blocks.empty()) return {};
  auto tx = base_.db.begin(ctx);
  if (!tx) return tl::unexpected(tx.error());
  // The transaction rolls back as it goes when a write fails.
  if (auto s = upsert_all(*tx, ctx, blocks); !s) return s;
  return tx->commit();
}

Status ContentBlockRepository::upsert_all(db::Executor& ex, const ContextPtr& ctx,
                                          const std::vector<model::InvocationContentBlock>& blocks) const {
  const auto now = clock_.now();
  // One statement text for the whole batch: the connection prepares it once
  // and keeps it.
  const std::string_view sql = base_.db_type == "mysql" ? kMySqlUpsert : kSqliteUpsert;
  for (const auto& b : blocks) {
    const std::optional<std::string> input = b.input ? detail::encode_object(*b.input) : std::nullopt;
    auto r = ex.exec(ctx, sql, b.id, b.invocation_id, b.type, b.content, b.tool_name, b.tool_id, input, b.output,
                     b.is_error, b.status, b.timestamp, b.started_at, b.completed_at, now);
    if (!r) return tl::unexpected(r.error());
  }
  return {};
}

Result<std::vector<model::InvocationContentBlock>> ContentBlockRepository::find_by_invocation(
    const ContextPtr& ctx, const Uuid& invocation_id, std::vector<model::InvocationContentBlock>* partial) const {
  auto rows = base_.db.query(ctx,
                             "SELECT id, invocation_id, type, content, tool_name, tool_id, input, output, is_error, "
                             "status, timestamp, started_at, completed_at FROM invocation_content_blocks "
                             "WHERE invocation_id = ? ORDER BY timestamp ASC",
                             invocation_id.to_string());
  if (!rows) return tl::unexpected(rows.error());
  std::vector<model::InvocationContentBlock> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    if (auto s = read_block(row, out.emplace_back()); !s) return tl::unexpected(s.error());
  }
  if (rows->step_error()) {
    if (partial != nullptr) *partial = std::move(out);
    return tl::unexpected(*rows->step_error());
  }
  return out;
}

}  // namespace orbana::repo
