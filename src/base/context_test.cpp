/*
 * Checks how the end of a context spreads to its descendants, which error it leaves behind, and
 * how callbacks and their subscriptions behave around it. Most deadlines run on a FakeClock that
 * the tests advance by hand, but the threads are real. A result that comes from another thread is
 * therefore polled with eventually, waited for with a time limit, or read after a join.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/test_wait.h"

namespace orbana {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

TEST(Context, CancelReachesDescendantsOnly) {
  auto [root, cancel_root] = with_cancel(background());
  auto [child, cancel_child] = with_cancel(root);
  auto [grandchild, cancel_grandchild] = with_cancel(child);
  auto [sibling, cancel_sibling] = with_cancel(root);

  std::atomic<int> runs{0};
  auto sub = grandchild->on_done([&] { ++runs; });

  cancel_child();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(sibling->done());
  ASSERT_TRUE(grandchild->err());
  EXPECT_EQ(grandchild->err()->message(), "context canceled");
  EXPECT_TRUE(is_cancelled(*grandchild->err()));
  EXPECT_EQ(runs, 1);

  cancel_child();  // idempotent
  // This end reaches the sibling. The grandchild already ended through child, so its callback must
  // not run a second time.
  cancel_root();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(sibling->done());
  EXPECT_FALSE(background()->done());
  EXPECT_FALSE(background()->err());

  // A child of an ended context starts ended; late callbacks run at once.
  auto [late, cancel_late] = with_cancel(root);
  EXPECT_TRUE(late->done());
  bool ran = false;
  auto late_sub = late->on_done([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, DeadlineOnFakeClockFiresWithoutPolling) {
  FakeClock clock;
  auto [ctx, cancel] = with_timeout(background(), 5min, clock);
  auto [child, cancel_child] = with_cancel(ctx);
  // Asks for an hour under a parent that has five minutes left, so the effective deadline is the
  // smaller of the two.
  auto [later, cancel_later] = with_timeout(ctx, 1h, clock);
  ASSERT_TRUE(ctx->deadline());
  EXPECT_EQ(*ctx->deadline(), clock.mono_now() + 5min);
  EXPECT_EQ(later->deadline(), ctx->deadline()) << "the nearer deadline is the parent's";

  std::atomic<int> fired{0};
  auto sub = child->on_done([&] { ++fired; });

  // Stops one nanosecond short to pin the boundary: at 4m59.999999999s the context is live, at
  // exactly 5m it is done.
  clock.advance(5min - 1ns);
  EXPECT_FALSE(ctx->done());
  // The short wait gives a timer that fires too early the chance to show itself.
  EXPECT_FALSE(child->wait_for(20ms));
  EXPECT_EQ(fired, 0);

  clock.advance(1ns);
  EXPECT_TRUE(ctx->done()) << "past the deadline is done, timer or not";
  ASSERT_TRUE(ctx->err());
  EXPECT_TRUE(is_deadline(*ctx->err()));
  EXPECT_EQ(ctx->err()->message(), "context deadline exceeded");
  // Nobody calls anything on the context: the timer thread ends it.
  EXPECT_TRUE(eventually([&] { return fired == 1; }));
  // The child has no deadline of its own, so its end and its error must both come from ctx.
  EXPECT_TRUE(child->wait_for(1s));
  EXPECT_EQ(child->err()->message(), "context deadline exceeded");
  EXPECT_EQ(later->err()->message(), "context deadline exceeded");

  cancel();  // after the deadline the reason stays
  EXPECT_EQ(ctx->err()->message(), "context deadline exceeded");
  EXPECT_EQ(fired, 1);
}

TEST(Context, DeadlineAlreadyPassedIsDoneAtOnce) {
  FakeClock clock;
  auto [ctx, cancel] = with_deadline(background(), clock.mono_now() - 1s, clock);
  EXPECT_TRUE(ctx->done());
  EXPECT_TRUE(is_deadline(*ctx->err()));
  // A zero timeout puts the deadline at the current instant, which already counts as reached.
  auto [zero, cancel_zero] = with_timeout(background(), 0ns, clock);
  EXPECT_TRUE(zero->done());
}

TEST(Context, ScopedContextEndsAtScopeExitOrItsTimeout) {
  FakeClock clock;
  auto [parent, cancel_parent] = with_cancel(background());
  // Holds the context beyond the scope, so its state can still be examined once the ScopedContext
  // is gone.
  ContextPtr kept;
  {
    ScopedContext scoped(parent, std::chrono::seconds(5), clock);
    kept = scoped.get();
    EXPECT_FALSE(kept->done());
    EXPECT_EQ(kept->deadline(), clock.mono_now() + std::chrono::seconds(5));
  }
  ASSERT_TRUE(kept->done());
  // The clock has not moved, so scope exit ended the context and the kind is Cancelled, not
  // Deadline.
  EXPECT_EQ(kept->err()->kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(parent->done());

  ScopedContext timed(parent, std::chrono::seconds(5), clock);
  clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(timed.get()->done());
  EXPECT_EQ(timed.get()->err()->kind(), ErrorKind::Deadline);
  cancel_parent();
}

TEST(Context, UnsubscribeWaitsForARunningCallback) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = with_cancel(background());
    std::atomic<bool> entered{false};
    std::atomic<bool> unsubscribed{false};
    std::atomic<bool> late_run{false};
    auto sub = ctx->on_done([&] {
      // unsubscribed is set only after reset() has returned. This first check catches a callback
      // that starts too late, the one after the sleep a callback that was still running when
      // reset() returned.
      if (unsubscribed) late_run = true;
      entered = true;
      std::this_thread::sleep_for(round % 2 == 0 ? 1ms : 20us);
      if (unsubscribed) late_run = true;
    });
    std::thread canceller([cancel = cancel] { cancel(); });
    // Even rounds reset while the callback surely runs; odd rounds race the
    // reset against the start of the callback.
    if (round % 2 == 0) {
      ASSERT_TRUE(eventually([&] { return entered.load(); }));
    }
    sub.reset();
    unsubscribed = true;
    // Joining first means no callback can still be about to set late_run when it is read.
    canceller.join();
    ASSERT_FALSE(late_run) << "callback ran after its subscription was reset, round " << round;
  }
}

TEST(Context, CallbacksMayUseTheContextAndTheirOwnSubscription) {
  auto [ctx, cancel] = with_cancel(background());
  // Declared before the callback, which resets it by reference. The assignment is complete by the
  // time cancel() runs the callback.
  Subscription self;
  int inner = 0;
  bool outer = false;
  self = ctx->on_done([&, cancel = cancel] {
    self.reset();  // from inside: must not wait for itself
    cancel();      // re-entrant cancel is a no-op
    auto again = ctx->on_done([&] { ++inner; });  // already done: runs at once
    outer = true;
  });
  // cancel() runs the callback before it returns, so the plain int and bool can be read without
  // waiting.
  cancel();
  EXPECT_TRUE(outer);
  EXPECT_EQ(inner, 1);
}

TEST(Context, ParentDoesNotKeepEndedOrDroppedChildren) {
  auto [parent, cancel_parent] = with_cancel(background());
  std::vector<ContextPtr> kept;
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel] = with_cancel(parent);
    cancel();
    if (i % 2 == 0) kept.push_back(child);  // ended but still held
  }
  // Half of the children are still held in kept, so a count of zero shows that ending a child
  // detaches it, without waiting for its destruction.
  EXPECT_EQ(parent->subscribers(), 0u);
  for (int i = 0; i < 1000; ++i) {
    // The opposite case: nothing ends these children, so only letting go of them can remove them
    // from the parent.
    auto [child, cancel] = with_timeout(parent, 1h);  // dropped without cancel
  }
  EXPECT_EQ(parent->subscribers(), 0u);
  auto [live, cancel_live] = with_cancel(parent);
  EXPECT_EQ(parent->subscribers(), 1u);
  cancel_parent();
  EXPECT_TRUE(live->done());
  EXPECT_EQ(background()->subscribers(), 0u);
}

TEST(Context, SleepWakesOnCancelAndFollowsTheClock) {
  FakeClock clock;
  // -1 means still asleep, 1 that the full time passed, 0 that the sleep was cut short.
  std::atomic<int> result{-1};
  auto [sleep_ctx, stop_sleeper] = with_cancel(background());
  std::thread sleeper([&, ctx = sleep_ctx] { result = sleep_for(ctx, 10min, clock) ? 1 : 0; });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(result, -1);
  // The sleeper may not have read the clock yet: move it on until it wakes.
  EXPECT_TRUE(eventually([&] {
    clock.advance(10min);
    return result != -1;
  }));
  stop_sleeper();  // only matters when the sleep ignored the clock
  sleeper.join();
  EXPECT_EQ(result, 1);

  auto [ctx, cancel] = with_cancel(background());
  const auto start = std::chrono::steady_clock::now();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_FALSE(sleep_for(ctx, 1h));
  // The bound is loose enough for a slow machine, yet far below the hour that an ignored cancel
  // would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  canceller.join();
  EXPECT_FALSE(background()->wait_for(1ms));
}

}  // namespace
}  // namespace orbana
