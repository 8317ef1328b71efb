#pragma once
// The parts the server is made of, in start-up order: each part's
// constructor builds it from the parts before it (logging what start-up
// logs, and ending the process through the logger's fatal entry where
// start-up cannot go on), and its destructor stops what it started. A part
// refers to earlier parts and is never used by an earlier one, so the
// Server (server.h), which holds them as members in this order, tears them
// down in reverse simply by being destroyed.
//
// Only the Server builds these; they are plain holders with public members
// because the later parts wire themselves to the earlier ones.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/agent_handler.h"
#include "api/artifact_handler.h"
#include "api/asset_package_handler.h"
#include "api/base_agent_handler.h"
#include "api/callback_handler.h"
#include "api/command_handler.h"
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
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/fault_points.h"
#include "base/outside_slots.h"
#include "base/periodic_job.h"
#include "base/timer.h"
#include "base/uuid.h"
#include "config/config.h"
#include "db/redis.h"
#include "db/store.h"
#include "http/origin.h"
#include "http/router.h"
#include "http/server.h"
#include "log/logger.h"
#include "parser/pattern_registry.h"
#include "platform/child_ledger.h"
#include "reporter/reporter.h"
#include "repo/agent_config_repository.h"
#include "repo/artifact_repository.h"
#include "repo/base_agent_repository.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/content_block_repository.h"
#include "repo/human_task_repository.h"
#include "repo/im_card_repository.h"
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
#include "repo/waiting_message_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/a2a/agent_post.h"
#include "service/a2a/invocation_queue.h"
#include "service/a2a/invocation_registry.h"
#include "service/a2a/mcp_auth.h"
#include "service/a2a/queue_processor.h"
#include "service/a2a/session_chain.h"
#include "service/agent/base_agent_service.h"
#include "service/agent/config_service.h"
#include "service/agent/debug_thread_manager.h"
#include "service/agent/governance_digest.h"
#include "service/agent/invocation_writer.h"
#include "service/agent/mention_parser_adapter.h"
#include "service/agent/engine.h"
#include "service/agent/registry.h"
#include "service/agent/startup_reconciler.h"
#include "service/assetpackage/service.h"
#include "service/command/service.h"
#include "service/configgen/service.h"
#include "service/humantask/service.h"
#include "service/im/bridge.h"
#include "service/im/event_listener.h"
#include "service/im/feishu_adapter.h"
#include "service/im/lark_client.h"
#include "service/knowledge/service.h"
#include "service/market/cache.h"
#include "service/market/git_client.h"
#include "service/market/service.h"
#include "service/merge/gatekeeper.h"
#include "service/message/service.h"
#include "service/project/service.h"
#include "service/rule/service.h"
#include "service/sandbox/sandbox_service.h"
#include "service/settings/service.h"
#include "service/skill/registry_service.h"
#include "service/skill/service.h"
#include "service/skill/use_count_updater.h"
#include "service/subagent/service.h"
#include "service/teampackage/import_gate.h"
#include "service/teampackage/service.h"
#include "service/teampackagesync/git_client.h"
#include "service/teampackagesync/service.h"
#include "service/teampackagesync/sync_checker.h"
#include "service/thread/service.h"
#include "service/thread/removal.h"
#include "service/workflow/service.h"
#include "server/config_gen_bridge.h"
#include "server/router_mode.h"
#include "ws/engine/event_encoder.h"
#include "ws/engine/service_event_encoder.h"
#include "ws/handler.h"
#include "events/routing_changes.h"
#include "ws/hub.h"

namespace orbana::server {

// What every part uses: the configuration, the logger, the agent adapter
// plug-ins, the clock every part reads, the process's timers and the
// real-time hub with its loop.
struct Core {
  Core(config::Config config, std::string config_path, std::shared_ptr<log::Logger> logger);
  // Stops the hub and joins its loop, shuts the timers down and writes what
  // the logger still holds.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  config::Config cfg;
  const std::string config_path;  // the file cfg was loaded from
  const std::shared_ptr<log::Logger> logger;
  agent::AdapterRegistry plugins;
  Clock& clock = Clock::system();
  TimerService timers;
  ws::Hub hub{ws::HubOptions{.logger = logger.get()}};
  ws::ServiceEventEncoder service_events{hub};
  // Counts the changes of what decides where a message goes, and tells the
  // pages of each.
  events::RoutingChanges routing{&service_events, clock};
  // The soft limit of open descriptors, raised to the hard limit at start;
  // 0 when it could not be read.
  std::uint64_t descriptor_limit = 0;

