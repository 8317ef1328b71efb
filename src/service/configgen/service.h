#pragma once
// Configuration generation: turns an agent role's catalogue bindings into
// the folder an agent CLI runs with, copies the skills every role binds
// into a project's CLI folder, and previews a role's bindings.
//
//   configgen::Service gen(repos, folders, std::move(downloader), logger);
//   gen.set_cache_invalidate_callback([&](const Uuid& id) { config_svc.invalidate_cache(id); });
//   auto r = gen.generate_agent_config(ctx, {.agent_role_id = id, .base_agent_type = "claude_code",
//                                            .clean_existing = true});
//
// A role's folder is <data_dir>/<role id> made absolute:
//
//   skills/<skill>/      every skill bound to the role, its commands or its subagents (once each)
//   agents/<name>.md     bound subagents (blanks in the name become "-")
//   commands/<name>.md   bound commands
//   rules/<name>.md      bound rules
//   ...                  the contents of every bound settings package, merged
//
// Written in that order of kinds: settings, commands, subagents, rules,
// skills, so a later kind replaces an earlier file at the same path. One
// asset that cannot be read or copied is a warning and is left out of the
// counts; only an unreadable role, an unusable folder path or a subfolder
// that cannot be made fail a run. Symbolic links and special files in the
// catalogue are never copied, and a name that is not one plain path
// component is never joined to a folder ("检测到路径遍历攻击: <name>").
//
// Each generation is written into a folder of its own beside the ones
// before it, and the role's folder (a link) then names it (role_home.h):
// a run keeps reading the generation it started with, and what the CLI
// itself wrote into its configuration folder outlives every generation.
//
// Threading: runs for different roles proceed in parallel; two runs for one
// role are serialized. The callback runs on the generating thread.
//
// Agent runs ask for their role's folder through folder_for_run, which
// writes it again when anything it was written from has changed: what a
// run is pointed at is what the role binds at its start, whichever road
// (bindings, asset edits or deletes, package imports) changed it. What it
// was written from is recorded beside the folder, so a restart with
// nothing changed writes nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "repo/agent_config_repository.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/project_repository.h"
#include "repo/rule_repository.h"
#include "repo/settings_repository.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"
#include "service/agent/config_folders.h"
#include "service/agent/registry.h"
#include "service/configgen/downloader.h"
#include "service/configgen/person_home.h"
#include "service/configgen/role_home.h"
#include "service/configgen/role_locks.h"

namespace orbana::configgen {

struct Repos {
  const repo::ProjectRepository& projects;
  const repo::AgentConfigRepository& agents;
  const repo::SkillRepository& skills;
  const repo::AgentSkillBindingRepository& agent_skills;
  const repo::SubagentRepository& subagents;
  const repo::AgentSubagentBindingRepository& agent_subagents;
  const repo::CommandRepository& commands;
  const repo::RuleRepository& rules;
  const repo::AgentCommandBindingRepository& agent_commands;
  const repo::AgentRuleBindingRepository& agent_rules;
  const repo::CommandSkillBindingRepository& command_skills;
  const repo::SubagentSkillBindingRepository& subagent_skills;
  const repo::SettingsRepository& settings;
  const repo::AgentSettingsBindingRepository& agent_settings;
};

struct Folders {
  std::string commands{};  // the catalogue's commands folder
  std::string rules{};     // the catalogue's rules folder
  std::string data_dir{};  // `agent_config.data_dir` as configured, relative or absolute
  PersonHome person{};     // the server user's own CLI home; empty: nothing is carried from it
};

struct GenerateAgentConfigRequest {
  Uuid agent_role_id{};
  std::string base_agent_type{};  // does not change the folder
  bool clean_existing = false;  // start from an empty folder, not from the current one
};

struct GenerateAgentConfigResult {
  std::string agent_id{};
  std::string config_path{};  // absolute
  std::int64_t skills_count = 0;
  std::int64_t subagents_count = 0;
  std::int64_t commands_count = 0;
  std::int64_t rules_count = 0;
  std::int64_t settings_count = 0;  // packages copied completely
  Clock::WallTime generated_at{};
};

struct GenerateConfigRequest {
  std::string project_id{};  // unparsed, as the caller received it
  std::string base_agent_type{};
  bool clean_existing = false;  // remove skills/ and rules/ of the target first
};

struct GenerateConfigResult {
  std::string project_id{};
  std::string target_dir{};
  std::int64_t skills_count = 0;  // skills collected, copied or not
  std::vector<DownloadResult> results{};
  std::vector<std::string> agent_roles{};  // roles with direct skill bindings
};

struct PreviewAssetItem {
  Uuid id{};
  std::string name{};
  std::string description{};
};

struct PreviewAgentConfigResult {
  Uuid agent_id{};
  std::string agent_name{};
  std::vector<PreviewAssetItem> skills{};
  std::vector<PreviewAssetItem> commands{};
  std::vector<PreviewAssetItem> subagents{};
  std::vector<PreviewAssetItem> rules{};
  std::vector<PreviewAssetItem> settings{};
};

// agentId, agentName, skills, commands, subagents, rules, settings, then
// the five counts; items are {id, name, description}.
Json to_json(const PreviewAgentConfigResult& preview);

using CacheInvalidateFn = std::function<void(const Uuid& agent_role_id)>;

class Service final : public agent::RoleConfigFolders {
 public:
  Service(Repos repos, Folders folders, Downloader downloader, std::shared_ptr<log::Logger> logger,
          const agent::AdapterRegistry& registry, const Clock& clock = Clock::system());

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Called with the role id after each successful generation, also when
  // recording it on the row failed. Set before the service is shared.
  void set_cache_invalidate_callback(CacheInvalidateFn fn) { on_cache_invalidate_ = std::move(fn); }
  // Called each time a login a role's CLI refreshed has replaced the
  // person's login file (LoginKeeper), on whichever thread took it back:
  // the secrets the person's homes hold have changed. Set before the
  // service is shared.
  void set_login_taken_back_callback(std::function<void()> fn);

