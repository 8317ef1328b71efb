#pragma once
// The agent role configurations in front of their repository: create,
// update, copy and delete with their defaults and rules, an in-memory cache
// by id for the execution engine (which reads a configuration for every
// run), the default configuration of a role, and the two batch operations
// of the agent-role routes.
//
// Cached records are published once and never changed in place: a change
// stores a new record under the id, so a reader holding an earlier one keeps
// a consistent snapshot. Callers receive the shared record itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/read_through_cache.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "events/routing_changes.h"
#include "model/agent_role_config.h"
#include "parser/pattern_registry.h"
#include "repo/agent_config_repository.h"
#include "repo/base_agent_repository.h"
#include "repo/binding_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/agent/registry.h"

namespace orbana::agent {

using ConfigPtr = std::shared_ptr<const model::AgentRoleConfig>;

inline constexpr std::string_view kErrConfigNotFound = "agent config not found";

// The input of create and update. Required fields are checked where the
// request body is bound, not here.
struct CreateAgentRequest {
  std::string name{};
  std::string role{};  // empty means "agent"
  Uuid base_agent_id{};  // nil: none
  std::string description{};
  std::string system_prompt{};
  std::int64_t max_tokens = 0;
  double temperature = 0;
  bool is_default = false;
  bool requires_human = false;
  std::optional<std::vector<std::string>> mention_patterns{};
};

// Whether import_role made a role or changed one in place.
enum class RoleImport { Created, Updated };

// What one configuration-folder generation wrote.
struct GeneratedCounts {
  std::int64_t skills = 0;
  std::int64_t commands = 0;
  std::int64_t subagents = 0;
  std::int64_t rules = 0;
  std::int64_t settings = 0;
};

// Writes one agent role's configuration folder for a CLI type. Called from
// several threads at once by a batch.
class ConfigGenerator {
 public:
  virtual ~ConfigGenerator() = default;
  virtual Result<GeneratedCounts> generate_agent_config(const ContextPtr& ctx, const Uuid& agent_id,
                                                        std::string_view cli_type) = 0;
};

struct GenerateResultItem {
  Uuid agent_id{};
  std::string agent_name{};
  std::string status{};  // "success" or "failed"
  GeneratedCounts counts{};
  std::string error{};  // left out of the JSON when empty
};

struct BatchGenerateResult {
  std::int64_t total = 0;
  std::int64_t success = 0;
  std::int64_t failed = 0;
  std::vector<GenerateResultItem> results{};
};

struct UpdateResultItem {
  Uuid agent_id{};
  std::string agent_name{};
  std::string base_agent_name{};
  std::string status{};
  std::string error{};
};

struct BatchUpdateResult {
  std::int64_t total = 0;
  std::int64_t success = 0;
  std::int64_t failed = 0;
  std::vector<UpdateResultItem> results{};
};

// agentId, agentName, status, skillsCount, commandsCount, subagentsCount,
// rulesCount, settingsCount, error (left out when empty).
Json to_json(const GenerateResultItem& item);
// total, success, failed, results.
Json to_json(const BatchGenerateResult& result);
// agentId, agentName, baseAgentName, status, error (left out when empty).
Json to_json(const UpdateResultItem& item);
Json to_json(const BatchUpdateResult& result);

// The agent CLI types a role's configuration can be generated for, the
// default first.
inline constexpr std::array<std::string_view, 3> kCliTypes = {"claude_code", "open_code", "open_code_acp"};
bool is_cli_type(std::string_view type);

// The tables that point at a role. Its catalogue bindings mean nothing once
// the role is gone, so they go with it, and a copy takes all but the
// settings ones along; a role that workflow templates list is not removed.
struct RoleLinks {
  const repo::AgentSkillBindingRepository& skills;
  const repo::AgentSubagentBindingRepository& subagents;
  const repo::AgentCommandBindingRepository& commands;
  const repo::AgentRuleBindingRepository& rules;
  const repo::AgentSettingsBindingRepository& settings;
  const repo::WorkflowTemplateRepository& templates;
};

// A role that workflow templates list.
struct ReferencedRole {
  Uuid id{};
  // Its place in the ids given to remove_unreferenced_roles.
  std::size_t position = 0;
  std::string name{};
  std::vector<std::string> template_names{};  // in the repository's order
};

// What a guarded removal did: nothing is removed unless the outcome is
// Removed.
struct Removal {
  enum class Outcome {
    Removed,
    SystemRole,         // a system role was among the roles: system_role_name
    Referenced,         // templates list roles: referenced names them
    ReferencesUnknown,  // the templates could not be read
  };
  Outcome outcome = Outcome::Removed;
  std::string system_role_name{};
  std::vector<ReferencedRole> referenced{};
};

class ConfigService {
 public:
  // At most this many generations of one batch run at once.
  static constexpr std::size_t kMaxParallelGenerations = 5;

