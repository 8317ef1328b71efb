#pragma once
// Table `team_package_versions`. Like markets, it chooses the id and times
// of a new row itself and writes times as RFC 3339 text.

#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "model/team_package_version.h"

namespace orbana::repo {

class TeamPackageVersionRepository {
 public:
  explicit TeamPackageVersionRepository(db::BaseRepository base, const Clock& clock = Clock::system())
      : base_(std::move(base)), clock_(clock) {}

  // Inserts under a new random id with one current time as both times; on
  // success the record takes them. "failed to create team package version: <cause>".
  Status create(const ContextPtr& ctx, model::TeamPackageVersion& v) const;
  // The first row of that exact name, or none without error. "failed to
  // find team package version by name: <cause>".
  Result<std::optional<model::TeamPackageVersion>> find_by_name(const ContextPtr& ctx, std::string_view name) const;
  // Newest first; an empty table gives no list at all (null in JSON), not an
  // empty one. "failed to list team package versions: <cause>", "failed to
  // scan team package version: <cause>".
  Result<std::optional<std::vector<model::TeamPackageVersion>>> list_all(const ContextPtr& ctx) const;
  // Rewrites workflow_id, version, description, category, last_synced_at and
  // updated_at = now (set on the record on success); the name stays.
  // "failed to update team package version: <cause>".
  Status update(const ContextPtr& ctx, model::TeamPackageVersion& v) const;

 private:
  db::BaseRepository base_;
  const Clock& clock_;
};

}  // namespace orbana::repo
