#pragma once
// Table `knowledge_bases`. The "token" entry of a base's configuration is a
// credential: sealed at rest with the SecretBox, plain in the record. Other
// entries (the endpoint, say) are stored as given.

#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "model/knowledge_base.h"
#include "repo/list_page.h"
#include "repo/secret_box.h"

namespace orbana::repo {

class KnowledgeBaseRepository {
 public:
  KnowledgeBaseRepository(db::BaseRepository base, const SecretBox& secrets, const Clock& clock = Clock::system())
      : base_(std::move(base)), secrets_(secrets), clock_(clock) {}

  // Inserts every column but last_query_at (left NULL) from the record as
  // given, the token sealed. The database's error unchanged.
  Status create(const ContextPtr& ctx, const model::KnowledgeBase& k) const;
  // "knowledge base not found: sql: no rows in result set" (NotFound), else
  // "failed to find knowledge base: <cause>".
  Result<model::KnowledgeBase> find_by_id(const ContextPtr& ctx, const Uuid& id) const;
  Result<model::KnowledgeBase> find_by_name(const ContextPtr& ctx, std::string_view name) const;
  // The ids of one page of bases, and the count of all that match: type =
  // ?, status = ?, then name, display name or description LIKE the search;
  // newest first, shared paging with `size`. "failed to count knowledge
  // bases: ", "failed to list knowledge bases: ", "failed to scan knowledge
  // base: ". A base's configuration is up to 64 KiB: the list is read by
  // its ids a few at a time (find_by_ids), never a page whole.
  Result<ListPage<Uuid>> list_ids(const ContextPtr& ctx, const model::KnowledgeBaseListQuery& q) const;
  // The bases `ids` names, in that order; ids without a row are passed
  // over. "failed to list knowledge bases: <cause>".
  Result<std::vector<model::KnowledgeBase>> find_by_ids(const ContextPtr& ctx, std::span<const Uuid> ids) const;
  // Sets the record's updated time to now, then rewrites name, display name,
  // description, type, config, query endpoint, status and updated_at. The
  // database's error unchanged.
  Status update(const ContextPtr& ctx, model::KnowledgeBase& k) const;
  Status remove(const ContextPtr& ctx, const Uuid& id) const;
  // query_count + 1 inside the database and last_query_at = now; updated_at
  // stays.
  Status update_query_stats(const ContextPtr& ctx, const Uuid& id) const;
  // Rows of exactly that status, in the database's order. "failed to find
  // knowledge bases by status: <cause>", "failed to scan knowledge base: <cause>".
  Result<std::vector<model::KnowledgeBase>> find_by_status(const ContextPtr& ctx, std::string_view status) const;

 private:
  Result<model::KnowledgeBase> scan(const db::Row& row) const;
  Result<model::KnowledgeBase> find_one(const ContextPtr& ctx, std::string_view column, std::string_view value) const;

  db::BaseRepository base_;
  const SecretBox& secrets_;
  const Clock& clock_;
};

}  // namespace orbana::repo
