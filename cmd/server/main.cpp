// orbana-server: the composition root. Everything the server runs is built
// here, once, in start-up order, and torn down in reverse on SIGINT/SIGTERM.
// Each component is built where its comment stands, after everything it
// uses.

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>

#include <pthread.h>

#include "api/agent_handler.h"
#include "api/artifact_handler.h"
#include "api/asset_package_handler.h"
#include "api/base_agent_handler.h"
#include "api/callback_handler.h"
#include "api/command_handler.h"
#include "api/config_gen_bridge.h"
#include "api/config_gen_handler.h"
#include "api/dashboard_handler.h"
#include "api/feishu_webhook_handler.h"
#include "api/governance_handler.h"
#include "api/human_task_handler.h"
#include "api/invocation_handler.h"
#include "api/knowledge_handler.h"
#include "api/market_handler.h"
#include "api/merge_handler.h"
#include "api/message_handler.h"
#include "api/project_handler.h"
#include "api/registry_handler.h"
#include "api/rule_handler.h"
#include "api/sandbox_handler.h"
#include "api/settings_handler.h"
#include "api/skill_handler.h"
#include "api/subagent_handler.h"
#include "api/team_package_handler.h"
#include "api/team_package_sync_handler.h"
#include "api/thread_handler.h"
#include "api/workflow_handler.h"
#include "base/executor.h"
#include "base/timer.h"
#include "config/config.h"
#include "config/config_path.h"
#include "db/redis.h"
#include "db/store.h"
#include "http/router.h"
#include "http/server.h"
#include "http/static_files.h"
#include "log/logger.h"
#include "log/maintenance.h"
#include "repo/agent_config_repository.h"
#include "repo/artifact_repository.h"
#include "repo/base_agent_repository.h"
#include "repo/dashboard_repository.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/content_block_repository.h"
#include "repo/human_task_repository.h"
#include "repo/im_session_repository.h"
#include "repo/invocation_repository.h"
#include "repo/knowledge_base_repository.h"
#include "repo/market_repository.h"
#include "repo/message_repository.h"
#include "repo/project_repository.h"
#include "repo/review_repository.h"
#include "repo/rule_repository.h"
#include "repo/secret_box.h"
#include "repo/settings_repository.h"
#include "repo/skill_registry_repository.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"
#include "repo/team_package_version_repository.h"
#include "repo/thread_repository.h"
#include "repo/workflow_template_repository.h"
#include "parser/pattern_registry.h"
#include "platform/child_ledger.h"
#include "platform/paths.h"
#include "reporter/reporter.h"
#include "server/build_info.h"
#include "server/feishu_merge.h"
#include "server/router_mode.h"
#include "server/routes.h"
#include "service/a2a/invocation_queue.h"
#include "service/a2a/invocation_registry.h"
#include "service/a2a/mcp_auth.h"
#include "service/a2a/queue_processor.h"
#include "service/a2a/session_chain.h"
#include "service/agent/base_agent_service.h"
#include "service/agent/config_service.h"
#include "service/agent/debug_thread_manager.h"
#include "service/agent/event_sink.h"
#include "service/agent/governance_digest.h"
#include "service/agent/invocation_writer.h"
#include "service/agent/mention_parser_adapter.h"
#include "service/agent/orchestrator.h"
#include "service/agent/startup_reconciler.h"
#include "service/command/service.h"
#include "service/configgen/service.h"
#include "service/humantask/service.h"
#include "service/im/bridge.h"
#include "service/im/delivery.h"
#include "service/im/event_listener.h"
#include "service/im/feishu_adapter.h"
#include "service/im/lark_client.h"
#include "service/knowledge/service.h"
#include "service/merge/gatekeeper.h"
#include "service/message/service.h"
#include "service/project/service.h"
#include "service/rule/service.h"
#include "service/sandbox/sandbox_service.h"
#include "service/settings/service.h"
#include "service/assetpackage/service.h"
#include "service/teampackage/service.h"
#include "service/market/cache.h"
#include "service/market/git_client.h"
#include "service/market/service.h"
#include "service/teampackagesync/git_client.h"
#include "service/teampackagesync/service.h"
#include "service/teampackagesync/sync_checker.h"
#include "service/skill/registry_service.h"
#include "service/skill/service.h"
#include "service/skill/use_count_updater.h"
#include "service/subagent/service.h"
#include "service/thread/service.h"
#include "service/workflow/service.h"
#include "service/agent/plugins/claude_code/claude_adapter.h"
#include "service/agent/plugins/open_code/acp_adapter.h"
#include "ws/engine/event_encoder.h"
#include "ws/handler.h"
#include "ws/hub.h"

