/*
 * Keeps the plug-ins in a map by type behind a shared mutex: registration takes it exclusively,
 * while lookups share it and may run side by side. Type lists and registrations are handed out by
 * value, so callers hold no reference into the map.
 */
#include "service/agent/registry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace orbana::agent {

void AdapterRegistry::register_plugin(const PluginMeta& meta) {
  std::unique_lock lock(mu_);
  if (plugins_.contains(meta.type)) {
    // A plug-in linked in twice is a build fault nothing can recover from.
    std::fprintf(stderr, "plugin %s already registered\n", meta.type.c_str());
    std::fflush(stderr);
    std::abort();
  }
  plugins_.emplace(meta.type, meta);
}

std::shared_ptr<AgentAdapter> AdapterRegistry::get_adapter(const model::BaseAgent* base_agent) const {
  if (base_agent == nullptr) return nullptr;
  std::shared_lock lock(mu_);
  const auto it = plugins_.find(base_agent->type);
  // A registration with an empty factory is answered like an unknown type, before anything tries
  // to call it.
  if (it == plugins_.end() || !it->second.factory) return nullptr;
  // The factory must not register a plug-in: that needs the exclusive lock while this thread holds
  // the shared one.
  return it->second.factory(*base_agent);
}

std::vector<PluginTypeInfo> AdapterRegistry::get_types() const {
  std::shared_lock lock(mu_);
  std::vector<PluginTypeInfo> out;
  out.reserve(plugins_.size());
  for (const auto& [type, meta] : plugins_) out.push_back({meta.type, meta.name, meta.description});
  return out;
}

std::optional<PluginMeta> AdapterRegistry::get_meta(const BaseAgentType& type) const {
  std::shared_lock lock(mu_);
  const auto it = plugins_.find(type);
  if (it == plugins_.end()) return std::nullopt;
  return it->second;
}

}  // namespace orbana::agent
