/*
 * Turns role ids into one text by a repository lookup per id, then a join of the names found.
 */
#include "service/skill/bound_names.h"

namespace orbana::skill {

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    // Tests the text so far: {"a", "b"} gives "a、b".
    if (!out.empty()) out += "、";
    out += n;
  }
  return out;
}

std::string agent_role_names(const ContextPtr& ctx, const repo::AgentConfigRepository& agents,
                             const std::vector<Uuid>& agent_role_ids) {
  std::vector<std::string> names;
  for (const auto& id : agent_role_ids) {
    if (auto a = agents.find_by_id(ctx, id)) names.push_back(a->name);
  }
  return join_names(names);
}

}  // namespace orbana::skill
