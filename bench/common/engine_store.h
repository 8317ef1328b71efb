#pragma once
// The store an engine bench runs on: a migrated SQLite file in `dir`, the
// repositories the engine reads and writes, and one role whose base agent
// is of a plug-in the bench registers. Header-only: bench folders include
// it by path.
//
//   auto store = bench::EngineStore::open(dir, ORBANA_SOURCE_DIR, [](const model::BaseAgent&) {
//     return std::make_shared<MyAdapter>();
//   });
//   if (!store) return 1;
//   EngineImpl engine(store->deps(events, pool, timer));

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/executor.h"
#include "base/timer.h"
#include "common/migrated_sqlite.h"
#include "repo/agent_config_repository.h"
#include "repo/base_agent_repository.h"
#include "repo/content_block_repository.h"
#include "repo/invocation_repository.h"
#include "repo/message_repository.h"
#include "repo/secret_box.h"
#include "repo/thread_repository.h"
#include "service/agent/config_service.h"
#include "service/agent/engine.h"
#include "service/agent/governance_digest.h"
#include "service/agent/invocation_writer.h"
#include "service/agent/registry.h"
#include "service/agent/test_engine_impl_peer.h"

namespace orbana::bench {

struct EngineStore {
  explicit EngineStore(std::unique_ptr<db::Database> database) : db(std::move(database)) {}

  // The store with its role made; null (said on stderr) when it could not be.
  static std::unique_ptr<EngineStore> open(const std::filesystem::path& dir, const std::filesystem::path& source_dir,
                                           agent::AdapterFactory adapter) {
    auto database = open_migrated_sqlite(dir, source_dir);
    if (!database) return nullptr;
    auto s = std::make_unique<EngineStore>(std::move(database));
    s->registry.register_plugin({"bench", "Bench", "", std::move(adapter), "", ""});
    model::BaseAgent b;
    b.id = Uuid::random();
    b.name = "bench";
    b.type = "bench";
    b.created_at = b.updated_at = Clock::system().now();
    if (!s->db->exec(background(), "DELETE FROM base_agents") || !s->base_agents.create(background(), b)) {
      std::fprintf(stderr, "base agent not stored\n");
      return nullptr;
    }
    agent::CreateAgentRequest cr;
    cr.name = "Bench";
    cr.role = "developer";
    cr.base_agent_id = b.id;
    auto config = s->config_svc.create(background(), cr);
    if (!config) {
      std::fprintf(stderr, "role: %s\n", config.error().message().c_str());
      return nullptr;
    }
    s->config = std::move(*config);
    return s;
  }

  // A new idle thread to run in; none (said on stderr) when it was not stored.
  std::optional<Uuid> new_thread() {
    model::Thread t;
    t.id = Uuid::random();
    t.name = "bench";
    t.status = "idle";
    t.current_phase = "requirement";
    if (auto s = threads.create(background(), t); !s) {
      std::fprintf(stderr, "thread: %s\n", s.error().message().c_str());
      return std::nullopt;
    }
    return t.id;
  }

  // Starts one run of the bench's role in `thread`, in a new session, as
  // asked (no person's turn recorded): its id, none (said on stderr) when
  // it did not start.
  template <class Engine>
  std::optional<Uuid> spawn_in(Engine& engine, const Uuid& thread) {
    agent::SpawnRequest r;
    r.thread_id = thread;
    r.config_id = config->id;
    r.input = "go";
    r.session_strategy = model::SessionStrategy::New;
    auto inv = agent::EngineImplTestPeer(engine).spawn_as_asked(background(), r);
    if (!inv) {
      std::fprintf(stderr, "spawn: %s\n", inv.error().message().c_str());
      return std::nullopt;
    }
    return inv->id;
  }

  // What an engine on this store needs, announcing to `events`.
  agent::EngineDeps deps(agent::EngineEvents& events, TaskPool& pool, TimerService& timer) {
    agent::EngineDeps d;
    d.invocation_repo = &invocations;
    d.thread_repo = &threads;
    d.msg_repo = &messages;
    d.config_svc = &config_svc;
    d.base_agent_repo = &base_agents;
    d.events = &events;
    d.content_block_repo = &blocks;
    d.logger = std::make_shared<log::Logger>(log::Level::Fatal, std::vector<log::Output>{}, nullptr);
    d.invocation_writer = &writer;
    d.registry = &registry;
    d.governance_digest = &governance_digest;
    d.pool = &pool;
    d.timer = &timer;
    return d;
  }

  std::unique_ptr<db::Database> db;
  db::BaseRepository base{*db, "sqlite"};
  repo::SecretBox secrets{repo::SecretBox::Key{}};
  repo::AgentInvocationRepository invocations{base};
  repo::ThreadRepository threads{base};
  repo::MessageRepository messages{base};
  repo::ContentBlockRepository blocks{base};
  repo::AgentConfigRepository configs{base};
  repo::BaseAgentRepository base_agents{base, secrets};
  agent::InvocationWriter writer{base};
  agent::AdapterRegistry registry;
  agent::GovernanceDigest governance_digest;
  agent::ConfigService config_svc{configs, base_agents, registry};
  // The role every run of the bench takes.
  agent::ConfigPtr config;
};

}  // namespace orbana::bench
