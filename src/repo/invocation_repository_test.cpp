#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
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
  FakeClock clock_{testing::test_instant()};
  AgentInvocationRepository repo() { return AgentInvocationRepository(base(), clock_); }
};

std::vector<std::string> inputs(const std::vector<model::AgentInvocation>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.input);
  return out;
}

TEST_P(InvocationRepoTest, ReadBeforeAnyUpdateHasZeroUsageAndNoUnstoredFields) {
  auto r = repo();
  auto inv = make_invocation(Uuid::random(), InvocationStatus::Pending, clock_.now());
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
  inv.started_at = clock_.now() + 1s;
  ASSERT_TRUE(r.create(ctx(), inv));

  model::AgentInvocation done = inv;
  done.status = InvocationStatus::Completed;
  done.full_prompt = "full";
  done.output = "out";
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
  EXPECT_EQ(got->input, "do it");
  EXPECT_EQ(got->agent_name, "Developer");
}

TEST_P(InvocationRepoTest, ListsByThreadAndByStatusNewestFirst) {
  auto r = repo();
  const Uuid thread = Uuid::random();
  const auto t0 = clock_.now();
  for (int i = 0; i < 3; ++i) {
    const auto status = i == 1 ? InvocationStatus::Completed : InvocationStatus::Running;
    auto inv = make_invocation(thread, status, t0 + std::chrono::seconds(i));
    inv.input = "run" + std::to_string(i);
    ASSERT_TRUE(r.create(ctx(), inv));
  }
  auto elsewhere = make_invocation(Uuid::random(), InvocationStatus::Running, t0 + 10s);
  elsewhere.input = "elsewhere";
  ASSERT_TRUE(r.create(ctx(), elsewhere));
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
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(InvocationRepoTest, RecentlyCompletedWindow) {
  auto r = repo();
  const Uuid thread = Uuid::random();
  const auto now = clock_.now();
  struct Row {
    const char* input;
    model::InvocationStatus status;
    std::optional<std::chrono::minutes> completed_ago;
  };
  const std::vector<Row> rows = {
      {"completed 10m", InvocationStatus::Completed, 10min},   {"failed 2m", InvocationStatus::Failed, 2min},
      {"interrupted 29m", InvocationStatus::Interrupted, 29min}, {"completed 31m", InvocationStatus::Completed, 31min},
      {"cancelled 1m", InvocationStatus::Cancelled, 1min},
      {"failed, no time", InvocationStatus::Failed, std::nullopt},
      {"running 1m", InvocationStatus::Running, 1min},
  };
  for (const auto& row : rows) {
    auto inv = make_invocation(thread, row.status, now - 1h);
    inv.input = row.input;
    if (row.completed_ago) inv.completed_at = now - *row.completed_ago;
    ASSERT_TRUE(r.create(ctx(), inv));
  }
  auto other = make_invocation(Uuid::random(), InvocationStatus::Completed, now - 1h);
  other.completed_at = now - 1min;
  ASSERT_TRUE(r.create(ctx(), other));

  auto got = r.find_recently_completed_by_thread(ctx(), thread, 30);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(inputs(*got), ElementsAre("failed 2m", "completed 10m", "interrupted 29m"));

  auto five = r.find_recently_completed_by_thread(ctx(), thread, 5);
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_THAT(inputs(*five), ElementsAre("failed 2m"));
}

ORBANA_REPO_TEST_SUITE(InvocationRepoTest);

}  // namespace
}  // namespace orbana::repo
