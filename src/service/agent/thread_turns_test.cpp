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

// Every road against every state of the thread that changes its verdict.
TEST(TurnRules, EveryRoadInEveryStateOfItsThread) {
  struct Row {
    const char* name;
    TurnFacts facts;
    TurnVerdict verdict;
  };
  const Row rows[] = {
      {"a message to a free thread runs", {Road::Message, false, false, 0}, TurnVerdict::Start},
      {"a message waits behind a run", {Road::Message, false, true, 0}, TurnVerdict::Wait},
      {"a message never overtakes one that waits", {Road::Message, false, false, 2}, TurnVerdict::Wait},
      {"a message to a closed thread is refused", {Road::Message, true, false, 0}, TurnVerdict::Gone},
      {"the oldest waiting message goes once no run goes", {Road::Waiting, false, false, 3}, TurnVerdict::Start},
      {"the oldest waiting message keeps its place while a run goes", {Road::Waiting, false, true, 3},
       TurnVerdict::Wait},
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
    const ThreadTurns::Hold first = turns.hold(a);
    EXPECT_FALSE(first.closed());
    second = std::async(std::launch::async, [&] {
      const ThreadTurns::Hold h = turns.hold(a);
      second_held = true;
    });
    {
      const ThreadTurns::Hold other = turns.hold(b);  // never waits for a
      EXPECT_EQ(other.thread_id(), b);
    }
    closing = std::async(std::launch::async, [&] { turns.close(a); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(second_held) << "a second road went while the first held the thread";
    EXPECT_EQ(closing.wait_for(0ms), std::future_status::timeout) << "the close did not wait for the holder";
  }
  closing.wait();
  second.wait();
  EXPECT_TRUE(turns.hold(a).closed());
  EXPECT_FALSE(turns.hold(b).closed());
  turns.reopen(a);
  EXPECT_FALSE(turns.hold(a).closed());
}

// Without a store nothing can wait: the list is empty and joining it fails.
TEST(ThreadTurns, WithoutAStoreNothingWaits) {
  ThreadTurns turns({});
  const ThreadTurns::Hold h = turns.hold(Uuid::random());
  EXPECT_EQ(h.count(background()), 0);
  model::WaitingMessage w;
  w.content = "later";
  EXPECT_FALSE(h.add(background(), w));
}

}  // namespace
}  // namespace orbana::agent