namespace {

using namespace orbana;

// Handlers may block for minutes (git, child processes, the database), so the
// pool may grow wide; threads beyond the few kept end after a minute idle.
constexpr std::size_t kHttpWorkers = 64;
constexpr std::size_t kHttpWorkersKept = 4;
constexpr std::chrono::seconds kHttpWorkerIdle{60};
constexpr std::chrono::seconds kShutdownGrace{5};
// The largest request body the server reads; upload forms are parsed with
// the same budget, so whatever the server accepted parses whole.
constexpr std::uint64_t kMaxBodySize = 256ull << 20;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread exists, so every thread inherits the mask and
  // only the sigwait below ever sees a stop signal; signals after the first
  // stay pending and change nothing.
  const sigset_t stops = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // A peer that goes away mid-write is an error on that write, not the end
  // of the server.
  std::signal(SIGPIPE, SIG_IGN);

  // Configuration.
  const std::string config_path = config::FindConfigPath(argc, argv);
  auto cfg = config::Load(config_path);
  if (!cfg) {
    std::fprintf(stderr, "Failed to load config from %s: %s\n", config_path.c_str(), cfg.error().message().c_str());
    return 1;
  }
  std::printf("Loaded config from: %s\n", config_path.c_str());
  std::fflush(stdout);

  // Logger, also the process-wide default from here on.
  auto logger_or = log::init_logger(cfg->logging.level, cfg->logging.format, cfg->data.GetLogsPath());
  if (!logger_or) {
    std::fprintf(stderr, "Failed to init logger: %s\n", logger_or.error().message().c_str());
    return 1;
  }
  std::shared_ptr<log::Logger> logger = *logger_or;

  // The adapter plug-ins are registered before anything can look one up;
  // their adapters write to the engine's session log, the server's logger.
  agent::AdapterRegistry plugins;
  const agent::AdapterServices adapter_services{.logger = logger};
  agent::claude_code::register_claude_code_plugin(plugins, adapter_services);
  agent::open_code::register_open_code_plugin(plugins, adapter_services);

  // The engine's session recorder: the CLI session chain, whose seals
  // finish on the agent-to-agent tasks.
  TaskPool a2a_tasks(2, "a2a");
  a2a::SessionChainStore session_chains;
  a2a::SessionSealer session_sealer(session_chains);
  a2a::SessionRecorderImpl session_recorder(a2a_tasks, session_chains, session_sealer, *logger);

  // Database.
  auto db_or = db::new_db(*cfg);
  if (!db_or) logger->fatal("Failed to connect to database", {log::err(db_or.error())});
  std::unique_ptr<db::Database> db = std::move(*db_or);

  // Cache connection: optional.
  std::unique_ptr<db::RedisClient> redis;
  if (auto r = db::new_redis(cfg->redis)) {
    redis = std::move(*r);
  } else {
    logger->warn("Redis not available, running without cache", {log::err(r.error())});
  }

  // Real-time hub; its loop runs for the life of the process.
  ws::Hub hub;
  std::thread hub_loop([&hub] { hub.run(); });

  // Periodic work of the whole process (log maintenance, the engine's sweep).
  TimerService timers(Clock::system(), "timers");

  // Debug threads live in memory; their sweep runs on the shared timers.
  agent::DebugThreadManager debug_threads(&hub, timers, *logger);

  // Secrets stored by the repositories are sealed under this key.
  auto secrets_or = repo::SecretBox::from_key_file(cfg->GetSecretKeyFile());
  if (!secrets_or) logger->fatal("Failed to open the secret key", {log::err(secrets_or.error())});
  std::unique_ptr<repo::SecretBox> secrets = std::move(*secrets_or);

