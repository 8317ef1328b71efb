#pragma once
// Slash commands of the asset catalogue: rows in `commands`, content in
// "<commands folder>/<name>.md", bindings to agent roles and to skills. See
// markdownasset/service.h for the behaviour all three Markdown kinds share.

#include <string_view>

#include "base/error.h"
#include "model/bindings.h"
#include "model/markdown_asset.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "service/markdownasset/service.h"

namespace orbana::command {

using CreateCommandRequest = markdown_asset::CreateRequest;
using UpdateCommandRequest = markdown_asset::UpdateRequest;

// The refusal of a taken name; compare with is_name_exists.
const Error& ErrCommandNameExists();

struct CommandKind {
  using Record = model::Command;
  using Repo = repo::CommandRepository;
  using ListQuery = model::CommandListQuery;
  using AgentBindingRepo = repo::AgentCommandBindingRepository;
  using AgentBinding = model::AgentCommandBinding;
  using SkillBindingRepo = repo::CommandSkillBindingRepository;
  using SkillBinding = model::CommandSkillBinding;

  static constexpr std::string_view kNoun = "命令";
  static constexpr std::string_view kIdField = "command_id";
  static constexpr std::string_view kCountField = "command_count";
  static constexpr bool kChecksNameRule = true;
  static constexpr bool kLookupErrorRefuses = false;
  static constexpr bool kWrapsFolderFailure = true;
  static constexpr bool kLogsReadFailure = true;
  static constexpr bool kHasSkills = true;
  static constexpr bool kSkillOwnerLookedUp = false;
  static constexpr std::string_view kSkillClearFailed = "清理旧绑定失败";
  static constexpr std::string_view kSkillInsertFailed = "";  // the repository's error as it is
  static constexpr std::string_view kSkillBindDone = "绑定技能到Command成功";
  static constexpr std::string_view kSkillUnbindDone = "解除技能绑定成功";
  static const Error& name_exists() { return ErrCommandNameExists(); }
};

class Service : public markdown_asset::Service<CommandKind> {
 public:
  using markdown_asset::Service<CommandKind>::Service;

  Status bind_commands_to_agent(const ContextPtr& ctx, const std::vector<Uuid>& ids, const Uuid& agent_role_id) const {
    return bind_to_agent(ctx, ids, agent_role_id);
  }
  Status unbind_command_from_agent(const ContextPtr& ctx, const Uuid& agent_role_id, const Uuid& id) const {
    return unbind_from_agent(ctx, agent_role_id, id);
  }
  Result<std::vector<model::Command>> get_agent_commands(const ContextPtr& ctx, const Uuid& agent_role_id) const {
    return get_agent_assets(ctx, agent_role_id);
  }
};

}  // namespace orbana::command
