/*
 * Runs the same link-table operations for seven tables by building each statement from the table
 * and column names in the traits, with ids and times bound as parameters. Lookups in either
 * direction share find_ids with the two columns swapped, while find_targets joins the target table
 * to return whole entities. The template bodies live here, so other sources can use just the
 * instantiations listed at the end.
 */
#include "repo/binding_repository.h"

#include "repo/catalogue_rows.h"
#include "repo/command_repository.h"
#include "repo/rule_repository.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"

namespace orbana::repo {

// Each joined list reuses the scanner of its entity's own repository, so kColumns in the traits
// must keep the column order that scanner reads. Defining these here spares the header from
// including those repositories.
Result<model::Command> JoinedCommands::scan(const db::Row& row) { return scan_command(row); }
Result<model::Rule> JoinedRules::scan(const db::Row& row) { return scan_rule(row); }
Result<model::Subagent> JoinedSubagents::scan(const db::Row& row) { return scan_subagent(row); }
Result<model::Skill> JoinedSkills::scan(const db::Row& row) { return scan_skill(row); }

template <class Traits>
Status BindingRepository<Traits>::create(const ContextPtr& ctx, const Binding& b) const {
  // Names can't be bound as parameters, so they are joined into the text from compile-time
  // constants. The member pointers pick the matching fields: for command_skill_bindings, kOwner
  // reads b.command_id and kTarget reads b.skill_id.
  auto r =
      base_.db.exec(ctx,
                    "INSERT INTO " + std::string(Traits::kTable) + " (id, " + std::string(Traits::kOwnerColumn) + ", " +
                        std::string(Traits::kTargetColumn) + ", created_at) VALUES (?, ?, ?, ?)",
                    b.id.to_string(), (b.*Traits::kOwner).to_string(), (b.*Traits::kTarget).to_string(), b.created_at);
  if (!r) return tl::unexpected(r.error());
  return {};
}

template <class Traits>
Result<std::vector<Uuid>> BindingRepository<Traits>::find_ids(const ContextPtr& ctx, std::string_view select_column,
                                                              std::string_view where_column, const Uuid& id) const {
  // For agent_rule_bindings, find_target_ids gives "SELECT rule_id FROM agent_rule_bindings WHERE
  // agent_role_id = ?", and find_owner_ids swaps the two columns. A pair linked twice yields its
  // id twice.
  auto rows = base_.db.query(ctx,
                             "SELECT " + std::string(select_column) + " FROM " + std::string(Traits::kTable) +
                                 " WHERE " + std::string(where_column) + " = ?",
                             id.to_string());
  if (!rows) return fail_wrap("failed to find bindings", rows.error());
  std::vector<Uuid> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string text;
    // The column in the message shows which direction failed. One unreadable row fails the whole
    // lookup, with no partial list.
    if (auto s = row.read(0, text); !s) return fail_wrap("failed to scan " + std::string(select_column), s.error());
    out.push_back(db::read_id(text));
  }
  return out;
}

template <class Traits>
Result<std::vector<Uuid>> BindingRepository<Traits>::find_target_ids(const ContextPtr& ctx,
                                                                     const Uuid& owner_id) const {
  return find_ids(ctx, Traits::kTargetColumn, Traits::kOwnerColumn, owner_id);
}

template <class Traits>
Result<std::vector<Uuid>> BindingRepository<Traits>::find_owner_ids(const ContextPtr& ctx,
                                                                    const Uuid& target_id) const {
  return find_ids(ctx, Traits::kOwnerColumn, Traits::kTargetColumn, target_id);
}

template <class Traits>
Result<std::vector<typename Traits::Joined::Record>> BindingRepository<Traits>::find_targets(
    const ContextPtr& ctx, const Uuid& owner_id) const requires Traits::Joined::kExists {
  using Joined = typename Traits::Joined;
  // Takes what follows the last space: in "commands c" the space is at 8, so substr(9) gives "c".
  // The alias must not be "b", which the link table takes below.
  const std::string alias(Joined::kFrom.substr(Joined::kFrom.rfind(' ') + 1));
  // Returns one entity per link row, so a pair linked twice appears twice. A link whose target row
  // is gone drops out of the join, though find_target_ids still returns its id. Both tables have
  // id and created_at, hence the qualified names; the order follows the entity's creation, not the
  // link's.
  auto rows = base_.db.query(ctx,
                             "SELECT " + std::string(Joined::kColumns) + " FROM " + std::string(Joined::kFrom) +
                                 " INNER JOIN " + std::string(Traits::kTable) + " b ON " + alias + ".id = b." +
                                 std::string(Traits::kTargetColumn) + " WHERE b." + std::string(Traits::kOwnerColumn) +
                                 " = ? ORDER BY " + alias + ".created_at DESC",
                             owner_id.to_string());
  if (!rows) return fail_wrap(Joined::kFindError, rows.error());
  return detail::scan_all<typename Joined::Record>(*rows, Joined::scan, Joined::kScanError);
}

template <class Traits>
Status BindingRepository<Traits>::delete_by_owner(const ContextPtr& ctx, const Uuid& owner_id) const {
  auto r = base_.db.exec(
      ctx, "DELETE FROM " + std::string(Traits::kTable) + " WHERE " + std::string(Traits::kOwnerColumn) + " = ?",
      owner_id.to_string());
  if (!r) return tl::unexpected(r.error());
  return {};
}

template <class Traits>
Status BindingRepository<Traits>::delete_binding(const ContextPtr& ctx, const Uuid& owner_id,
                                                 const Uuid& target_id) const {
  // Removes every row of the pair, so links made more than once go together.
  auto r = base_.db.exec(ctx,
                         "DELETE FROM " + std::string(Traits::kTable) + " WHERE " + std::string(Traits::kOwnerColumn) +
                             " = ? AND " + std::string(Traits::kTargetColumn) + " = ?",
                         owner_id.to_string(), target_id.to_string());
  if (!r) return tl::unexpected(r.error());
  return {};
}

template <class Traits>
Result<bool> BindingRepository<Traits>::exists_binding(const ContextPtr& ctx, const Uuid& owner_id,
                                                       const Uuid& target_id) const {
  // COUNT(*) gives one row even when nothing matches, so an unlinked pair reads as 0 instead of a
  // missing-row error.
  auto row = base_.db.query_one(ctx,
                                "SELECT COUNT(*) FROM " + std::string(Traits::kTable) + " WHERE " +
                                    std::string(Traits::kOwnerColumn) + " = ? AND " +
                                    std::string(Traits::kTargetColumn) + " = ?",
                                owner_id.to_string(), target_id.to_string());
  if (!row) return tl::unexpected(row.error());
  auto n = row->get<std::int64_t>(0);
  if (!n) return tl::unexpected(n.error());
  return *n > 0;
}

// These match the extern template declarations in the header; a new link table needs a line in
// both places, or its users fail to link. Tables with NoJoinedList get no find_targets, because
// its requires clause excludes it from the instantiation.
template class BindingRepository<AgentCommandBindingTraits>;
template class BindingRepository<AgentRuleBindingTraits>;
template class BindingRepository<AgentSettingsBindingTraits>;
template class BindingRepository<AgentSubagentBindingTraits>;
template class BindingRepository<AgentSkillBindingTraits>;
template class BindingRepository<CommandSkillBindingTraits>;
template class BindingRepository<SubagentSkillBindingTraits>;

}  // namespace orbana::repo
