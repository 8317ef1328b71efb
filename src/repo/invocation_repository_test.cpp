/*
 * Checks what a stored agent run looks like when read back, what an update changes and leaves, and
 * which runs each list returns in which order. Times derive from a fake clock that stands still,
 * so creation order and completion age are set by hand for each run. The tests tell runs apart by
 * a label put in the input or the session id. For shortened texts and for paging, the expected
 * result is computed from the whole text and the unpaged list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "base/text_cut.h"
#include "repo/test_conversation_data.h"
#include "repo/invocation_repository.h"
#include "repo/test_repo_fixture.h"

namespace orbana::repo {

using model::InvocationStatus;
namespace {

using namespace std::chrono_literals;
using testing::make_invocation;
using testing::RepoTest;
using ::testing::ElementsAre;

class InvocationRepoTest : public RepoTest {
 protected:
  // The repository keeps a reference to its clock, so the clock lives in the fixture and outlasts
  // the repositories that repo() returns.
  FakeClock clock_{testing::test_instant()};
  AgentInvocationRepository repo() { return AgentInvocationRepository(base(), clock_); }
};

// Reduces a list to its labels, so that one ElementsAre checks both the members and their order.
// The input suits this because updates don't rewrite it.
std::vector<std::string> inputs(const std::vector<model::AgentInvocation>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.input);
  return out;
}

TEST_P(InvocationRepoTest, ReadBeforeAnyUpdateHasZeroUsageAndNoUnstoredFields) {
  auto r = repo();
  auto inv = make_invocation(Uuid::random(), InvocationStatus::Pending, clock_.now());
  // These five fields are not among the inserted columns. They get values here so that the
  // defaults seen after the read show they were not stored.
  inv.requires_human = true;
  inv.prompt_digest = "abc";
  inv.prompt_length = 42;
  inv.callback_token = "secret";
  inv.triggered_by = Uuid::random();
  ASSERT_TRUE(r.create(ctx(), inv));

  auto got = r.find_by_id(ctx(), inv.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->thread_id, inv.thread_id);
  EXPECT_EQ(got->agent_config_id, inv.agent_config_id);
  EXPECT_EQ(got->agent_name, "Developer");
  EXPECT_EQ(got->created_at, inv.created_at);
  EXPECT_FALSE(got->started_at);
  EXPECT_FALSE(got->completed_at);
  EXPECT_EQ(got->session_id, "");
  // The INSERT names no usage column, so these zeros are what a row has before its first update.
  EXPECT_EQ(got->input_tokens + got->output_tokens + got->cache_read_tokens + got->cache_creation_tokens, 0);
  EXPECT_EQ(got->cost_usd, 0.0);
  EXPECT_EQ(got->duration_ms + got->duration_api_ms, 0);
  EXPECT_FALSE(got->requires_human);
  EXPECT_EQ(got->prompt_digest, "");
  EXPECT_EQ(got->prompt_length, 0);
  EXPECT_EQ(got->callback_token, "");
  EXPECT_TRUE(got->triggered_by.is_nil());
  EXPECT_FALSE(got->process_id);
}

TEST_P(InvocationRepoTest, UpdateRewritesRunFieldsAndAbsentTimesClearStoredOnes) {
  auto r = repo();
  auto inv = make_invocation(Uuid::random(), InvocationStatus::Pending, clock_.now());
  // Stored at creation so that the update has a start time to clear; with none stored, the check
  // for an absent one would prove nothing.
  inv.started_at = clock_.now() + 1s;
  ASSERT_TRUE(r.create(ctx(), inv));

  model::AgentInvocation done = inv;
  done.status = InvocationStatus::Completed;
  done.full_prompt = "full";
  done.output = "out";
  // An absent time is written like any other value, so it erases the stored one and doesn't keep
  // it.
  done.started_at.reset();
  done.completed_at = clock_.now() + 10s;
  done.session_id = "sess-1";
  done.input_tokens = 1;
  done.output_tokens = 2;
  done.cache_read_tokens = 3;
  done.cache_creation_tokens = 4;
  done.cost_usd = 0.25;
  done.duration_ms = 5;
  done.duration_api_ms = 6;
  done.input = "changed";  // never rewritten
  done.agent_name = "changed";
  ASSERT_TRUE(r.update(ctx(), done));

  auto got = r.find_by_id(ctx(), inv.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, InvocationStatus::Completed);
  EXPECT_EQ(got->full_prompt, "full");
  EXPECT_EQ(got->output, "out");
  EXPECT_FALSE(got->started_at);
  EXPECT_EQ(got->completed_at, done.completed_at);
  EXPECT_EQ(got->session_id, "sess-1");
  EXPECT_EQ(got->input_tokens, 1);
  EXPECT_EQ(got->output_tokens, 2);
  EXPECT_EQ(got->cache_read_tokens, 3);
  EXPECT_EQ(got->cache_creation_tokens, 4);
  EXPECT_EQ(got->cost_usd, 0.25);
  EXPECT_EQ(got->duration_ms, 5);
  EXPECT_EQ(got->duration_api_ms, 6);
  // input and agent_name still have their creation values although `done` carried others, because
  // the UPDATE doesn't list them.
  EXPECT_EQ(got->input, "do it");
  EXPECT_EQ(got->agent_name, "Developer");
}

TEST_P(InvocationRepoTest, ListsByThreadAndByStatusNewestFirst) {
  auto r = repo();
  const Uuid thread = Uuid::random();
  const auto t0 = clock_.now();
  // Creation times rise by a second per run and only run1 is completed, so the thread's order is
  // run2, run1, run0 and the running ones are run2 and run0.
  for (int i = 0; i < 3; ++i) {
    const auto status = i == 1 ? InvocationStatus::Completed : InvocationStatus::Running;
    auto inv = make_invocation(thread, status, t0 + std::chrono::seconds(i));
    inv.input = "run" + std::to_string(i);
    ASSERT_TRUE(r.create(ctx(), inv));
  }
  // Newest of all and in another thread: it must be missing from the thread's list and come first
  // in the list by status, which spans threads.
  auto elsewhere = make_invocation(Uuid::random(), InvocationStatus::Running, t0 + 10s);
  elsewhere.input = "elsewhere";
  ASSERT_TRUE(r.create(ctx(), elsewhere));
  // Set by direct SQL because neither create nor update writes process_id.
  exec("UPDATE agent_invocations SET process_id = '4242' WHERE id = ?", elsewhere.id.to_string());

  auto by_thread = r.find_by_thread_id(ctx(), thread);
  ASSERT_TRUE(by_thread) << by_thread.error().message();
  EXPECT_THAT(inputs(*by_thread), ElementsAre("run2", "run1", "run0"));

  auto running = r.find_by_status(ctx(), InvocationStatus::Running);
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_THAT(inputs(*running), ElementsAre("elsewhere", "run2", "run0"));
  EXPECT_EQ((*running)[0].process_id, "4242");
  EXPECT_FALSE((*running)[1].process_id);

  auto none = r.find_by_status(ctx(), InvocationStatus::Interrupted);
  // No match is a success with an empty list, not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The window reads who ended and how, never a text: each run is told by
// the session it left.
TEST_P(InvocationRepoTest, RecentlyCompletedWindow) {
  auto r = repo();
  const Uuid thread = Uuid::random();
  const auto now = clock_.now();
  struct Row {
    const char* session;
    model::InvocationStatus status;
    std::optional<std::chrono::minutes> completed_ago;
  };
  // For a 30-minute window the first three rows belong in the result. The others each break one
  // condition: completed too long ago, cancelled, no completion time, or still running though it
  // has one. The order is not the expected one, so a missing sort would show.
  const std::vector<Row> rows = {
      {"completed 10m", InvocationStatus::Completed, 10min},   {"failed 2m", InvocationStatus::Failed, 2min},
      {"interrupted 29m", InvocationStatus::Interrupted, 29min}, {"completed 31m", InvocationStatus::Completed, 31min},
      {"cancelled 1m", InvocationStatus::Cancelled, 1min},
      {"failed, no time", InvocationStatus::Failed, std::nullopt},
      {"running 1m", InvocationStatus::Running, 1min},
  };
  for (const auto& row : rows) {
    // Every run is created an hour back, outside the window, so a query that looked at created_at
    // would find none of them.
    auto inv = make_invocation(thread, row.status, now - 1h);
    inv.session_id = row.session;
    inv.output = std::string(4096, 'o');
    if (row.completed_ago) inv.completed_at = now - *row.completed_ago;
    ASSERT_TRUE(r.create(ctx(), inv));
    ASSERT_TRUE(r.update(ctx(), inv));
  }
  // Completed a minute ago in another thread; without the thread condition it would lead the
  // result.
  auto other = make_invocation(Uuid::random(), InvocationStatus::Completed, now - 1h);
  other.completed_at = now - 1min;
  ASSERT_TRUE(r.create(ctx(), other));

  const auto sessions = [](const auto& got) {
    std::vector<std::string> out;
    for (const auto& run : got) out.push_back(run.session_id);
    return out;
  };
  auto got = r.find_recently_completed_by_thread(ctx(), thread, 30);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(sessions(*got), ElementsAre("failed 2m", "completed 10m", "interrupted 29m"));
  EXPECT_EQ((*got)[0].status, InvocationStatus::Failed);
  EXPECT_EQ((*got)[0].agent_name, "Developer");
  EXPECT_EQ((*got)[0].role, "developer");

  auto latest = r.find_recently_completed_by_thread(ctx(), thread, 30, 1);
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_THAT(sessions(*latest), ElementsAre("failed 2m"));

  // The same data with a cutoff of five minutes: the run completed 10 minutes ago drops out and
  // the one from 2 minutes ago stays.
  auto five = r.find_recently_completed_by_thread(ctx(), thread, 5);
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_THAT(sessions(*five), ElementsAre("failed 2m"));
}

// A listed text is what cutting the whole text gives, however its
// characters fall around the cut: the store hands over only its ends.
TEST_P(InvocationRepoTest, ListedTextsAreTheWholeTextsCut) {
  auto r = repo();
  constexpr std::size_t kLimit = 100;
  const std::string han = "\xe6\xbc\xa2";           // 3 bytes
  const std::string face = "\xf0\x9f\x98\x80";     // 4 bytes
  const auto times = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // The plain texts sit on both sides of the limit: 100 bytes stay whole, 101 are cut. 107
  // three-byte characters exceed the limit in characters too, so head and tail are fetched as
  // different parts. The 60 four-byte characters with "x" and "yz" make 243 bytes in 63
  // characters, where the head holds the whole text. The last text has its telling words at the
  // very end, which only the tail can supply.
  const std::vector<std::string> texts = {
      "",
      "short",
      std::string(kLimit, 'a'),
      std::string(kLimit + 1, 'a'),
      times(han, 40),                       // 120 bytes in 40 characters: cut though short in characters
      times(han, kLimit + 7),
      "x" + times(face, 60) + "yz",         // the cut falls inside characters at both ends
      times("ab" + han + face, 500),
      std::string(10000, 'q') + "why it failed",
  };
  const Uuid thread = Uuid::random();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto inv = make_invocation(thread, InvocationStatus::Completed, clock_.now() + std::chrono::seconds(i));
    inv.input = texts[i];
    // Shifted by one and two places, wrapping at the end, so each text passes through all three
    // columns and a run never has the same text twice. Ends read into the wrong column would then
    // give a different text.
    inv.full_prompt = texts[(i + 1) % texts.size()];
    inv.output = texts[(i + 2) % texts.size()];
    ASSERT_TRUE(r.create(ctx(), inv));
    ASSERT_TRUE(r.update(ctx(), inv));
  }
  auto listed = r.find_listed_by_thread(ctx(), thread, {.text_bytes = kLimit});
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), texts.size());
  // The reference cut gets the whole text as both head and tail, so a difference comes from what
  // the store handed over.
  const auto cut = [&](const std::string& t) { return cut_head_tail({.head = t, .tail = t, .bytes = t.size()}, kLimit); };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The list is newest first while `texts` was stored oldest first: of nine runs, text 0 is at
    // index 8 and text 8 at index 0.
    const auto& got = (*listed)[texts.size() - 1 - i];
    EXPECT_EQ(got.input, cut(texts[i])) << i;
    EXPECT_EQ(got.full_prompt, cut(texts[(i + 1) % texts.size()])) << i;
    EXPECT_EQ(got.output, cut(texts[(i + 2) % texts.size()])) << i;
    EXPECT_LE(got.output.size(), kLimit);
    EXPECT_EQ(got.agent_name, "Developer");
    EXPECT_EQ(got.status, InvocationStatus::Completed);
  }
}

// Pages follow one another without a gap or a repeat, runs made in the
// same instant included; a page after a run of another thread, or of no
// thread, is empty.
TEST_P(InvocationRepoTest, ListedRunsArePaged) {
  auto r = repo();
  const Uuid thread = Uuid::random();
  std::vector<std::string> made;
  // The seconds are 0, 0, 1, 1, 2, 2, 3. Newest first in pages of three, the first page ends after
  // the pair run4 and run5, and the second ends between run0 and run1, so the next page has to
  // continue inside one instant.
  for (int i = 0; i < 7; ++i) {
    // Three pairs made in the same instant, and one alone.
    auto inv = make_invocation(thread, InvocationStatus::Completed, clock_.now() + std::chrono::seconds(i / 2));
    inv.input = "run" + std::to_string(i);
    ASSERT_TRUE(r.create(ctx(), inv));
    made.push_back(inv.id.to_string());
  }
  const auto elsewhere = make_invocation(Uuid::random(), InvocationStatus::Completed, clock_.now());
  ASSERT_TRUE(r.create(ctx(), elsewhere));

  // The default page has no limit and no `before`, so it gives the whole list to compare the pages
  // with.
  auto all = r.find_listed_by_thread(ctx(), thread, {});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 7u);
  std::vector<std::string> paged;
  std::optional<Uuid> before;
  // Seven runs need three pages, the last with a single run. The bound stops the loop if the pages
  // failed to advance.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = r.find_listed_by_thread(ctx(), thread, {.limit = 3, .before = before});
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_LE(page->size(), 3u);
    for (const auto& run : *page) paged.push_back(run.input);
    if (page->size() < 3) break;
    before = page->back().id;
  }
  // Within a pair the order depends on random ids, so the expected sequence is the unpaged list
  // and not fixed labels.
  EXPECT_EQ(paged, inputs(*all));

  // One id exists but in another thread, the other exists nowhere; both leave the subquery without
  // a row.
  for (const Uuid& stranger : {elsewhere.id, Uuid::random()}) {
    auto page = r.find_listed_by_thread(ctx(), thread, {.limit = 3, .before = stranger});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(page->empty());
  }
}

ORBANA_REPO_TEST_SUITE(InvocationRepoTest);

}  // namespace
}  // namespace orbana::repo
