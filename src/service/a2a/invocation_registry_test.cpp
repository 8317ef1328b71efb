#include "service/a2a/invocation_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "base/test_wait.h"
#include "base/timer.h"
#include "service/a2a/mcp_auth.h"

namespace orbana::a2a {
namespace {

using namespace std::chrono_literals;
using orbana::testing_support::eventually;

const Uuid kRegistryThread = *Uuid::parse("11111111-2222-4333-8444-555555555555");

TEST(InvocationRegistryTest, ATokenProvesExactlyItsOwnInvocation) {
  InvocationRegistry reg;
  const Uuid a = Uuid::random(), b = Uuid::random();
  const std::string token_a = reg.add(a, kRegistryThread, "cat-a", "u1");
  const std::string token_b = reg.add(b, kRegistryThread, "cat-b", "u1", a);

  EXPECT_EQ(token_a.size(), 64u);  // 256 bits in hex
  EXPECT_NE(token_a, token_b);
  auto rec = reg.verify(b, token_b);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->thread_id, kRegistryThread);
  EXPECT_EQ(rec->role_id, "cat-b");
  EXPECT_EQ(rec->parent_invocation_id, a);

  struct Case {
    const char* name;
    Uuid id;
    std::string token;
  };
  std::string near_miss = token_a;
  near_miss.back() = near_miss.back() == '0' ? '1' : '0';
  for (const Case& c : {Case{"another invocation's token", a, token_b}, Case{"unknown invocation", Uuid::random(), token_a},
                        Case{"no token", a, ""}, Case{"one character off", a, near_miss},
                        Case{"token of a registered id on the wrong id", b, token_a}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(reg.verify(c.id, c.token));
  }

  // A finished run's token stops working; re-registering retires the old
  // token too.
  reg.complete(a);
  EXPECT_FALSE(reg.verify(a, token_a));
  const std::string again = reg.add(b, kRegistryThread, "cat-b", "u1");
  EXPECT_FALSE(reg.verify(b, token_b));
  EXPECT_TRUE(reg.verify(b, again));
}

TEST(InvocationRegistryTest, LatestAndActiveSlot) {
  FakeClock clock;
  InvocationRegistry reg(clock);
  const Uuid old_run = Uuid::random(), new_run = Uuid::random();

  EXPECT_FALSE(reg.is_latest(Uuid::random()));  // no record: never the latest
  EXPECT_FALSE(reg.has_active_slot(kRegistryThread, "cat-a"));

  reg.add(old_run, kRegistryThread, "cat-a", "u1");
  EXPECT_TRUE(reg.is_latest(old_run));
  EXPECT_TRUE(reg.has_active_slot(kRegistryThread, "cat-a"));
  clock.advance(10min);
  reg.add(new_run, kRegistryThread, "cat-b", "u1");
  EXPECT_FALSE(reg.is_latest(old_run));
  EXPECT_TRUE(reg.is_latest(new_run));

  reg.cancel(old_run);
  EXPECT_FALSE(reg.has_active_slot(kRegistryThread, "cat-a"));
  EXPECT_TRUE(reg.has_active_slot(kRegistryThread, "cat-b"));

  // Clean-up forgets the old run; the thread's newest entry still names the
  // new one, which stays the latest.
  reg.cleanup(5min);
  EXPECT_FALSE(reg.is_latest(old_run));
  EXPECT_TRUE(reg.is_latest(new_run));
  clock.advance(1s);
  reg.cleanup(0min);
  EXPECT_FALSE(reg.is_latest(new_run));
  EXPECT_FALSE(reg.has_active_slot(kRegistryThread, "cat-b"));
}

TEST(MCPAuthServiceTest, TokensExpireOnUseAndLeaveAtTheSweep) {
  FakeClock clock;
  TimerService timers(clock, "mcp-test");
  MCPAuthService auth(30min, timers);
  const Uuid inv = Uuid::random();

  const MCPToken early = auth.issue(kRegistryThread, inv);
  EXPECT_EQ(early.id.size(), 64u);
  EXPECT_EQ(early.expires_at - early.created_at, 30min);
  ASSERT_TRUE(auth.validate(early.id));
  EXPECT_EQ(auth.validate(early.id)->invocation_id, inv);
  EXPECT_FALSE(auth.validate(early.id.substr(0, 63) + "x"));

  clock.advance(20min);
  const MCPToken late = auth.issue(kRegistryThread, inv);
  const MCPToken used = auth.issue(kRegistryThread, inv);
  ASSERT_TRUE(auth.mark_used(used.id));
  EXPECT_FALSE(auth.validate(used.id));
  EXPECT_FALSE(auth.mark_used(used.id));

  // Past its time the token is refused at once, before any sweep ran.
  clock.advance(10min);
  EXPECT_FALSE(auth.validate(early.id));
  EXPECT_FALSE(auth.mark_used(early.id));
  EXPECT_TRUE(auth.validate(late.id));

  // The sweeps at 5-minute marks (the last at 30 minutes) have run: the
  // used token left at the first one after it; the expired one leaves at
  // the next, as it expired exactly at this one.
  ASSERT_TRUE(eventually([&] { return auth.size() == 2; }));
  clock.advance(5min);
  ASSERT_TRUE(eventually([&] { return auth.size() == 1; }));
  EXPECT_TRUE(auth.validate(late.id));
  auth.stop();
  timers.shutdown();
}

}  // namespace
}  // namespace orbana::a2a
