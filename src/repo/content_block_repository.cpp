#include "repo/content_block_repository.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>
#include <tuple>

#include "db/database.h"
#include "model/record_bounds.h"
#include "repo/conversation_rows.h"

namespace orbana::repo {

// A run's texts are cut to what one statement carries on either store.
static_assert(db::kMaxValueBytes == model::kMaxRunTextBytes);

namespace {

#define BLOCK_INSERT                                                                                          \
  "INSERT INTO invocation_content_blocks (id, invocation_id, type, content, tool_name, tool_id, input, "     \
  "output, is_error, status, timestamp, started_at, completed_at, created_at) "                             \
  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"

// A block is keyed by its run and its id together: another run's block
// with the same id is another row.
constexpr std::string_view kMySqlUpsert =
    BLOCK_INSERT
    " ON DUPLICATE KEY UPDATE type = VALUES(type), content = VALUES(content), tool_name = VALUES(tool_name), "
    "tool_id = VALUES(tool_id), input = VALUES(input), output = VALUES(output), is_error = VALUES(is_error), "
    "status = VALUES(status), timestamp = VALUES(timestamp), started_at = VALUES(started_at), "
    "completed_at = VALUES(completed_at), created_at = VALUES(created_at)";

// Every column but the key is replaced, as a whole-row replace would, but
// in place: no delete of the old row.
constexpr std::string_view kSqliteUpsert =
    BLOCK_INSERT
    " ON CONFLICT (invocation_id, id) DO UPDATE SET type = excluded.type, "
    "content = excluded.content, tool_name = excluded.tool_name, tool_id = excluded.tool_id, "
    "input = excluded.input, output = excluded.output, is_error = excluded.is_error, status = excluded.status, "
    "timestamp = excluded.timestamp, started_at = excluded.started_at, completed_at = excluded.completed_at, "
    "created_at = excluded.created_at";

constexpr std::string_view kFindPieces =
    "SELECT id FROM invocation_content_blocks WHERE invocation_id = ? AND id > ? AND id < ?";

// Only text and thinking blocks grow while they stream.
bool may_grow(std::string_view type) { return type == "text" || type == "thinking"; }

// The byte offset of a piece row, from its id "<block id>#<offset>"; none
// for any other row.
std::optional<std::size_t> piece_offset(const model::InvocationContentBlock& row, std::string_view* block_id) {
  if (!may_grow(row.type)) return std::nullopt;
  const auto hash = row.id.rfind('#');
  if (hash == std::string::npos || hash == 0 || hash + 1 == row.id.size()) return std::nullopt;
  std::size_t offset = 0;
  for (std::size_t i = hash + 1; i < row.id.size(); ++i) {
    const char c = row.id[i];
    if (c < '0' || c > '9') return std::nullopt;
    offset = offset * 10 + static_cast<std::size_t>(c - '0');
  }
  *block_id = std::string_view(row.id).substr(0, hash);
  return offset;
}

// Joins each block's pieces onto it and takes the pieces out of `blocks`.
void join_pieces(std::vector<model::InvocationContentBlock>& blocks) {
  std::map<std::string_view, std::size_t> heads;
  // (block index, offset, piece index); a piece without its block has no
  // block index and is only dropped.
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> pieces;
  std::vector<bool> is_piece(blocks.size(), false);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::string_view head;
    if (piece_offset(blocks[i], &head)) {
      is_piece[i] = true;
    } else if (may_grow(blocks[i].type)) {
      heads.emplace(blocks[i].id, i);
    }
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!is_piece[i]) continue;
    std::string_view head;
    const auto offset = piece_offset(blocks[i], &head);
    if (auto h = heads.find(head); h != heads.end()) pieces.emplace_back(h->second, *offset, i);
  }
  std::sort(pieces.begin(), pieces.end());
  std::size_t gap_in = blocks.size();  // a block whose next piece was lost
  for (const auto& [head, offset, piece] : pieces) {
    auto& content = blocks[head].content;
    if (head == gap_in) continue;
    if (offset > content.size()) {
      gap_in = head;
      continue;
    }
    const auto& text = blocks[piece].content;
    // A piece that overlaps what the block holds adds only what follows.
    if (offset + text.size() > content.size()) content.append(text, content.size() - offset);
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (is_piece[i]) continue;
    if (out != i) blocks[out] = std::move(blocks[i]);
    ++out;
  }
  blocks.resize(out);
}

