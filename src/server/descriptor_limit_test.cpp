#include "server/descriptor_limit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace orbana::server {
namespace {

// Lowers this process's soft limit, then raises it as start-up does; the
// saved limits come back afterwards.
TEST(DescriptorLimitTest, RaisesTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower";
  const rlimit lowered{256, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = raise_descriptor_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_GT(now.rlim_cur, 256u);
  EXPECT_EQ(*raised, now.rlim_cur);
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  }
  EXPECT_EQ(connection_cap(1024), 512u);
}

}  // namespace
}  // namespace orbana::server
