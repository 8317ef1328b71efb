/*
 * Exercises creating a chat session, finding it by chat or by thread, and recording a message on
 * it. Each test builds a repository over the fixture's database and a fake clock, so the expected
 * times are exact and move only when a test advances the clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "repo/test_conversation_data.h"
#include "repo/im_session_repository.h"
#include "repo/test_repo_fixture.h"

namespace orbana::repo {
namespace {

using namespace std::chrono_literals;
using testing::make_session;
using testing::RepoTest;

class IMSessionRepoTest : public RepoTest {
 protected:
  FakeClock clock_{testing::test_instant()};
};

TEST_P(IMSessionRepoTest, CreateFindAndTouch) {
  IMSessionRepository repo(db(), clock_);
  const Uuid thread = Uuid::random();
  auto s = make_session("oc_1", thread);
  s.user_id = "ou_1";
  s.is_active = false;
  ASSERT_TRUE(repo.create(ctx(), s));
  EXPECT_EQ(s.created_at, clock_.now());
  EXPECT_EQ(s.updated_at, s.created_at);

  auto by_chat = repo.find_by_chat_id(ctx(), "feishu", "oc_1");
  ASSERT_TRUE(by_chat) << by_chat.error().message();
  EXPECT_EQ(by_chat->id, s.id);
  EXPECT_EQ(by_chat->thread_id, thread);
  EXPECT_TRUE(by_chat->project_id.is_nil());
  EXPECT_EQ(by_chat->user_id, "ou_1");
  EXPECT_FALSE(by_chat->is_active);  // inactive sessions are found too
  EXPECT_FALSE(by_chat->last_message_at);
  EXPECT_EQ(by_chat->created_at, s.created_at);
  EXPECT_EQ(by_chat->updated_at, s.created_at);

  // The lookup needs both keys to match: the same chat id under another platform is a missing row,
  // reported as an error.
  auto other_platform = repo.find_by_chat_id(ctx(), "slack", "oc_1");
  ASSERT_FALSE(other_platform);
  EXPECT_EQ(other_platform.error().message(), "failed to find im_session by chat_id: sql: no rows in result set");

  // Sets the touch 42 seconds after creation, so the checks below can tell the times that must
  // move from created_at, which must not.
  clock_.advance(42s);
  ASSERT_TRUE(repo.update_last_message_at(ctx(), s.id));
  auto by_thread = repo.find_by_thread_id(ctx(), thread);
  ASSERT_TRUE(by_thread) << by_thread.error().message();
  ASSERT_TRUE(by_thread->last_message_at);
  EXPECT_EQ(*by_thread->last_message_at, clock_.now());
  EXPECT_EQ(by_thread->updated_at, clock_.now());
  EXPECT_EQ(by_thread->created_at, s.created_at);
  // Touching an id that no row has still succeeds, so success doesn't prove the session exists.
  EXPECT_TRUE(repo.update_last_message_at(ctx(), Uuid::random()));
}

TEST_P(IMSessionRepoTest, FailedCreateLeavesTheRecordTimes) {
  IMSessionRepository repo(db(), clock_);
  auto s = make_session("oc_1", Uuid::random());
  ASSERT_TRUE(repo.create(ctx(), s));
  auto dup = s;  // same id
  // The clock hasn't moved, so times stamped by a failing create would equal the copied ones and
  // go unnoticed; blank times reveal them.
  dup.created_at = model::Time{};
  dup.updated_at = model::Time{};
  auto r = repo.create(ctx(), dup);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed to create im_session: "));
  EXPECT_EQ(dup.created_at, model::Time{});
  EXPECT_EQ(dup.updated_at, model::Time{});
}

ORBANA_REPO_TEST_SUITE(IMSessionRepoTest);

}  // namespace
}  // namespace orbana::repo
