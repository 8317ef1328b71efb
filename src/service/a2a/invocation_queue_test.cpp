/*
 * Checks the invocation queue's merge and limit rules, its thread-wide views and its status
 * changes. A table drives the merge and limit cases, each on a fresh queue, while the other tests
 * follow one queue through a sequence of calls. Entries come from one helper whose defaults
 * describe an agent request by user "u1", so a test spells out only what differs. Results are read
 * back through the public methods and through the entry pointers that enqueue returns.
 */
#include "service/a2a/invocation_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace orbana::a2a {
namespace {

using namespace std::chrono_literals;

const Uuid kThread = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kOtherThread = *Uuid::parse("99999999-2222-4333-8444-555555555555");
const std::string kThreadText = kThread.to_string();

// Well away from the zero time, which enqueue would replace with the current time. Even kT0 - 1s
// stays a real creation time.
const Clock::WallTime kT0 = Clock::WallTime{} + 1000h;

// Leaves id, creation time and message id unset, so enqueue fills in the first two. Two calls with
// the same targets and defaults give entries that merge when queued back to back.
QueueEntry entry(std::string content, std::vector<std::string> targets, std::string user = "u1",
                 std::string source = "agent", std::string intent = "execute") {
  QueueEntry e;
  e.thread_id = kThread;
  e.user_id = std::move(user);
  e.content = std::move(content);
  e.source = std::move(source);
  e.intent = std::move(intent);
  e.target_agents = std::move(targets);
  e.auto_execute = true;
  return e;
}

std::vector<std::string> contents(const std::vector<QueueEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.content);
  return out;
}

// Each case queues `before` in order, optionally marks the first waiting
// entry "processing", then queues `request` and checks the answer and the
// sub-queue's contents.
struct MergeCase {
  const char* name;
  std::vector<QueueEntry> before;
  int mark_processing = 0;  // how many leading entries to mark first
  QueueEntry request;
  EnqueueOutcome outcome;
  // Length of the sub-queue after the request, which for a merge is unchanged; 0 when the request
  // is refused.
  std::size_t pos;
  // Contents of u1's sub-queue only, whatever other users hold.
  std::vector<std::string> contents_after;
};

