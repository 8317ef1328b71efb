/*
 * Reads, writes, copies and removes agent roles, singly and in batches, with the store as the
 * authority and cache_ as a copy of it by id. Creating, updating, importing and removing pass
 * through write_role or write_roles, which hand the mention registry the store write together with
 * the pattern change and then announce the routing change. After a write, the cache is touched
 * only once the store has accepted it. Cached roles are shared and const, so a change is made on a
 * copy that then replaces the entry.
 */
#include "service/agent/config_service.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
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

// The bound ids of `from` linked again to `to`, each a new row with one
// shared creation time. A failed read skips the kind; failed inserts are
// ignored: the copy stands either way.
template <typename Traits>
void copy_links(const ContextPtr& ctx, const repo::BindingRepository<Traits>& repo, const Uuid& from, const Uuid& to,
                model::Time at) {
  auto targets = repo.find_target_ids(ctx, from);
  if (!targets) return;
  for (const Uuid& target : *targets) {
    typename Traits::Binding b{};
    b.id = Uuid::random();
    b.*Traits::kOwner = to;
    b.*Traits::kTarget = target;
    b.created_at = at;
    ignore_error(repo.create(ctx, b), "the copy stands with the bindings that could be made");
  }
}

std::vector<std::string> template_names(const std::vector<model::WorkflowTemplate>& templates) {
  std::vector<std::string> names;
  names.reserve(templates.size());
  for (const auto& t : templates) names.push_back(t.name);
  return names;
}

// A refusal is an ordinary value that carries its reason, while an error means that the removal
// itself broke off. An untouched Removal{} is what the guarded removals return on success.
Removal refused(Removal::Outcome outcome) {
  Removal r;
  r.outcome = outcome;
  return r;
}

// Replaces the whole editable part of a role: an empty field in the request clears the stored one,
// except that an empty role becomes the default role. The id, is_system and both times are left
// alone, so create and update set or keep those themselves.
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

// links, mentions and routing may be absent: copying and deleting bindings, and telling the
// registry or routing of a change, are then skipped, while template lookups fail rather than
// report that nothing refers to the role.
ConfigService::ConfigService(const repo::AgentConfigRepository& repo, const repo::BaseAgentRepository& base_agent_repo,
                             const AdapterRegistry& registry, const Clock& clock,
                             std::optional<RoleLinks> links, parser::PatternRegistry* mentions,
                             events::RoutingChanges* routing)
    : repo_(repo),
      base_agent_repo_(base_agent_repo),
      registry_(registry),
      clock_(clock),
      links_(links),
      mentions_(mentions),
      routing_(routing) {}

Status ConfigService::write_role(const ContextPtr& ctx, const parser::PatternRegistry::Change& change,
                                 const std::function<Status()>& write) {
  // The write is handed over as a callback so that the registry can carry it out along with the
  // pattern change; without a registry it runs directly. routing_ is told only of a write that
  // succeeded.
  Status written = mentions_ == nullptr ? write() : mentions_->change(ctx, change, write);
  if (written && routing_ != nullptr) routing_->changed();
  return written;
}

Result<std::vector<Status>> ConfigService::write_roles(const ContextPtr& ctx,
                                                       std::vector<parser::PatternRegistry::Write> writes) {
  Result<std::vector<Status>> written;
  if (mentions_ != nullptr) {
    written = mentions_->change_all(ctx, std::move(writes));
  } else {
    written.emplace();
    for (auto& w : writes) written->push_back(w.write());
  }
  // One notice serves the whole batch, and one stored write is enough for it: with three writes of
  // which two fail, changed() is still called once.
  if (written && routing_ != nullptr && std::any_of(written->begin(), written->end(), [](const Status& st) {
        return st.has_value();
      })) {
    routing_->changed();
  }
  return written;
}

Result<ConfigPtr> ConfigService::get_by_id(const ContextPtr& ctx, const Uuid& id) {
  auto cached = cache_.find(id);
  if (cached.value) return std::move(*cached.value);
  auto found = repo_.find_by_id(ctx, id);
  if (!found) return tl::unexpected(found.error());
  auto config = std::make_shared<const model::AgentRoleConfig>(std::move(*found));
  // cached.writes was taken at the lookup, before the store was read. Passing that earlier mark
  // lets the cache notice a write that came in between, which a mark taken now would hide.
  cache_.fill(id, config, cached.writes);
  return config;
}