  // A batch generation accepts the three CLI types and any type `registry`
  // knows; no other text reaches the generator.
  // Without `links` a removed role leaves its binding rows behind, a copy
  // takes no bindings, and no template can be read: a guarded removal ends
  // in ReferencesUnknown and referencing_templates fails Unavailable.
  // `mentions` (may be null; must outlive the service) takes every create,
  // update, import and removal as one change (PatternRegistry::change), and
  // the roles a road writes at once as one batch (change_all):
  // it refuses one that adds mention patterns past their bound in all
  // roles, and rebuilds its snapshot before the call returns, so a role's
  // new mention patterns address it from the next message on. Every such
  // change is told to `routing` too (may be null; must outlive the
  // service), for the pages that say where a message goes.
  ConfigService(const repo::AgentConfigRepository& repo, const repo::BaseAgentRepository& base_agent_repo,
                const AdapterRegistry& registry, const Clock& clock = Clock::system(),
                std::optional<RoleLinks> links = std::nullopt,
                parser::PatternRegistry* mentions = nullptr,
                events::RoutingChanges* routing = nullptr);

  ConfigService(const ConfigService&) = delete;
  ConfigService& operator=(const ConfigService&) = delete;

  // The cached record, else the repository's (then cached). The
  // repository's error unchanged ("failed to find agent config: ...").
  Result<ConfigPtr> get_by_id(const ContextPtr& ctx, const Uuid& id);
  // The first configuration of the role marked default, else the first of
  // the role, else NotFound "agent config not found". Reads the database.
  Result<ConfigPtr> get_default_by_role(const ContextPtr& ctx, std::string_view role) const;
  Result<std::vector<model::AgentRoleConfig>> list(const ContextPtr& ctx) const;
  // The roles `ids` name as they are addressed (their names and patterns),
  // in that order: list_ids' list read a page at a time.
  Result<std::vector<repo::RoleAddress>> find_addresses(const ContextPtr& ctx, std::span<const Uuid> ids) const;
  // list's ids in its order, and the roles of some of them in the order
  // asked, from the database: the list read a page at a time, so that
  // what a reader holds is a page, not every role.
  Result<std::vector<Uuid>> list_ids(const ContextPtr& ctx) const;
  Result<std::vector<model::AgentRoleConfig>> find_by_ids(const ContextPtr& ctx, std::span<const Uuid> ids) const;
  // The removed roles a line may still address, newest first; the
  // repository's error unchanged.
  Result<std::vector<repo::RemovedAgentRole>> list_removed(const ContextPtr& ctx) const;
  // The ids of the roles of that role value, default first, then by name;
  // read them through find_by_ids a page at a time.
  Result<std::vector<Uuid>> role_ids(const ContextPtr& ctx, std::string_view role) const;
  Result<ConfigPtr> create(const ContextPtr& ctx, const CreateAgentRequest& req);
  // Replaces every request field, empty ones included (an empty role becomes
  // "agent"); the system flag, generation fields and creation time stay.
  Result<ConfigPtr> update(const ContextPtr& ctx, const Uuid& id, const CreateAgentRequest& req);
  // Writes what a team package carries of a role under `packaged.id`: its
  // name, role, description, system prompt, max tokens, temperature,
  // requires-human flag and mention patterns; nothing else of `packaged`
  // is read. With no role of that id it is created with no base agent,
  // neither default nor system. Otherwise the role is changed in place:
  // its base agent, flags, generated folder, creation time and bindings
  // stay (so do the teams that list it), which belong to the installation.
  // The cache holds the result at once, so the next run takes it. The
  // repository's errors unchanged.
  Result<RoleImport> import_role(const ContextPtr& ctx, const model::AgentRoleConfig& packaged);
  // import_role for every role of a package, as one batch of changes of
  // the mention patterns (PatternRegistry::change_all): their snapshot is
  // rebuilt once for all the roles, not once for each. Each role's outcome
  // in the order given; a role whose write fails leaves the others
  // written. A batch that would carry the patterns past their bound writes
  // no role and every outcome is that refusal. A role whose id comes again
  // later in the list is changed by the later one as the earlier left it.
  std::vector<Result<RoleImport>> import_roles(const ContextPtr& ctx,
                                               std::span<const model::AgentRoleConfig> packaged);
  // Removes the role, then its skill, subagent, command, rule and settings
  // bindings. The role's removal error unchanged, with nothing else done.
  // The bindings are removed on a context of their own (the role is gone
  // already, and a caller that stops waiting must not strand them), each
  // kind whatever became of the others; when any fails, an Internal error
  // "failed to remove the bindings of agent config <id>: <kind>: <cause>"
  // (kinds joined by "; ").
  Status remove(const ContextPtr& ctx, const Uuid& id);
  // A new role with the source's fields, named "<name> (副本)", never the
  // default and never waiting for a person, bound to the source's skills,
  // subagents, commands and rules under one creation time; the settings
  // bindings stay with the source. NotFound "agent config not found" when
  // the source cannot be read; the creation's error unchanged. A binding
  // kind that cannot be read, or a binding that cannot be made, is left
  // out: the copy stands.
  Result<ConfigPtr> copy(const ContextPtr& ctx, const Uuid& source_id);
  // The workflow templates that list the role; the repository's error
  // unchanged.
  Result<std::vector<model::WorkflowTemplate>> referencing_templates(const ContextPtr& ctx, const Uuid& id) const;
  // Ends the runs of a role about to go (the engine's cancel of the role's
  // runs). It is called before the role is removed, and once more after, for
  // a run that started in between; its error stops the removal.
  using EndRuns = std::function<Status(const Uuid& role_id)>;
  // remove, unless workflow templates list the role (Referenced with their
  // names; the role's name is not read) or cannot be read
  // (ReferencesUnknown). A system role goes like any other. The role's runs
  // are ended first through `end_runs` (empty: none). The error is
  // end_runs' or remove's.
  Result<Removal> remove_unreferenced(const ContextPtr& ctx, const Uuid& id, const EndRuns& end_runs = {});
  // All of the roles or none. Ids that name no readable role are passed
  // over; the first system role met refuses the whole batch (SystemRole),
  // as does a template read that fails (ReferencesUnknown); otherwise every
  // role that templates list is reported (Referenced, in the order given).
  // When nothing refuses, the runs of every role are ended, then the roles
  // are removed one after the other, with one rebuild of the mention
  // patterns for all of them; the first error ends the batch and is
  // returned (the bindings of the roles removed before it go all the same).
  Result<Removal> remove_unreferenced_roles(const ContextPtr& ctx, const std::vector<Uuid>& ids,
                                            const EndRuns& end_runs = {});
  // Drops the cached record so the next read sees the database.
  void invalidate_cache(const Uuid& id);

