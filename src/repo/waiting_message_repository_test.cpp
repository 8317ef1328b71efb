#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "repo/test_repo_fixture.h"
#include "repo/thread_repository.h"
#include "repo/waiting_message_repository.h"

namespace orbana::repo {
namespace {

using testing::RepoTest;

class WaitingMessageRepoTest : public RepoTest {
 protected:
  model::WaitingMessage waiting(const Uuid& thread, std::string text) {
    model::WaitingMessage w;
    w.id = Uuid::random();
    w.thread_id = thread;
    w.author = "u1";
    w.content = std::move(text);
    return w;
  }
  FakeClock clock_{testing::test_instant()};
};

// A thread's list keeps its order and its bounds, by count and by bytes,
// apart from every other thread's; a full list adds nothing.
TEST_P(WaitingMessageRepoTest, AThreadsListKeepsItsOrderAndItsBounds) {
  WaitingMessageRepository repo(db(), clock_);
  const Uuid thread = Uuid::random();
  const Uuid other = Uuid::random();
  const WaitingMessageRepository::Bounds bounds{.count = 3, .bytes = 10};

  struct Case {
    const char* name;
    Uuid thread;
    std::string text;
    std::int64_t place;  // 0: refused as full
  };
  const std::vector<Case> cases = {
      {"first", thread, "aaaa", 1},
      {"second", thread, "bbbb", 2},
      {"past the bytes", thread, "ccc", 0},
      {"another thread has its own bound", other, "dddddddd", 1},
      {"within the bytes", thread, "cc", 3},
      {"past the count", thread, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = waiting(c.thread, c.text);
    auto place = repo.add(ctx(), w, bounds);
    if (c.place == 0) {
      ASSERT_FALSE(place);
      EXPECT_TRUE(place.error().has_code(kWaitingFull));
    } else {
      ASSERT_TRUE(place) << place.error().message();
      EXPECT_EQ(*place, c.place);
    }
  }
  auto list = repo.list(ctx(), thread, /*with_content=*/true);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> texts;
  for (const auto& w : *list) texts.push_back(w.content);
  EXPECT_EQ(texts, (std::vector<std::string>{"aaaa", "bbbb", "cc"}));
  EXPECT_EQ((*list)[0].bytes, 4);
  EXPECT_EQ((*list)[0].author, "u1");
  EXPECT_EQ((*list)[0].created_at, clock_.now());

  // The oldest leaves; the next takes the first place and the freed room.
  ASSERT_EQ(repo.remove(ctx(), thread, (*list)[0].id), true);
  EXPECT_EQ(repo.remove(ctx(), thread, (*list)[0].id), false);
  EXPECT_EQ(repo.remove(ctx(), other, (*list)[1].id), false) << "another thread's message stays";
  auto next = repo.oldest(ctx(), thread);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->content, "bbbb");
  auto w = waiting(thread, "eeee");
  auto place = repo.add(ctx(), w, bounds);
  ASSERT_TRUE(place) << place.error().message();
  EXPECT_EQ(*place, 3);

  auto threads = repo.threads(ctx());
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->size(), 2u);
}

// A batch of adds goes in its order, each checked against the bounds with
// the ones before it: one that does not fit is refused alone, and the
// others, before and after it, are added with their places.
TEST_P(WaitingMessageRepoTest, ABatchRefusesAloneWhatDoesNotFit) {
  WaitingMessageRepository repo(db(), clock_);
  const Uuid thread = Uuid::random();
  auto first = waiting(thread, "aaaa");
  ASSERT_TRUE(repo.add(ctx(), first, {.count = 3, .bytes = 10}));
  std::vector<model::WaitingMessage> batch = {waiting(thread, "bbbb"), waiting(thread, "ccc"),
                                              waiting(thread, "dd"), waiting(thread, "e")};
  std::vector<WaitingMessageRepository::Add> adds;
  for (auto& w : batch) adds.push_back({.message = &w});
  ASSERT_TRUE(repo.add_all(ctx(), adds, {.count = 3, .bytes = 10}));
  ASSERT_TRUE(adds[0].place);
  EXPECT_EQ(*adds[0].place, 2);
  ASSERT_FALSE(adds[1].place) << "past the bytes";
  EXPECT_TRUE(adds[1].place.error().has_code(kWaitingFull));
  ASSERT_TRUE(adds[2].place);
  EXPECT_EQ(*adds[2].place, 3);
  ASSERT_FALSE(adds[3].place) << "past the count";
  EXPECT_TRUE(adds[3].place.error().has_code(kWaitingFull));
  auto list = repo.list(ctx(), thread, /*with_content=*/true);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> texts;
  for (const auto& w : *list) texts.push_back(w.content);
  EXPECT_EQ(texts, (std::vector<std::string>{"aaaa", "bbbb", "dd"}));
  EXPECT_EQ(batch[2].seq, (*list)[2].seq);
}

// A thread's delete takes its waiting messages in its transaction.
TEST_P(WaitingMessageRepoTest, AThreadsDeleteTakesItsWaitingMessages) {
  WaitingMessageRepository repo(db(), clock_);
  ThreadRepository threads(base(), clock_);
  const Uuid thread = Uuid::random();
  const Uuid kept = Uuid::random();
  for (const Uuid& t : {thread, kept}) {
    auto w = waiting(t, "hello");
    ASSERT_TRUE(repo.add(ctx(), w, {.count = 5, .bytes = 100}));
  }
  ASSERT_TRUE(threads.remove(ctx(), thread));
  EXPECT_EQ(repo.list(ctx(), thread, false)->size(), 0u);
  EXPECT_EQ(repo.list(ctx(), kept, false)->size(), 1u);
}

ORBANA_REPO_TEST_SUITE(WaitingMessageRepoTest);

}  // namespace
}  // namespace orbana::repo