Result<ConfigPtr> ConfigService::get_default_by_role(const ContextPtr& ctx, std::string_view role) const {
  auto first = repo_.find_first_by_role(ctx, role);
  if (!first) return tl::unexpected(first.error());
  if (!*first) return fail(ErrorKind::NotFound, std::string(kErrConfigNotFound));
  return std::make_shared<const model::AgentRoleConfig>(std::move(**first));
}

// This and the lookups down to role_ids ask the store each time; they neither consult nor fill
// cache_.
Result<std::vector<model::AgentRoleConfig>> ConfigService::list(const ContextPtr& ctx) const {
  return repo_.list(ctx);
}

Result<std::vector<repo::RoleAddress>> ConfigService::find_addresses(const ContextPtr& ctx,
                                                                     std::span<const Uuid> ids) const {
  return repo_.find_addresses_by_ids(ctx, ids);
}

Result<std::vector<Uuid>> ConfigService::list_ids(const ContextPtr& ctx) const { return repo_.list_ids(ctx); }

Result<std::vector<model::AgentRoleConfig>> ConfigService::find_by_ids(const ContextPtr& ctx,
                                                                       std::span<const Uuid> ids) const {
  return repo_.find_by_ids(ctx, ids);
}

Result<std::vector<repo::RemovedAgentRole>> ConfigService::list_removed(const ContextPtr& ctx) const {
  return repo_.list_removed(ctx);
}

Result<std::vector<Uuid>> ConfigService::role_ids(const ContextPtr& ctx, std::string_view role) const {
  return repo_.find_ids_by_role(ctx, role);
}

Result<ConfigPtr> ConfigService::create(const ContextPtr& ctx, const CreateAgentRequest& req) {
  model::AgentRoleConfig c;
  c.id = Uuid::random();
  apply(c, req);
  c.is_system = false;
  c.created_at = clock_.now();
  c.updated_at = clock_.now();
  if (auto r = write_role(ctx, parser::PatternRegistry::Change::put(c), [&] { return repo_.create(ctx, c); }); !r) {
    return tl::unexpected(r.error());
  }
  auto config = std::make_shared<const model::AgentRoleConfig>(std::move(c));
  cache_.put(config->id, config);
  return config;
}

Result<ConfigPtr> ConfigService::update(const ContextPtr& ctx, const Uuid& id, const CreateAgentRequest& req) {
  // Starts from the stored row and not the cached one, so that what apply() leaves alone, such as
  // created_at and is_system, is written back as the store has it.
  auto found = repo_.find_by_id(ctx, id);
  if (!found) return tl::unexpected(found.error());
  model::AgentRoleConfig c = std::move(*found);
  apply(c, req);
  c.updated_at = clock_.now();
  if (auto r = write_role(ctx, parser::PatternRegistry::Change::put(c), [&] { return repo_.update(ctx, c); }); !r) {
    return tl::unexpected(r.error());
  }
  auto config = std::make_shared<const model::AgentRoleConfig>(std::move(c));
  cache_.put(config->id, config);
  return config;
}

Result<RoleImport> ConfigService::import_role(const ContextPtr& ctx, const model::AgentRoleConfig& packaged) {
  return std::move(import_roles(ctx, std::span(&packaged, 1)).front());
}

