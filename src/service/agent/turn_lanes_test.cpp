// The lane of each thread: one road at a time, whoever asks for the turn,
// and each waiting message given up only at its own bound.

#include "service/agent/turn_lanes.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/test_wait.h"
#include "log/logger.h"

namespace orbana::agent {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

constexpr auto kWait = std::chrono::seconds(60);

// A thread's list and store as the lane's roads see them, in memory.
class FakeTaker final : public TurnTaker {
 public:
  explicit FakeTaker(Clock& clock) : clock_(clock) {}

  struct Thread {
    std::deque<Uuid> waiting;
    bool refusing = false;  // the store refuses every turn
    bool stays_busy = false;  // a started run goes on: the next message waits
    bool busy = false;
    bool gate = false;      // a try waits here until the gate opens
    int tries = 0;
    int going = 0;          // tries at once
    int most_at_once = 0;
    std::vector<Uuid> started;
    std::vector<std::pair<Uuid, Clock::MonoTime>> given_up;
    std::map<Uuid, Clock::MonoTime> first_refused;
  };

  Turn take_turn(const ContextPtr&, const Uuid& id) override {
    std::unique_lock l(mu_);
    Thread& t = threads_[id];
    ++t.tries;
    t.most_at_once = std::max(t.most_at_once, ++t.going);
    changed_.notify_all();
    changed_.wait(l, [&] { return !t.gate; });
    Turn turn{.status = {}, .first = std::nullopt, .started = false};
    if (!t.waiting.empty() && !t.busy) {
      turn.first = t.waiting.front();
      if (t.refusing) {
        t.first_refused.try_emplace(t.waiting.front(), clock_.mono_now());
        turn.status = tl::unexpected(Error(ErrorKind::Unavailable, "database is locked"));
      } else {
        t.started.push_back(t.waiting.front());
        t.waiting.pop_front();
        t.busy = t.stays_busy;
        turn.started = true;
      }
    }
    --t.going;
    changed_.notify_all();
    return turn;
  }

  Status give_up(const ContextPtr&, const Uuid& id, const Uuid& first, const Error&) override {
    std::lock_guard l(mu_);
    Thread& t = threads_[id];
    if (!t.waiting.empty() && t.waiting.front() == first) {
      t.waiting.pop_front();
      t.given_up.emplace_back(first, clock_.mono_now());
    }
    changed_.notify_all();
    return {};
  }

  template <class F>
  auto with(const Uuid& id, F f) {
    std::lock_guard l(mu_);
    auto r = f(threads_[id]);
    changed_.notify_all();
    return r;
  }
  Thread snapshot(const Uuid& id) {
    return with(id, [](Thread& t) { return t; });
  }

 private:
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<Uuid, Thread> threads_;
};

class TurnLanesTest : public ::testing::Test {
 protected:
  TurnLanes& lanes(std::chrono::nanoseconds bound) {
    lanes_.emplace(TurnLanes::Deps{.taker = &taker_,
                                   .timer = &timer_,
                                   .clock = &clock_,
                                   .bound = bound,
                                   .attempt = [](const std::function<Status(const ContextPtr&)>& once) {
                                     return once(background());
                                   },
                                   .logger = &log_});
    return *lanes_;
  }
  Uuid thread_with(int waiting, bool refusing, bool stays_busy = false) {
    const Uuid id = Uuid::random();
    taker_.with(id, [&](FakeTaker::Thread& t) {
      for (int i = 0; i < waiting; ++i) t.waiting.push_back(Uuid::random());
      t.refusing = refusing;
      t.stays_busy = stays_busy;
      return 0;
    });
    return id;
  }
  // Every road has ended or pauses: nothing moves until the clock does.
  bool still() { return lanes_->roads() == lanes_->pausing(); }
  // Moves the clock past the longest pause, so every pausing road tries
  // once more, and waits until the lanes are still again.
  void step(const std::vector<Uuid>& threads) {
    std::vector<std::pair<Uuid, int>> before;  // the threads whose road pauses
    for (const auto& t : threads) {
      const auto seen = taker_.snapshot(t);
      if (!seen.waiting.empty()) before.emplace_back(t, seen.tries);
    }
    clock_.advance(TurnLanes::kLongestPause);
    for (const auto& [t, tries] : before) {
      ASSERT_TRUE(eventually([&, t = t, tries = tries] { return taker_.snapshot(t).tries > tries; }, kWait));
    }
    ASSERT_TRUE(eventually([&] { return still(); }, kWait));
  }