  // Repositories, in start-up order.
  const db::BaseRepository base{*db, cfg->database.type};
  repo::ProjectRepository project_repo(base);
  repo::ThreadRepository thread_repo(base);
  repo::MessageRepository message_repo(base);
  repo::AgentConfigRepository agent_config_repo(base);
  repo::BaseAgentRepository base_agent_repo(base, *secrets);
  repo::AgentInvocationRepository invocation_repo(base);
  repo::WorkflowTemplateRepository workflow_repo(base);
  repo::ContentBlockRepository content_block_repo(base);
  repo::HumanTaskRepository human_task_repo(base);
  repo::ArtifactRepository artifact_repo(base);
  repo::ReviewRepository review_repo(artifact_repo);
  repo::AgentSkillBindingRepository agent_skill_binding_repo(base);
  repo::AgentSubagentBindingRepository agent_subagent_binding_repo(base);
  repo::AgentCommandBindingRepository agent_command_binding_repo(base);
  repo::AgentRuleBindingRepository agent_rule_binding_repo(base);
  repo::AgentSettingsBindingRepository agent_settings_binding_repo(base);

  // Conversation and agent services.
  // The file routes read wherever the caller points them, but never the
  // seal key or the database.
  http::ProtectedFiles protected_files;
  protected_files.add(cfg->GetSecretKeyFile());
  protected_files.add(config_path);
  if (cfg->database.type != "mysql") protected_files.add_sqlite_database(cfg->database.path);
  project::Service project_svc(project_repo, workflow_repo, std::move(protected_files));
  thread::Service thread_svc(thread_repo, project_repo, workflow_repo);
  workflow::Service workflow_svc(workflow_repo);
  agent::ConfigService config_svc(agent_config_repo, base_agent_repo, plugins);
  agent::BaseAgentService base_agent_svc(base_agent_repo, plugins);
  a2a::MCPAuthService mcp_auth(cfg->mcp.token_ttl, timers);
  parser::PatternRegistry mention_patterns(agent_config_repo);
  parser::Parser mentions(mention_patterns);
  if (auto r = mention_patterns.refresh(background()); !r) {
    logger->warn("Failed to refresh mention patterns", {log::err(r.error())});
  }

  // The asset catalogue, over its repositories and folders. Package
  // services join here in their place.
  repo::SkillRepository skill_repo(base);
  repo::SubagentRepository subagent_repo(base);
  repo::CommandRepository command_repo(base);
  repo::RuleRepository rule_repo(base);
  repo::SettingsRepository settings_repo(base);
  repo::CommandSkillBindingRepository command_skill_binding_repo(base);
  repo::SubagentSkillBindingRepository subagent_skill_binding_repo(base);
  repo::SkillRegistryRepository registry_repo(base, *secrets);
  repo::KnowledgeBaseRepository knowledge_repo(base, *secrets);
  skill::Service skill_svc({.skills = skill_repo,
                            .agent_bindings = agent_skill_binding_repo,
                            .agents = agent_config_repo,
                            .subagent_bindings = &subagent_skill_binding_repo,
                            .command_bindings = &command_skill_binding_repo,
                            .subagents = &subagent_repo,
                            .commands = &command_repo},
                           cfg->GetSkillStoragePath(), logger);
  skill::RegistryService registry_svc(registry_repo, skill_repo,
                                      {.web_prefix = cfg->skill.GetRegistryWebPrefix(),
                                       .api_base = cfg->skill.GetRegistryAPIBase(),
                                       .download_host = cfg->skill.GetRegistryDownloadHost()});
  knowledge::Service knowledge_svc(knowledge_repo);
  // Configuration generation writes each role's folder under
  // agent_config.data_dir; the next run of the role reads the new path.
  configgen::Service configgen_svc(
      {.projects = project_repo,
       .agents = agent_config_repo,
       .skills = skill_repo,
       .agent_skills = agent_skill_binding_repo,
       .subagents = subagent_repo,
       .agent_subagents = agent_subagent_binding_repo,
       .commands = command_repo,
       .rules = rule_repo,
       .agent_commands = agent_command_binding_repo,
       .agent_rules = agent_rule_binding_repo,
       .command_skills = command_skill_binding_repo,
       .subagent_skills = subagent_skill_binding_repo,
       .settings = settings_repo,
       .agent_settings = agent_settings_binding_repo},
      {.commands = cfg->GetCommandStoragePath(),
       .rules = cfg->GetRuleStoragePath(),
       .data_dir = cfg->agent_config.data_dir},
      configgen::Downloader(cfg->GetSkillStoragePath(), cfg->GetSubagentStoragePath(), logger), logger, plugins);
  configgen_svc.set_cache_invalidate_callback([&config_svc](const Uuid& id) { config_svc.invalidate_cache(id); });
  subagent::Service subagent_svc({subagent_repo, agent_subagent_binding_repo, agent_config_repo,
                                  &subagent_skill_binding_repo, &skill_repo},
                                 cfg->GetSubagentStoragePath(), logger);
  command::Service command_svc({command_repo, agent_command_binding_repo, agent_config_repo,
                                &command_skill_binding_repo, &skill_repo},
                               cfg->GetCommandStoragePath(), logger);
  rule::Service rule_svc({rule_repo, agent_rule_binding_repo, agent_config_repo}, cfg->GetRuleStoragePath(), logger);
  settings::Service settings_svc(settings_repo, agent_settings_binding_repo, agent_config_repo,
                                 cfg->GetSettingsStoragePath(), logger);
  const teampackage::CatalogueRepos package_catalogue{skill_repo,        command_repo, subagent_repo,
                                                     rule_repo,         settings_repo, command_skill_binding_repo,
                                                     subagent_skill_binding_repo};
  const teampackage::CatalogueFolders package_folders{cfg->GetSkillStoragePath(), cfg->GetSubagentStoragePath(),
                                                      cfg->GetCommandStoragePath(), cfg->GetRuleStoragePath(),
                                                      cfg->GetSettingsStoragePath()};
  assetpackage::Service asset_package_svc(package_catalogue, settings_svc, package_folders, logger);
  teampackage::Service team_package_svc({.workflows = workflow_repo,
                                         .agents = agent_config_repo,
                                         .catalogue = package_catalogue,
                                         .agent_skills = agent_skill_binding_repo,
                                         .agent_commands = agent_command_binding_repo,
                                         .agent_subagents = agent_subagent_binding_repo,
                                         .agent_rules = agent_rule_binding_repo,
                                         .agent_settings = agent_settings_binding_repo},
                                        package_folders, logger);