  // One generation per id, at most five at once, results in the order of
  // the ids. An empty CLI type means "claude_code"; a type that is neither
  // "claude_code", "open_code", "open_code_acp" nor a plug-in's fails every
  // known id with "unsupported agent type: <type>". Never fails
  // as a whole; item failures are reported in the items.
  BatchGenerateResult batch_generate_config(const ContextPtr& ctx, const std::vector<Uuid>& agent_ids,
                                            std::string_view cli_type, ConfigGenerator& generator);
  // Points each configuration at the base agent, one after the other. An
  // unreadable base agent fails the whole call with "目标基础Agent不存在".
  Result<BatchUpdateResult> batch_update_base_agent(const ContextPtr& ctx, const std::vector<Uuid>& agent_ids,
                                                    const Uuid& base_agent_id);

 private:
  Status remove_bindings(const Uuid& id) const;
  // remove for each role, as one batch of changes (one rebuild of the
  // mention patterns): the roles one after the other until one fails, then
  // the bindings of those removed. The first role's error, else the first
  // bindings' error.
  Status remove_all(const ContextPtr& ctx, const std::vector<Uuid>& ids);
  void copy_bindings(const ContextPtr& ctx, const Uuid& from, const Uuid& to) const;
  // `write` as one change of a role's address (as `change` leaves it).
  Status write_role(const ContextPtr& ctx, const parser::PatternRegistry::Change& change,
                    const std::function<Status()>& write);
  // Many such writes with one rebuild (PatternRegistry::change_all): each
  // write's status in order, or the refusal of the whole batch.
  Result<std::vector<Status>> write_roles(const ContextPtr& ctx, std::vector<parser::PatternRegistry::Write> writes);

  const repo::AgentConfigRepository& repo_;
  const repo::BaseAgentRepository& base_agent_repo_;
  const AdapterRegistry& registry_;
  const Clock& clock_;
  const std::optional<RoleLinks> links_;
  parser::PatternRegistry* const mentions_;
  events::RoutingChanges* const routing_;

  ReadThroughCache<Uuid, ConfigPtr> cache_;
};

}  // namespace orbana::agent
