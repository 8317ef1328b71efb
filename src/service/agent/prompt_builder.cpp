/*
 * Assembles the layers of one run from the thread's cached context, the role's configuration and
 * either the request's chain or stored messages. PromptBuilder::build gets the context first,
 * because both the system layer and the environment layer read from it. The system layer lists one
 * line per hand-off that starts at this agent and asks generate_trigger_hint for wording when the
 * transition has none. A failed context or message read is returned as the error, so partly filled
 * layers never reach the caller.
 */
#include "service/agent/prompt_builder.h"

#include <array>
#include <string_view>
#include <utility>

#include "repo/message_repository.h"
#include "service/agent/chain_history.h"
#include "service/agent/governance_digest.h"
#include "service/agent/text.h"

namespace orbana::agent {

namespace {

// How the system layer names a downstream agent of a known role.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kRoleTriggerHints{{
    {"requirement_analyst", "@需求分析师 当需要需求分析时"},
    {"architect", "@架构师 当需要架构设计时"},
    {"frontend_developer", "@前端开发工程师 当需要前端实现时"},
    {"backend_developer", "@后端开发工程师 当需要后端实现时"},
    {"code_reviewer", "@代码审查工程师 当需要代码审查时"},
    {"test_engineer", "@测试工程师 当需要测试时"},
    {"sre_engineer", "@运维工程师 当需要部署运维时"},
    {"project_manager", "@项目经理 当需要项目协调时"},
    {"ui_designer", "@UI设计师 当需要界面设计时"},
    {"database_designer", "@数据库设计师 当需要数据库设计时"},
    {"security_engineer", "@安全工程师 当需要安全审计时"},
    {"tech_writer", "@技术文档工程师 当需要文档编写时"},
}};

}  // namespace

// The role must match a table entry exactly. An architect named "Arch" gets the table's fixed
// text, not its name; a role outside the table, such as "developer" for "Builder", gives
// "@Builder".
std::string generate_trigger_hint(const model::AgentRoleConfig& target) {
  for (const auto& [role, hint] : kRoleTriggerHints) {
    if (role == target.role) return std::string(hint);
  }
  return "@" + target.name;
}

std::string build_dynamic_system_prompt_from_context(const ThreadContext& tc, const model::AgentRoleConfig& config,
                                                     const GovernanceDigest& digest) {
  std::string out = "你是 " + config.name + " (" + config.description + ")。\n\n";
  out += config.system_prompt;
  out += "\n\n---\n\n";
  out += digest.build_with_version();
  out += "\n";

  const std::string self = config.id.to_string();
  std::string downstream;
  for (const auto& t : tc.transitions) {
    // Ids are compared as text, so the same id in another letter case does not match.
    if (t.from_agent_id != self) continue;
    std::string hint = t.trigger_hint;
    // The transition's own wording wins; only an empty hint makes the target be looked up among
    // the allowed agents.
    if (hint.empty()) {
      for (const auto& agent : tc.allowed_agents) {
        if (agent->id.to_string() == t.to_agent_id) {
          hint = generate_trigger_hint(*agent);
          break;
        }
      }
    }
    // The target is not among the allowed agents, so its id stands in: "0123456789abcdef" becomes
    // "@01234567". An id under eight characters is used whole.
    if (hint.empty()) hint = "@" + t.to_agent_id.substr(0, 8);
    downstream += "- " + hint + "\n";
  }
  if (downstream.empty()) {
    out += "\n**无下游协作方** — 直接结束即可。\n";
  } else {
    out += "\n**你的下游协作方**：\n";
    out += downstream;
  }
  out += "\n---\n\n";
  return out;
}

Result<ContextLayers> PromptBuilder::build(const ContextPtr& ctx, const model::AgentRoleConfig& config,
                                           const SpawnRequest* req, const Uuid& thread_id) const {
  auto tc = deps_.contexts->get(ctx, thread_id);
  if (!tc) return tl::unexpected(tc.error());

  ContextLayers layers;
  layers.layer0 = build_dynamic_system_prompt_from_context(**tc, config, *deps_.digest);
  // A chain in the request wins, and then no message is read. A request without one falls through
  // to the stored messages, as a null request does.
  if (req != nullptr && req->chain_history) {
    layers.layer1 = build_chain_history_layer(req->chain_history.get());
  } else if (deps_.msg_repo != nullptr) {
    // Read as cut as the history shows them: a thread of large messages
    // costs no more to read than its history holds.
    auto messages = deps_.msg_repo->find_history_by_thread_id(ctx, thread_id, kHistoryMessagesRead,
                                                              kHistoryTextMaxBytes, kHistoryBlocksMaxBytes);
    if (!messages) return tl::unexpected(messages.error());
    layers.layer1 = extract_structured_history(*messages, kHistoryMessagesShown);
  }
  const model::Thread& t = (*tc)->thread;
  layers.layer3 = "Thread ID: " + t.id.to_string() + "\n当前阶段: " + t.current_phase + "\n状态: " + t.status;
  return layers;
}

}  // namespace orbana::agent
