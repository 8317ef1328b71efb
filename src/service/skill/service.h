#pragma once
// The skill catalogue: skill rows, their folders under the skills folder and
// the bindings of skills to agent roles.
//
//   skill::Service skills({.skills = skill_repo, .agent_bindings = agent_skill_bindings,
//                          .agents = agent_config_repo, ...}, cfg.GetSkillStoragePath(), logger);
//   auto s = skills.create(ctx, {.name = "lint", .source_type = "personal", ...});
//
// The service holds references only; every call may run concurrently with
// any other. Nothing serialises a name check with its insert: the unique
// index on skills.name refuses the second of two racing creations, which
// then fails as "创建技能失败: <cause>".

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "model/agent_role_config.h"
#include "model/skill.h"
#include "repo/agent_config_repository.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/list_page.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"

namespace orbana::skill {

struct CreateSkillRequest {
  std::string name{};
  std::string description{};
  std::optional<std::vector<std::string>> tags{};
  std::string source_type{};
  std::optional<std::vector<std::string>> supported_agents{};
  bool is_public = false;
};

// Every member optional. A list given (even empty) replaces the stored one;
// an absent list keeps it. `is_public` absent means false.
struct UpdateSkillRequest {
  std::string description{};
  std::optional<std::vector<std::string>> tags{};
  std::optional<std::vector<std::string>> supported_agents{};
  std::string status{};
  std::optional<bool> is_public{};
};

struct BuiltInTagCategory {
  std::string_view name{};
  std::vector<std::string_view> tags{};
};

// The tag vocabulary the web client offers, in its fixed order.
const std::vector<BuiltInTagCategory>& built_in_tag_categories();

struct Repositories {
  const repo::SkillRepository& skills;
  const repo::AgentSkillBindingRepository& agent_bindings;
  const repo::AgentConfigRepository& agents;
  // Optional: without them Delete skips that check, or names the binding
  // subagents and commands by the first 8 characters of their ids.
  const repo::SubagentSkillBindingRepository* subagent_bindings = nullptr;
  const repo::CommandSkillBindingRepository* command_bindings = nullptr;
  const repo::SubagentRepository* subagents = nullptr;
  const repo::CommandRepository* commands = nullptr;
};

class Service {
 public:
  // An empty `storage_path` means no skill folder is ever removed.
  // Times stored with new and changed rows are read from `clock`.
  Service(Repositories repos, std::string storage_path, std::shared_ptr<log::Logger> logger,
          const Clock& clock = Clock::system());

  // Public unless the source type is exactly "personal"; status "active",
  // use count 0; no folder is made. The name is stored in its composed form
  // (stored_asset_name, asset_name.h), so two spellings of one name are
  // one taken name; a name that rule refuses fails Invalid with
  // kSkillNameRuleText; every other failure has another kind.
  Result<model::Skill> create(const ContextPtr& ctx, const CreateSkillRequest& req) const;
  Result<model::Skill> update(const ContextPtr& ctx, const UpdateSkillRequest& req, const Uuid& id) const;
  // Refused while an agent role, subagent or command binds the skill (checked
  // in that order); removes the row, then the folder when the name is a
  // plain component.
  Status remove(const ContextPtr& ctx, const Uuid& id) const;
  // Replaces the role's skill set after checking the role and every id.
  Status bind_skills(const ContextPtr& ctx, const std::vector<Uuid>& skill_ids, const Uuid& agent_role_id) const;
  // Always succeeds for an unbound pair.
  Status unbind_skill(const ContextPtr& ctx, const Uuid& agent_role_id, const Uuid& skill_id) const;
  // Unreadable entries are skipped; never null.
  Result<std::vector<model::Skill>> get_bound_skills(const ContextPtr& ctx, const Uuid& agent_role_id) const;
  Result<std::vector<model::AgentRoleConfig>> get_bound_agents(const ContextPtr& ctx, const Uuid& skill_id) const;
  Result<repo::ListPage<model::Skill>> list(const ContextPtr& ctx, const model::SkillListQuery& q) const;
  Result<model::Skill> get_by_id(const ContextPtr& ctx, const Uuid& id) const;
  Result<std::vector<std::string>> get_all_tags(const ContextPtr& ctx) const;

 private:
  Status refuse_if_bound(const ContextPtr& ctx, const model::Skill& s) const;

  Repositories repos_;
  std::string storage_path_;
  std::shared_ptr<log::Logger> logger_;
  const Clock& clock_;
};

}  // namespace orbana::skill
