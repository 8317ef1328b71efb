// The turn rules of a thread, and the hold every road takes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "repo/test_repo_fixture.h"
#include "repo/waiting_message_repository.h"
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

// What the tests see of the adds a thread has in flight.
class ThreadTurnsTestPeer {
 public:
  // The adds of the thread that hold a place and have not ended.
  static std::int64_t adds_in_flight(ThreadTurns& t, const Uuid& thread_id) {
    std::lock_guard l(t.mu_);
    auto it = t.adds_.find(thread_id);
    return it == t.adds_.end() ? 0 : it->second.placed.count;
  }
};

namespace {

// The real store, counting the transactions begun through it.
class CountingTransactions final : public db::Database {
 public:
  explicit CountingTransactions(db::Database& real) : real_(real) {}
  std::string_view type() const override { return real_.type(); }
  Result<db::Tx> begin(const ContextPtr& ctx) override {
    ++begun;
    return real_.begin(ctx);
  }
  Status ping(const ContextPtr& ctx) override { return real_.ping(ctx); }
  void close() override {}
  std::atomic<int> begun{0};

 protected:
  Result<db::ExecResult> do_exec(const ContextPtr& ctx, std::string_view sql, std::span<const db::Arg> args) override {
    return real_.exec_args(ctx, sql, args);
  }
  Result<db::Rows> do_query(const ContextPtr& ctx, std::string_view sql, std::span<const db::Arg> args,
                            std::size_t max_rows) override {
    // Every read here takes all its rows or one of one.
    (void)max_rows;
    return real_.query_args(ctx, sql, args);
  }

 private:
  db::Database& real_;
};

// Posts to one busy thread on a real store, whose writes a transaction of
// the test's own holds up: it has written a row of the thread and not
// committed, so the adds wait for it (the writer on SQLite, the row's
// lock on MySQL).
class ThreadTurnsStore : public repo::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    counting_ = std::make_unique<CountingTransactions>(db());
    waiting_ = std::make_unique<repo::WaitingMessageRepository>(*counting_);
    turns_ = std::make_unique<ThreadTurns>(ThreadTurns::Deps{.waiting = waiting_.get(), .changed = {}});
  }
  void TearDown() override {
    turns_.reset();
    waiting_.reset();
    counting_.reset();
    RepoTest::TearDown();
  }

  // Begins the transaction that holds the thread's adds up.
  db::Tx hold_the_store() {
    auto tx = db().begin(ctx());
    EXPECT_TRUE(tx) << tx.error().message();
    auto r = tx->exec(ctx(),
                      "INSERT INTO waiting_messages (id, thread_id, seq, author, bytes, kept, created_at, content) "
                      "VALUES (?, ?, 1, 'u1', 4, 1, ?, 'held')",
                      Uuid::random().to_string(), thread_.to_string(), Clock::system().now());
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*tx);
  }

  // Posts `text` from a thread of its own; its answer comes through the future.
  std::future<Result<std::int64_t>> post(std::string text, ContextPtr ctx = background()) {
    return std::async(std::launch::async, [this, text = std::move(text), ctx] {
      model::WaitingMessage w;
      w.id = Uuid::random();
      w.author = "u1";
      w.content = text;
      return turns_->append(ctx, thread_, w);
    });
  }

  // Waits until `n` adds of the thread are in flight; false after 30 s.
  bool in_flight(std::int64_t n) {
    for (int i = 0; i < 3000; ++i) {
      if (ThreadTurnsTestPeer::adds_in_flight(*turns_, thread_) == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::vector<std::string> stored_texts() {
    std::vector<std::string> out;
    auto list = turns_->list(ctx(), thread_, /*with_content=*/true);
    EXPECT_TRUE(list) << list.error().message();
    if (list) {
      for (const auto& w : *list) out.push_back(w.content);
    }
    return out;
  }

  const Uuid thread_ = Uuid::random();
  std::unique_ptr<CountingTransactions> counting_;
  std::unique_ptr<repo::WaitingMessageRepository> waiting_;
  std::unique_ptr<ThreadTurns> turns_;
};

// Posts that queue behind the thread's add in progress are written
// together, in one transaction, in the order they queued, each told its
// own place.
TEST_P(ThreadTurnsStore, AddsQueuedBehindOneAreWrittenInOneTransactionInTheirOrder) {
  constexpr int kPosts = 8;
  db::Tx held = hold_the_store();
  std::vector<std::future<Result<std::int64_t>>> answers;
  std::vector<std::string> want{"held"};
  for (int i = 1; i <= kPosts; ++i) {
    want.push_back("m" + std::to_string(i));
    answers.push_back(post(want.back()));
    ASSERT_TRUE(in_flight(i)) << "post " << i << " never queued";
  }
  ASSERT_TRUE(held.commit());
  for (int i = 0; i < kPosts; ++i) {
    auto place = answers[i].get();
    ASSERT_TRUE(place) << place.error().message();
    EXPECT_EQ(*place, i + 2) << "m" << i + 1;
  }
  EXPECT_EQ(stored_texts(), want);
  // The first wrote alone, as it came to a thread with nothing queued; the
  // others queued behind it and went in one.
  EXPECT_EQ(counting_->begun.load(), 2) << "transactions for " << kPosts << " posts";
}

// A post whose deadline passes while its add waits for the store is told
// the store is busy and nothing of it is kept, whether it waited in the
// thread's queue or for the store's writer; the posts behind it with time
// left are written once the store is free.
TEST_P(ThreadTurnsStore, APostWhoseDeadlinePassesWhileTheStoreIsHeldIsToldItIsBusy) {
  db::Tx held = hold_the_store();
  ScopedContext soon(background(), 300ms);
  auto writing = post("waits for the writer", soon);  // leads a batch of its own
  ASSERT_TRUE(in_flight(1));
  auto patient = post("has time");
  ASSERT_TRUE(in_flight(2));
  ScopedContext soon_too(background(), 300ms);
  auto queued = post("waits in the queue", soon_too);
  for (auto* f : {&writing, &queued}) {
    auto place = f->get();
    ASSERT_FALSE(place);
    EXPECT_TRUE(place.error().has_code(repo::kWaitingBusy)) << place.error().message();
    EXPECT_EQ(place.error().message(), repo::kWaitingBusyText);
  }
  ASSERT_TRUE(held.commit());
  auto place = patient.get();
  ASSERT_TRUE(place) << place.error().message();
  EXPECT_EQ(*place, 2);
  EXPECT_EQ(stored_texts(), (std::vector<std::string>{"held", "has time"}));
  EXPECT_EQ(ThreadTurnsTestPeer::adds_in_flight(*turns_, thread_), 0) << "a place was kept";
}

ORBANA_REPO_TEST_SUITE(ThreadTurnsStore);

}  // namespace
}  // namespace orbana::agent