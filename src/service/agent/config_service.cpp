#include "service/agent/config_service.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/parallel.h"
#include "model/enums.h"

namespace orbana::agent {

namespace {

constexpr std::string_view kStatusSuccess = "success";
constexpr std::string_view kStatusFailed = "failed";
constexpr std::string_view kAgentMissing = "Agent不存在";
constexpr std::string_view kDefaultCliType = "claude_code";

std::string role_or_default(const std::string& role) {
  return role.empty() ? std::string(model::agent_role::kAgent) : role;
}

void apply(model::AgentRoleConfig& c, const CreateAgentRequest& req) {
  c.name = req.name;
  c.role = role_or_default(req.role);
  c.base_agent_id = req.base_agent_id;
  c.description = req.description;
  c.system_prompt = req.system_prompt;
  c.max_tokens = req.max_tokens;
  c.temperature = req.temperature;
  c.is_default = req.is_default;
  c.requires_human = req.requires_human;
  c.mention_patterns = req.mention_patterns;
}

}  // namespace

bool is_cli_type(std::string_view type) {
  return std::find(kCliTypes.begin(), kCliTypes.end(), type) != kCliTypes.end();
}

Json to_json(const GenerateResultItem& item) {
  Json j = Json::object();
  j["agentId"] = item.agent_id.to_string();
  j["agentName"] = item.agent_name;
  j["status"] = item.status;
  j["skillsCount"] = item.counts.skills;
  j["commandsCount"] = item.counts.commands;
  j["subagentsCount"] = item.counts.subagents;
  j["rulesCount"] = item.counts.rules;
  j["settingsCount"] = item.counts.settings;
  if (!item.error.empty()) j["error"] = item.error;
  return j;
}


Json to_json(const UpdateResultItem& item) {
  Json j = Json::object();
  j["agentId"] = item.agent_id.to_string();
  j["agentName"] = item.agent_name;
  j["baseAgentName"] = item.base_agent_name;
  j["status"] = item.status;
  if (!item.error.empty()) j["error"] = item.error;
  return j;
}

namespace {

// Both batch answers share one shape: counts, then the per-item results.
template <typename Batch>
Json batch_to_json(const Batch& result) {
  Json items = Json::array();
  for (const auto& item : result.results) items.push_back(to_json(item));
  Json j = Json::object();
  j["total"] = result.total;
  j["success"] = result.success;
  j["failed"] = result.failed;
  j["results"] = std::move(items);
  return j;
}

}  // namespace

Json to_json(const BatchGenerateResult& result) { return batch_to_json(result); }

Json to_json(const BatchUpdateResult& result) { return batch_to_json(result); }

ConfigService::ConfigService(const repo::AgentConfigRepository& repo, const repo::BaseAgentRepository& base_agent_repo,
                             const AdapterRegistry& registry, const Clock& clock,
                             std::optional<RoleBindingRepos> bindings, parser::PatternRegistry* mentions)
    : repo_(repo),
      base_agent_repo_(base_agent_repo),
      registry_(registry),
      clock_(clock),
      bindings_(bindings),
      mentions_(mentions) {}

void ConfigService::roles_changed() {
  if (mentions_ != nullptr) mentions_->invalidate();
}

Result<ConfigPtr> ConfigService::get_by_id(const ContextPtr& ctx, const Uuid& id) {
  auto cached = cache_.find(id);
  if (cached.value) return std::move(*cached.value);
  auto found = repo_.find_by_id(ctx, id);
  if (!found) return tl::unexpected(found.error());
  auto config = std::make_shared<const model::AgentRoleConfig>(std::move(*found));
  cache_.fill(id, config, cached.writes);
  return config;
}

Result<ConfigPtr> ConfigService::get_default_by_role(const ContextPtr& ctx, std::string_view role) const {
  auto configs = repo_.find_by_role(ctx, role);
  if (!configs) return tl::unexpected(configs.error());
  if (configs->empty()) return fail(ErrorKind::NotFound, std::string(kErrConfigNotFound));
  for (auto& c : *configs) {
    if (c.is_default) return std::make_shared<const model::AgentRoleConfig>(std::move(c));
  }
  return std::make_shared<const model::AgentRoleConfig>(std::move(configs->front()));
}

Result<std::vector<model::AgentRoleConfig>> ConfigService::list(const ContextPtr& ctx) const {
  return repo_.list(ctx);
}

Result<std::vector<model::AgentRoleConfig>> ConfigService::get_by_role(const ContextPtr& ctx,
                                                                       std::string_view role) const {
  return repo_.find_by_role(ctx, role);
}

Result<ConfigPtr> ConfigService::create(const ContextPtr& ctx, const CreateAgentRequest& req) {
  model::AgentRoleConfig c;
  c.id = Uuid::random();
  apply(c, req);
  c.is_system = false;
  c.created_at = clock_.now();
  c.updated_at = clock_.now();
  if (auto r = repo_.create(ctx, c); !r) return tl::unexpected(r.error());
  roles_changed();
  auto config = std::make_shared<const model::AgentRoleConfig>(std::move(c));
  cache_.put(config->id, config);
  return config;
}

Result<ConfigPtr> ConfigService::update(const ContextPtr& ctx, const Uuid& id, const CreateAgentRequest& req) {
  auto found = repo_.find_by_id(ctx, id);
  if (!found) return tl::unexpected(found.error());
  model::AgentRoleConfig c = std::move(*found);
  apply(c, req);
  c.updated_at = clock_.now();
  if (auto r = repo_.update(ctx, c); !r) return tl::unexpected(r.error());
  roles_changed();
  auto config = std::make_shared<const model::AgentRoleConfig>(std::move(c));
  cache_.put(config->id, config);
  return config;
}

Status ConfigService::remove(const ContextPtr& ctx, const Uuid& id) {
  if (auto r = repo_.remove(ctx, id); !r) return r;
  roles_changed();
  invalidate_cache(id);
  return remove_bindings(id);
}

Status ConfigService::remove_bindings(const Uuid& id) const {
  if (!bindings_) return {};
  const ContextPtr ctx = background();
  std::string failures;
  const auto note = [&failures](std::string_view kind, const Status& st) {
    if (st) return;
    if (!failures.empty()) failures += "; ";
    failures.append(kind).append(": ").append(st.error().message());
  };
  note("skills", bindings_->skills.delete_by_agent_role_id(ctx, id));
  note("subagents", bindings_->subagents.delete_by_agent_role_id(ctx, id));
  note("commands", bindings_->commands.delete_by_agent_role_id(ctx, id));
  note("rules", bindings_->rules.delete_by_agent_role_id(ctx, id));
  note("settings", bindings_->settings.delete_by_agent_role_id(ctx, id));
  if (failures.empty()) return {};
  return fail(ErrorKind::Internal, "failed to remove the bindings of agent config " + id.to_string() + ": " + failures);
}

void ConfigService::invalidate_cache(const Uuid& id) {
  cache_.erase(id);
}

BatchGenerateResult ConfigService::batch_generate_config(const ContextPtr& ctx, const std::vector<Uuid>& agent_ids,
                                                         std::string_view cli_type, ConfigGenerator& generator) {
  const std::string type = cli_type.empty() ? std::string(kDefaultCliType) : std::string(cli_type);
  // The CLI types the routes offer, plus any plug-in type; anything else
  // never reaches the generator.
  const bool type_known = is_cli_type(type) ||
                          registry_.get_meta(type).has_value();

  BatchGenerateResult result;
  result.total = static_cast<std::int64_t>(agent_ids.size());
  result.results.resize(agent_ids.size());

  const auto generate_one = [&](std::size_t pos) -> Status {
    GenerateResultItem item;
    item.agent_id = agent_ids[pos];
    if (auto config = get_by_id(ctx, item.agent_id); !config) {
      item.status = kStatusFailed;
      item.error = kAgentMissing;
    } else {
      item.agent_name = (*config)->name;
      if (!type_known) {
        item.status = kStatusFailed;
        item.error = "unsupported agent type: " + type;
      } else if (auto counts = generator.generate_agent_config(ctx, item.agent_id, type); !counts) {
        item.status = kStatusFailed;
        item.error = counts.error().message();
      } else {
        item.status = kStatusSuccess;
        item.counts = *counts;
      }
    }
    result.results[pos] = std::move(item);  // each call its own slot
    return {};
  };
  // Item failures are reported in the items; a generator that throws fails
  // its item the same way.
  if (Status s = run_parallel(agent_ids.size(), kMaxParallelGenerations, generate_one); !s) {
    for (std::size_t i = 0; i < agent_ids.size(); ++i) {
      auto& item = result.results[i];
      if (!item.status.empty()) continue;
      item.agent_id = agent_ids[i];
      item.status = kStatusFailed;
      item.error = s.error().message();
    }
  }
  for (const auto& item : result.results) (item.status == kStatusSuccess ? result.success : result.failed) += 1;
  return result;
}

Result<BatchUpdateResult> ConfigService::batch_update_base_agent(const ContextPtr& ctx,
                                                                 const std::vector<Uuid>& agent_ids,
                                                                 const Uuid& base_agent_id) {
  auto base_agent = base_agent_repo_.find_by_id(ctx, base_agent_id);
  if (!base_agent) return fail(ErrorKind::NotFound, "目标基础Agent不存在");

  BatchUpdateResult result;
  result.total = static_cast<std::int64_t>(agent_ids.size());
  result.results.reserve(agent_ids.size());
  for (const Uuid& id : agent_ids) {
    UpdateResultItem item;
    item.agent_id = id;
    if (auto config = get_by_id(ctx, id); !config) {
      item.status = kStatusFailed;
      item.error = kAgentMissing;
    } else {
      item.agent_name = (*config)->name;
      model::AgentRoleConfig copy = **config;
      copy.base_agent_id = base_agent_id;
      copy.updated_at = clock_.now();
      if (auto r = repo_.update(ctx, copy); !r) {
        item.status = kStatusFailed;
        item.error = r.error().message();
      } else {
        item.status = kStatusSuccess;
        item.base_agent_name = base_agent->name;
        const Uuid id = copy.id;
        cache_.put(id, std::make_shared<const model::AgentRoleConfig>(std::move(copy)));
      }
    }
    (item.status == kStatusSuccess ? result.success : result.failed) += 1;
    result.results.push_back(std::move(item));
  }
  return result;
}

}  // namespace orbana::agent
