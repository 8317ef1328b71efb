#pragma once
// An engine bench's whole set-up: an EngineStore in a fresh temp folder,
// and an engine on it announcing through the real event encoder to a hub
// no browser joined, with a task pool of four and a timer. Header-only:
// bench folders include it by path.
//
//   auto rig = bench::EngineRig::open("reply-memory", ORBANA_SOURCE_DIR,
//                                     [](const model::BaseAgent&) { return std::make_shared<MyAdapter>(); });
//   if (!rig) return 1;
//   rig->store->spawn_in(rig->engine, *rig->store->new_thread());
//
// The destructor ends the engine, then the hub, then removes the folder.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "base/executor.h"
#include "base/timer.h"
#include "common/engine_store.h"
#include "service/agent/engine_impl.h"
#include "ws/engine/event_encoder.h"
#include "ws/hub.h"

namespace orbana::bench {

struct EngineRig {
  // Null (said on stderr) when the folder or the store could not be made.
  static std::unique_ptr<EngineRig> open(const std::string& name, const std::filesystem::path& source_dir,
                                         agent::AdapterFactory adapter) {
    std::string tmpl = "/tmp/orbana-bench-" + name + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return nullptr;
    auto store = EngineStore::open(tmpl, source_dir, std::move(adapter));
    if (!store) return nullptr;
    return std::unique_ptr<EngineRig>(new EngineRig(tmpl, std::move(store)));
  }

  ~EngineRig() {
    engine.shutdown();
    hub.stop();
    hub_loop.join();
    store->db->close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  const std::filesystem::path dir;
  std::unique_ptr<EngineStore> store;
  ws::Hub hub;
  std::thread hub_loop{[this] { hub.run(); }};
  ws::EngineEventEncoder events{hub};
  TaskPool pool{4, "bench-pool"};
  TimerService timer;
  agent::EngineImpl engine{store->deps(events, pool, timer)};

 private:
  EngineRig(std::filesystem::path folder, std::unique_ptr<EngineStore> s) : dir(std::move(folder)), store(std::move(s)) {}
};

}  // namespace orbana::bench
