#pragma once
// The plug-in registry: adapters found by a base agent's type.
//
// One registry exists per process (global_registry()), empty before any
// plug-in registers and alive until the process ends; nothing is ever
// removed. Each plug-in offers a registration function that the composition
// root calls before the server starts taking requests (static libraries
// drop self-registering objects nobody references, so registration is
// explicit). The free functions below work on the process registry;
// AdapterRegistry itself exists so tests can use a private one.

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

AdapterRegistry& global_registry();

inline void register_plugin(const PluginMeta& meta) { global_registry().register_plugin(meta); }
inline std::shared_ptr<AgentAdapter> get_adapter(const model::BaseAgent* base_agent) {
  return global_registry().get_adapter(base_agent);
}
inline std::vector<PluginTypeInfo> get_types() { return global_registry().get_types(); }
inline std::optional<PluginMeta> get_meta(const BaseAgentType& type) { return global_registry().get_meta(type); }

}  // namespace orbana::agent
