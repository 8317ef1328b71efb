// Core, storage, conversation and catalogue: the parts below the engine.
#include "server/parts.h"

#include <cstdlib>
#include <filesystem>

#include <utility>

#include "model/record_bounds.h"
#include "server/build_info.h"
#include "server/descriptor_limit.h"
#include "service/configgen/secret_files.h"
#include "service/agent/plugins/claude_code/claude_adapter.h"
#include "service/agent/plugins/open_code/acp_adapter.h"

namespace orbana::server {

namespace {

std::unique_ptr<db::Database> open_database(const Core& core) {
  auto db = db::new_db(core.cfg, core.logger);
  if (!db) core.logger->fatal("Failed to connect to database", {log::err(db.error())});
  return std::move(*db);
}

std::unique_ptr<db::RedisClient> connect_cache(const Core& core) {
  auto redis = db::new_redis(core.cfg.redis);
  if (!redis) {
    core.logger->warn("Redis not available, running without cache", {log::err(redis.error())});
    return nullptr;
  }
  return std::move(*redis);
}

std::unique_ptr<repo::SecretBox> open_secrets(const Core& core) {
  auto secrets = repo::SecretBox::from_key_file(core.cfg.GetSecretKeyFile());
  if (!secrets) core.logger->fatal("Failed to open the secret key", {log::err(secrets.error())});
  return std::move(*secrets);
}

// The server user's own CLI homes, as the roles' CLIs take them.
configgen::PersonHome person_home() {
  return configgen::PersonHome::from_environment(std::getenv("HOME"), std::getenv("CLAUDE_CONFIG_DIR"),
                                                 std::getenv("XDG_CONFIG_HOME"), std::getenv("XDG_DATA_HOME"),
                                                 std::getenv("XDG_STATE_HOME"));
}

// The file routes read wherever the caller points them, but never the seal
// key, the loaded configuration (it holds passwords and chat secrets), the
// database, or the CLIs' homes (the person's and the roles' folders: their
// logins, keys and transcripts).
http::ProtectedFiles protected_files(const Core& core) {
  const config::Config& cfg = core.cfg;
  http::ProtectedFiles files;
  files.add(cfg.GetSecretKeyFile());
  files.add(core.config_path);
  if (cfg.database.type != "mysql") files.add_sqlite_database(cfg.database.path);
  std::error_code ec;
  const auto data_dir = std::filesystem::absolute(cfg.agent_config.data_dir, ec).lexically_normal().string();
  files.add_check([secrets = configgen::SecretFiles(person_home(), data_dir)](const struct stat& st,
                                                                              const std::string& resolved) {
    return secrets.covers(st, resolved);
  });
  return files;
}

teampackage::CatalogueRepos package_catalogue(Storage& s) {
  return {s.skills, s.commands, s.subagents, s.rules, s.settings, s.command_skills, s.subagent_skills};
}

teampackage::CatalogueFolders package_folders(const config::Config& cfg) {
  return {cfg.GetSkillStoragePath(), cfg.GetSubagentStoragePath(), cfg.GetCommandStoragePath(),
          cfg.GetRuleStoragePath(), cfg.GetSettingsStoragePath()};
}

}  // namespace

// ---- Core ------------------------------------------------------------------

Core::Core(config::Config config, std::string path, std::shared_ptr<log::Logger> log)
    : cfg(std::move(config)), config_path(std::move(path)), logger(std::move(log)), timers(clock, "timers") {
  if (auto limit = raise_descriptor_limit()) {
    descriptor_limit = *limit;
  } else {
    logger->warn("Failed to read the open files limit", {log::err(limit.error())});
  }
  // The adapter plug-ins are registered before anything can look one up;
  // their adapters write to the engine's session log, the server's logger.
  // A bound of zero or less would fail every OpenCode run at once.
  const auto acp_start = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.agent.acp_start_timeout);
  const agent::AdapterServices adapter_services{
      .logger = logger,
      .acp_start_timeout = acp_start.count() > 0 ? acp_start : agent::AdapterServices{}.acp_start_timeout};
  agent::claude_code::register_claude_code_plugin(plugins, adapter_services);
  agent::open_code::register_open_code_plugin(plugins, adapter_services);
  // What the routes take of a rule, a command or a subagent is what every
  // other road keeps to, so an export of what is held imports back.
  for (const auto& [table, bytes] : {std::pair{"commands", cfg.command.GetUploadMaxSize()},
                                     std::pair{"rules", cfg.rule.GetUploadMaxSize()},
                                     std::pair{"subagents", cfg.subagent.GetUploadMaxSize()}}) {
    ignore_error(model::configure_content_bound(table, static_cast<std::size_t>(bytes)),
                 "the three tables keep their contents in files");
  }
  hub_loop_ = std::thread([this] { hub.run(); });
}

