#include "base/executor.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orbana {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, ShutdownDrainsQueuedTasks) {
  TaskPool pool(2, "drain");
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> done{0};
  // Both threads block, so everything after queues up behind them.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.submit([gate, &done] { gate.wait(); ++done; }));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(pool.submit([&done] { ++done; }));
  // A task that queues follow-up work during the drain.
  ASSERT_TRUE(pool.submit([&pool, &done] { EXPECT_TRUE(pool.submit([&done] { ++done; })); }));

  std::thread stopper([&] { pool.shutdown(); });
  std::this_thread::sleep_for(5ms);
  release.set_value();
  stopper.join();
  EXPECT_EQ(done, 203);

  bool ran = false;
  EXPECT_FALSE(pool.submit([&] { ran = true; }));
  pool.shutdown();
  EXPECT_FALSE(ran);
}

TEST(TaskPool, ThrowingTaskIsReportedAndPoolGoesOn) {
  TaskPool pool(1, "throwing");
  std::atomic<bool> after{false};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.submit([] { throw 42; }));
  ASSERT_TRUE(pool.submit([&] { after = true; }));
  pool.shutdown();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(after);
  EXPECT_NE(err.find("throwing: task failed: boom"), std::string::npos) << err;
  EXPECT_NE(err.find("throwing: task failed: unknown exception"), std::string::npos) << err;
}

// Blocked tasks each get a thread up to the maximum; once idle the pool
// shrinks back to its minimum and still takes work.
TEST(TaskPool, ElasticPoolGrowsUnderBlockedTasksAndShrinksWhenIdle) {
  TaskPool pool(6, "elastic", 2, 50ms);
  EXPECT_EQ(pool.threads(), 2u);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.submit([gate, &started, &done] {
      ++started;
      gate.wait();
      ++done;
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (started < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started, 6);  // the maximum, not one more
  EXPECT_EQ(pool.threads(), 6u);
  release.set_value();
  while (done < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done, 10);
  while (pool.threads() > 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.threads(), 2u);

  // Grows again after shrinking, and shutdown joins retired threads too.
  std::promise<void> again;
  std::shared_future<void> gate2 = again.get_future().share();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit([gate2, &done] { gate2.wait(); ++done; }));
  while (pool.threads() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.threads(), 4u);
  again.set_value();
  pool.shutdown();
  EXPECT_EQ(done, 14);
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(SerialExecutor, KeepsOrderPerKeyUnderContention) {
  constexpr int kKeys = 64;
  constexpr int kProducers = 4;
  constexpr int kPerKey = 200;
  TaskPool pool(8, "serial");
  SerialExecutor serial(pool);

  std::array<std::vector<int>, kKeys> seen;
  std::array<std::atomic<bool>, kKeys> busy{};
  std::atomic<int> overlaps{0};

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Each producer owns the keys k with k % kProducers == p, so it alone
      // defines their submission order; it interleaves them.
      for (int i = 0; i < kPerKey; ++i) {
        for (int k = p; k < kKeys; k += kProducers) {
          ASSERT_TRUE(serial.submit("key-" + std::to_string(k), [&, k, i] {
            if (busy[k].exchange(true)) ++overlaps;
            seen[k].push_back(i);
            busy[k] = false;
          }));
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  serial.wait_idle();

  EXPECT_EQ(overlaps, 0);
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_EQ(seen[k].size(), static_cast<std::size_t>(kPerKey)) << "key " << k;
    for (int i = 0; i < kPerKey; ++i) ASSERT_EQ(seen[k][i], i) << "key " << k;
  }
  EXPECT_EQ(serial.active_keys(), 0u) << "idle keys must not stay behind";
}

// Each key's first task waits until the other key's task has started: they
// can only both finish if the executor runs different keys at once.
TEST(SerialExecutor, RunsDifferentKeysInParallel) {
  TaskPool pool(4, "parallel");
  SerialExecutor serial(pool);
  std::atomic<int> started{0};
  std::atomic<int> met{0};
  for (const char* key : {"a", "b"}) {
    ASSERT_TRUE(serial.submit(key, [&] {
      ++started;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (started < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      if (started == 2) ++met;
    }));
  }
  serial.wait_idle();
  EXPECT_EQ(met, 2) << "different keys should run in parallel";
}

TEST(SerialExecutor, QueueAndClosedPool) {
  TaskPool pool(4, "queue");
  std::vector<int> order;
  {
    SerialQueue queue(pool);
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(queue.submit([&order, i] { order.push_back(i); }));
    queue.wait_idle();
  }
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(order[i], i);

  pool.shutdown();
  SerialExecutor serial(pool);
  bool ran = false;
  EXPECT_FALSE(serial.submit("k", [&] { ran = true; }));
  EXPECT_EQ(serial.active_keys(), 0u);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace orbana