// Drops the pieces of the block `b`, written whole. Each piece is deleted by
// its key after a plain read finds it, so MySQL locks only those rows, not
// the range of keys around them.
Status drop_pieces(db::Executor& ex, const ContextPtr& ctx, const model::InvocationContentBlock& b) {
  auto found = ex.query(ctx, kFindPieces, b.invocation_id, b.id + "#", b.id + "$");
  if (!found) return tl::unexpected(found.error());
  std::vector<std::string> ids;
  for (const auto& row : *found) {
    std::string id;
    if (auto s = row.scan(id); !s) return s;
    ids.push_back(std::move(id));
  }
  if (found->step_error()) return tl::unexpected(*found->step_error());
  for (const auto& id : ids) {
    if (auto r = ex.exec(ctx, "DELETE FROM invocation_content_blocks WHERE invocation_id = ? AND id = ?",
                         b.invocation_id, id);
        !r) {
      return tl::unexpected(r.error());
    }
  }
  return {};
}

// The longest prefix of `text` of at most `limit` bytes that ends on a
// whole UTF-8 character (a store may refuse a split one); never empty
// while `text` is not, so a piece always moves on.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  if (n == 0) {
    n = 1;
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  }
  return text.substr(0, n);
}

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
  const std::size_t room = db::max_value_bytes(base_.db);
  // One statement text for the whole batch: the connection prepares it once
  // and keeps it.
  const std::string_view sql = base_.db_type == "mysql" ? kMySqlUpsert : kSqliteUpsert;
  for (const auto& b : blocks) {
    const std::optional<std::string> input = b.input ? detail::encode_object(*b.input) : std::nullopt;
    const auto put = [&](const std::string& id, std::string_view content, std::string_view output) -> Status {
      if (auto st = model::check_texts("invocation_content_blocks", {{"content", content},
                                                                    {"tool_name", b.tool_name},
                                                                    {"tool_id", b.tool_id},
                                                                    {"input", input.value_or("")},
                                                                    {"output", output}});
          !st) {
        return st;
      }
      auto r = ex.exec(ctx, sql, id, b.invocation_id, b.type, content, b.tool_name, b.tool_id, input, output,
                       b.is_error, b.status, b.timestamp, b.started_at, b.completed_at, now);
      if (!r) return tl::unexpected(r.error());
      return {};
    };
    const bool too_long = b.content.size() + b.output.size() + (input ? input->size() : 0) > room;
    if (too_long && !may_grow(b.type)) {
      // No pieces for these: what one statement carries of each, whole
      // characters only.
      const std::size_t half = room / 2;
      if (auto s = put(b.id, utf8_prefix(b.content, half), utf8_prefix(b.output, half)); !s) return s;
      continue;
    }
    // Pieces that fit one statement each: the block's whole text is kept.
    const std::size_t step = too_long ? std::max<std::size_t>(room - std::min(room, b.output.size()), 4) : 0;
    std::string_view rest = b.content;
    std::size_t offset = b.appends_at.value_or(0);
    bool head = !b.appends_at;
    do {
      const std::string_view part = too_long ? utf8_prefix(rest, step) : rest;
      const std::string id = head ? b.id : b.id + "#" + std::to_string(offset);
      if (auto s = put(id, part, b.output); !s) return s;
      // A whole write drops the pieces it replaces, before its own go in.
      if (head && may_grow(b.type)) {
        if (auto s = drop_pieces(ex, ctx, b); !s) return s;
      }
      head = false;
      rest.remove_prefix(part.size());
      offset += part.size();
    } while (!rest.empty());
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
  join_pieces(out);
  if (rows->step_error()) {
    if (partial != nullptr) *partial = std::move(out);
    return tl::unexpected(*rows->step_error());
  }
  return out;
}

}  // namespace orbana::repo
