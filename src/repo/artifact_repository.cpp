/*
 * Stores artifacts and reads them back, singly by id or as a thread's list, newest first. One
 * column list serves the insert and the full reads, and read_artifact turns each such row into a
 * record. A thread can also be read as ids alone, so that a caller may fetch the large contents
 * one by one through find_by_id.
 */
#include "repo/artifact_repository.h"

#include "db/time_forms.h"
#include "model/record_bounds.h"
#include "repo/conversation_rows.h"

namespace orbana::repo {

namespace {

// A macro and not a constant, so that it joins the neighbouring string literals at compile time.
// read_artifact scans in this order and create binds its values in it, so all three change
// together.
#define ARTIFACT_COLUMNS "id, thread_id, type, name, path, content, metadata, created_at"

Status read_artifact(const db::Row& row, model::Artifact& a) {
  std::string id, thread_id;
  std::optional<std::string> metadata;
  db::SQLiteTimeScanner created;
  if (auto s = row.scan(id, thread_id, a.type, a.name, a.path, a.content, metadata, created); !s) return s;
  a.id = db::read_id(id);
  a.thread_id = db::read_id(thread_id);
  // Both the text null, which create writes for absent metadata, and stored JSON that is not an
  // object come back as no metadata.
  a.metadata = detail::decode_object(metadata);
  a.created_at = created.time;
  return {};
}

}  // namespace

Status ArtifactRepository::create(const ContextPtr& ctx, const model::Artifact& a) const {
  const std::optional<std::string> metadata =
      a.metadata ? detail::encode_object(*a.metadata) : std::optional<std::string>("null");
  // Checked on the encoded text, as that is what the column receives. If encoding gave no value,
  // an empty string is measured in its place.
  if (auto st = model::check_texts("artifacts", {{"name", a.name},
                                                 {"path", a.path},
                                                 {"content", a.content},
                                                 {"metadata", metadata.value_or("")}});
      !st) {
    return st;
  }
  auto r = base_.db.exec(ctx, "INSERT INTO artifacts (" ARTIFACT_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                         a.id.to_string(), a.thread_id.to_string(), a.type, a.name, a.path, a.content, metadata,
                         a.created_at);
  if (!r) return tl::unexpected(r.error());
  return {};
}

Result<model::Artifact> ArtifactRepository::find_by_id(const ContextPtr& ctx, const Uuid& id) const {
  auto row = base_.db.query_one(ctx, "SELECT " ARTIFACT_COLUMNS " FROM artifacts WHERE id = ?", id.to_string());
  if (!row) return fail_wrap("failed to find artifact", row.error());
  model::Artifact a;
  if (auto s = read_artifact(*row, a); !s) return fail_wrap("failed to find artifact", s.error());
  return a;
}

Result<std::vector<Uuid>> ArtifactRepository::find_ids_by_thread_id(const ContextPtr& ctx,
                                                                    const Uuid& thread_id) const {
  // The same filter and sort as find_by_thread_id, but content and metadata stay in the database.
  auto rows = base_.db.query(ctx, "SELECT id FROM artifacts WHERE thread_id = ? ORDER BY created_at DESC",
                             thread_id.to_string());
  if (!rows) return fail_wrap("failed to find artifacts", rows.error());
  std::vector<Uuid> ids;
  ids.reserve(rows->size());
  for (const auto& row : *rows) ids.push_back(db::read_id(row[0].as_bytes()));
  return ids;
}

Result<std::vector<model::Artifact>> ArtifactRepository::find_by_thread_id(const ContextPtr& ctx,
                                                                           const Uuid& thread_id) const {
  auto rows = base_.db.query(
      ctx, "SELECT " ARTIFACT_COLUMNS " FROM artifacts WHERE thread_id = ? ORDER BY created_at DESC",
      thread_id.to_string());
  if (!rows) return fail_wrap("failed to find artifacts", rows.error());
  std::vector<model::Artifact> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    // The record is filled in place at the end of the vector. A row that fails to scan fails the
    // whole call, so a caller does not get a shortened list.
    if (auto s = read_artifact(row, out.emplace_back()); !s) return fail_wrap("failed to scan artifact", s.error());
  }
  return out;
}

}  // namespace orbana::repo