  FakeClock clock_;
  TimerService timer_{clock_};
  FakeTaker taker_{clock_};
  log::Logger log_{log::Level::Fatal, {}, nullptr};
  std::optional<TurnLanes> lanes_;
};

// Every road that gives a turn meets the thread's lane in one of its
// states; whatever the road, the thread has one road, which tries as the
// state says and no more.
TEST_F(TurnLanesTest, EveryRoadInEveryStateOfTheLaneMakesOneRoad) {
  struct Row {
    const char* name;
    int waiting;
    bool refusing;
    bool stays_busy;
    bool hold_the_try;  // the first try is held while the roads ask
    int asks;           // give_turn calls: a run's end, posts, the start
    int tries;          // the tries the thread sees once still
    int started;
    int roads_left;     // roads once still: a pausing one stays
  };
  const Row rows[] = {
      {"nothing waits: one try, the road ends", 0, false, false, false, 1, 1, 0, 0},
      {"a free thread's messages all go, oldest first, on one road", 3, false, false, false, 1, 4, 3, 0},
      {"a started run keeps the rest waiting for its end", 3, false, true, false, 1, 2, 1, 0},
      {"asks while a try goes make one more try, not one each", 0, false, false, true, 100, 2, 0, 0},
      {"a started run's next turn is looked at by the same road", 2, false, true, true, 100, 2, 1, 0},
      {"asks while idle and free each find the road ended", 0, false, false, false, 5, 5, 0, 0},
      {"a refused turn pauses its road; asks add no try", 2, true, false, false, 100, 1, 0, 1},
      {"asks while a refused try goes add nothing: the road pauses", 2, true, false, true, 100, 1, 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    lanes(10min);
    const Uuid id = thread_with(r.waiting, r.refusing, r.stays_busy);
    if (r.hold_the_try) taker_.with(id, [](FakeTaker::Thread& t) { return t.gate = true; });
    lanes_->give_turn(id);
    if (r.hold_the_try) {
      ASSERT_TRUE(eventually([&] { return taker_.snapshot(id).going == 1; }, kWait));
    }
    for (int i = 1; i < r.asks; ++i) {
      // Idle asks wait for the road before: each meets the lane ended.
      if (!r.hold_the_try && !r.refusing) {
        ASSERT_TRUE(eventually([&] { return lanes_->roads() == 0; }, kWait));
      }
      lanes_->give_turn(id);
    }
    taker_.with(id, [](FakeTaker::Thread& t) { return t.gate = false; });
    ASSERT_TRUE(eventually([&] { return still(); }, kWait));
    const auto t = taker_.snapshot(id);
    EXPECT_EQ(t.most_at_once, 1);
    EXPECT_EQ(t.tries, r.tries);
    EXPECT_EQ(static_cast<int>(t.started.size()), r.started);
    EXPECT_EQ(static_cast<int>(lanes_->roads()), r.roads_left);
    EXPECT_TRUE(t.given_up.empty());
    lanes_.reset();
  }
}

// The store refuses a thread's turns for longer than the bound while posts
// keep asking: each message is given up only once the store refused its
// own turn for the whole bound, counted from its own first refusal, and
// the thread keeps one road; another thread's road goes on beside it.
TEST_F(TurnLanesTest, EachMessageIsGivenUpAtItsOwnBound) {
  constexpr auto kBound = 12s;
  lanes(kBound);
  const Uuid refused = thread_with(3, true);
  const Uuid other = thread_with(1, true);
  lanes_->give_turn(refused);
  lanes_->give_turn(other);
  ASSERT_TRUE(eventually([&] { return still() && lanes_->roads() == 2; }, kWait));
  for (int i = 0; i < 12; ++i) {
    for (int ask = 0; ask < 20; ++ask) lanes_->give_turn(refused);  // posts that find the thread free
    step({refused, other});
    if (HasFatalFailure()) return;
  }
  const auto t = taker_.snapshot(refused);
  EXPECT_EQ(t.most_at_once, 1);
  EXPECT_EQ(t.given_up.size(), 3u);
  EXPECT_TRUE(t.waiting.empty());
  for (const auto& [message, when] : t.given_up) {
    const auto waited = when - t.first_refused.at(message);
    EXPECT_GE(waited, kBound) << "given up before its own bound";
    EXPECT_LT(waited, kBound + TurnLanes::kLongestPause) << "kept past its bound";
  }
  // Each message's clock starts at its own first refusal: at the one
  // before it was given up, never earlier.
  for (std::size_t i = 1; i < t.given_up.size(); ++i) {
    EXPECT_EQ(t.first_refused.at(t.given_up[i].first), t.given_up[i - 1].second);
  }
  EXPECT_EQ(taker_.snapshot(other).given_up.size(), 1u);
  EXPECT_EQ(lanes_->roads(), 0u);
}

// A message that becomes first when the one before it leaves (taken back)
// gets its whole bound from then, not what was left of the other's.
TEST_F(TurnLanesTest, AMessageThatBecomesFirstGetsItsWholeBound) {
  constexpr auto kBound = 12s;
  lanes(kBound);
  const Uuid id = thread_with(2, true);
  lanes_->give_turn(id);
  ASSERT_TRUE(eventually([&] { return still() && lanes_->roads() == 1; }, kWait));
  step({id});
  const Uuid second = taker_.with(id, [](FakeTaker::Thread& t) {
    t.waiting.pop_front();  // taken back
    return t.waiting.front();
  });
  step({id});
  const auto became_first = taker_.snapshot(id).first_refused.at(second);
  for (int i = 0; i < 4 && taker_.snapshot(id).given_up.empty(); ++i) step({id});
  const auto t = taker_.snapshot(id);
  ASSERT_EQ(t.given_up.size(), 1u);
  EXPECT_EQ(t.given_up[0].first, second);
  EXPECT_GE(t.given_up[0].second - became_first, kBound);
}

// Once stopped, no road tries again and no ask starts one: the messages
// keep their places for the next start.
TEST_F(TurnLanesTest, AStopEndsThePausingRoadsAndStartsNone) {
  lanes(10min);
  const Uuid id = thread_with(2, true);
  lanes_->give_turn(id);
  ASSERT_TRUE(eventually([&] { return still() && lanes_->roads() == 1; }, kWait));
  lanes_->stop();
  EXPECT_EQ(lanes_->roads(), 0u);
  lanes_->give_turn(id);
  lanes_->give_turn(thread_with(1, false));
  clock_.advance(1min);
  EXPECT_EQ(lanes_->roads(), 0u);
  const auto t = taker_.snapshot(id);
  EXPECT_EQ(t.tries, 1);
  EXPECT_EQ(t.waiting.size(), 2u);
}

}  // namespace
}  // namespace orbana::agent
