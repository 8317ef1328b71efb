#include "base/owned_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace orbana {
namespace {

using namespace std::chrono_literals;

TEST(OwnedThreads, JoinWaitsForRunningTasksAndCloseRefusesNewOnes) {
  OwnedThreads threads;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(threads.start([gate, &done] { gate.wait(); ++done; }));
  EXPECT_EQ(threads.live(), 3u);
  // The wait ends when its clock reads the end, however little real time
  // has passed.
  FakeClock clock;
  const auto end = clock.mono_now() + 5s;
  auto waited = std::async(std::launch::async, [&] { return threads.join_until(end, clock); });
  clock.advance(5s);
  EXPECT_FALSE(waited.get()) << "the tasks are still blocked";

  threads.close();
  bool ran = false;
  EXPECT_FALSE(threads.start([&] { ran = true; }));
  release.set_value();
  Clock& real = Clock::system();
  EXPECT_TRUE(threads.join_until(real.mono_now() + 60s, real));
  EXPECT_EQ(done, 3);
  EXPECT_EQ(threads.live(), 0u);
  EXPECT_FALSE(ran);
}

// What a task uses may go right after its owner: the destructor returns only
// once every task has returned.
TEST(OwnedThreads, DestructorJoinsWhatIsLeft) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> started;
  {
    OwnedThreads threads;
    ASSERT_TRUE(threads.start([finished, &started] {
      started.set_value();
      std::this_thread::sleep_for(50ms);
      *finished = true;
    }));
    started.get_future().wait();
  }
  EXPECT_TRUE(*finished);
}

}  // namespace
}  // namespace orbana