  // Markets and the sync of their team packages.
  repo::MarketRepository market_repo(base, *secrets);
  repo::TeamPackageVersionRepository team_package_version_repo(base);
  market::GitClient market_git(logger);
  market::MarketCache market_cache;
  market::Service market_svc(market_repo, team_package_version_repo, market_git, cfg->data.base_path + "/temp", logger,
                             market_cache);
  teampackagesync::GitClient package_sync_git(cfg->data.base_path, logger);
  teampackagesync::SyncService package_sync_svc({.versions = team_package_version_repo,
                                                 .workflows = workflow_repo,
                                                 .agents = agent_config_repo,
                                                 .skills = skill_repo,
                                                 .commands = command_repo,
                                                 .subagents = subagent_repo,
                                                 .rules = rule_repo,
                                                 .settings = settings_repo,
                                                 .team_packages = team_package_svc,
                                                 .markets = market_svc,
                                                 .git = package_sync_git},
                                                logger);

  // Human tasks.
  humantask::Service human_task_svc(human_task_repo, &thread_repo, &project_repo, &hub);

  // Background tasks that hand a person's message to the engine.
  TaskPool message_tasks(4, "messages");
  message::Service message_svc(message_repo, &hub, message_tasks);

  // Skill use counts: first recount 10 s after start, then every interval.
  skill::AgentIdsOf<workflow::Service> team_agent_ids(workflow_svc);
  skill::UseCountUpdater use_count_updater(skill_repo, project_repo, agent_skill_binding_repo, timers);
  use_count_updater.set_logger(logger);
  use_count_updater.set_workflow_service(&team_agent_ids);
  use_count_updater.start(skill::UseCountUpdater::parse_interval(cfg->skill.use_count_update_interval));

  // Market team packages set to update automatically: the first check runs
  // here (at most 120 s) before start-up goes on, then one a day.
  teampackagesync::SyncChecker package_sync_checker(package_sync_svc, market_svc, market_repo,
                                                    team_package_version_repo, timers, logger);
  package_sync_checker.start();

  std::optional<reporter::Reporter> usage_reporter;
  if (cfg->reporter.enabled) {
    usage_reporter.emplace(reporter::Collector(*db), reporter::config_from(cfg->reporter),
                           std::string(server::kVersion));
    usage_reporter->set_logger(logger);
    usage_reporter->start();
  }

