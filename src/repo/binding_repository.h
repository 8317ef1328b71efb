#pragma once
// The seven link tables of the asset catalogue, one template over per-table
// traits. Each table has four columns: id, the owner column, the target
// column, created_at. The generic operations speak of owners and targets;
// each named repository below adds the names its callers use
// (find_by_agent_role_id, find_by_command_id, ...), which mean different
// sides in different tables.

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/store.h"
#include "model/bindings.h"
#include "model/markdown_asset.h"
#include "model/skill.h"

namespace orbana::repo {

// Traits give: Binding (the record); kTable, kOwnerColumn, kTargetColumn;
// kOwner and kTarget (member pointers of Binding); and Joined, the entity
// list over the target table (NoJoinedList when the table has none) with
// kExists, Record, kFrom ("commands c"), kColumns (aliased), kFindError,
// kScanError and `static Result<Record> scan(const db::Row&)`.
template <class Traits>
class BindingRepository {
 public:
  using Binding = typename Traits::Binding;

  explicit BindingRepository(db::BaseRepository base) : base_(std::move(base)) {}

  // Inserts the record as given (id and time from the caller); a pair
  // already linked is linked again. The database's error unchanged.
  Status create(const ContextPtr& ctx, const Binding& b) const;
  // Target ids of an owner, in the database's order; none gives an empty
  // list. "failed to find bindings: <cause>", "failed to scan <target
  // column>: <cause>".
  Result<std::vector<Uuid>> find_target_ids(const ContextPtr& ctx, const Uuid& owner_id) const;
  // Owner ids of a target; as above with the owner column.
  Result<std::vector<Uuid>> find_owner_ids(const ContextPtr& ctx, const Uuid& target_id) const;
  // The bound entities of an owner, newest entity first.
  Result<std::vector<typename Traits::Joined::Record>> find_targets(
      const ContextPtr& ctx, const Uuid& owner_id) const requires Traits::Joined::kExists;
  // Every link of an owner; none is no error. The database's error unchanged.
  Status delete_by_owner(const ContextPtr& ctx, const Uuid& owner_id) const;
  // One pair's links; an unlinked pair is no error. The database's error unchanged.
  Status delete_binding(const ContextPtr& ctx, const Uuid& owner_id, const Uuid& target_id) const;
  // True when at least one row links the pair. The database's error
  // unchanged (with false).
  Result<bool> exists_binding(const ContextPtr& ctx, const Uuid& owner_id, const Uuid& target_id) const;

 private:
  Result<std::vector<Uuid>> find_ids(const ContextPtr& ctx, std::string_view select_column,
                                     std::string_view where_column, const Uuid& id) const;