// Works in two passes: the loop prepares a record and a write for each role, then write_roles runs
// the writes and the last loop settles results and cache. Suppose the list is A, B, A and A is not
// stored: the third record builds on the first, the first write creates A and reports Created, and
// the third updates it and reports Updated. Should the first write fail, in_store stays false for
// A and the third creates it instead.
std::vector<Result<RoleImport>> ConfigService::import_roles(const ContextPtr& ctx,
                                                            std::span<const model::AgentRoleConfig> packaged) {
  const std::size_t n = packaged.size();
  std::vector<Result<RoleImport>> out(n);
  // Each role as its import leaves it; the rows are read first, so that
  // what belongs to the installation stays.
  std::vector<model::AgentRoleConfig> records(n);
  std::unordered_map<std::string, std::size_t> latest;  // id -> its latest record so far
  std::unordered_map<std::string, bool> in_store;       // id -> a row is stored under it, as the writes go
  std::vector<parser::PatternRegistry::Write> writes;
  std::vector<std::size_t> written_of;  // the role each write stores
  for (std::size_t i = 0; i < n; ++i) {
    const model::AgentRoleConfig& p = packaged[i];
    const std::string key = p.id.to_string();
    model::AgentRoleConfig& c = records[i];
    if (const auto prev = latest.find(key); prev != latest.end()) {
      c = records[prev->second];
    } else {
      auto found = repo_.find_by_id(ctx, p.id);
      // A missing row is the normal case of a new role; any other error fails this role alone. It
      // then gets no entry in latest, so a later role with the same id reads the store for itself.
      if (!found && !is_not_found(found.error())) {
        out[i] = tl::unexpected(found.error());
        continue;
      }
      if (found) {
        c = std::move(*found);
      } else {
        c.id = p.id;
        c.created_at = clock_.now();
      }
      in_store[key] = found.has_value();
    }
    // base_agent_id, is_default and is_system are not taken from the package: a stored role keeps
    // its own, and a new one has the values a fresh record starts with.
    c.name = p.name;
    c.role = p.role;
    c.description = p.description;
    c.system_prompt = p.system_prompt;
    c.max_tokens = p.max_tokens;
    c.temperature = p.temperature;
    c.requires_human = p.requires_human;
    c.mention_patterns = p.mention_patterns;
    c.updated_at = clock_.now();
    latest[key] = i;
    // Whether the row is there is known only as the writes go: an earlier
    // role of the same id may have made it, or failed to.
    writes.push_back({parser::PatternRegistry::Change::put(c), [this, &ctx, &c, &in_store, &out, i, key]() -> Status {
                        // c refers into records, which has its full size from the start, so the
                        // reference stays good while the loop goes on. The writes must run before
                        // this method returns, as they use its locals.
                        bool& stored = in_store.at(key);
                        const RoleImport outcome = stored ? RoleImport::Updated : RoleImport::Created;
                        Status st = stored ? repo_.update(ctx, c) : repo_.create(ctx, c);
                        if (st) {
                          stored = true;
                          out[i] = outcome;
                        }
                        return st;
                      }});
    written_of.push_back(i);
  }
  auto written = write_roles(ctx, std::move(writes));
  for (std::size_t k = 0; k < written_of.size(); ++k) {
    // Roles whose read failed have no write, so positions differ: when the second of three is left
    // out, written_of is {0, 2} and status 1 belongs to role 2.
    const std::size_t i = written_of[k];
    if (!written) {
      out[i] = tl::unexpected(written.error());
    } else if (!(*written)[k]) {
      out[i] = tl::unexpected((*written)[k].error());
    } else {
      cache_.put(records[i].id, std::make_shared<const model::AgentRoleConfig>(records[i]));
    }
  }
  return out;
}

Status ConfigService::remove(const ContextPtr& ctx, const Uuid& id) {
  // The store keeps its name and patterns: a line addressed to it is told
  // from one that names no role, after a restart as before it.
  const auto removal = parser::PatternRegistry::Change::removal(id.to_string());
  // The role goes first, then its cache entry, then its bindings. An error from the last step
  // therefore comes back with the role already gone, whereas an error here leaves cache and
  // bindings untouched.
  if (auto r = write_role(ctx, removal, [&] { return repo_.remove(ctx, id); }); !r) return r;
  invalidate_cache(id);
  return remove_bindings(id);
}

Status ConfigService::remove_all(const ContextPtr& ctx, const std::vector<Uuid>& ids) {
  std::optional<Error> failed;  // the first removal that failed; none is tried after it
  std::vector<parser::PatternRegistry::Write> writes;
  writes.reserve(ids.size());
  for (const Uuid& id : ids) {
    writes.push_back({parser::PatternRegistry::Change::removal(id.to_string()), [this, &ctx, &failed, id]() -> Status {
                        // Writes still waiting after a failure answer with that same error and
                        // leave the store alone. For A, B, C with B failing, A is removed and its
                        // bindings deleted, C stays, and the caller gets B's error.
                        if (failed) return tl::unexpected(*failed);
                        Status st = repo_.remove(ctx, id);
                        if (!st) failed = st.error();
                        return st;
                      }});
  }
  auto written = write_roles(ctx, std::move(writes));
  if (!written) return tl::unexpected(written.error());
  Status first;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (!(*written)[k]) continue;
    invalidate_cache(ids[k]);
    if (auto st = remove_bindings(ids[k]); !st && first) first = st;
  }
  if (failed) return tl::unexpected(*failed);
  return first;
}

