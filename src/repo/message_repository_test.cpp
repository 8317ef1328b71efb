/*
 * Runs MessageRepository against a real store and checks what it writes, the order and limits of
 * its lists, cursor paging, the cut history read and the reading of damaged columns. The fixture's
 * fake clock moves only when a test moves it, so creation times, and with them the expected order,
 * are exact. Tests write mostly through create and compare message contents, and turn to raw SQL
 * where the stored form itself matters or has to be damaged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "base/clock.h"
#include "repo/test_conversation_data.h"
#include "repo/message_repository.h"
#include "repo/test_repo_fixture.h"

namespace orbana::repo {
namespace {

using namespace std::chrono_literals;
using testing::make_message;
using testing::RepoTest;
using ::testing::ElementsAre;

// repo() builds a new repository on each call, but they share clock_ by reference, so advancing it
// also affects a repository a test already holds.
class MessageRepoTest : public RepoTest {
 protected:
  FakeClock clock_{testing::test_instant()};
  MessageRepository repo() { return MessageRepository(base(), clock_); }

  // Creates messages "m1".."mN" in the thread, `step` apart.
  std::vector<model::Message> create_messages(const Uuid& thread, int n, std::chrono::nanoseconds step = 1s) {
    // The clock advances after each message, the last one included. With n = 5 and a step of 1s
    // from time T, the messages are dated T to T+4s and the clock is left at T+5s, so a following
    // batch starts later. A step of 0s gives the whole batch one time.
    std::vector<model::Message> out;
    for (int i = 1; i <= n; ++i) {
      auto m = make_message(thread, "m" + std::to_string(i));
      EXPECT_TRUE(repo().create(ctx(), m));
      out.push_back(m);
      clock_.advance(step);
    }
    return out;
  }
};

std::vector<std::string> contents(const std::vector<model::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.content);
  return out;
}

TEST_P(MessageRepoTest, CreateDrawsANewIdAndStoresEveryField) {
  auto r = repo();
  const Uuid thread = Uuid::random();
  auto m = make_message(thread, "hello");
  const Uuid callers_id = Uuid::random();
  // The caller's id is there to be replaced: the checks after create expect a different one that
  // is not nil.
  m.id = callers_id;
  m.role = model::MessageRole::Agent;
  m.agent_id = "developer";
  m.content_blocks = R"([{"type":"text","content":"hello"}])";
  m.metadata = R"({"agentName":"Developer"})";
  m.mentions = {"a1", "b2"};
  m.origin = "callback";
  m.reply_to = Uuid::random();
  ASSERT_TRUE(r.create(ctx(), m));
  EXPECT_NE(m.id, callers_id);
  EXPECT_FALSE(m.id.is_nil());
  EXPECT_EQ(m.created_at, clock_.now());

  auto got = r.find_by_thread_id(ctx(), thread, 10);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const auto& g = (*got)[0];
  EXPECT_EQ(g.id, m.id);
  EXPECT_EQ(g.role, model::MessageRole::Agent);
  EXPECT_EQ(g.agent_id, "developer");
  EXPECT_EQ(g.content_blocks, m.content_blocks);
  EXPECT_EQ(g.metadata, m.metadata);
  EXPECT_EQ(g.created_at, m.created_at);
  EXPECT_THAT(g.mentions, ElementsAre("a1", "b2"));
  EXPECT_EQ(g.origin, "callback");
  EXPECT_EQ(g.reply_to, m.reply_to);
  // The mentions list is stored as JSON text, so LIKE can search it.
  EXPECT_EQ(query_value<std::string>("SELECT mentions FROM messages WHERE id = ?", m.id.to_string()),
            R"(["a1","b2"])");
  // typeof is an SQLite function, so this check is limited to that store. It tells a text value
  // from a blob with the same bytes.
  if (is_sqlite()) {
    EXPECT_EQ(query_value<std::string>("SELECT typeof(mentions) FROM messages WHERE id = ?", m.id.to_string()),
              "text");
  }
}

TEST_P(MessageRepoTest, MentionsAreFoundPerAgentNewestFirst) {
  auto r = repo();
  const Uuid thread = Uuid::random();
  auto plain = make_message(thread, "no mentions");
  ASSERT_TRUE(r.create(ctx(), plain));
  // The count has no thread condition, so it covers the whole table. It shows that an empty list
  // is stored as NULL and not as "[]".
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM messages WHERE mentions IS NULL"), 1);
  clock_.advance(1s);
  auto both = make_message(thread, "both");
  both.mentions = {"agent-a", "agent-b"};
  ASSERT_TRUE(r.create(ctx(), both));
  clock_.advance(1s);
  auto only_a = make_message(thread, "only a");
  only_a.mentions = {"agent-a"};
  ASSERT_TRUE(r.create(ctx(), only_a));
  clock_.advance(1s);
  // This is the newest message that mentions agent-a, so it would come first in the results if the
  // thread condition were lost.
  auto elsewhere = make_message(Uuid::random(), "other thread");
  elsewhere.mentions = {"agent-a"};
  ASSERT_TRUE(r.create(ctx(), elsewhere));

  struct Case {
    const char* agent;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"agent-a", {"only a", "both"}},
      {"agent-b", {"both"}},
      {"agent", {}},  // the quotes make it a whole-id match
  };
  for (const auto& c : cases) {
    auto got = r.find_mentions_for_agent(ctx(), thread, c.agent, 10);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(contents(*got), c.want) << c.agent;
  }
  // With a limit of 1 the newer of the two matches must remain, which shows that the order is
  // applied before the limit.
  auto limited = r.find_mentions_for_agent(ctx(), thread, "agent-a", 1);
  ASSERT_TRUE(limited);
  EXPECT_THAT(contents(*limited), ElementsAre("only a"));
}

TEST_P(MessageRepoTest, NewestMessagesComeOldestFirst) {
  auto r = repo();
  const Uuid thread = Uuid::random();
  create_messages(thread, 5);
  // Two later messages in another thread would displace m4 and m5, and raise the count to 7, if a
  // query ignored the thread.
  create_messages(Uuid::random(), 2);

  auto got = r.find_by_thread_id(ctx(), thread, 2);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(contents(*got), ElementsAre("m4", "m5"));
  auto count = r.count_by_thread_id(ctx(), thread);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 5);
  auto none = r.find_by_thread_id(ctx(), Uuid::random(), 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The read a history makes holds no more than the history shows, on
// both stores: a text longer than the bound reads longer than the bound
// (so the reader knows it was cut) and no longer than the bound's
// characters, and a long block list reads as none.
TEST_P(MessageRepoTest, HistoryReadIsCutInTheStore) {
  auto r = repo();
  const Uuid thread = Uuid::random();
  struct Case {
    std::string content;
    std::optional<std::string> blocks;
    std::string want_content;
    std::optional<std::string> want_blocks;
  };
  // 102 characters, well past the limit of 50 passed for blocks below.
  const std::string long_blocks = "[" + std::string(100, ' ') + "]";
  const Case cases[] = {
      {"short", "[]", "short", "[]"},
      {std::string(8, 'a'), long_blocks, std::string(8, 'a'), std::nullopt},
      {std::string(1 << 20, 'b'), std::nullopt, std::string(9, 'b'), std::nullopt},
      // Characters, not bytes: nine of them, 27 bytes.
      {"日日日日日日日日日日日日", std::nullopt, "日日日日日日日日日", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = make_message(thread, c.content);
    m.content_blocks = c.blocks;
    ASSERT_TRUE(r.create(ctx(), m));
    // The steps of 1s make the result come back in the order of the cases, so index i below refers
    // to the same message in both.
    clock_.advance(1s);
  }
  // The text bound is 8, so contents are cut to 9 characters: eight letters stay whole, and a
  // mebibyte of them reads as nine. "[]" fits the block limit of 50 and is kept.
  auto got = r.find_history_by_thread_id(ctx(), thread, 10, 8, 50);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*got)[i].content, cases[i].want_content) << i;
    EXPECT_EQ((*got)[i].content_blocks, cases[i].want_blocks) << i;
  }
}

TEST_P(MessageRepoTest, CursorReadsOlderMessages) {
  auto r = repo();
  const Uuid thread = Uuid::random();
  auto ms = create_messages(thread, 5);

  // ms[3] is m4. The limit must keep the two messages nearest to the cursor, m2 and m3, and not
  // the oldest two.
  auto before4 = r.find_by_thread_id_before_cursor(ctx(), thread, ms[3].id.to_string(), 2);
  ASSERT_TRUE(before4) << before4.error().message();
  EXPECT_THAT(contents(*before4), ElementsAre("m2", "m3"));

  // Nothing precedes m1, and that is an empty page, not an error; paging backwards ends on it.
  auto before_oldest = r.find_by_thread_id_before_cursor(ctx(), thread, ms[0].id.to_string(), 10);
  ASSERT_TRUE(before_oldest);
  EXPECT_TRUE(before_oldest->empty());

  // A cursor of another thread marks a time only.
  clock_.set(testing::test_instant() + 2500ms);
  // The cursor's time, T+2.5s, falls between m3 at T+2s and m4 at T+3s, so the page ends with m3.
  auto other = make_message(Uuid::random(), "elsewhere");
  ASSERT_TRUE(r.create(ctx(), other));
  auto by_other = r.find_by_thread_id_before_cursor(ctx(), thread, other.id.to_string(), 10);
  ASSERT_TRUE(by_other) << by_other.error().message();
  EXPECT_THAT(contents(*by_other), ElementsAre("m1", "m2", "m3"));

  // The cursor is passed on as plain text, so one that is not a UUID fails in the lookup like an
  // unknown id. The wrapped error must still count as not found.
  auto unknown = r.find_by_thread_id_before_cursor(ctx(), thread, "no-such-message", 10);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "cursor message not found: sql: no rows in result set");
  EXPECT_TRUE(is_not_found(unknown.error()));
}

// Messages that share one time must neither repeat nor go missing when the
// history is read page by page backwards from the newest.
TEST_P(MessageRepoTest, CursorPagingThroughEqualTimesSeesEveryMessageOnce) {
  auto r = repo();
  const Uuid thread = Uuid::random();
  create_messages(thread, 2);
  create_messages(thread, 5, 0s);  // m1..m5 again, all at one instant
  // The batch before this left the clock where it was. Without this step the next message would
  // share its time as well.
  clock_.advance(1s);
  create_messages(thread, 2);

  // Nine messages in pages of two: the two newest, then two, two and one of the five that share a
  // time, the last of these together with an older message, then the oldest alone. Page boundaries
  // thus fall inside the group of equal times, where only the id decides.
  auto page = r.find_by_thread_id(ctx(), thread, 2);
  ASSERT_TRUE(page) << page.error().message();
  std::vector<std::string> seen_ids;
  std::vector<model::Time> times;
  while (!page->empty()) {
    // A page is oldest first, so it is walked backwards to collect the messages newest first. Its
    // front is the oldest message seen so far and becomes the next cursor.
    for (auto it = page->rbegin(); it != page->rend(); ++it) {
      seen_ids.push_back(it->id.to_string());
      times.push_back(it->created_at);
    }
    page = r.find_by_thread_id_before_cursor(ctx(), thread, page->front().id.to_string(), 2);
    ASSERT_TRUE(page) << page.error().message();
  }
  // The total shows a missing message and the set shows a repeated one; both are needed, since one
  // of each would leave the total at nine.
  EXPECT_EQ(seen_ids.size(), 9u);
  EXPECT_EQ(std::set<std::string>(seen_ids.begin(), seen_ids.end()).size(), 9u);
  EXPECT_TRUE(std::is_sorted(times.rbegin(), times.rend()));
}

TEST_P(MessageRepoTest, UpdateRewritesContentBlocksMetadataAndContentOnly) {
  auto r = repo();
  auto m = make_message(Uuid::random(), "draft");
  m.metadata = R"({"agentName":"Dev"})";
  m.origin = "callback";
  ASSERT_TRUE(r.create(ctx(), m));

  model::Message changed = m;
  changed.content = "final";
  changed.content_blocks = R"([{"type":"text"}])";
  changed.metadata.reset();
  // Role and origin are changed in the record only. The checks below expect the stored values to
  // stay as create wrote them.
  changed.role = model::MessageRole::Agent;
  changed.origin = "other";
  ASSERT_TRUE(r.update(ctx(), changed));

  auto got = r.find_by_thread_id(ctx(), m.thread_id, 1);
  ASSERT_TRUE(got && got->size() == 1);
  EXPECT_EQ((*got)[0].content, "final");
  EXPECT_EQ((*got)[0].content_blocks, changed.content_blocks);
  EXPECT_FALSE((*got)[0].metadata);
  EXPECT_EQ((*got)[0].role, model::MessageRole::User);
  EXPECT_EQ((*got)[0].origin, "callback");

  // A new id matches no row, and the update still reports success.
  changed.id = Uuid::random();
  EXPECT_TRUE(r.update(ctx(), changed));
}

TEST_P(MessageRepoTest, DamagedOptionalColumnsReadAsEmpty) {
  auto r = repo();
  auto m = make_message(Uuid::random(), "hi");
  m.mentions = {"a"};
  m.origin = "callback";
  ASSERT_TRUE(r.create(ctx(), m));
  // Written by raw SQL because insert would store valid JSON. The row must still be listed, with
  // empty values in place of the damaged ones.
  exec("UPDATE messages SET origin = NULL, mentions = '[not json' WHERE id = ?", m.id.to_string());

  auto got = r.find_by_thread_id(ctx(), m.thread_id, 1);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].origin, "");
  EXPECT_TRUE((*got)[0].mentions.empty());
  EXPECT_FALSE((*got)[0].mentions_user);
}

ORBANA_REPO_TEST_SUITE(MessageRepoTest);

}  // namespace
}  // namespace orbana::repo