TEST(InvocationQueueTest, MergeAndCapRules) {
  const std::vector<std::string> a{"cat-a"};
  const std::vector<std::string> ab{"cat-a", "cat-b"};
  const std::vector<std::string> ba{"cat-b", "cat-a"};
  // Builds five entries that do not merge with one another: the first four target x0 to x3 and the
  // last targets `t`. The choice of `t` therefore decides whether a following request matches the
  // tail.
  auto five = [&](std::vector<std::string> t) {
    std::vector<QueueEntry> v;
    for (int i = 0; i < 5; ++i) v.push_back(entry("q" + std::to_string(i), i == 4 ? t : std::vector<std::string>{"x" + std::to_string(i)}));
    return v;
  };
  // The last three cases share the same five entries and differ in one point each. With tail
  // target x4 and nothing processing, the request is refused; with a tail that matches, it merges
  // and the length stays 5; with one entry processing, four wait and the request becomes the
  // sixth.
  const std::vector<MergeCase> cases = {
      {"same tail merges", {entry("one", a)}, 0, entry("two", a), EnqueueOutcome::Merged, 1, {"one\ntwo"}},
      {"target order matters", {entry("one", ab)}, 0, entry("two", ba), EnqueueOutcome::Enqueued, 2, {"one", "two"}},
      {"only the tail merges", {entry("one", a), entry("mid", {"cat-z"})}, 0, entry("two", a), EnqueueOutcome::Enqueued,
       3, {"one", "mid", "two"}},
      {"other source", {entry("one", a)}, 0, entry("two", a, "u1", "user"), EnqueueOutcome::Enqueued, 2, {"one", "two"}},
      {"other intent", {entry("one", a)}, 0, entry("two", a, "u1", "agent", "review"), EnqueueOutcome::Enqueued, 2,
       {"one", "two"}},
      {"processing tail never merges", {entry("one", a)}, 1, entry("two", a), EnqueueOutcome::Enqueued, 2,
       {"one", "two"}},
      {"other user is another sub-queue", {entry("one", a, "u2")}, 0, entry("two", a), EnqueueOutcome::Enqueued, 1,
       {"two"}},
      {"five waiting refuse a sixth", five({"x4"}), 0, entry("six", a), EnqueueOutcome::Full, 0,
       {"q0", "q1", "q2", "q3", "q4"}},
      {"a full sub-queue still merges into its tail", five(a), 0, entry("six", a), EnqueueOutcome::Merged, 5,
       {"q0", "q1", "q2", "q3", "q4\nsix"}},
      {"processing entries do not count", five({"x4"}), 1, entry("six", a), EnqueueOutcome::Enqueued, 6,
       {"q0", "q1", "q2", "q3", "q4", "six"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InvocationQueue q;
    // Queues a copy, since the cases are const.
    for (const auto& e : c.before) q.enqueue(e);
    // Marks from the front, because mark_processing picks the first waiting entry. With a single
    // entry, that is also the tail, which is how the processing tail case comes about.
    for (int i = 0; i < c.mark_processing; ++i) ASSERT_TRUE(q.mark_processing(kThread, "u1"));
    const EnqueueResult r = q.enqueue(c.request);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.queue_pos, c.pos);
    // Only a refusal returns no entry; a merge returns the tail.
    EXPECT_EQ(r.entry == nullptr, c.outcome == EnqueueOutcome::Full);
    EXPECT_EQ(contents(q.list(kThread, "u1")), c.contents_after);
  }
}

// Three matching requests must end as one entry that keeps the first one's id, time and message
// id.
TEST(InvocationQueueTest, MergeKeepsTheTailsIdentityAndCollectsMessageIds) {
  InvocationQueue q;
  QueueEntry first = entry("one", {"cat-a"});
  first.id = Uuid::random();
  first.created_at = kT0;
  first.message_id = Uuid::random();
  const Uuid m2 = Uuid::random(), m3 = Uuid::random();
  q.enqueue(first);
  QueueEntry second = entry("two", {"cat-a"});
  second.message_id = m2;
  q.enqueue(second);
  QueueEntry third = entry("three", {"cat-a"});
  third.message_id = m3;
  const EnqueueResult r = q.enqueue(third);

  ASSERT_EQ(r.outcome, EnqueueOutcome::Merged);
  const auto list = q.list(kThread, "u1");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, first.id);
  EXPECT_EQ(list[0].created_at, kT0);
  EXPECT_EQ(list[0].message_id, first.message_id);
  EXPECT_EQ(list[0].content, "one\ntwo\nthree");
  // The first message id stays in message_id, so only the two later ones are collected, in order
  // of arrival.
  EXPECT_EQ(list[0].merged_msg_ids, (std::vector<Uuid>{m2, m3}));
  // A nil id and a zero time are filled in.
  InvocationQueue fresh;
  const EnqueueResult f = fresh.enqueue(entry("x", {"cat-a"}));
  EXPECT_FALSE(f.entry->id.is_nil());
  EXPECT_NE(f.entry->created_at, Clock::WallTime{});
}