Status ConfigService::remove_bindings(const Uuid& id) const {
  if (!links_) return {};
  // A fresh context, since the role's row is gone by now: were the caller's context to end midway,
  // bindings of a role that no longer exists could stay behind.
  const ContextPtr ctx = background();
  std::string failures;
  const auto note = [&failures](std::string_view kind, const Status& st) {
    if (st) return;
    if (!failures.empty()) failures += "; ";
    failures.append(kind).append(": ").append(st.error().message());
  };
  // All five kinds are tried whatever happens to the others, and their failures are joined into
  // one message, such as "skills: x; rules: y".
  note("skills", links_->skills.delete_by_agent_role_id(ctx, id));
  note("subagents", links_->subagents.delete_by_agent_role_id(ctx, id));
  note("commands", links_->commands.delete_by_agent_role_id(ctx, id));
  note("rules", links_->rules.delete_by_agent_role_id(ctx, id));
  note("settings", links_->settings.delete_by_agent_role_id(ctx, id));
  if (failures.empty()) return {};
  return fail(ErrorKind::Internal, "failed to remove the bindings of agent config " + id.to_string() + ": " + failures);
}

Result<ConfigPtr> ConfigService::copy(const ContextPtr& ctx, const Uuid& source_id) {
  auto source = get_by_id(ctx, source_id);
  if (!source) return fail(ErrorKind::NotFound, std::string(kErrConfigNotFound));
  const model::AgentRoleConfig& s = **source;

  CreateAgentRequest req;
  req.name = s.name + " (副本)";
  req.role = s.role;
  req.base_agent_id = s.base_agent_id;
  req.description = s.description;
  req.system_prompt = s.system_prompt;
  req.max_tokens = s.max_tokens;
  req.temperature = s.temperature;
  req.mention_patterns = s.mention_patterns;
  // The copy does not become a second default. create() also sets is_system to false, so the copy
  // of a system role is an ordinary one that remove_unreferenced_roles does not refuse as a system
  // role.
  req.is_default = false;
  req.requires_human = false;
  auto created = create(ctx, req);
  if (!created) return created;
  copy_bindings(ctx, s.id, (*created)->id);
  return created;
}

void ConfigService::copy_bindings(const ContextPtr& ctx, const Uuid& from, const Uuid& to) const {
  if (!links_) return;
  const model::Time at = clock_.now();
  copy_links(ctx, links_->skills, from, to, at);
  copy_links(ctx, links_->subagents, from, to, at);
  copy_links(ctx, links_->commands, from, to, at);
  copy_links(ctx, links_->rules, from, to, at);
}

Result<std::vector<model::WorkflowTemplate>> ConfigService::referencing_templates(const ContextPtr& ctx,
                                                                                  const Uuid& id) const {
  // An error and not an empty list: the removals below read an empty list as leave to remove the
  // role.
  if (!links_) return fail(ErrorKind::Unavailable, "no workflow templates to check");
  return links_->templates.find_by_agent_id(ctx, id);
}

namespace {

// Ends the runs of each role; the first error.
Status end_runs_of(const ConfigService::EndRuns& end_runs, const std::vector<Uuid>& ids) {
  if (!end_runs) return {};
  for (const Uuid& id : ids) {
    if (auto s = end_runs(id); !s) return s;
  }
  return {};
}

}  // namespace

