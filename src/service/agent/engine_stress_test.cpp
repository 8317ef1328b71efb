// Many runs at once with cancels, sweeps and answers racing them: nothing
// deadlocks and every run ends with one final status. Meant for TSan too.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "service/agent/test_engine.h"

namespace orbana::agent::testing {

using model::InvocationStatus;
namespace {

using EngineStress = EngineTest;

// Each run has a thread id of its own and a script picked by its number. Who wins the races
// decides how most runs end, so only the plain runs must reach a fixed status; for the others the
// stored status and the announced events must agree.
TEST_P(EngineStress, ConcurrentRunsCancelsSweepsAndAnswers) {
  constexpr int kRuns = 20;
  EngineImpl& e = engine();
  std::atomic<int> listened{0};
  e.add_chunk_listener([&](const Uuid&, const Uuid&, const Chunk&, const std::string&, const std::string&) { ++listened; });

  std::vector<Uuid> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.push_back(make_thread());
    const std::string input = "run " + std::to_string(i);
    std::vector<Step> steps;
    // Five runs of each kind: 0 ends by itself, 1 waits for an answer, 2 and 3 wait for a cancel.
    // Run 5 gives 5 % 4 = 1 and asks under the id q5, which the answerer rebuilds from the same
    // number.
    switch (i % 4) {
      case 0:
        for (int k = 0; k < 20; ++k) steps.push_back(emit(ChunkKind::Text, "t"));
        break;
      case 1:
        steps = {emit(ChunkKind::Text, "ask"), emit(question_chunk("q" + std::to_string(i), "go on?")), wait_answer(),
                 emit(ChunkKind::Text, "done")};
        break;
      case 2:
        steps = {emit(ChunkKind::Text, "long"), wait_cancel()};
        break;
      default: {
        const std::string tool = "tool" + std::to_string(i);
        steps = {emit(tool_use_chunk(tool)), emit(ChunkKind::Text, "x"), emit(ChunkKind::Text, "y"),
                 emit(tool_result_chunk(tool, "")), wait_cancel()};
      }
    }
    std::lock_guard l(script_->mu);
    script_->by_input[input] = steps;
  }

  // Sized before the threads start: each spawner writes only its own slot, so no lock is needed,
  // and the join comes before the first read.
  std::vector<Uuid> ids(kRuns);
  std::vector<std::thread> spawners;
  for (int i = 0; i < kRuns; ++i) {
    spawners.emplace_back([&, i] {
      SpawnRequest r;
      r.thread_id = threads[i];
      r.config_id = config_->id;
      r.input = "run " + std::to_string(i);
      r.session_strategy = SessionStrategy::New;
      auto inv = e.spawn_agent(ctx(), r);
      ASSERT_TRUE(inv);
      ids[i] = inv->id;
    });
  }
  for (auto& t : spawners) t.join();

