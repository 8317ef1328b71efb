/*
 * Fills in a message's thread, role, agent and type, and writes the agent's name and role as JSON
 * metadata, with the status key present only when `unfinished` is set.
 */
#include "service/agent/run_reply.h"

#include <string>

#include "base/json.h"

namespace orbana::agent {

model::Message run_reply(const RunReplyOf& of) {
  model::Message m;
  m.thread_id = of.thread_id;
  m.role = model::MessageRole::Agent;
  m.agent_id = of.config_id.to_string();
  m.message_type = std::string(model::message_type::kText);
  Json meta{{"agentName", of.agent_name}, {"agentRole", of.agent_role}};
  if (of.unfinished) meta[model::message_meta::kRunStatus] = model::to_text(*of.unfinished);
  m.metadata = dump_json(meta);
  return m;
}

}  // namespace orbana::agent