  // The agents' tools are recorded while they run, so that a start after a
  // killed server can kill what that server left behind.
  std::optional<platform::ChildLedger> agent_processes;
  if (!cfg->data.base_path.empty()) {
    agent_processes.emplace(platform::posixpath::join(cfg->data.base_path, "run/agents"));
  }
  const platform::ChildLedger* agent_ledger = agent_processes ? &*agent_processes : nullptr;

  // The governance digest every prompt carries; without a readable file it
  // keeps the built-in text.
  agent::GovernanceDigest governance_digest(platform::posixpath::join(cfg->data.base_path, "configs"), *logger);

  // The execution engine; its stale-agent sweep starts here.
  TaskPool engine_tasks(4, "engine");
  ws::EngineEventEncoder engine_events(hub);
  agent::InvocationWriter invocation_writer(base);
  agent::RegistryMentionParser mention_parser(mentions);
  agent::Orchestrator orchestrator(agent::ExecutionDeps{
      .invocation_repo = &invocation_repo,
      .thread_repo = &thread_repo,
      .msg_repo = &message_repo,
      .config_svc = &config_svc,
      .base_agent_repo = &base_agent_repo,
      .workflow_repo = &workflow_repo,
      .project_repo = &project_repo,
      .events = &engine_events,
      .default_adapter = nullptr,
      .mention_parser = &mention_parser,
      .content_block_repo = &content_block_repo,
      .human_task_svc = &human_task_svc,
      .human_task_enabled = cfg->human_task.enabled,
      .logger = logger,
      .invocation_writer = &invocation_writer,
      .registry = &plugins,
      .governance_digest = &governance_digest,
      .session_recorder = &session_recorder,
      .clock = &Clock::system(),
      .pool = &engine_tasks,
      .timer = &timers,
      .child_ledger = agent_ledger,
  });

  orchestrator.set_debug_thread_manager(&debug_threads);

  // Runs cut off by the last stop are marked interrupted.
  agent::StartupReconciler(invocation_repo, content_block_repo, *logger, Clock::system(), agent_ledger)
      .reconcile(background());

  message::SpawnerOf<agent::Orchestrator> user_message_spawner(orchestrator);
  message_svc.set_agent_spawner(&user_message_spawner);

  // Agent-to-agent hand-off. No run is ever added to the registry, so it
  // refuses every callback.
  a2a::InvocationQueue a2a_queue;
  a2a::InvocationRegistry a2a_registry;
  a2a::SpawnAgentFn spawn_cat = [&orchestrator](const ContextPtr& ctx, const Uuid& thread_id,
                                                std::string_view cat_id, std::string_view content) -> Status {
    auto config_id = Uuid::parse(cat_id);
    if (!config_id) return tl::unexpected(config_id.error());
    agent::SpawnRequest req;
    req.thread_id = thread_id;
    req.config_id = *config_id;
    req.input = std::string(content);
    auto inv = orchestrator.spawn_agent(ctx, std::move(req));
    if (!inv) return tl::unexpected(inv.error());
    return {};
  };
  a2a::QueueProcessor a2a_processor(a2a::QueueProcessorDeps{
      .queue = &a2a_queue,
      .registry = &a2a_registry,
      .hub = &hub,
      .spawn_agent = spawn_cat,
      .message_updater = {},
      .pool = &a2a_tasks,
      .clock = &Clock::system(),
  });

  // The merge gate.
  merge::Gatekeeper merge_gate(review_repo, artifact_repo, thread_repo);

  // Optional integrations: the sandbox service, then the Feishu platform
  // merge.
  std::unique_ptr<sandbox::SandboxService> sandbox_svc;
  if (auto docker = sandbox::DockerClient::from_env(); !docker) {
    logger->warn("Docker not available, sandbox features disabled", {log::err(docker.error())});
  } else {
    // Previews run from ./repos or from a registered project's own folder.
    sandbox::SandboxOptions sandbox_options;
    sandbox_options.extra_roots = [&project_repo] {
      std::vector<std::string> roots;
      if (auto projects = project_repo.list_all(background())) {
        for (const auto& p : *projects) roots.push_back(p.local_path);
      }
      return roots;
    };
    sandbox_svc = std::make_unique<sandbox::SandboxService>(std::shared_ptr<sandbox::DockerClient>(std::move(*docker)),
                                                            sandbox::LocalProcessRunner("./repos"),
                                                            std::move(sandbox_options));
  }
  server::merge_feishu_platform(*cfg);

