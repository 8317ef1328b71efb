#pragma once
// Table `skill_registries`. Every value of a registry's access settings is a
// credential: sealed at rest with the SecretBox, plain in the record.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "model/skill_registry.h"
#include "repo/list_page.h"
#include "repo/secret_box.h"

namespace orbana::repo {

// The list query: type ("type"), status ("status"), search ("search"), page
// ("page"), page size ("size", not "page_size").
struct RegistryListQuery {
  std::string type;
  std::string status;
  std::string search;
  std::int64_t page = 0;
  std::int64_t size = 0;
};

class SkillRegistryRepository {
 public:
  SkillRegistryRepository(db::BaseRepository base, const SecretBox& secrets, const Clock& clock = Clock::system())
      : base_(std::move(base)), secrets_(secrets), clock_(clock) {}

  // Inserts every column from the record as given, access settings sealed.
  // The database's error unchanged.
  Status create(const ContextPtr& ctx, const model::SkillRegistry& r) const;
  // "registry not found: sql: no rows in result set" (NotFound), else
  // "failed to find registry: <cause>".
  Result<model::SkillRegistry> find_by_id(const ContextPtr& ctx, const Uuid& id) const;
  Result<model::SkillRegistry> find_by_name(const ContextPtr& ctx, std::string_view name) const;
  // type = ?, status = ?, then name or display name LIKE the search; newest
  // first, shared paging with `size`. "failed to count registries: ",
  // "failed to list registries: ", "failed to scan registry: ". A row whose
  // sync status this server never writes is left out and logged.
  Result<ListPage<model::SkillRegistry>> list(const ContextPtr& ctx, const RegistryListQuery& q) const;
  // Rewrites every column but id and created_at (last_sync_at NULL when the
  // record has none). The database's error unchanged.
  Status update(const ContextPtr& ctx, const model::SkillRegistry& r) const;
  Status remove(const ContextPtr& ctx, const Uuid& id) const;
  // sync_status, skill_count and last_sync_at = now; nothing else.
  Status update_sync_status(const ContextPtr& ctx, const Uuid& id, model::RegistrySyncStatus sync_status,
                            std::int64_t skill_count) const;
  // Rows of exactly that status, in the database's order, but for rows as
  // list leaves out. "failed to find registries by status: <cause>",
  // "failed to scan registry: <cause>".
  Result<std::vector<model::SkillRegistry>> find_by_status(const ContextPtr& ctx, std::string_view status) const;

 private:
  Result<model::SkillRegistry> scan(const db::Row& row) const;
  // The rows a list read, without those this server never wrote (logged).
  Result<std::vector<model::SkillRegistry>> readable(const db::Rows& rows) const;
  Result<model::SkillRegistry> find_one(const ContextPtr& ctx, std::string_view column, std::string_view value) const;

  db::BaseRepository base_;
  const SecretBox& secrets_;
  const Clock& clock_;
};

}  // namespace orbana::repo
