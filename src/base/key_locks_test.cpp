#include "base/key_locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

namespace orbana {
namespace {

using namespace std::chrono_literals;

// A second lock taken on another thread while the first is held: whether
// it has to wait is the whole contract.
TEST(KeyLocks, ASecondLockWaitsExactlyWhenItsKeyIsHeld) {
  struct Case {
    std::string held;
    std::string wanted;
    bool waits;
  };
  const Case cases[] = {
      {"skill/lint", "skill/lint", true},
      {"skill/lint", "skill/fmt", false},
      {"skill/lint", "rule/lint", false},
      {"", "", true},             // the empty key is a key like any other
      {"a", "A", false},          // keys compare exactly
      {"role", "role ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.held + "' then '" + c.wanted + "'");
    KeyLocks<std::string> locks;
    std::optional<KeyLocks<std::string>::Guard> first(locks.lock(c.held));
    auto second = std::async(std::launch::async, [&] { auto g = locks.lock(c.wanted); });
    if (!c.waits) {
      EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
    } else {
      // Still waiting a while later; then free to go once the first is let go.
      EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
      first.reset();
      EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
    }
    first.reset();
    second.wait();
  }
}

// A moved guard releases once, from where it ended up; the table keeps no
// key that nobody holds, so the key can be taken again at once.
TEST(KeyLocks, AMovedGuardReleasesOnceFromItsNewPlace) {
  KeyLocks<int> locks;
  std::optional<KeyLocks<int>::Guard> moved;
  {
    auto g = locks.lock(7);
    moved.emplace(std::move(g));
  }  // the moved-from guard leaves: the key stays held
  auto again = std::async(std::launch::async, [&] { auto g = locks.lock(7); });
  EXPECT_EQ(again.wait_for(100ms), std::future_status::timeout);
  moved.reset();
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  again.get();
  for (int i = 0; i < 3; ++i) auto g = locks.lock(7);  // taken and let go in turn, never waiting
}

// A wait with a context ends when the context does, holding nothing, and
// the key's holder keeps it; a free key is taken at once whatever the
// context.
TEST(KeyLocks, AWaitWithAContextEndsWithItHoldingNothing) {
  KeyLocks<int> locks;
  std::optional<KeyLocks<int>::Guard> first(locks.lock(1));
  auto [ctx, cancel] = with_cancel(background());
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return locks.lock(1, ctx).has_value(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(locks.lock(1, ctx).has_value()) << "an ended context waits for nothing";
  EXPECT_TRUE(locks.lock(2, ctx).has_value()) << "a free key is taken";
  first.reset();
  EXPECT_TRUE(locks.lock(1, background()).has_value()) << "the key was left free";
}

}  // namespace
}  // namespace orbana
