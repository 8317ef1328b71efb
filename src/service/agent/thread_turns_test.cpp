// The turn rules of a thread, and the hold every road takes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "service/agent/thread_turns.h"

namespace orbana::agent {
namespace {

using namespace std::chrono_literals;

// Every road against every state of the thread that changes its verdict,
// held or, for a post's first look, not.
TEST(TurnRules, EveryRoadInEveryStateOfItsThread) {
  struct Row {
    const char* name;
    TurnFacts facts;
    TurnVerdict verdict;
  };
  const auto look = [](bool closed, bool run_going, bool may_answer) {
    return TurnFacts{.road = Road::Message, .closed = closed, .run_going = run_going, .may_answer = may_answer,
                     .held = false};
  };
  const Row rows[] = {
      {"a message to a free thread runs", {Road::Message, false, false, 0}, TurnVerdict::Start},
      {"a message waits behind a run", {Road::Message, false, true, 0}, TurnVerdict::Wait},
      {"a message never overtakes one that waits", {Road::Message, false, false, 2}, TurnVerdict::Wait},
      {"a message to a closed thread is refused", {Road::Message, true, false, 0}, TurnVerdict::Gone},
      {"a message to the role whose question the run waits on answers it", {Road::Message, false, true, 0, true},
       TurnVerdict::Answer},
      {"it answers though messages wait for the run's end", {Road::Message, false, true, 3, true},
       TurnVerdict::Answer},
      {"with no run going there is no question to answer", {Road::Message, false, false, 0, true},
       TurnVerdict::Start},
      {"an answer to a closed thread's question is refused", {Road::Message, true, true, 0, true}, TurnVerdict::Gone},
      {"a look from outside the hold at a busy thread waits", look(false, true, false), TurnVerdict::Wait},
      {"a look from outside the hold at a free thread asks again held", look(false, false, false),
       TurnVerdict::AskHeld},
      {"a look from outside the hold at a run's question asks again held", look(false, true, true),
       TurnVerdict::AskHeld},
      {"a look from outside the hold at a closed thread is refused", look(true, true, false), TurnVerdict::Gone},
      {"the oldest waiting message goes once no run goes", {Road::Waiting, false, false, 3}, TurnVerdict::Start},
      {"the oldest waiting message keeps its place while a run goes", {Road::Waiting, false, true, 3},
       TurnVerdict::Wait},
      {"no turn is given when nothing waits", {Road::Waiting, false, false, 0}, TurnVerdict::Idle},
      {"a closed thread's waiting messages never go", {Road::Waiting, true, false, 3}, TurnVerdict::Gone},
      {"an answer runs in a free thread", {Road::Answer, false, false, 0}, TurnVerdict::Start},
      {"an answer is refused while a run goes", {Road::Answer, false, true, 0}, TurnVerdict::Busy},
      {"an answer is refused while messages wait", {Road::Answer, false, false, 1}, TurnVerdict::Busy},
      {"an answer to a closed thread is refused", {Road::Answer, true, false, 0}, TurnVerdict::Gone},
      {"a hand-off starts beside the run that made it", {Road::HandOff, false, true, 1}, TurnVerdict::Start},
      {"a hand-off into a closed thread is refused", {Road::HandOff, true, true, 0}, TurnVerdict::Gone},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(decide_turn(r.facts), r.verdict) << r.name;
  }
}

// One road holds a thread at a time, other threads are not held up, and a
// close waits for the road that holds the thread: every later hold sees it
// closed until it is opened again.
TEST(ThreadTurns, OneRoadHoldsAThreadAndACloseWaitsForIt) {
  ThreadTurns turns({});
  const Uuid a = Uuid::random();
  const Uuid b = Uuid::random();
  std::atomic<bool> second_held{false};
  std::future<void> closing;
  std::future<void> second;
  {
    auto first = turns.hold(background(), a);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->closed());
    second = std::async(std::launch::async, [&] {
      auto h = turns.hold(background(), a);
      second_held = h.has_value();
    });
    {
      auto other = turns.hold(background(), b);  // never waits for a
      ASSERT_TRUE(other);
      EXPECT_EQ(other->thread_id(), b);
    }
    closing = std::async(std::launch::async, [&] { ASSERT_TRUE(turns.close(background(), a)); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(second_held) << "a second road went while the first held the thread";
    EXPECT_EQ(closing.wait_for(0ms), std::future_status::timeout) << "the close did not wait for the holder";
  }
  closing.wait();
  second.wait();
  EXPECT_TRUE(second_held);
  EXPECT_TRUE(turns.hold(background(), a)->closed());
  EXPECT_TRUE(turns.closed(a));
  EXPECT_FALSE(turns.hold(background(), b)->closed());
  turns.reopen(a);
  EXPECT_FALSE(turns.hold(background(), a)->closed());
}

// A road that waits for another's hold waits no longer than its caller's
// deadline, and the thread is not left held by it.
TEST(ThreadTurns, AWaitForAHoldEndsWithTheCallersDeadline) {
  ThreadTurns turns({});
  const Uuid a = Uuid::random();
  auto first = turns.hold(background(), a);
  ASSERT_TRUE(first);
  const auto t0 = std::chrono::steady_clock::now();
  auto late = turns.hold(ScopedContext(background(), 100ms), a);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::Deadline);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto [ctx, cancel] = with_cancel(background());
  cancel();
  EXPECT_FALSE(turns.hold(ctx, a)) << "an ended context held a held thread";
  // A close waits for the holder as long as its caller may, and no longer:
  // then it closes nothing.
  auto closed = turns.close(ScopedContext(background(), 100ms), a);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::Deadline);
  EXPECT_FALSE(turns.closed(a));
  { auto drop = std::move(first); }
  EXPECT_TRUE(turns.hold(ScopedContext(background(), 100ms), a)) << "the thread stayed held";
}

// Without a store nothing can wait: the list is empty and joining it fails.
TEST(ThreadTurns, WithoutAStoreNothingWaits) {
  ThreadTurns turns({});
  auto h = turns.hold(background(), Uuid::random());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->count(background()), 0);
  model::WaitingMessage w;
  w.content = "later";
  EXPECT_FALSE(h->add(background(), w));
}

}  // namespace
}  // namespace orbana::agent