  db::BaseRepository base_;
};

// ---- the seven tables ----------------------------------------------------------

struct NoJoinedList {
  static constexpr bool kExists = false;
  struct Record {};
};

struct JoinedCommands {
  static constexpr bool kExists = true;
  using Record = model::Command;
  static constexpr std::string_view kFrom = "commands c";
  static constexpr std::string_view kColumns = "c.id, c.name, c.description, c.created_at, c.updated_at";
  static constexpr std::string_view kFindError = "failed to find commands";
  static constexpr std::string_view kScanError = "failed to scan command";
  static Result<Record> scan(const db::Row& row);
};
struct JoinedRules {
  static constexpr bool kExists = true;
  using Record = model::Rule;
  static constexpr std::string_view kFrom = "rules r";
  static constexpr std::string_view kColumns = "r.id, r.name, r.description, r.created_at, r.updated_at";
  static constexpr std::string_view kFindError = "failed to find rules";
  static constexpr std::string_view kScanError = "failed to scan rule";
  static Result<Record> scan(const db::Row& row);
};
struct JoinedSubagents {
  static constexpr bool kExists = true;
  using Record = model::Subagent;
  static constexpr std::string_view kFrom = "subagents s";
  static constexpr std::string_view kColumns = "s.id, s.name, s.description, s.created_at, s.updated_at";
  static constexpr std::string_view kFindError = "failed to find subagents";
  static constexpr std::string_view kScanError = "failed to scan subagent";
  static Result<Record> scan(const db::Row& row);
};
struct JoinedSkills {
  static constexpr bool kExists = true;
  using Record = model::Skill;
  static constexpr std::string_view kFrom = "skills s";
  static constexpr std::string_view kColumns =
      "s.id, s.name, s.description, s.tags, s.source_type, s.source_registry_id, s.author_id, s.project_id, "
      "s.supported_agents, s.use_count, s.status, s.is_public, s.created_at, s.updated_at";
  static constexpr std::string_view kFindError = "failed to find skills";
  static constexpr std::string_view kScanError = "failed to scan skill";
  static Result<Record> scan(const db::Row& row);
};

// The record's owner and target fields and the entity list of one table.
template <class B, auto Owner, auto Target, class JoinedList>
struct LinkFields {
  using Binding = B;
  using Joined = JoinedList;
  static constexpr auto kOwner = Owner;
  static constexpr auto kTarget = Target;
};

struct AgentCommandBindingTraits : LinkFields<model::AgentCommandBinding, &model::AgentCommandBinding::agent_role_id,
                                              &model::AgentCommandBinding::command_id, JoinedCommands> {
  static constexpr std::string_view kTable = "agent_command_bindings";
  static constexpr std::string_view kOwnerColumn = "agent_role_id";
  static constexpr std::string_view kTargetColumn = "command_id";
};
struct AgentRuleBindingTraits : LinkFields<model::AgentRuleBinding, &model::AgentRuleBinding::agent_role_id,
                                           &model::AgentRuleBinding::rule_id, JoinedRules> {
  static constexpr std::string_view kTable = "agent_rule_bindings";
  static constexpr std::string_view kOwnerColumn = "agent_role_id";
  static constexpr std::string_view kTargetColumn = "rule_id";
};
struct AgentSettingsBindingTraits : LinkFields<model::AgentSettingsBinding, &model::AgentSettingsBinding::agent_role_id,
                                               &model::AgentSettingsBinding::settings_id, NoJoinedList> {
  static constexpr std::string_view kTable = "agent_settings_bindings";
  static constexpr std::string_view kOwnerColumn = "agent_role_id";
  static constexpr std::string_view kTargetColumn = "settings_id";
};
struct AgentSubagentBindingTraits : LinkFields<model::AgentSubagentBinding, &model::AgentSubagentBinding::agent_role_id,
                                               &model::AgentSubagentBinding::subagent_id, JoinedSubagents> {
  static constexpr std::string_view kTable = "agent_subagent_bindings";
  static constexpr std::string_view kOwnerColumn = "agent_role_id";
  static constexpr std::string_view kTargetColumn = "subagent_id";
};
struct AgentSkillBindingTraits : LinkFields<model::AgentSkillBinding, &model::AgentSkillBinding::agent_role_id,
                                            &model::AgentSkillBinding::skill_id, NoJoinedList> {
  static constexpr std::string_view kTable = "agent_skill_bindings";
  static constexpr std::string_view kOwnerColumn = "agent_role_id";
  static constexpr std::string_view kTargetColumn = "skill_id";
};
struct CommandSkillBindingTraits : LinkFields<model::CommandSkillBinding, &model::CommandSkillBinding::command_id,
                                              &model::CommandSkillBinding::skill_id, JoinedSkills> {
  static constexpr std::string_view kTable = "command_skill_bindings";
  static constexpr std::string_view kOwnerColumn = "command_id";
  static constexpr std::string_view kTargetColumn = "skill_id";
};
struct SubagentSkillBindingTraits : LinkFields<model::SubagentSkillBinding, &model::SubagentSkillBinding::subagent_id,
                                               &model::SubagentSkillBinding::skill_id, JoinedSkills> {
  static constexpr std::string_view kTable = "subagent_skill_bindings";
  static constexpr std::string_view kOwnerColumn = "subagent_id";
  static constexpr std::string_view kTargetColumn = "skill_id";
};

extern template class BindingRepository<AgentCommandBindingTraits>;
extern template class BindingRepository<AgentRuleBindingTraits>;
extern template class BindingRepository<AgentSettingsBindingTraits>;
extern template class BindingRepository<AgentSubagentBindingTraits>;
extern template class BindingRepository<AgentSkillBindingTraits>;
extern template class BindingRepository<CommandSkillBindingTraits>;
extern template class BindingRepository<SubagentSkillBindingTraits>;

// Commands bound to agent roles.
class AgentCommandBindingRepository : public BindingRepository<AgentCommandBindingTraits> {
 public:
  using BindingRepository::BindingRepository;
  // Command ids of a role.
  Result<std::vector<Uuid>> find_by_agent_role_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_target_ids(ctx, id);
  }
  // Agent role ids of a command.
  Result<std::vector<Uuid>> find_by_command_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_owner_ids(ctx, id);
  }
  Result<std::vector<model::Command>> find_commands_by_agent_role_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_targets(ctx, id);
  }
  Status delete_by_agent_role_id(const ContextPtr& ctx, const Uuid& id) const { return delete_by_owner(ctx, id); }
};

