#pragma once
// Table `base_agents`: the agent command-line back ends. The API token is
// sealed at rest with the SecretBox; callers see it plain.

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "model/base_agent.h"
#include "repo/secret_box.h"

namespace orbana::repo {

class BaseAgentRepository {
 public:
  BaseAgentRepository(db::BaseRepository base, const SecretBox& secrets, const Clock& clock = Clock::system())
      : base_(std::move(base)), secrets_(secrets), clock_(clock) {}

  // Inserts the record as given (id and both times from the caller), the
  // token sealed. The database's error unchanged.
  Status create(const ContextPtr& ctx, const model::BaseAgent& a) const;
  // With its plain token. "failed to find base agent: <cause>", a missing
  // row included (NotFound).
  Result<model::BaseAgent> find_by_id(const ContextPtr& ctx, const Uuid& id) const;
  // Default first, then by type, then by name. "failed to list base agents:
  // <cause>", "failed to scan base agent: <cause>".
  Result<std::vector<model::BaseAgent>> list(const ContextPtr& ctx) const;
  // Sets the record's updated time to now (kept even when the write fails)
  // and rewrites every column but id and created_at, the flag as given. A
  // missing id is no error. The database's error unchanged.
  Status update(const ContextPtr& ctx, model::BaseAgent& a) const;
  // Deletes the base agent unless an agent role runs on it: one that names
  // it, or, while it is the default, one that names no base agent (such
  // roles run on the default). One statement, so a role saved meanwhile is
  // never left running on nothing. The names of the roles that run on it
  // (then nothing was deleted), else none; a missing id is no error. The
  // database's error unchanged.
  Result<std::vector<std::string>> remove_unused(const ContextPtr& ctx, const Uuid& id) const;
  // A row with the default flag (which one, when several carry it, is the
  // database's choice), or none without error. "failed to find default base
  // agent: <cause>".
  Result<std::optional<model::BaseAgent>> find_default(const ContextPtr& ctx) const;
  // In one transaction: clears the flag of the default row, then sets it on
  // `id`, both rows stamped with the current time. An id without a row
  // commits with no default left. "failed to begin transaction: <cause>",
  // "failed to clear default: <cause>", "failed to set default: <cause>", or
  // the commit's own error; on any failure every flag stays as it was.
  Status set_default(const ContextPtr& ctx, const Uuid& id) const;
  // Clears the flag of that row and stamps it. The database's error unchanged.
  Status clear_default(const ContextPtr& ctx, const Uuid& id) const;

 private:
  Result<std::string> sealed_token(const model::BaseAgent& a) const;

  db::BaseRepository base_;
  const SecretBox& secrets_;
  const Clock& clock_;
};

}  // namespace orbana::repo
