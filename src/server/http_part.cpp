// The HTTP side of the server.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "repo/dashboard_repository.h"
#include "server/body_bounds.h"
#include "server/build_info.h"
#include "server/descriptor_limit.h"
#include "server/parts.h"
#include "server/routes.h"
#include "service/agent/run_queries.h"

namespace orbana::server {

namespace {

constexpr std::size_t kHttpWorkers = 64;
constexpr std::size_t kHttpWorkersKept = 4;
constexpr std::chrono::seconds kHttpWorkerIdle{60};
// Requests waiting for one of the workers at most: past it, while every
// worker is busy, a client hears 503 at once instead of waiting behind
// handlers that may run for minutes, and the queue cannot grow with the
// number of clients.
constexpr std::size_t kHttpWaiting = 256;
// Requests that wait on an outside host, at once: half the workers in all,
// and a few per kind of route (every preview together is one kind, and one
// preview has half of that), so neither one silent host nor all of them
// together stop the routes that answer from here.
constexpr OutsideSlots::Limits kOutsideWaits{.total = kHttpWorkers / 2, .per_key = 8, .per_peer = 4};
// Work that is slow on its own (exports, unpacking uploads), at once: a
// quarter of the workers, which beside the outside waits leaves a quarter
// to the routes that answer from here.
constexpr OutsideSlots::Limits kSlowWork{.total = kHttpWorkers / 4, .per_key = kHttpWorkers / 8};
// The routes that take more than JSON, each its upload's own limit.
std::vector<RouterSetup::BodyLimit> upload_limits(const Core& core) {
  const std::int64_t skill_max = core.cfg.skill.GetUploadMaxSize();
  return {
      {"POST", "/api/v1/skills/upload", api::skill_upload_body_limit(skill_max),
       http::HeadRefusal{400, api::skill_upload_size_text(skill_max)}},
      {"POST", "/api/v1/settings", kMaxBodySize},
      {"POST", "/api/v1/team-packages/import", kMaxBodySize},
      {"POST", "/api/v1/team-packages/import/confirm", kMaxBodySize},
      {"POST", "/api/v1/asset-packages/import", kMaxBodySize},
      {"POST", "/api/v1/asset-packages/import/confirm", kMaxBodySize},
      {"POST", "/api/v1/agents/batch-generate-config", kIdListBodySize},
      {"POST", "/api/v1/agents/batch-update-base-agent", kIdListBodySize},
      {"POST", "/api/v1/agents/batch-delete", kIdListBodySize},
      {"POST", "/api/v1/asset-packages/export", kIdListBodySize},
      {"POST", "/api/v1/team-package-sync/preview-batch", kIdListBodySize},
      {"POST", "/api/v1/team-package-sync/sync-batch", kSyncBatchBodySize},
  };
}

// One Host and Origin policy for the transport, the CORS middleware and the
// WebSocket upgrade.
std::shared_ptr<const http::AccessPolicy> access_policy(const Core& core) {
  auto access = std::make_shared<const http::AccessPolicy>(http::AccessSettings{
      .server_host = core.cfg.server.host,
      .allowed_hosts = core.cfg.server.allowed_hosts,
      .allowed_origins = core.cfg.server.allowed_origins,
  });
  if (access->beyond_loopback()) {
    core.logger->warn("server.host is not a loopback address: every machine that can reach this port has the whole "
                      "API, with no login",
                      {log::str("host", core.cfg.server.host)});
  }
  if (access->named_hosts_need_list()) {
    core.logger->warn("Listening on all interfaces without server.allowed_hosts: other machines can reach the "
                      "server by IP address only; list the host names they use in server.allowed_hosts");
  }
  return access;
}

// Where bodies too large for memory are written as they arrive: beside the
// data, on its disk, rather than in a temporary folder that may be a tmpfs
// (memory again). The system's temporary folder when there is no data
// folder or it cannot be made.
std::string body_file_dir(const Core& core) {
  if (core.cfg.data.base_path.empty()) return {};
  const std::string dir = platform::posixpath::join(core.cfg.data.base_path, "run/bodies");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) return dir;
  core.logger->warn("Request bodies go to the system's temporary folder: their own cannot be made",
                    {log::str("path", dir), log::str("error", ec.message())});
  return {};
}

RouterMode router_mode(const Core& core) {
  auto mode = parse_router_mode(core.cfg.server.mode);
  if (!mode) core.logger->fatal("Invalid server mode", {log::err(mode.error())});
  return *mode;
}

std::unique_ptr<api::FeishuWebhookHandler> webhook_handler(const Core& core, Integrations& integrations) {
  if (!integrations.needs_webhook()) return nullptr;
  return std::make_unique<api::FeishuWebhookHandler>(*integrations.im_bridge, core.cfg.feishu.verification_token,
                                                     integrations.im_tasks);
}

}  // namespace