 private:
  std::thread hub_loop_;
};

// The database (fatal when it cannot be opened), the optional cache, the
// seal key of stored secrets (fatal when unreadable) and every repository.
struct Storage {
  explicit Storage(const Core& core);
  // Closes the cache connection, then the database.
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  const std::unique_ptr<db::Database> db;
  const std::unique_ptr<db::RedisClient> redis;  // null: running without cache
  const std::unique_ptr<repo::SecretBox> secrets;
  const db::BaseRepository base;

  repo::ProjectRepository projects{base};
  repo::ThreadRepository threads{base};
  repo::MessageRepository messages{base};
  repo::WaitingMessageRepository waiting_messages{*db};
  repo::AgentConfigRepository agent_configs{base};
  repo::BaseAgentRepository base_agents{base, *secrets};
  repo::AgentInvocationRepository invocations{base};
  repo::WorkflowTemplateRepository workflows{base};
  repo::ContentBlockRepository content_blocks{base};
  repo::HumanTaskRepository human_tasks{base};
  repo::ArtifactRepository artifacts{base};
  repo::ReviewRepository reviews{artifacts};
  repo::AgentSkillBindingRepository agent_skills{base};
  repo::AgentSubagentBindingRepository agent_subagents{base};
  repo::AgentCommandBindingRepository agent_commands{base};
  repo::AgentRuleBindingRepository agent_rules{base};
  repo::AgentSettingsBindingRepository agent_settings{base};
  repo::SkillRepository skills{base};
  repo::SubagentRepository subagents{base};
  repo::CommandRepository commands{base};
  repo::RuleRepository rules{base};
  repo::SettingsRepository settings{base};
  repo::CommandSkillBindingRepository command_skills{base};
  repo::SubagentSkillBindingRepository subagent_skills{base};
  repo::SkillRegistryRepository skill_registries{base, *secrets};
  repo::KnowledgeBaseRepository knowledge_bases{base, *secrets};
  repo::MarketRepository markets{base, *secrets};
  repo::TeamPackageVersionRepository team_package_versions{base};
};

// Projects, threads, team templates, agent roles and base agents, the
// agents' callback tokens, mention patterns (built once here, then on every
// change of roles) and the debug threads.
struct Conversation {
  Conversation(Core& core, Storage& storage);
  // Stops the mention refresh, the token sweep and the debug-thread manager.
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  agent::DebugThreadManager debug_threads;
  project::Service projects;
  thread::Service threads;
  workflow::Service workflows;
  // Before the roles, whose changes mark it stale.
  parser::PatternRegistry mention_patterns;
  agent::ConfigService agent_configs;
  agent::BaseAgentService base_agents;
  a2a::MCPAuthService mcp_auth;
  parser::Parser mentions{mention_patterns};
  // Brings in what reached the store beside the roles' roads, and heals a
  // rebuild that failed: once a minute it asks refresh_if_stale().
  PeriodicJob mention_refresh;
};

// The asset catalogue over its repositories and folders, configuration
// generation, team packages, markets with their sync, and the background
// work over them that starts here: skill use counts, the market check (its
// first run, at most 120 s, before start-up goes on) and the usage
// reporter when enabled.
struct Catalogue {
  Catalogue(Core& core, Storage& storage, Conversation& conversation);
  // Stops the reporter, the sync checker and the use-count updater.
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  skill::Service skills;
  skill::RegistryService registries;
  knowledge::Service knowledge;
  configgen::Service configgen;
  subagent::Service subagents;
  command::Service commands;
  rule::Service rules;
  settings::Service settings;
  assetpackage::Service asset_packages;
  teampackage::Service team_packages;
  market::GitClient market_git;
  market::MarketCache market_cache;
  market::Service markets;
  teampackagesync::GitClient package_sync_git;
  teampackagesync::SyncService package_sync;
  skill::AgentIdsOf<workflow::Service> team_agent_ids;
  skill::UseCountUpdater use_counts;
  teampackagesync::SyncChecker package_sync_checker;
  std::optional<reporter::Reporter> usage_reporter;
};

// The execution engine with what it records into (the CLI session chain,
// the agents' process ledger, human tasks), the message service that hands
// a person's messages to it, and the agent-to-agent hand-off. The processes
// the last server left are killed here, and the runs it cut off are marked
// interrupted in the background.
struct Runs {
  Runs(Core& core, Storage& storage, Conversation& conversation, Catalogue& catalogue);
  // Runs still going are not waited for: their children are killed, their
  // buffered blocks written, and the next start marks them interrupted.
  // Then the engine's own tasks end.
  ~Runs();
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;