Core::~Core() {
  // The hub's loop and the maintenance timer would end with the process;
  // ending them here lets it exit without threads still running.
  hub.stop();
  hub_loop_.join();
  timers.shutdown();
  // The logger outlives the server: write what its writer still holds.
  logger->flush();
}

// ---- Storage ---------------------------------------------------------------

Storage::Storage(const Core& core)
    : db(open_database(core)),
      redis(connect_cache(core)),
      secrets(open_secrets(core)),
      base{*db, core.cfg.database.type} {}

Storage::~Storage() {
  if (redis) redis->close();
  db->close();
}

// ---- Conversation ------------------------------------------------------------

Conversation::Conversation(Core& core, Storage& s)
    : debug_threads(&core.service_events, core.timers, *core.logger),
      projects(s.projects, s.workflows, protected_files(core), &core.routing),
      threads(s.threads, s.projects, s.workflows, &core.routing),
      workflows(s.workflows, &core.routing),
      mention_patterns(s.agent_configs),
      agent_configs(s.agent_configs, s.base_agents, core.plugins, core.clock,
                    agent::RoleLinks{s.agent_skills, s.agent_subagents, s.agent_commands, s.agent_rules,
                                     s.agent_settings, s.workflows},
                    &mention_patterns, &core.routing),
      base_agents(s.base_agents, core.plugins),
      mcp_auth(core.cfg.mcp.token_ttl, core.timers),
      mention_refresh(core.timers, "mentions", [this, logger = core.logger] {
        if (auto r = mention_patterns.refresh_if_stale(background()); !r) {
          logger->warn("Failed to refresh mention patterns", {log::err(r.error())});
        }
      }) {
  if (auto r = mention_patterns.refresh(background()); !r) {
    core.logger->warn("Failed to refresh mention patterns", {log::err(r.error())});
  }
  mention_refresh.start({.period = std::chrono::minutes(1)});
}

Conversation::~Conversation() {
  mention_refresh.stop();
  mcp_auth.stop();
  debug_threads.stop();
}

// ---- Catalogue -----------------------------------------------------------------