  std::atomic<bool> stop{false};
  std::thread answerer([&] {
    for (int i = 1; i < kRuns && !stop; i += 4) {
      // Refused until the run has asked its question, so it is tried again; stop ends the loop
      // when a cancel or the sweep took the question away first.
      while (!stop && !e.submit_question_answer(threads[i], "q" + std::to_string(i), "yes")) {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  std::thread canceller([&] {
    for (int i = 2; i < kRuns; i += 4) {
      EXPECT_TRUE(e.cancel_agent(ctx(), ids[i]));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread sweeper([&] {
    for (int k = 0; k < 200 && !stop; ++k) {
      EngineImplTestPeer(e).cleanup_stale_agents();
      if (k == 100) {
        // Once the plain runs are done (they must complete), everything
        // still quiet counts as stale.
        eventually([&] {
          for (int i = 0; i < kRuns; i += 4) {
            if (!model::is_final(stored(ids[i]).status)) return false;
          }
          return true;
        });
        // 700 s is past the 600 s a run without an open tool may stay quiet. The kind 3 scripts
        // get their tool's result before they wait, so that limit holds for them too.
        clock_.advance(700s);
      }
      std::this_thread::sleep_for(200us);
    }
  });
  std::thread reader([&] {
    while (!stop) {
      for (const auto& t : threads) {
        (void)e.run_queries().running_agents(t);
        (void)e.run_queries().get_running_invocations_with_content_blocks(ctx(), t);
      }
      EXPECT_TRUE(e.run_queries().get_all_running_agents(ctx()));
    }
  });

  canceller.join();
  // stop is still false here, so the sweeper goes through all 200 rounds, the clock jump at round
  // 100 included.
  sweeper.join();
  // Whatever the sweep and the cancels left still running ends here.
  for (const auto& id : ids) ASSERT_TRUE(e.cancel_agent(ctx(), id));
  // Kept in a variable and asserted only after the joins: returning here would destroy joinable
  // threads, which terminates the process.
  bool all_final = eventually(
      [&] {
        if (EngineImplTestPeer(e).running_count() != 0) return false;
        for (const auto& id : ids) {
          if (!model::is_final(stored(id).status)) return false;
        }
        return true;
      },
      30s);
  stop = true;
  answerer.join();
  reader.join();
  ASSERT_TRUE(all_final);
  // Waits for the run threads, so no late event can change the trails read below.
  e.shutdown();

  for (int i = 0; i < kRuns; ++i) {
    const auto inv = stored(ids[i]);
    const auto trail = events_.trail(ids[i]);
    if (i % 4 == 0) {
      EXPECT_EQ(inv.status, InvocationStatus::Completed) << i;
    }
    if (inv.status == InvocationStatus::Cancelled) {
      // A cancelled run never reports completion afterwards, nor a reply.
      EXPECT_EQ(std::count(trail.begin(), trail.end(), "agent_status:completed"), 0) << i;
      EXPECT_EQ(std::count(trail.begin(), trail.end(), "agent_status:cancelled"), 1) << i;
    }
    // The last announced final status matches the stored one.
    std::string last;
    // Later matches overwrite earlier ones: "agent_status:failed" leaves "failed". A run that
    // announced no final status leaves it empty and fails the comparison.
    for (const auto& t : trail) {
      if (t == "agent_status:completed" || t == "agent_status:failed" || t == "agent_status:cancelled" ||
          t == "agent_status:interrupted") {
        last = t.substr(std::string("agent_status:").size());
      }
    }
    EXPECT_EQ(last, model::to_text(inv.status)) << i;
  }
  EXPECT_GT(listened.load(), 0);
}

// Spawns racing shutdown: each one is either stopped by it or refused, so
// shutdown ends and leaves nothing running behind it.
TEST_P(EngineStress, SpawnsDuringShutdownAreStoppedOrRefused) {
  constexpr int kSpawners = 16;
  EngineImpl& e = engine();
  {
    std::lock_guard l(script_->mu);
    // This script never ends by itself, so shutdown has live runs to stop.
    script_->by_input["hold"] = {emit(ChunkKind::Text, "working"), wait_cancel()};
  }
  std::mutex started_mu;
  std::set<Uuid> started;
  std::atomic<int> refused{0};
  std::vector<std::thread> spawners;
  for (int i = 0; i < kSpawners; ++i) {
    spawners.emplace_back([&] {
      // Only a refusal leaves the loop, so each thread counts exactly one and the total must be
      // 16. If spawns still succeeded after shutdown, these threads would never end and the join
      // would hang.
      for (;;) {
        SpawnRequest r;
        r.thread_id = thread_id_;
        r.config_id = config_->id;
        r.input = "hold";
        r.session_strategy = SessionStrategy::New;
        auto inv = e.spawn_agent(ctx(), r);
        if (!inv) {
          ++refused;
          return;
        }
        std::lock_guard l(started_mu);
        started.insert(inv->id);
      }
    });
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(started_mu);
    return started.size() >= kSpawners;
  }));

  auto stopped = std::async(std::launch::async, [&] { e.shutdown(); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "shutdown waits for a run it never stopped";
  for (auto& t : spawners) t.join();
  EXPECT_EQ(refused.load(), kSpawners);
  EXPECT_EQ(EngineImplTestPeer(e).running_count(), 0u);
  // A refused spawn's record is closed as failed, not left pending.
  auto invs = invocations_->find_by_thread_id(ctx(), thread_id_);
  ASSERT_TRUE(invs);
  for (const auto& inv : *invs) {
    // The spawners are joined, so the set is complete and can be read without its lock. An id
    // missing from it belongs to a spawn that returned an error.
    if (!started.contains(inv.id)) {
      EXPECT_EQ(inv.status, InvocationStatus::Failed) << inv.id.to_string();
    }
  }
}

ORBANA_ENGINE_TEST_SUITE(EngineStress);

}  // namespace
}  // namespace orbana::agent::testing
