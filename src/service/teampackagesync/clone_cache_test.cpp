// The pieces of a batch that need no git: the clone cache, the bounded
// crew, and the sync's own version order.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/test_wait.h"
#include "service/teampackagesync/clone_cache.h"
#include "service/teampackagesync/service.h"
#include "service/teampackagesync/version.h"

namespace orbana::teampackagesync {
namespace {

using testing_support::eventually;

// Starts `n` callers for one key that must all wait; their outcomes.
struct Waiters {
  Waiters(CloneCache& cache, int n) : outcomes(n) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        started.fetch_add(1);
        auto t = cache.get_or_mark_pending("git://h/r", "master");
        EXPECT_FALSE(t.first());
        outcomes[i] = t.outcome;
      });
    }
  }
  void join() {
    for (auto& t : threads) t.join();
  }
  std::atomic<int> started{0};
  std::vector<Result<std::string>> outcomes;
  std::vector<std::thread> threads;
};

TEST(CloneCache, OneFirstCallerWaitersGetItsFolder) {
  CloneCache cache;
  auto first = cache.get_or_mark_pending("git://h/r", "master");
  ASSERT_TRUE(first.first());
  Waiters w(cache, 4);
  ASSERT_TRUE(eventually([&] { return w.started.load() == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let them block
  first.claim.complete(std::string("/tmp/clone-1"));
  w.join();
  for (const auto& o : w.outcomes) {
    ASSERT_TRUE(o);
    EXPECT_EQ(*o, "/tmp/clone-1");
  }
  auto later = cache.get_or_mark_pending("git://h/r", "master");
  EXPECT_FALSE(later.first());
  EXPECT_EQ(*later.outcome, "/tmp/clone-1");
  // Another branch is another key.
  EXPECT_TRUE(cache.get_or_mark_pending("git://h/r", "main").first());
  EXPECT_EQ(cache.get_all_dirs(), std::vector<std::string>{"/tmp/clone-1"});
  cache.clear();
  EXPECT_TRUE(cache.get_all_dirs().empty());
}

TEST(CloneCache, AFailedCloneReachesWaitersAsItIsAndLaterCallersAsPrevious) {
  CloneCache cache;
  auto first = cache.get_or_mark_pending("git://h/r", "master");
  ASSERT_TRUE(first.first());
  Waiters w(cache, 3);
  ASSERT_TRUE(eventually([&] { return w.started.load() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  first.claim.complete(tl::unexpected(Error(ErrorKind::Internal, "git clone failed: exit status 128, output: x")));
  w.join();
  for (const auto& o : w.outcomes) {
    ASSERT_FALSE(o);
    // A waiter that arrived only after the outcome was recorded reads it
    // from the table; every one names git's error.
    EXPECT_NE(o.error().message().find("git clone failed: exit status 128, output: x"), std::string::npos);
  }
  auto later = cache.get_or_mark_pending("git://h/r", "master");
  ASSERT_FALSE(later.outcome);
  EXPECT_EQ(later.outcome.error().message(), "previous clone failed: git clone failed: exit status 128, output: x");
  EXPECT_TRUE(cache.get_all_dirs().empty());
}

TEST(CloneCache, AFirstCallerThatLeavesWithoutCompletingReleasesWaiters) {
  CloneCache cache;
  std::atomic<bool> claimed{false};
  std::thread first([&] {
    try {
      auto t = cache.get_or_mark_pending("git://h/r", "master");
      claimed = t.first();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  });
  ASSERT_TRUE(eventually([&] { return claimed.load(); }));
  Waiters w(cache, 3);
  first.join();
  w.join();
  for (const auto& o : w.outcomes) {
    ASSERT_FALSE(o);
    EXPECT_NE(o.error().message().find("clone abandoned before it finished"), std::string::npos);
  }
}

TEST(CompareVersions, TheSyncsOwnRule) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"1.0-beta", "1.0", 0},   // "0-beta" is not a number: 0
      {"V2", "1", -1},          // "V2" is not a number: 0
      {"1. 2", "1.2", 0},       // parts are trimmed
      {"", "0", -1},
      {"0", "", 1},
      {"", "", 0},
      {"1.2.3.4", "1.2.3.9", -1},  // every part counts
      {"1.-1", "1.0", -1},          // signed
      {"99999999999999999999", "9223372036854775807", 0},
      {"-99999999999999999999", "-9223372036854775808", 0},
      {"vv1", "0", 0},          // one "v" only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace orbana::teampackagesync
