#pragma once
// Rules of the asset catalogue: rows in `rules`, content in "<rules
// folder>/<name>.md", bindings to agent roles (no skills). See
// markdownasset/service.h for the behaviour all three Markdown
// kinds share.

#include <string_view>

#include "base/error.h"
#include "model/bindings.h"
#include "model/markdown_asset.h"
#include "repo/binding_repository.h"
#include "repo/rule_repository.h"
#include "service/markdownasset/service.h"

namespace orbana::rule {

using CreateRuleRequest = markdown_asset::CreateRequest;
using UpdateRuleRequest = markdown_asset::UpdateRequest;

const Error& ErrRuleNameExists();

struct RuleKind {
  using Record = model::Rule;
  using Repo = repo::RuleRepository;
  using ListQuery = model::RuleListQuery;
  using AgentBindingRepo = repo::AgentRuleBindingRepository;
  using AgentBinding = model::AgentRuleBinding;
  using SkillBindingRepo = markdown_asset::NoSkillBindings;

  static constexpr std::string_view kNoun = "规约";
  static constexpr std::string_view kIdField = "rule_id";
  static constexpr std::string_view kCountField = "rule_count";
  static constexpr bool kChecksNameRule = true;
  static constexpr bool kLookupErrorRefuses = false;
  // A folder that cannot be made refuses a creation in its own words.
  static constexpr bool kWrapsFolderFailure = false;
  static constexpr bool kLogsReadFailure = false;
  static constexpr bool kHasSkills = false;
  static const Error& name_exists() { return ErrRuleNameExists(); }
};

class Service : public markdown_asset::Service<RuleKind> {
 public:
  using markdown_asset::Service<RuleKind>::Service;

  Status bind_rules_to_agent(const ContextPtr& ctx, const std::vector<Uuid>& ids, const Uuid& agent_role_id) const {
    return bind_to_agent(ctx, ids, agent_role_id);
  }
  Status unbind_rule_from_agent(const ContextPtr& ctx, const Uuid& agent_role_id, const Uuid& id) const {
    return unbind_from_agent(ctx, agent_role_id, id);
  }
  Result<std::vector<model::Rule>> get_agent_rules(const ContextPtr& ctx, const Uuid& agent_role_id) const {
    return get_agent_assets(ctx, agent_role_id);
  }
};

}  // namespace orbana::rule