  // Starts a run of the agent role `role_id` (a configuration id) on the
  // thread with `content` as its input.
  Status spawn_role(const ContextPtr& ctx, const Uuid& thread_id, std::string_view role_id,
                    std::string_view content);
  a2a::SpawnAgentFn role_spawner() {
    return [this](const ContextPtr& ctx, const Uuid& thread_id, std::string_view role_id, std::string_view content) {
      return spawn_role(ctx, thread_id, role_id, content);
    };
  }

  TaskPool a2a_tasks{2, "a2a"};  // session seals, hand-offs, queued starts
  a2a::SessionChainStore session_chains;
  a2a::SessionSealer session_sealer{session_chains};
  a2a::SessionRecorderImpl session_recorder;
  humantask::Service human_tasks;
  std::optional<platform::ChildLedger> agent_processes;  // none without data.base_path
  FaultPoints faults = FaultPoints::from_environment();
  agent::GovernanceDigest governance_digest;
  TaskPool engine_tasks{4, "engine"};
  ws::EngineEventEncoder engine_events;
  agent::InvocationWriter invocation_writer;
  // The endings the last stop kept; none without data.base_path.
  std::optional<agent::EndingSpill> kept_endings;
  // Repairs what the last stop left, beside a serving server; outlives the
  // engine, which runs the repair.
  agent::StartupReconciler reconciler;
  agent::RegistryMentionParser mention_parser;
  const std::unique_ptr<agent::Engine> engine;
  message::Service messages;
  message::SpawnerOf<agent::Engine> user_message_spawner{*engine};
  a2a::InvocationQueue a2a_queue;
  // No run is ever added to the registry, so it refuses every callback.
  a2a::InvocationRegistry a2a_registry;
  a2a::QueueProcessor a2a_processor;
  // Agents' callback posts and their hand-offs to the roles they address.
  a2a::AgentPostService agent_posts;
  merge::Gatekeeper merge_gate;
  // Thread and project deletes, which end the runs and tasks in them first.
  thread::Removal removal;
};

// The optional integrations: previews in containers (when Docker answers)
// and the IM bridge (when Feishu is enabled, after the IM platforms are
// merged into its section): inbound chat texts start runs, and every run's
// chunks also reach the bridge. Nothing here waits for the chat tool: its
// check and the finishing of the cards earlier runs left go on in the
// background, each pass of the cards bounded as a whole.
struct Integrations {
  Integrations(Core& core, Storage& storage, Runs& runs);
  Integrations(const Integrations&) = delete;
  Integrations& operator=(const Integrations&) = delete;

  // Ends the chat event stream, so no new chat starts a run, and stops the
  // chat tool's background work.
  void stop_listening();
  // Whether chats reach the bridge only through the webhook route.
  bool needs_webhook() const { return im_bridge && !(im_listener && im_listener->running()); }

