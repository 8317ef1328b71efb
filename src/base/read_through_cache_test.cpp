#include "base/read_through_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace orbana {
namespace {

TEST(ReadThroughCache, AFillNeverOverwritesAWriteMadeWhileTheStoreWasRead) {
  ReadThroughCache<int, std::string> cache;

  // Missed, read "old", and meanwhile the record was updated.
  auto missed = cache.find(1);
  EXPECT_FALSE(missed.value);
  cache.put(1, "new");
  cache.fill(1, "old", missed.writes);
  EXPECT_EQ(cache.find(1).value, "new");

  // Missed, read the record, and meanwhile it was removed.
  missed = cache.find(2);
  cache.erase(2);
  cache.fill(2, "removed", missed.writes);
  EXPECT_FALSE(cache.find(2).value);

  // Nothing in between: the fill is kept until cleared.
  missed = cache.find(3);
  cache.fill(3, "read", missed.writes);
  EXPECT_EQ(cache.find(3).value, "read");
  cache.clear();
  EXPECT_FALSE(cache.find(1).value);
  EXPECT_FALSE(cache.find(3).value);
}

}  // namespace
}  // namespace orbana
