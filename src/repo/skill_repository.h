#pragma once
// Table `skills`.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "db/value.h"
#include "model/skill.h"
#include "repo/list_page.h"

namespace orbana::repo {

// Reads one row of the fourteen skill columns in table order; joined rows
// are read through it too. Undecodable lists read as empty, never an error.
Result<model::Skill> scan_skill(const db::Row& row);

class SkillRepository {
 public:
  explicit SkillRepository(db::BaseRepository base, const Clock& clock = Clock::system())
      : base_(std::move(base)), clock_(clock) {}

  // Inserts every column from the record as given. The database's error unchanged.
  Status create(const ContextPtr& ctx, const model::Skill& s) const;
  // "skill not found: sql: no rows in result set" (NotFound), else
  // "failed to find skill: <cause>".
  Result<model::Skill> find_by_id(const ContextPtr& ctx, const Uuid& id) const;
  Result<model::Skill> find_by_name(const ContextPtr& ctx, std::string_view name) const;
  // Filters joined with AND in this order: tag (an element equal to it),
  // source type, search (name or description), agent type (an element of
  // the supported agents equal to it). Newest first, shared paging.
  // "failed to count skills: ", "failed to list skills: ", "failed to scan skill: ".
  Result<ListPage<model::Skill>> list(const ContextPtr& ctx, const model::SkillListQuery& q) const;
  // Sets the record's updated time to now, then rewrites every column but id
  // and created_at. The database's error unchanged.
  Status update(const ContextPtr& ctx, model::Skill& s) const;
  Status remove(const ContextPtr& ctx, const Uuid& id) const;
  // use_count + 1 inside the database, updated_at = now.
  Status increment_use_count(const ContextPtr& ctx, const Uuid& id) const;
  // use_count = count, updated_at = now; the id text is bound as given.
  Status update_use_count(const ContextPtr& ctx, std::string_view id, std::int64_t count) const;
  // Every distinct tag of every skill, sorted; rows that cannot be read or
  // decoded are skipped. "failed to get tags: <cause>".
  Result<std::vector<std::string>> get_all_tags(const ContextPtr& ctx) const;

 private:
  Result<model::Skill> find_one(const ContextPtr& ctx, std::string_view column, std::string_view value) const;

  db::BaseRepository base_;
  const Clock& clock_;
};

}  // namespace orbana::repo
