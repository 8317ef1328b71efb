#pragma once
// Table `agent_configs`: the agent role configurations.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "model/agent_role_config.h"

namespace orbana::repo {

// A role removed from the table, as it was when it went (table
// `removed_agent_roles`): what a line still addressed to it is told by.
struct RemovedAgentRole {
  Uuid id;
  std::string name;
  std::optional<std::vector<std::string>> mention_patterns;
};

// What a line of text is addressed by: a role's name and mention
// patterns, without its prompt and the rest of its record.
struct RoleAddress {
  Uuid id;
  std::string name;
  bool is_default = false;
  std::optional<std::vector<std::string>> mention_patterns;
  bool is_system = false;  // with role: where the list puts it
  std::string role;
};

class AgentConfigRepository {
 public:
  explicit AgentConfigRepository(db::BaseRepository base, const Clock& clock = Clock::system())
      : base_(std::move(base)), clock_(clock) {}

  // Inserts the record as given (id and both times from the caller); the
  // generation time and path stay NULL. A record past its bounds, or a
  // table that holds model::kMaxAgentRoles already, is refused
  // (model::kOutOfBounds). The database's error unchanged.
  Status create(const ContextPtr& ctx, const model::AgentRoleConfig& c) const;
  // "failed to find agent config: <cause>", a missing row included (NotFound).
  Result<model::AgentRoleConfig> find_by_id(const ContextPtr& ctx, const Uuid& id) const;
  // The ids of the rows of that role, default first, then by name: the
  // role's list, read a page at a time through find_by_ids. "failed to
  // find agent configs: <cause>".
  Result<std::vector<Uuid>> find_ids_by_role(const ContextPtr& ctx, std::string_view role) const;
  // The first of find_ids_by_role's rows (the role's default, if it has
  // one), none when the role has no row. "failed to find agent configs:
  // <cause>", "failed to scan agent config: <cause>".
  Result<std::optional<model::AgentRoleConfig>> find_first_by_role(const ContextPtr& ctx, std::string_view role) const;
  // The id of the first row in list's order whose name is exactly `name`
  // (bytes compared, trailing blanks included), none when no row has it.
  // Read from the name's index. "failed to find agent configs: <cause>".
  Result<std::optional<Uuid>> find_id_by_name(const ContextPtr& ctx, std::string_view name) const;
  // Every row: system roles first, then by role, then by name. "failed to
  // list agent configs: <cause>", "failed to scan agent config: <cause>".
  Result<std::vector<model::AgentRoleConfig>> list(const ContextPtr& ctx) const;
  // list's rows, in its order, read only for how they are addressed.
  // "failed to list agent configs: <cause>".
  Result<std::vector<RoleAddress>> list_addresses(const ContextPtr& ctx) const;
  // The addresses of the rows `ids` name, in their order (ids without a
  // row passed over). "failed to list agent configs: <cause>".
  Result<std::vector<RoleAddress>> find_addresses_by_ids(const ContextPtr& ctx, std::span<const Uuid> ids) const;
  // The ids of list's rows, in its order, and the rows of some of them in
  // the order asked (ids without a row passed over): a long list read a
  // page at a time. "failed to list agent configs: <cause>".
  Result<std::vector<Uuid>> list_ids(const ContextPtr& ctx) const;
  Result<std::vector<model::AgentRoleConfig>> find_by_ids(const ContextPtr& ctx, std::span<const Uuid> ids) const;
  // Sets the record's updated time to now (kept even when the write fails)
  // and rewrites everything but id, created_at and the generation columns.
  // A record past its bounds is refused (model::kOutOfBounds). A missing id
  // is no error. The database's error unchanged.
  Status update(const ContextPtr& ctx, model::AgentRoleConfig& c) const;
  // Deletes the row and keeps what it was in `removed_agent_roles`, in one
  // transaction: a store that refuses either changes nothing. Only the
  // kRemovedKept newest removals are kept. A missing id is no error. The
  // database's error unchanged.
  Status remove(const ContextPtr& ctx, const Uuid& id) const;
  static constexpr std::size_t kRemovedKept = 256;
  // The kept removals, newest first, but those whose id is a role again.
  // "failed to list removed agent roles: <cause>".
  Result<std::vector<RemovedAgentRole>> list_removed(const ContextPtr& ctx) const;
  // Sets config_generated_at and updated_at to one current time and
  // config_path to `config_path`. The database's error unchanged.
  Status update_config_generated_at(const ContextPtr& ctx, const Uuid& id, std::string_view config_path) const;

 private:
  db::BaseRepository base_;
  const Clock& clock_;
};

}  // namespace orbana::repo
