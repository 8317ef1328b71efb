#include "service/im/recent_ids.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orbana::im {
namespace {

using namespace std::chrono_literals;

RecentIds::Options small(const FakeClock& clock) {
  return {.keep_count = 3, .keep_for = 10min, .max_count = 5, .clock = &clock};
}

TEST(RecentIds, AnIdIsSeenFirstOnceAndEmptyIdsAlways) {
  FakeClock clock;
  RecentIds seen(small(clock));
  EXPECT_TRUE(seen.first_sighting("e1"));
  EXPECT_FALSE(seen.first_sighting("e1"));
  EXPECT_TRUE(seen.first_sighting("e2"));
  EXPECT_TRUE(seen.first_sighting(""));
  EXPECT_TRUE(seen.first_sighting(""));
  EXPECT_EQ(seen.size(), 2u);
}

// An id is kept while it is among the last few or young; the hard cap
// holds even when all are young.
TEST(RecentIds, KeepsTheLastFewOrTheYoungWithinTheCap) {
  FakeClock clock;
  RecentIds seen(small(clock));
  for (const char* id : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(seen.first_sighting(id));
  EXPECT_FALSE(seen.first_sighting("a"));  // five young ids: all kept
  ASSERT_TRUE(seen.first_sighting("f"));   // past the cap: "a" goes
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_TRUE(seen.first_sighting("a"));   // ...and counts as new again, pushing "b" out
  EXPECT_TRUE(seen.first_sighting("b"));

  clock.advance(9min);
  EXPECT_FALSE(seen.first_sighting("d"));  // still young
  clock.advance(1min);
  // All old now: only the last three are kept ("f", "a", "b").
  EXPECT_TRUE(seen.first_sighting("e"));
  EXPECT_EQ(seen.size(), 4u);
  for (const char* id : {"a", "b", "e"}) EXPECT_FALSE(seen.first_sighting(id)) << id;
}

// Ids of half a megabyte each cost a few bytes, and two of them that differ
// only in their last byte are still two ids.
TEST(RecentIds, LongIdsCostLittleAndAreStillToldApart) {
  FakeClock clock;
  RecentIds seen(small(clock));
  const std::string a(512 * 1024, 'a');
  std::string b = a;
  b.back() = 'b';
  const std::string longest(RecentIds::kMaxKeptIdBytes, 'x');
  EXPECT_TRUE(seen.first_sighting(a));
  EXPECT_TRUE(seen.first_sighting(b));
  EXPECT_TRUE(seen.first_sighting(longest));
  EXPECT_FALSE(seen.first_sighting(a));
  EXPECT_FALSE(seen.first_sighting(b));
  EXPECT_FALSE(seen.first_sighting(longest));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_LE(seen.held_bytes(), 3 * RecentIds::kMaxKeptIdBytes);
  EXPECT_GE(seen.held_bytes(), RecentIds::kMaxKeptIdBytes);
}

TEST(RecentIds, OfConcurrentSightingsOneIsFirst) {
  RecentIds seen;
  std::atomic<int> firsts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        if (seen.first_sighting("id-" + std::to_string(n))) ++firsts;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(firsts.load(), 200);
}

}  // namespace
}  // namespace orbana::im