  std::unique_ptr<sandbox::SandboxService> sandbox;  // null without Docker
  TaskPool im_tasks{2, "im"};                         // card flushes and webhook hand-offs
  // What chats are told of runs and messages, one lane per chat (the
  // bridge's): the engine's threads hand it over and never wait on the
  // chat tool.
  TaskPool im_chats{8, "im-chat", 1, std::chrono::seconds(30)};
  im::SessionLock im_session_lock;
  std::unique_ptr<repo::IMSessionRepository> im_sessions;
  std::unique_ptr<repo::IMCardRepository> im_cards;
  std::unique_ptr<im::LarkCLIClient> lark_client;
  std::shared_ptr<im::FeishuAdapter> feishu_adapter;
  std::unique_ptr<im::IMBridgeService> im_bridge;  // null unless Feishu is enabled
  std::unique_ptr<im::EventListener> im_listener;  // null in webhook mode
  // Ends the background work on the chat tool at the stop.
  const std::pair<ContextPtr, CancelFn> im_stop = with_cancel(background());
  // Finishes left cards: first once the start-up repair is done, then now
  // and then; goes before the bridge it uses.
  std::unique_ptr<PeriodicJob> left_cards;

 private:
  void start_im(Core& core, Storage& storage, Runs& runs);
  void start_listener(Core& core);
};

// The HTTP side: the Host and Origin policy, the WebSocket handler, every
// resource's handler over the services above, the router (fatal on an
// unknown server.mode or a failed set-up) and the transport whose handlers
// run on a worker pool. Nothing listens until listen().
struct Http {
  Http(Core& core, Storage& storage, Conversation& conversation, Catalogue& catalogue, Runs& runs,
       Integrations& integrations);
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // Binds server.host and server.port and logs "Starting server" with the
  // port bound; fatal when the port is out of range or taken.
  void listen(Core& core);
  // Ends the slow work under way (exports), before the stop waits for the
  // requests in flight.
  void end_slow_work() { slow_work_stop.second(); }

  const RouterMode mode;
  const std::shared_ptr<const http::AccessPolicy> access;
  // Shared by every route that waits on an outside host (clones,
  // registries, knowledge bases, connection tests, previews), so together
  // they never hold more than part of the workers.
  OutsideSlots outside_waits;
  // Shared by the work that is slow on its own (building exports, unpacking
  // uploads), so however many clients ask for it, it leaves the workers to
  // the routes that answer at once.
  OutsideSlots slow_work;
  // Ends when the server begins to stop, and with it the slow work under
  // way (end_slow_work()).
  const std::pair<ContextPtr, CancelFn> slow_work_stop = with_cancel(background());
  teampackage::ImportGate package_imports;  // shared by the settings and package upload routes
  ws::Handler ws_handler;
  ConfigGenBridge config_generator;
  api::ProjectHandler project_handler;
  api::DashboardHandler dashboard_handler;
  api::InvocationHandler invocation_handler;
  api::ArtifactHandler artifact_handler;
  api::MergeHandler merge_handler;
  api::ThreadHandler thread_handler;
  api::MessageHandler message_handler;
  api::AgentHandler agent_handler;
  api::BaseAgentHandler base_agent_handler;
  api::WorkflowHandler workflow_handler;
  api::HumanTaskHandler human_task_handler;
  std::unique_ptr<api::FeishuWebhookHandler> feishu_webhook_handler;  // only for a bridge no listener feeds
  std::unique_ptr<api::SandboxHandler> sandbox_handler;
  api::GovernanceHandler governance_handler;
  api::SkillHandler skill_handler;
  api::RegistryHandler registry_handler;
  api::KnowledgeHandler knowledge_handler;
  api::SubagentHandler subagent_handler;
  api::ConfigGenHandler config_gen_handler;
  api::CommandHandler command_handler;
  api::RuleHandler rule_handler;
  api::SettingsHandler settings_handler;
  api::AssetPackageHandler asset_package_handler;
  api::TeamPackageHandler team_package_handler;
  api::TeamPackageSyncHandler team_package_sync_handler;
  api::MarketHandler market_handler;
  api::CallbackHandler callback_handler;
  http::Router router;
  // Handlers may block for minutes (git, child processes, the database),
  // so the pool may grow wide; threads beyond the few kept end after a
  // minute idle.
  TaskPool workers;
  http::Server server;

 private:
  void mount(http::RouteGroup& api);
  api::PackageRoutes package_routes(const Runs& runs);
};

}  // namespace orbana::server
