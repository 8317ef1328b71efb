#pragma once
// The text every catalogue refusal to delete a bound asset ends with: the
// names of the binding agent roles joined by "、", in binding order. Roles
// that can no longer be read are left out, so the text may be empty.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/uuid.h"
#include "repo/agent_config_repository.h"

namespace orbana::skill {

std::string agent_role_names(const ContextPtr& ctx, const repo::AgentConfigRepository& agents,
                             const std::vector<Uuid>& agent_role_ids);

// "、"-joined texts.
std::string join_names(const std::vector<std::string>& names);

}  // namespace orbana::skill
