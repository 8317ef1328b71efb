#include "base/error.h"

#include <gtest/gtest.h>

namespace orbana {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail(ErrorKind::Invalid, "not positive");
  return v;
}

TEST(Error, WrapPrefixesStepAndKeepsKind) {
  auto r = parse_positive(-1);
  ASSERT_FALSE(r);
  Error outer = wrap("failed to read config", wrap("decode", r.error()));
  EXPECT_EQ(outer.message(), "failed to read config: decode: not positive");
  EXPECT_TRUE(is_invalid(outer));
  EXPECT_FALSE(is_not_found(outer));
  EXPECT_EQ(*parse_positive(3), 3);
}

}  // namespace
}  // namespace orbana