  // The IM bridge, when Feishu is enabled after the merge: inbound chat
  // texts start runs, and every run's chunks also reach the bridge.
  TaskPool im_tasks(2, "im");  // card flushes and webhook hand-offs
  im::SessionLock im_session_lock;
  std::unique_ptr<repo::IMSessionRepository> im_session_repo;
  std::unique_ptr<im::LarkCLIClient> lark_client;
  std::shared_ptr<im::FeishuAdapter> feishu_adapter;
  std::unique_ptr<im::IMBridgeService> im_bridge;
  std::unique_ptr<im::EventListener> im_listener;
  if (cfg->feishu.enabled) {
    im_session_repo = std::make_unique<repo::IMSessionRepository>(*db);
    lark_client = std::make_unique<im::LarkCLIClient>(cfg->feishu.lark_cli_path, logger);
    feishu_adapter = std::make_shared<im::FeishuAdapter>(*lark_client, logger,
                                                         im::FeishuAdapter::Options{.timer = &timers, .pool = &im_tasks});
    if (auto health = feishu_adapter->check_health(background()); !health) {
      logger->warn("Feishu adapter health check failed", {log::err(health.error())});
    }
    auto delivery = std::make_shared<im::DeliveryService>(
        feishu_adapter, im::default_retry_config(), std::make_shared<im::RateLimiter>(20, std::chrono::seconds(60)),
        std::make_shared<im::DedupCache>(1000), logger);
    im_bridge = std::make_unique<im::IMBridgeService>(im::BridgeDeps{
        .session_repo = im_session_repo.get(),
        .thread_repo = &thread_repo,
        .spawner =
            [&orchestrator](const ContextPtr& ctx, const Uuid& thread_id, std::string_view text) {
              return orchestrator.spawn_agent_for_user_message(ctx, thread_id, text);
            },
        .session_lock = &im_session_lock,
        .logger = logger,
        .allowed_chat_ids = cfg->im.allowed_chat_ids,
        .allowed_sender_ids = cfg->im.allowed_sender_ids,
    });
    im_bridge->register_adapter(feishu_adapter, std::move(delivery));
    orchestrator.get_execution_service().add_chunk_listener(
        [bridge = im_bridge.get()](const Uuid& thread_id, const Uuid& invocation_id, const agent::Chunk& chunk,
                                   const std::string& agent_id, const std::string& agent_name) {
          bridge->on_agent_chunk(thread_id, invocation_id, chunk, agent_id, agent_name);
        });

    const std::string event_mode = cfg->feishu.event_mode.empty() ? "listener" : cfg->feishu.event_mode;
    if (event_mode == "webhook") {
      logger->info("IM event mode: webhook (requires public URL)");
    } else {
      const bool known = event_mode == "listener";
      if (!known) logger->warn("Unknown event_mode, defaulting to listener", {log::str("event_mode", event_mode)});
      auto listener = std::make_unique<im::EventListener>(cfg->feishu.lark_cli_path, im_bridge.get(), logger);
      if (auto started = listener->start(background()); !started) {
        logger->error(known ? "Failed to start IM event listener, falling back to webhook mode"
                            : "Failed to start IM event listener",
                      {log::err(started.error())});
      } else {
        im_listener = std::move(listener);
      }
    }
    logger->info("IM integration enabled", {log::str("platform", im::kPlatformFeishu), log::str("event_mode", event_mode)});
  }

  // Router.
  auto mode = server::parse_router_mode(cfg->server.mode);
  if (!mode) logger->fatal("Invalid server mode", {log::err(mode.error())});

  // One Host and Origin policy for the transport, the CORS middleware and
  // the WebSocket upgrade.
  const auto access = std::make_shared<const http::AccessPolicy>(http::AccessSettings{
      .server_host = cfg->server.host,
      .allowed_hosts = cfg->server.allowed_hosts,
      .allowed_origins = cfg->server.allowed_origins,
  });
  if (access->named_hosts_need_list()) {
    logger->warn("Listening on all interfaces without server.allowed_hosts: other machines can reach the server "
                 "by IP address only; list the host names they use in server.allowed_hosts");
  }
  ws::Handler ws_handler(hub, &orchestrator, &orchestrator, *logger, {.access = access});

