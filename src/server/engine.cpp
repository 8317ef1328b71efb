// The engine and the optional integrations around it.
#include <filesystem>
#include <utility>

#include "platform/paths.h"
#include "server/feishu_merge.h"
#include "server/parts.h"
#include "service/im/delivery.h"

namespace orbana::server {

namespace {

// The agents' tools are recorded while they run, so that a start after a
// killed server can kill what that server left behind.
std::optional<platform::ChildLedger> agent_ledger(const config::Config& cfg) {
  if (cfg.data.base_path.empty()) return std::nullopt;
  return std::optional<platform::ChildLedger>(std::in_place,
                                              platform::posixpath::join(cfg.data.base_path, "run/agents"));
}

// Where endings the store refused at a stop wait for the next start.
std::string ending_spill_folder(const config::Config& cfg) {
  if (cfg.data.base_path.empty()) return {};
  return platform::posixpath::join(cfg.data.base_path, "run/endings");
}

std::optional<agent::EndingSpill> ending_spill(const config::Config& cfg) {
  std::string folder = ending_spill_folder(cfg);
  if (folder.empty()) return std::nullopt;
  return std::optional<agent::EndingSpill>(std::in_place, std::move(folder));
}

// Where the runs of threads without a project (a chat's) work, absolute so
// that it does not move with the server's working folder. None for a root
// the load let pass only because the chat is off: a chat thread kept from
// before runs nowhere rather than beside the server's own files.
std::string own_folders_root(const config::Config& cfg) {
  if (!config::check_im_work_root(cfg)) return {};
  std::error_code ec;
  auto folder = std::filesystem::absolute(cfg.GetIMWorkDir(), ec);
  return ec ? cfg.GetIMWorkDir() : folder.lexically_normal().string();
}

// How often the cards earlier runs left are tried again, and how long one
// pass over them may take.
constexpr std::chrono::seconds kLeftCardsPeriod{60};
constexpr std::chrono::seconds kLeftCardsPassBound{30};

// A configured duration, or `fallback` when it is not positive.
std::chrono::nanoseconds positive_or(std::chrono::nanoseconds configured, std::chrono::nanoseconds fallback) {
  return configured.count() > 0 ? configured : fallback;
}

// Everything the execution engine works with, in one place.
agent::EngineDeps engine_deps(Core& core, Storage& s, Conversation& c, Catalogue& cat, Runs& e) {
  return agent::EngineDeps{
      .invocation_repo = &s.invocations,
      .thread_repo = &s.threads,
      .msg_repo = &s.messages,
      .waiting_repo = &s.waiting_messages,
      .config_svc = &c.agent_configs,
      .base_agent_repo = &s.base_agents,
      .workflow_repo = &s.workflows,
      .project_repo = &s.projects,
      .events = &e.engine_events,
      .default_adapter = nullptr,
      .mention_parser = &e.mention_parser,
      .content_block_repo = &s.content_blocks,
      .human_task_svc = &e.human_tasks,
      .human_task_enabled = core.cfg.human_task.enabled,
      .logger = core.logger,
      .invocation_writer = &e.invocation_writer,
      .registry = &core.plugins,
      .governance_digest = &e.governance_digest,
      .session_recorder = &e.session_recorder,
      .clock = &core.clock,
      .pool = &e.engine_tasks,
      .timer = &core.timers,
      .ending_spill_folder = ending_spill_folder(core.cfg),
      .own_folders_root = own_folders_root(core.cfg),
      .child_ledger = e.agent_processes ? &*e.agent_processes : nullptr,
      .config_folders = &cat.configgen,
      .inactive_limit = positive_or(core.cfg.agent.inactive_timeout, agent::kAgentExecutionTimeout),
      .sweep_period = positive_or(core.cfg.agent.stale_sweep_interval, agent::kSweepPeriod),
      .faults = &e.faults,
  };
}

}  // namespace

// ---- Runs --------------------------------------------------------------------

Runs::Runs(Core& core, Storage& s, Conversation& c, Catalogue& cat)
    : session_recorder(a2a_tasks, session_chains, session_sealer, *core.logger),
      human_tasks(s.human_tasks, &s.threads, &s.projects, &core.service_events),
      agent_processes(agent_ledger(core.cfg)),
      // The digest every prompt carries; without a readable file it keeps
      // the built-in text.
      governance_digest(platform::posixpath::join(core.cfg.data.base_path, "configs"), *core.logger, core.clock),
      engine_events(core.hub),
      invocation_writer(s.base),
      kept_endings(ending_spill(core.cfg)),
      reconciler({.invocations = &s.invocations,
                  .blocks = &s.content_blocks,
                  .writer = &invocation_writer,
                  .configs = &s.agent_configs,
                  .child_ledger = agent_processes ? &*agent_processes : nullptr,
                  .spill = kept_endings ? &*kept_endings : nullptr,
                  .human_tasks = core.cfg.human_task.enabled ? &human_tasks : nullptr},
                 *core.logger, core.clock),
      mention_parser(c.mentions),
      // Its stale-agent sweep starts here.
      engine(agent::make_engine(engine_deps(core, s, c, cat, *this))),
      messages(s.messages, &core.service_events, &s.threads, core.clock),
      a2a_processor(a2a::QueueProcessorDeps{
          .queue = &a2a_queue,
          .registry = &a2a_registry,
          .events = &core.service_events,
          .spawn_agent = role_spawner(),
          .message_updater = {},
          .pool = &a2a_tasks,
          .clock = &core.clock,
      }),
      agent_posts(a2a::AgentPostDeps{
          .messages = &messages,
          .registry = &a2a_registry,
          .events = &core.service_events,
          .spawn_agent = role_spawner(),
          .queue = &a2a_queue,
          .queue_processor = &a2a_processor,
          .mention_parser = &mention_parser,
          .human_task_svc = &human_tasks,
          .agent_config_repo = &s.agent_configs,
          .pool = &a2a_tasks,
          .clock = &core.clock,
      }),
      merge_gate(s.reviews, s.artifacts, s.threads),
      removal({.threads = s.threads,
               .projects = s.projects,
               .engine = engine.get(),
               .human_tasks = &human_tasks,
               .own_folders_root = own_folders_root(core.cfg)}) {
  engine->set_debug_thread_manager(&c.debug_threads);
  // A question's task closed by hand ends the question for its run too.
  human_tasks.on_closed_unanswered([&e = *engine](const Uuid& invocation_id, std::string_view reason) {
    e.end_question(invocation_id, reason);
  });
  // No run has started yet: none of its tools can be taken for a leftover.
  reconciler.kill_leftover_processes();
  // The store may refuse for long: the server serves meanwhile.
  engine->repair_leftovers(reconciler);
  messages.set_agent_spawner(&user_message_spawner);
}

Runs::~Runs() {
  // Debug runs are cancelled through the debug-thread manager, which the
  // engine stops first.
  engine->shutdown();
  engine_tasks.shutdown();
}

Status Runs::spawn_role(const ContextPtr& ctx, const Uuid& thread_id, std::string_view role_id,
                          std::string_view content) {
  auto config_id = Uuid::parse(role_id);
  if (!config_id) return tl::unexpected(config_id.error());
  agent::SpawnRequest req;
  req.thread_id = thread_id;
  req.config_id = *config_id;
  req.input = std::string(content);
  auto inv = engine->spawn_agent(ctx, std::move(req));
  if (!inv) return tl::unexpected(inv.error());
  return {};
}

// ---- Integrations --------------------------------------------------------------

Integrations::Integrations(Core& core, Storage& s, Runs& runs) {
  if (auto docker = sandbox::DockerClient::from_env(); !docker) {
    core.logger->warn("Docker not available, sandbox features disabled", {log::err(docker.error())});
  } else {
    // Previews run from ./repos or from a registered project's own folder.
    sandbox::SandboxOptions options;
    options.extra_roots = [&projects = s.projects] {
      std::vector<std::string> roots;
      if (auto all = projects.list_all(background())) {
        for (const auto& p : *all) roots.push_back(p.local_path);
      }
      return roots;
    };
    // Running previews are recorded, so that a start after a killed server
    // ends what that server left behind.
    if (!core.cfg.data.base_path.empty()) {
      options.record_dir = platform::posixpath::join(core.cfg.data.base_path, "run/previews");
    }
    options.clock = &core.clock;
    if (core.cfg.sandbox.max_previews > 0) options.max_previews = static_cast<std::size_t>(core.cfg.sandbox.max_previews);
    sandbox = std::make_unique<sandbox::SandboxService>(std::shared_ptr<sandbox::DockerClient>(std::move(*docker)),
                                                        sandbox::LocalProcessRunner("./repos", core.clock),
                                                        std::move(options));
    const auto left = sandbox->remove_leftovers();
    if (left.process_groups > 0 || left.containers > 0) {
      core.logger->info("Sandbox: ended previews left by an earlier run",
                        {log::i64("groups", static_cast<std::int64_t>(left.process_groups)),
                         log::i64("processes", static_cast<std::int64_t>(left.processes)),
                         log::i64("containers", static_cast<std::int64_t>(left.containers))});
    }
  }
  merge_feishu_platform(core.cfg);
  if (core.cfg.feishu.enabled) start_im(core, s, runs);
}

void Integrations::start_im(Core& core, Storage& s, Runs& runs) {
  const config::Config& cfg = core.cfg;
  im_sessions = std::make_unique<repo::IMSessionRepository>(*s.db);
  im_cards = std::make_unique<repo::IMCardRepository>(*s.db);
  lark_client = std::make_unique<im::LarkCLIClient>(cfg.feishu.lark_cli_path, core.logger);
  feishu_adapter = std::make_shared<im::FeishuAdapter>(
      *lark_client, core.logger,
      im::FeishuAdapter::Options{.timer = &core.timers, .pool = &im_tasks,
                                 .throttle = im::FeishuAdapter::kDefaultThrottle,
                                 .stopping = im_stop.first});
  // A tool that hangs must not hold the start up: the check only logs.
  if (!im_tasks.submit([adapter = feishu_adapter, ctx = im_stop.first, logger = core.logger] {
        if (auto health = adapter->check_health(ctx); !health) {
          logger->warn("Feishu adapter health check failed", {log::err(health.error())});
        }
      })) {
    core.logger->warn("Feishu adapter health check not run");
  }
  auto delivery = std::make_shared<im::DeliveryService>(
      feishu_adapter, im::default_retry_config(), std::make_shared<im::RateLimiter>(20, std::chrono::seconds(60)),
      std::make_shared<im::DedupCache>(1000), core.logger);
  im_bridge = std::make_unique<im::IMBridgeService>(im::BridgeDeps{
      .session_repo = im_sessions.get(),
      .thread_repo = &s.threads,
      .invocation_repo = &s.invocations,
      .card_repo = im_cards.get(),
      .block_repo = &s.content_blocks,
      .spawner =
          [&engine = *runs.engine](const ContextPtr& ctx, const Uuid& thread_id, std::string_view text) {
            return engine.spawn_agent_for_user_message(
                ctx, thread_id, text, agent::WithRun{.store = {}, .waits_as = nullptr, .tells_unanswered = true});
          },
      .plain_reply_role = [&engine = *runs.engine](const ContextPtr& ctx,
                                                   const Uuid& thread_id) { return engine.plain_message_role(ctx, thread_id); },
      .session_lock = &im_session_lock,
      .logger = core.logger,
      .stopping = im_stop.first,
      .workers = &im_chats,
      .allowed_chat_ids = cfg.im.allowed_chat_ids,
      .allowed_sender_ids = cfg.im.allowed_sender_ids,
      .faults = &runs.faults,
  });
  im_bridge->register_adapter(feishu_adapter, std::move(delivery));
  runs.engine->add_chunk_listener(
      [bridge = im_bridge.get()](const Uuid& thread_id, const Uuid& invocation_id, const agent::Chunk& chunk,
                                 const std::string& agent_id, const std::string& agent_name) {
        bridge->on_agent_chunk(thread_id, invocation_id, chunk, agent_id, agent_name);
      });
  runs.engine->add_notice_listener([bridge = im_bridge.get()](const agent::ThreadNotice& n) { bridge->on_notice(n); });
  // The cards of runs the last server left are finished once the repair
  // has stored how those runs ended, off the repair's thread, so neither
  // the start nor the messages left waiting wait for the chat tool.
  left_cards = std::make_unique<PeriodicJob>(core.timers, "im-cards", [this] {
    auto [ctx, cancel] = with_timeout(im_stop.first, kLeftCardsPassBound);
    im_bridge->finish_left_cards(ctx);
    cancel();
  });
  runs.engine->after_repair([job = left_cards.get()] {
    job->start({.period = kLeftCardsPeriod, .first_run = std::chrono::nanoseconds::zero(), .tick_offset = {}});
  });
  start_listener(core);
}

void Integrations::start_listener(Core& core) {
  const config::Config& cfg = core.cfg;
  const std::string event_mode = cfg.feishu.event_mode.empty() ? "listener" : cfg.feishu.event_mode;
  if (event_mode == "webhook") {
    core.logger->info("IM event mode: webhook (requires public URL)");
  } else {
    const bool known = event_mode == "listener";
    if (!known) core.logger->warn("Unknown event_mode, defaulting to listener", {log::str("event_mode", event_mode)});
    auto listener = std::make_unique<im::EventListener>(cfg.feishu.lark_cli_path, im_bridge.get(), core.logger);
    if (auto started = listener->start(background()); !started) {
      core.logger->error(known ? "Failed to start IM event listener, falling back to webhook mode"
                               : "Failed to start IM event listener",
                         {log::err(started.error())});
    } else {
      im_listener = std::move(listener);
    }
  }
  core.logger->info("IM integration enabled",
                    {log::str("platform", im::kPlatformFeishu), log::str("event_mode", event_mode)});
}

void Integrations::stop_listening() {
  if (im_listener) im_listener->stop();
  im_stop.second();
  if (left_cards) left_cards->stop();
}

}  // namespace orbana::server
