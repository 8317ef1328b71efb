/*
 * Checks run_parallel from inside its calls: atomics count how often each item ran and how many
 * ran at once, and failing items show which error comes back and how the others are counted.
 */
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orbana {
namespace {

TEST(RunParallel, EveryItemOnceWithAtMostWidthAtOnce) {
  struct Case {
    std::size_t count, width, expected_peak;
  };
  // The peak is the width, raised to at least 1 and capped by the count: width 0 still gives 1,
  // and no items give 0.
  for (const Case& c : {Case{12, 3, 3}, Case{2, 5, 2}, Case{4, 1, 1}, Case{3, 0, 1}, Case{0, 4, 0}}) {
    std::vector<std::atomic<int>> calls(c.count);
    std::atomic<int> in_flight{0};
    std::atomic<int> peak{0};
    const Status s = run_parallel(c.count, c.width, [&](std::size_t i) -> Status {
      const int now = ++in_flight;
      // A failed exchange reloads `seen`, so the loop ends once the peak is at least `now`.
      for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      // Holds each call long enough for the others to overlap it; otherwise the peak could stay
      // below the width.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ++calls[i];
      --in_flight;
      return {};
    });
    ASSERT_TRUE(s) << s.error().message();
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(calls[i], 1) << "item " << i << " of " << c.count;
    EXPECT_EQ(peak, static_cast<int>(c.expected_peak)) << c.count << " items, width " << c.width;
  }
}

TEST(RunParallel, FailuresAreCollectedAndTheRestStillRuns) {
  std::atomic<int> ran{0};
  // Items 1, 4 and 5 fail; index 1 decides the kind and text whichever ends first, and the other
  // two are only counted.
  const Status s = run_parallel(6, 3, [&](std::size_t i) -> Status {
    ++ran;
    if (i == 1) return fail(ErrorKind::NotFound, "item 1 missing");
    if (i == 4) throw std::runtime_error("boom");
    if (i == 5) return fail(ErrorKind::Invalid, "item 5 bad");
    return {};
  });
  EXPECT_EQ(ran, 6);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(s.error().message(), "item 1 missing (and 2 more failed)");

  const Status thrown = run_parallel(2, 2, [](std::size_t i) -> Status {
    if (i == 1) throw std::runtime_error("boom");
    return {};
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(thrown.error().message(), "parallel work failed: boom");
}

}  // namespace
}  // namespace orbana