  // HTTP handlers, built over the services above.
  api::ConfigGenBridge config_generator(configgen_svc);
  api::ProjectHandler project_handler(project_svc);
  api::DashboardHandler dashboard_handler{repo::DashboardRepository(base)};
  api::InvocationHandler invocation_handler(orchestrator, &project_repo);
  api::ArtifactHandler artifact_handler(artifact_repo);
  api::MergeHandler merge_handler(merge_gate);
  api::ThreadHandler thread_handler(thread_svc);
  api::MessageHandler message_handler(message_svc);
  api::AgentHandler agent_handler({
      .config_svc = config_svc,
      .orchestrator = orchestrator,
      .debug_threads = debug_threads,
      .workflow_repo = workflow_repo,
      .skill_bindings = agent_skill_binding_repo,
      .subagent_bindings = agent_subagent_binding_repo,
      .command_bindings = agent_command_binding_repo,
      .rule_bindings = agent_rule_binding_repo,
      .settings_bindings = agent_settings_binding_repo,
      .config_generator = config_generator,
  });
  api::BaseAgentHandler base_agent_handler(base_agent_svc);
  api::WorkflowHandler workflow_handler(workflow_svc);
  api::HumanTaskHandler human_task_handler(human_task_svc);
  // The webhook serves only a bridge that no listener feeds.
  std::unique_ptr<api::FeishuWebhookHandler> feishu_webhook_handler;
  if (im_bridge && !(im_listener && im_listener->running())) {
    feishu_webhook_handler =
        std::make_unique<api::FeishuWebhookHandler>(*im_bridge, cfg->feishu.verification_token, im_tasks);
  }
  std::unique_ptr<api::SandboxHandler> sandbox_handler;
  if (sandbox_svc) sandbox_handler = std::make_unique<api::SandboxHandler>(*sandbox_svc);
  api::GovernanceHandler governance_handler(governance_digest);
  api::SkillHandler skill_handler(skill_svc, cfg->GetSkillStoragePath(), cfg->skill.GetUploadMaxSize(),
                                  {.directory_base_url = cfg->skill.directory_base_url,
                                   .repo_hosts = cfg->skill.GetRepoImportHosts()});
  api::RegistryHandler registry_handler(registry_svc);
  api::KnowledgeHandler knowledge_handler(knowledge_svc);
  api::SubagentHandler subagent_handler(subagent_svc, cfg->GetSubagentStoragePath(),
                                        cfg->subagent.GetUploadMaxSize());
  api::ConfigGenHandler config_gen_handler(configgen_svc);
  api::CommandHandler command_handler(command_svc, cfg->GetCommandStoragePath(), cfg->command.GetUploadMaxSize());
  api::RuleHandler rule_handler(rule_svc, cfg->GetRuleStoragePath(), cfg->rule.GetUploadMaxSize());
  api::SettingsHandler settings_handler(settings_svc);
  teampackage::ImportGate package_imports;
  api::AssetPackageHandler asset_package_handler(asset_package_svc, kMaxBodySize, package_imports);
  api::TeamPackageHandler team_package_handler(team_package_svc, kMaxBodySize, package_imports);
  api::TeamPackageSyncHandler team_package_sync_handler(package_sync_svc, logger);
  api::MarketHandler market_handler(market_svc, *cfg, logger);
  api::CallbackHandler callback_handler(api::CallbackDeps{
      .registry = &a2a_registry,
      .msg_repo = &message_repo,
      .hub = &hub,
      .spawn_agent = spawn_cat,
      .queue = &a2a_queue,
      .queue_processor = &a2a_processor,
      .mention_parser = &mention_parser,
      .human_task_svc = &human_task_svc,
      .agent_config_repo = &agent_config_repo,
      .pool = &a2a_tasks,
  });