Result<Removal> ConfigService::remove_unreferenced(const ContextPtr& ctx, const Uuid& id, const EndRuns& end_runs) {
  auto templates = referencing_templates(ctx, id);
  if (!templates) return refused(Removal::Outcome::ReferencesUnknown);
  if (!templates->empty()) {
    Removal r = refused(Removal::Outcome::Referenced);
    r.referenced.push_back({.id = id, .position = 0, .name = {}, .template_names = template_names(*templates)});
    return r;
  }
  // Runs are ended on both sides of the removal: the first pass ends those going on, the second
  // those that began before the role was gone. An error from the second pass is returned although
  // the removal is done.
  if (auto st = end_runs_of(end_runs, {id}); !st) return tl::unexpected(st.error());
  if (auto st = remove(ctx, id); !st) return tl::unexpected(st.error());
  if (auto st = end_runs_of(end_runs, {id}); !st) return tl::unexpected(st.error());
  return Removal{};
}

Result<Removal> ConfigService::remove_unreferenced_roles(const ContextPtr& ctx, const std::vector<Uuid>& ids,
                                                         const EndRuns& end_runs) {
  std::vector<Uuid> doomed;
  std::vector<ReferencedRole> referenced;
  // Decides about the whole list before anything is removed. A system role or a failed template
  // lookup refuses at once; references are gathered to the end, so that the refusal names them
  // all. For ids A, B, C with B not found and C referenced, B is skipped, A is not removed and C
  // is reported at position 2.
  for (std::size_t pos = 0; pos < ids.size(); ++pos) {
    auto config = get_by_id(ctx, ids[pos]);
    if (!config) continue;
    if ((*config)->is_system) {
      Removal r = refused(Removal::Outcome::SystemRole);
      r.system_role_name = (*config)->name;
      return r;
    }
    auto templates = referencing_templates(ctx, ids[pos]);
    if (!templates) return refused(Removal::Outcome::ReferencesUnknown);
    if (templates->empty()) {
      doomed.push_back(ids[pos]);
      continue;
    }
    referenced.push_back(
        {.id = ids[pos], .position = pos, .name = (*config)->name, .template_names = template_names(*templates)});
  }
  if (!referenced.empty()) {
    Removal r = refused(Removal::Outcome::Referenced);
    r.referenced = std::move(referenced);
    return r;
  }
  if (auto st = end_runs_of(end_runs, doomed); !st) return tl::unexpected(st.error());
  if (auto st = remove_all(ctx, doomed); !st) return tl::unexpected(st.error());
  if (auto st = end_runs_of(end_runs, doomed); !st) return tl::unexpected(st.error());
  return Removal{};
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
  // Sized up front, so parallel calls write to separate elements and need no lock, and the results
  // come out in the order of agent_ids.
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
    // Success even for a failed item: the failure is already in its slot, and an error here would
    // count against the parallel run as a whole.
    return {};
  };
  // Item failures are reported in the items; a generator that throws fails
  // its item the same way.
  if (Status s = run_parallel(agent_ids.size(), kMaxParallelGenerations, generate_one); !s) {
    for (std::size_t i = 0; i < agent_ids.size(); ++i) {
      auto& item = result.results[i];
      // A filled status means generate_one finished that slot, whose own outcome is kept; an empty
      // one marks a slot that never got a result, and it takes the error of the run.
      if (!item.status.empty()) continue;
      item.agent_id = agent_ids[i];
      item.status = kStatusFailed;
      item.error = s.error().message();
    }
  }
  // Counted after the parallel work has ended, so the two counters need no locking, and together
  // they equal total.
  for (const auto& item : result.results) (item.status == kStatusSuccess ? result.success : result.failed) += 1;
  return result;
}

Result<BatchUpdateResult> ConfigService::batch_update_base_agent(const ContextPtr& ctx,
                                                                 const std::vector<Uuid>& agent_ids,
                                                                 const Uuid& base_agent_id) {
  // Checked once before the loop, so an unknown target changes no role.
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
      // The cached role is shared and const, so the change goes on a copy; the cache gets it only
      // after the store has accepted it.
      model::AgentRoleConfig copy = **config;
      copy.base_agent_id = base_agent_id;
      copy.updated_at = clock_.now();
      if (auto r = repo_.update(ctx, copy); !r) {
        item.status = kStatusFailed;
        item.error = r.error().message();
      } else {
        item.status = kStatusSuccess;
        item.base_agent_name = base_agent->name;
        // The id is copied out first because the next call moves copy away while also passing the
        // id.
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