Http::Http(Core& core, Storage& s, Conversation& c, Catalogue& cat, Runs& e, Integrations& in)
    : mode(router_mode(core)),
      access(access_policy(core)),
      outside_waits(kOutsideWaits),
      slow_work(kSlowWork),
      ws_handler(core.hub, &e.engine->run_queries(), &e.engine->run_queries(), *core.logger,
                 {.access = access}),
      config_generator(cat.configgen),
      project_handler(c.projects, e.removal),
      dashboard_handler{repo::DashboardRepository(s.base)},
      invocation_handler(*e.engine, &s.projects),
      artifact_handler(s.artifacts),
      merge_handler(e.merge_gate),
      thread_handler(c.threads, e.removal),
      message_handler(e.messages, s.waiting_messages),
      agent_handler({
          .config_svc = c.agent_configs,
          .engine = *e.engine,
          .debug_threads = c.debug_threads,
          .config_generator = config_generator,
          .slow = slow_work,
          .routing = &core.routing,
      }),
      base_agent_handler(c.base_agents, outside_waits),
      workflow_handler(c.workflows),
      human_task_handler(e.human_tasks),
      feishu_webhook_handler(webhook_handler(core, in)),
      sandbox_handler(in.sandbox ? std::make_unique<api::SandboxHandler>(*in.sandbox, outside_waits) : nullptr),
      governance_handler(e.governance_digest),
      skill_handler(cat.skills, core.cfg.GetSkillStoragePath(), core.cfg.skill.GetUploadMaxSize(), outside_waits,
                    slow_work,
                    {.directory_base_url = core.cfg.skill.directory_base_url,
                     .repo_hosts = core.cfg.skill.GetRepoImportHosts()}),
      registry_handler(cat.registries, outside_waits),
      knowledge_handler(cat.knowledge, outside_waits),
      subagent_handler(cat.subagents, core.cfg.GetSubagentStoragePath(), core.cfg.subagent.GetUploadMaxSize()),
      config_gen_handler(cat.configgen),
      command_handler(cat.commands, core.cfg.GetCommandStoragePath(), core.cfg.command.GetUploadMaxSize()),
      rule_handler(cat.rules, core.cfg.GetRuleStoragePath(), core.cfg.rule.GetUploadMaxSize()),
      settings_handler(cat.settings, package_imports),
      asset_package_handler(cat.asset_packages, package_routes(e)),
      team_package_handler(cat.team_packages, package_routes(e)),
      team_package_sync_handler(cat.package_sync, core.logger, outside_waits),
      market_handler(cat.markets, core.cfg, core.logger, outside_waits),
      callback_handler(api::CallbackDeps{
          .registry = &e.a2a_registry,
          .messages = &e.messages,
          .posts = &e.agent_posts,
      }),
      workers(kHttpWorkers, "http", kHttpWorkersKept, kHttpWorkerIdle),
      server(router, {.dispatch = [this](std::function<void()> fn) { return workers.submit(std::move(fn)); },
                      .access = access,
                      .log_refusal = [&logger = *core.logger](const http::RequestLogEntry& e) { log_request(logger, e); },
                      .max_body_size = kMaxBodySize,
                      .body_in_memory = kBodyInMemory,
                      .body_file_dir = body_file_dir(core),
                      .max_body_bytes_held = kBodyMemoryHeld,
                      .small_body_size = kJsonBodySize,
                      .max_body_bytes_per_client = kBodyMemoryPerClient,
                      .max_body_file_bytes = kBodyFileBytes,
                      .small_body_file_reserve = kJsonBodiesReserved,
                      .max_body_file_bytes_per_client = kBodyFileBytesPerClient,
                      .max_connections = core.descriptor_limit ? connection_cap(core.descriptor_limit) : 0,
                      .max_waiting_requests = kHttpWaiting}) {
  RouterSetup setup;
  setup.mode = mode;
  setup.build = build_info();
  setup.allowed_origins = core.cfg.server.allowed_origins;
  setup.access = access;
  setup.mount_api = [this](http::RouteGroup& api) { mount(api); };
  setup.body_limit = kJsonBodySize;
  setup.body_limits = upload_limits(core);
  if (auto st = setup_router(router, *core.logger, *s.db, setup); !st) {
    core.logger->fatal("Failed to set up routes", {log::err(st.error())});
  }
}

api::PackageRoutes Http::package_routes(const Runs& runs) {
  return {.max_form_size = kMaxBodySize,
          .imports = package_imports,
          .slow = slow_work,
          .faults = runs.faults,
          .stopping = slow_work_stop.first};
}

void Http::mount(http::RouteGroup& api) {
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
}

void Http::listen(Core& core) {
  const std::int64_t port = core.cfg.server.port;
  Status listening;
  if (port < 0 || port > 65535) {
    listening = fail(ErrorKind::Invalid, "listen tcp :" + std::to_string(port) + ": invalid port");
  } else {
    listening = server.listen(core.cfg.server.host, static_cast<std::uint16_t>(port));
  }
  // With port 0 the system picks one; the entry names the port bound.
  core.logger->info("Starting server", {log::i64("port", listening ? server.port() : port)});
  if (!listening) core.logger->fatal("Failed to start server", {log::err(listening.error())});
}

}  // namespace orbana::server
