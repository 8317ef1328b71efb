#pragma once
// The plug-in registry: adapters found by a base agent's type.
//
// The composition root builds one, has each plug-in register into it before
// the server starts taking requests, and hands it to whoever looks adapters
// up; nothing is ever removed. Registration is an explicit call because
// static libraries drop self-registering objects nobody references.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "model/base_agent.h"
#include "service/agent/adapter.h"

namespace orbana::agent {

class AdapterRegistry {
 public:
  // Stores a copy under meta.type. A second registration of a type already
  // present ends the process with "plugin <type> already registered".
  void register_plugin(const PluginMeta& meta);
  // Null for no base agent or an unregistered type; otherwise a new adapter
  // from the plug-in's factory (called under the read lock).
  std::shared_ptr<AgentAdapter> get_adapter(const model::BaseAgent* base_agent) const;
  // One entry per plug-in, in no promised order.
  std::vector<PluginTypeInfo> get_types() const;
  // A copy of the registration; nullopt for an unregistered type.
  std::optional<PluginMeta> get_meta(const BaseAgentType& type) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<BaseAgentType, PluginMeta, std::less<>> plugins_;
};

}  // namespace orbana::agent