Catalogue::Catalogue(Core& core, Storage& s, Conversation& conversation)
    : skills({.skills = s.skills,
              .agent_bindings = s.agent_skills,
              .agents = s.agent_configs,
              .subagent_bindings = &s.subagent_skills,
              .command_bindings = &s.command_skills,
              .subagents = &s.subagents,
              .commands = &s.commands},
             core.cfg.GetSkillStoragePath(), core.logger, core.clock),
      registries(s.skill_registries, s.skills,
                 {.web_prefix = core.cfg.skill.GetRegistryWebPrefix(),
                  .api_base = core.cfg.skill.GetRegistryAPIBase(),
                  .download_host = core.cfg.skill.GetRegistryDownloadHost()},
                 core.clock),
      knowledge(s.knowledge_bases, core.clock),
      // Writes each role's folder under agent_config.data_dir; the next run
      // of the role reads the new path.
      configgen({.projects = s.projects,
                 .agents = s.agent_configs,
                 .skills = s.skills,
                 .agent_skills = s.agent_skills,
                 .subagents = s.subagents,
                 .agent_subagents = s.agent_subagents,
                 .commands = s.commands,
                 .rules = s.rules,
                 .agent_commands = s.agent_commands,
                 .agent_rules = s.agent_rules,
                 .command_skills = s.command_skills,
                 .subagent_skills = s.subagent_skills,
                 .settings = s.settings,
                 .agent_settings = s.agent_settings},
                {.commands = core.cfg.GetCommandStoragePath(),
                 .rules = core.cfg.GetRuleStoragePath(),
                 .data_dir = core.cfg.agent_config.data_dir,
                 .person = person_home()},
                configgen::Downloader(core.cfg.GetSkillStoragePath(), core.cfg.GetSubagentStoragePath(),
                                      core.logger),
                core.logger, core.plugins),
      subagents({s.subagents, s.agent_subagents, s.agent_configs, &s.subagent_skills, &s.skills},
                core.cfg.GetSubagentStoragePath(), core.logger, core.clock),
      commands({s.commands, s.agent_commands, s.agent_configs, &s.command_skills, &s.skills},
               core.cfg.GetCommandStoragePath(), core.logger, core.clock),
      rules({s.rules, s.agent_rules, s.agent_configs}, core.cfg.GetRuleStoragePath(), core.logger, core.clock),
      settings(s.settings, s.agent_settings, s.agent_configs, core.cfg.GetSettingsStoragePath(), core.logger,
               core.clock),
      asset_packages(package_catalogue(s), settings, package_folders(core.cfg), core.logger, core.clock),
      team_packages({.workflows = s.workflows,
                     .agents = s.agent_configs,
                     .catalogue = package_catalogue(s),
                     .agent_skills = s.agent_skills,
                     .agent_commands = s.agent_commands,
                     .agent_subagents = s.agent_subagents,
                     .agent_rules = s.agent_rules,
                     .agent_settings = s.agent_settings},
                    conversation.agent_configs, package_folders(core.cfg), core.logger, core.clock),
      market_git(core.logger),
      markets(s.markets, s.team_package_versions, market_git, core.cfg.data.base_path + "/temp", core.logger,
              market_cache),
      package_sync_git(core.cfg.data.base_path, core.logger),
      package_sync({.versions = s.team_package_versions,
                    .workflows = s.workflows,
                    .agents = s.agent_configs,
                    .skills = s.skills,
                    .commands = s.commands,
                    .subagents = s.subagents,
                    .rules = s.rules,
                    .settings = s.settings,
                    .team_packages = team_packages,
                    .markets = markets,
                    .git = package_sync_git},
                   core.logger, core.clock),
      team_agent_ids(conversation.workflows),
      use_counts(s.skills, s.projects, s.agent_skills, core.timers),
      package_sync_checker(package_sync, markets, s.markets, s.team_package_versions, core.timers, core.logger) {
  configgen.set_cache_invalidate_callback(
      [&configs = conversation.agent_configs](const Uuid& id) { configs.invalidate_cache(id); });

  // Skill use counts: first recount 10 s after start, then every interval.
  use_counts.set_logger(core.logger);
  use_counts.set_workflow_service(&team_agent_ids);
  use_counts.start(skill::UseCountUpdater::parse_interval(core.cfg.skill.use_count_update_interval));

  // Market team packages set to update automatically: the first check runs
  // here (at most 120 s) before start-up goes on, then one a day.
  package_sync_checker.start();

  if (core.cfg.reporter.enabled) {
    usage_reporter.emplace(reporter::Collector(*s.db, core.clock), reporter::config_from(core.cfg.reporter),
                           std::string(kVersion), core.timers);
    usage_reporter->set_logger(core.logger);
    usage_reporter->start();
  }
}

Catalogue::~Catalogue() {
  // Last started first.
  if (usage_reporter) usage_reporter->stop();
  package_sync_checker.stop();
  use_counts.stop();
}

}  // namespace orbana::server
