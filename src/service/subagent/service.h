#pragma once
// Subagents of the asset catalogue: rows in `subagents`, content in
// "<subagents folder>/<name>.md", bindings to agent roles and to skills. See
// markdownasset/service.h for the behaviour all three Markdown
// kinds share. The name rule of commands and rules is not checked here (the
// route checks it); a name that is not one path component still never
// reaches the file system.

#include <string_view>

#include "base/error.h"
#include "model/bindings.h"
#include "model/markdown_asset.h"
#include "repo/binding_repository.h"
#include "repo/subagent_repository.h"
#include "service/markdownasset/service.h"

namespace orbana::subagent {

using CreateSubagentRequest = markdown_asset::CreateRequest;
using UpdateSubagentRequest = markdown_asset::UpdateRequest;

const Error& ErrSubagentNameExists();

struct SubagentKind {
  using Record = model::Subagent;
  using Repo = repo::SubagentRepository;
  using ListQuery = model::SubagentListQuery;
  using AgentBindingRepo = repo::AgentSubagentBindingRepository;
  using AgentBinding = model::AgentSubagentBinding;
  using SkillBindingRepo = repo::SubagentSkillBindingRepository;
  using SkillBinding = model::SubagentSkillBinding;

  static constexpr std::string_view kNoun = "子代理";
  static constexpr std::string_view kIdField = "subagent_id";
  static constexpr std::string_view kCountField = "subagent_count";
  static constexpr bool kChecksNameRule = false;
  // A lookup failure other than "not found" refuses the creation.
  static constexpr bool kLookupErrorRefuses = true;
  static constexpr bool kWrapsFolderFailure = true;
  static constexpr bool kLogsReadFailure = true;
  static constexpr bool kHasSkills = true;
  static constexpr bool kSkillOwnerLookedUp = true;
  static constexpr std::string_view kSkillClearFailed = "清除旧绑定失败";
  static constexpr std::string_view kSkillInsertFailed = "创建绑定失败";
  static constexpr std::string_view kSkillBindDone = "绑定技能到子代理成功";
  static constexpr std::string_view kSkillUnbindDone = "解除子代理技能绑定成功";
  static const Error& name_exists() { return ErrSubagentNameExists(); }
};

class Service : public markdown_asset::Service<SubagentKind> {
 public:
  using markdown_asset::Service<SubagentKind>::Service;

  Status bind_subagents(const ContextPtr& ctx, const std::vector<Uuid>& ids, const Uuid& agent_role_id) const {
    return bind_to_agent(ctx, ids, agent_role_id);
  }
  Status unbind_subagent(const ContextPtr& ctx, const Uuid& agent_role_id, const Uuid& id) const {
    return unbind_from_agent(ctx, agent_role_id, id);
  }
  Result<std::vector<model::Subagent>> get_agent_subagents(const ContextPtr& ctx, const Uuid& agent_role_id) const {
    return get_agent_assets(ctx, agent_role_id);
  }
};

}  // namespace orbana::subagent