  // Writes a new generation of the role's folder and puts it in place
  // whole: without clean_existing it starts as a copy of what the current
  // one's generation wrote. A run reading an earlier generation keeps it.
  // Errors: "Agent角色不存在: ...", "获取配置目录绝对路径失败: ...",
  // "创建配置目录失败: ...", "创建skills目录失败: ..." (and agents,
  // commands, rules), "替换配置目录失败: ..."; then nothing is recorded on
  // the row.
  Result<GenerateAgentConfigResult> generate_agent_config(const ContextPtr& ctx, const GenerateAgentConfigRequest& req);

  // The role's current generation when nothing it is written from (the
  // role's bindings, the bound rows, the catalogue files and folders they
  // name) changed since it was written clean; otherwise a clean one is
  // written first. A role that has none is given one when it binds
  // anything, and none otherwise (its CLI then keeps its own home). The
  // generation stays as it is, and on disk, while the hold lives. Runs of
  // one role wait for each other here, and for the role's other
  // generations. At every run the person's current login is brought into
  // the role's state file, and the run is handed the person's secrets for
  // its mask, also when it gets no folder. While the hold lives, a login
  // the CLI refreshes in the role's folder is the person's as it lands
  // (LoginKeeper); what the CLI writes into the copies of the person's
  // set-up stays with the role (PersonHome, RoleHome::adopt).
  Result<agent::RunConfigFolder> folder_for_run(const ContextPtr& ctx, const model::AgentRoleConfig& role) override;
  // Brings the transcript of a session the role began in the person's own
  // CLI home into the role's (see PersonHome::keep_session) and links it
  // into `folder`, a generation handed to a run.
  bool keep_session(const model::AgentRoleConfig& role, const std::string& folder,
                    const std::string& session_id) override;

  // Copies every skill bound directly to any agent role into the project's
  // <local path>/<CLI folder>/skills and raises each one's use count once.
  // The CLI folder is the type's plug-in folder, ".claude" for a type
  // without one; it and its skills folder are made when missing, and a
  // symbolic link at either (or at a skill's own folder) is refused, never
  // followed or removed. Errors: "无效的项目 ID: ...", "项目不存在: ...",
  // "项目路径未配置", "打开配置目录失败: ..." (a link: link_error_text),
  // "获取 AgentRole 失败: ...".
  Result<GenerateConfigResult> generate_config(const ContextPtr& ctx, const GenerateConfigRequest& req);

  // What the role binds, read from rows only. Error: "Agent角色不存在: ...".
  Result<PreviewAgentConfigResult> preview_agent_config(const ContextPtr& ctx, const Uuid& agent_role_id) const;

  // <project path>/<the type's CLI folder>.
  std::string get_config_dir(const std::string& project_path, const std::string& base_agent_type) const;
  // The type's CLI folder below the project, ".claude" for a type without one.
  std::string config_dir_name(const std::string& base_agent_type) const;

 private:
  struct Counts;
  class SkillSet;
  struct Homes;
  class Lease;

  Result<RoleHome> home_of(const Uuid& role_id) const;
  // Holds the role. `stamp`: what a clean generation was written from.
  Result<GenerateAgentConfigResult> generate_held(const ContextPtr& ctx, const GenerateAgentConfigRequest& req,
                                                  std::optional<std::uint64_t> stamp);
  // A digest of everything a generation of the role reads; see
  // sources_stamp.cpp.
  std::uint64_t sources_stamp(const ContextPtr& ctx, const Uuid& role_id) const;
  // Any binding of the role (an unreadable list counts as one).
  bool binds_anything(const ContextPtr& ctx, const Uuid& role_id) const;
  // Copies what `from`'s generation wrote into `target`.
  void seed(const Generation& from, const std::string& target) const;

  void copy_settings(const ContextPtr& ctx, const Uuid& role, const std::string& dir, Counts& counts) const;
  void copy_commands(const ContextPtr& ctx, const Uuid& role, const std::string& dir, SkillSet& skills,
                     Counts& counts) const;
  void copy_subagents(const ContextPtr& ctx, const Uuid& role, const std::string& dir, SkillSet& skills,
                      Counts& counts) const;
  void copy_rules(const ContextPtr& ctx, const Uuid& role, const std::string& dir, Counts& counts) const;
  void copy_skills(const ContextPtr& ctx, const SkillSet& skills, const std::string& base_agent_type,
                   const std::string& dir, Counts& counts) const;

  Status copy_command_file(const model::Command& command, const std::string& target) const;
  Status copy_rule_file(const model::Rule& rule, const std::string& target) const;
  Status copy_settings_directory(const model::Settings& settings, const std::string& target) const;

  Repos repos_;
  Folders folders_;
  Downloader downloader_;
  std::shared_ptr<log::Logger> logger_;
  const agent::AdapterRegistry& registry_;
  const Clock& clock_;
  CacheInvalidateFn on_cache_invalidate_;
  // Shared with the holds handed to runs, which may end after the service.
  std::shared_ptr<Homes> homes_;
};

}  // namespace orbana::configgen