  http::Router router;
  server::RouterSetup setup;
  setup.mode = *mode;
  setup.build = server::build_info();
  setup.allowed_origins = cfg->server.allowed_origins;
  setup.access = access;
  setup.mount_api = [&](http::RouteGroup& api) {
    // In mounting order.
    project_handler.register_routes(api);
    dashboard_handler.register_routes(api);
    invocation_handler.register_routes(api);
    artifact_handler.register_routes(api);
    merge_handler.register_routes(api);
    thread_handler.register_routes(api);
    message_handler.register_routes(api);
    agent_handler.register_routes(api);
    base_agent_handler.register_routes(api);
    workflow_handler.register_routes(api);
    skill_handler.register_routes(api);
    registry_handler.register_routes(api);
    knowledge_handler.register_routes(api);
    subagent_handler.register_routes(api);
    config_gen_handler.register_routes(api);
    command_handler.register_routes(api);
    rule_handler.register_routes(api);
    settings_handler.register_routes(api);
    asset_package_handler.register_routes(api);
    team_package_handler.register_routes(api);
    team_package_sync_handler.register_routes(api);
    market_handler.register_routes(api);
    callback_handler.register_routes(api);
    ws_handler.register_routes(api);
    if (feishu_webhook_handler) feishu_webhook_handler->register_routes(api);
    if (sandbox_handler) sandbox_handler->register_routes(api);
    human_task_handler.register_routes(api);
    governance_handler.register_routes(api);
  };
  if (auto st = server::setup_router(router, *logger, *db, setup); !st) {
    logger->fatal("Failed to set up routes", {log::err(st.error())});
  }

  // HTTP server: handlers run on the worker pool.
  TaskPool http_workers(kHttpWorkers, "http", kHttpWorkersKept, kHttpWorkerIdle);
  http::Server http_server(router, {.dispatch =
                                        [&http_workers](std::function<void()> fn) {
                                          return http_workers.submit(std::move(fn));
                                        },
                                    .access = access,
                                    .max_body_size = kMaxBodySize});

  // Log maintenance runs for the life of the process; the folder is worked
  // out again before each run.
  timers.schedule_every(
      std::chrono::hours(24),
      [&logger, &cfg] {
        const std::string& base = cfg->data.base_path;
        log::perform_log_maintenance(*logger, base.empty() ? std::string() : base + "/logs");
      },
      /*run_now=*/true);

  const std::int64_t port = cfg->server.port;
  Status listening;
  if (port < 0 || port > 65535) {
    listening = fail(ErrorKind::Invalid, "listen tcp :" + std::to_string(port) + ": invalid port");
  } else {
    listening = http_server.listen(cfg->server.host, static_cast<std::uint16_t>(port));
  }
  // With port 0 the system picks one; the entry names the port bound.
  logger->info("Starting server", {log::i64("port", listening ? http_server.port() : port)});
  if (!listening) logger->fatal("Failed to start server", {log::err(listening.error())});

  int sig = 0;
  sigwait(&stops, &sig);

  logger->info("Shutting down server...");
  if (im_listener) im_listener->stop();
  if (!http_server.shutdown(kShutdownGrace)) {
    // Handlers still running cannot be waited for, but the agents' tools
    // must not outlive us: the engine kills their groups and writes what
    // its runs buffered before the process ends. Further stop signals stay
    // blocked, so none can cut this short.
    const log::Field fields[] = {log::err("context deadline exceeded")};
    logger->log(log::Level::Fatal, "Server forced to shutdown", fields, std::source_location::current());
    orchestrator.shutdown();
    logger->flush();
    std::fflush(nullptr);
    // Like the logger's fatal exit: threads still running must not see
    // the process's statics torn down under them.
    std::_Exit(1);
  }
  logger->info("Server exited");
  http_workers.shutdown();
  message_tasks.shutdown();  // queued spawns reach the engine before it stops
  a2a_tasks.shutdown();      // so do hand-offs and queued agent-to-agent starts
  im_tasks.shutdown();       // and chat messages handed off by the webhook
  // Runs still going are not waited for: their children are killed, their
  // buffered blocks written, and the next start marks them interrupted.
  // Debug runs are cancelled through the debug-thread manager, which the
  // orchestrator stops first.
  orchestrator.shutdown();
  engine_tasks.shutdown();

  // Stops, last registered first (the reporter, then the sync checker, the
  // use-count updater and the debug-thread manager).
  if (usage_reporter) usage_reporter->stop();
  package_sync_checker.stop();
  use_count_updater.stop();
  mcp_auth.stop();
  debug_threads.stop();
  if (redis) redis->close();
  db->close();

  // The hub's loop and the maintenance timer would end with the process;
  // ending them here lets it exit without threads still running.
  hub.stop();
  hub_loop.join();
  timers.shutdown();
  // The logger is the process-wide default and outlives main: write what
  // its writer still holds.
  logger->flush();
  return 0;
}
