/*
 * Lets the engine, which knows only the MentionParser interface, use the server's parser: each
 * call is passed on with its arguments unchanged, and results and errors come back as the parser
 * gave them.
 */
#pragma once
// The engine's mention parser: the parser facade over the pattern registry.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "parser/pattern_registry.h"
#include "service/agent/collaborators.h"

namespace orbana::agent {

class RegistryMentionParser final : public MentionParser {
 public:
  explicit RegistryMentionParser(parser::Parser& parser) : parser_(parser) {}

  Result<std::vector<std::string>> parse(const ContextPtr& ctx, std::string_view text,
                                         std::string_view current_agent_id) override {
    return parser_.parse(ctx, text, current_agent_id);
  }
  Result<std::vector<std::string>> parse_for_agents(
      const ContextPtr& ctx, std::string_view text, std::string_view current_agent_id,
      const std::vector<std::shared_ptr<const model::AgentRoleConfig>>& agents) override {
    return parser_.parse_for_agents(ctx, text, current_agent_id, agents);
  }
  std::vector<parser::RemovedRole> parse_removed(std::string_view text) override {
    return parser_.parse_removed(text);
  }

 private:
  // Borrowed, not owned: the parser must outlive this adapter.
  parser::Parser& parser_;
};

}  // namespace orbana::agent