// Builds one thread with four users, then reads it through each view. By time the entries are
// "person" at kT0 - 1s, "early" and "tie" at kT0, and "late" at kT0 + 1s.
TEST(InvocationQueueTest, ThreadWideViewsSeeEveryUserAndOnlyExactThreadTexts) {
  InvocationQueue q;
  auto at = [](QueueEntry e, Clock::WallTime t) {
    e.created_at = t;
    return e;
  };
  // Two entries share the earliest time: the first met wins the peek, so
  // the peek is one of them, never the later one.
  const EntryPtr early_u1 = q.enqueue(at(entry("early", {"cat-a"}, "u1"), kT0)).entry;
  const EntryPtr early_u2 = q.enqueue(at(entry("tie", {"cat-b"}, "u2"), kT0)).entry;
  // The empty user id gets a sub-queue like any other: this entry is counted and listed for
  // auto-execution, but its user is left out of the user list.
  q.enqueue(at(entry("late", {"cat-c"}, ""), kT0 + 1s));
  QueueEntry human = at(entry("person", {"cat-d"}, "u3", "user"), kT0 - 1s);
  // Being neither agent-sourced nor auto-executed, this entry must be the peek's answer yet be
  // missing from the agent count and the auto-execute list.
  human.auto_execute = false;
  q.enqueue(human);

  const EntryPtr peek = q.peek_oldest_across_users(kThreadText);
  ASSERT_TRUE(peek);
  EXPECT_EQ(peek->content, "person");
  EXPECT_EQ(q.count_agent_entries_for_thread(kThreadText), 3u);
  EXPECT_TRUE(q.has_queued_agent(kThreadText, "cat-b"));
  // Role ids are compared as exact text, so another letter case does not match.
  EXPECT_FALSE(q.has_queued_agent(kThreadText, "CAT-B"));

  const auto autos = q.list_auto_execute(kThreadText);
  ASSERT_EQ(autos.size(), 3u);
  EXPECT_EQ(autos[2]->content, "late");
  // Both orders pass, because the two users' sub-queues are visited in an order the hash map does
  // not fix.
  EXPECT_TRUE((autos[0] == early_u1 && autos[1] == early_u2) || (autos[0] == early_u2 && autos[1] == early_u1));

  // Take the person's entry out: the tie decides the peek now.
  ASSERT_TRUE(q.mark_processing_by_id(kThreadText, q.list(kThread, "u3")[0].id.to_string()));
  const EntryPtr tie = q.peek_oldest_across_users(kThreadText);
  EXPECT_TRUE(tie == early_u1 || tie == early_u2);

  auto users = q.list_users_for_thread(kThreadText);
  // Sorted for the comparison, since the view promises no order.
  std::sort(users.begin(), users.end());
  // u3 is still listed although its only entry is now processing.
  EXPECT_EQ(users, (std::vector<std::string>{"u1", "u2", "u3"}));

  // Emptying u2's sub-queue drops it from the user list.
  ASSERT_TRUE(q.mark_processing(kThread, "u2"));
  ASSERT_TRUE(q.remove_processed_across_users(kThreadText, early_u2->id.to_string()));
  users = q.list_users_for_thread(kThreadText);
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"u1", "u3"}));

  // One character short, one too long, and a well-formed id of a thread that holds nothing: each
  // must look like an empty thread.
  for (const std::string& bad : {kThreadText.substr(0, 35), kThreadText + "0", kOtherThread.to_string()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(q.count_agent_entries_for_thread(bad), 0u);
    EXPECT_FALSE(q.peek_oldest_across_users(bad));
    EXPECT_FALSE(q.has_queued_for_thread(bad));
    EXPECT_TRUE(q.list_auto_execute(bad).empty());
  }
}

// Takes one entry through waiting, processing, back to waiting, processing again and removal,
// trying calls from the wrong status on the way.
TEST(InvocationQueueTest, StatusTransitionsActOnlyFromTheRightStatus) {
  InvocationQueue q;
  // The pointer stays valid after removal because the test shares ownership, so the later
  // comparisons can check that the very same object comes back.
  const EntryPtr e = q.enqueue(entry("one", {"cat-a"})).entry;
  const std::string id = e->id.to_string();

  EXPECT_FALSE(q.rollback_processing(kThreadText, id));             // not processing yet
  EXPECT_FALSE(q.remove_processed_across_users(kThreadText, id));   // a waiting entry stays
  EXPECT_EQ(q.list(kThread, "u1").size(), 1u);
  EXPECT_TRUE(q.mark_processing_by_id(kThreadText, id));
  EXPECT_FALSE(q.mark_processing_by_id(kThreadText, id));           // already processing
  // The entry is still in the sub-queue here but no longer counts as waiting.
  EXPECT_FALSE(q.has_queued_for_thread(kThreadText));
  EXPECT_TRUE(q.rollback_processing(kThreadText, id));
  EXPECT_TRUE(q.has_queued_for_thread(kThreadText));
  EXPECT_EQ(q.mark_processing(kThread, "u1"), e);
  EXPECT_EQ(q.remove_processed_across_users(kThreadText, id), e);
  EXPECT_TRUE(q.list(kThread, "u1").empty());
  // The emptied sub-queue still exists, so this covers a known user with no entries, not an
  // unknown one.
  EXPECT_FALSE(q.mark_processing(kThread, "u1"));
}

}  // namespace
}  // namespace orbana::a2a