// Rules bound to agent roles.
class AgentRuleBindingRepository : public BindingRepository<AgentRuleBindingTraits> {
 public:
  using BindingRepository::BindingRepository;
  Result<std::vector<Uuid>> find_by_agent_role_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_target_ids(ctx, id);
  }
  Result<std::vector<Uuid>> find_by_rule_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_owner_ids(ctx, id);
  }
  Result<std::vector<model::Rule>> find_rules_by_agent_role_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_targets(ctx, id);
  }
  Status delete_by_agent_role_id(const ContextPtr& ctx, const Uuid& id) const { return delete_by_owner(ctx, id); }
};

// Settings packages bound to agent roles.
class AgentSettingsBindingRepository : public BindingRepository<AgentSettingsBindingTraits> {
 public:
  using BindingRepository::BindingRepository;
  Result<std::vector<Uuid>> find_by_agent_role_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_target_ids(ctx, id);
  }
  Result<std::vector<Uuid>> find_by_settings_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_owner_ids(ctx, id);
  }
  Status delete_by_agent_role_id(const ContextPtr& ctx, const Uuid& id) const { return delete_by_owner(ctx, id); }
};

// Subagents bound to agent roles.
class AgentSubagentBindingRepository : public BindingRepository<AgentSubagentBindingTraits> {
 public:
  using BindingRepository::BindingRepository;
  Result<std::vector<Uuid>> find_by_agent_role_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_target_ids(ctx, id);
  }
  Result<std::vector<Uuid>> find_by_subagent_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_owner_ids(ctx, id);
  }
  Result<std::vector<model::Subagent>> find_subagents_by_agent_role_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_targets(ctx, id);
  }
  Status delete_by_agent_role_id(const ContextPtr& ctx, const Uuid& id) const { return delete_by_owner(ctx, id); }
};

// Skills bound to agent roles.
class AgentSkillBindingRepository : public BindingRepository<AgentSkillBindingTraits> {
 public:
  using BindingRepository::BindingRepository;
  Result<std::vector<Uuid>> find_by_agent_role_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_target_ids(ctx, id);
  }
  Result<std::vector<Uuid>> find_by_skill_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_owner_ids(ctx, id);
  }
  Status delete_by_agent_role_id(const ContextPtr& ctx, const Uuid& id) const { return delete_by_owner(ctx, id); }
};

// Skills bound to commands.
class CommandSkillBindingRepository : public BindingRepository<CommandSkillBindingTraits> {
 public:
  using BindingRepository::BindingRepository;
  // Skill ids of a command (the owner side here).
  Result<std::vector<Uuid>> find_by_command_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_target_ids(ctx, id);
  }
  // Command ids of a skill.
  Result<std::vector<Uuid>> find_by_skill_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_owner_ids(ctx, id);
  }
  Result<std::vector<model::Skill>> find_skills_by_command_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_targets(ctx, id);
  }
  Status delete_by_command_id(const ContextPtr& ctx, const Uuid& id) const { return delete_by_owner(ctx, id); }
};

// Skills bound to subagents.
class SubagentSkillBindingRepository : public BindingRepository<SubagentSkillBindingTraits> {
 public:
  using BindingRepository::BindingRepository;
  // Skill ids of a subagent (the owner side here).
  Result<std::vector<Uuid>> find_by_subagent_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_target_ids(ctx, id);
  }
  // Subagent ids of a skill.
  Result<std::vector<Uuid>> find_by_skill_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_owner_ids(ctx, id);
  }
  Result<std::vector<model::Skill>> find_skills_by_subagent_id(const ContextPtr& ctx, const Uuid& id) const {
    return find_targets(ctx, id);
  }
  Status delete_by_subagent_id(const ContextPtr& ctx, const Uuid& id) const { return delete_by_owner(ctx, id); }
};

}  // namespace orbana::repo
