/*
 * Checks HumanTaskRepository by writing tasks through it and reading them back, with raw SQL where
 * a stored NULL must be told apart from an empty value. A fake clock makes completion times
 * predictable, and expected times are cut to whole seconds because the store drops the fraction.
 * The tests cover the round trip of one record, completion by invocation, the guarded insert, and
 * the update with the lists and counts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "base/test_env.h"
#include "db/time_forms.h"
#include "repo/test_conversation_data.h"
#include "repo/human_task_repository.h"
#include "repo/thread_repository.h"
#include "repo/test_repo_fixture.h"

namespace orbana::repo {
namespace {

using namespace std::chrono_literals;
using testing::make_task;
using testing::RepoTest;
using model::HumanTaskStatus;

class HumanTaskRepoTest : public RepoTest {
 protected:
  // The repository keeps a reference to this clock, not a copy, so it must outlive the repository,
  // and advancing it also moves the time seen by a repository made earlier.
  FakeClock clock_{testing::test_instant()};
  HumanTaskRepository repo() { return HumanTaskRepository(base(), clock_); }
};

TEST_P(HumanTaskRepoTest, StoredTimesLoseTheirFractionAndNilProjectIsNull) {
  // Times are stored as local text, so the zone is pinned; otherwise the expected 10:15:30 would
  // depend on the machine running the test.
  testing_support::ScopedTz zone("Asia/Shanghai");
  auto r = repo();
  const std::string run = insert_invocation_row();
  // 10:15:30.750 local time.
  const auto created = testing::test_instant() - 123456us + 15min + 30s + 750ms;
  auto t = make_task(run, HumanTaskStatus::Pending, created);
  t.project_name = "demo";
  ASSERT_TRUE(r.create(ctx(), t));
  // Asked in SQL because find_by_id turns NULL into a nil id or an unset time and would hide what
  // the columns really hold.
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM human_tasks WHERE project_id IS NULL AND "
                                      "completed_at IS NULL"),
            1);

  auto got = r.find_by_id(ctx(), t.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(db::format_local_datetime(got->created_at), "2026-03-01 10:15:30");
  // Only the fraction is lost: 10:15:30.750 went in, and exactly 750 ms less comes back.
  EXPECT_EQ(got->created_at, created - 750ms);
  EXPECT_TRUE(got->project_id.is_nil());
  EXPECT_FALSE(got->completed_at);
  EXPECT_EQ(got->invocation_id, t.invocation_id);
  EXPECT_EQ(got->wait_reason, t.wait_reason);
  EXPECT_EQ(got->project_name, "demo");
  EXPECT_EQ(got->thread_name, "");
  EXPECT_TRUE(model::to_json(*got)["completedAt"].is_null());

  // NULL names read as empty texts.
  exec("UPDATE human_tasks SET agent_name = NULL, wait_reason = NULL, project_name = NULL WHERE id = ?",
       t.id.to_string());
  got = r.find_by_id(ctx(), t.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->agent_name, "");
  EXPECT_EQ(got->wait_reason, "");
  EXPECT_EQ(got->project_name, "");
}

TEST_P(HumanTaskRepoTest, PendingTaskOfAnInvocationAndCompletion) {
  auto r = repo();
  const std::string run = insert_invocation_row();
  const std::string done_run = insert_invocation_row();
  const auto t0 = clock_.now();
  // One run gets two pending tasks and a cancelled one, the other run only a completed one. That
  // shows both what completion reaches and what it must leave alone.
  auto a = make_task(run, HumanTaskStatus::Pending, t0);
  auto b = make_task(run, HumanTaskStatus::Pending, t0 + 1s);
  auto cancelled = make_task(run, HumanTaskStatus::Cancelled, t0 + 2s);
  auto done = make_task(done_run, HumanTaskStatus::Completed, t0);
  // Plain create is needed here, since create_unless_pending would refuse `b` while `a` is
  // pending.
  for (const auto* t : {&a, &b, &cancelled, &done}) ASSERT_TRUE(r.create(ctx(), *t));

  // This run has a task, but a completed one, so the call succeeds with an empty optional.
  auto none = r.find_by_invocation(ctx(), *Uuid::parse(done_run));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  auto pending = r.find_by_invocation(ctx(), *Uuid::parse(run));
  ASSERT_TRUE(pending && *pending);
  // Either id is right, because the query sets no order between two pending tasks.
  EXPECT_TRUE((*pending)->id == a.id || (*pending)->id == b.id);

  // Moves the clock away from the creation time, so a completion time of t0 would be noticed.
  clock_.advance(1h);
  ASSERT_TRUE(r.complete_by_invocation(ctx(), *Uuid::parse(run)));
  for (const auto* t : {&a, &b}) {
    auto got = r.find_by_id(ctx(), t->id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, HumanTaskStatus::Completed);
    ASSERT_TRUE(got->completed_at);
    // The clock may stand at a fraction of a second, which the stored text cannot hold, hence the
    // floor.
    EXPECT_EQ(*got->completed_at, std::chrono::floor<std::chrono::seconds>(clock_.now()));
  }
  auto still_cancelled = r.find_by_id(ctx(), cancelled.id);
  ASSERT_TRUE(still_cancelled);
  EXPECT_EQ(still_cancelled->status, HumanTaskStatus::Cancelled);
  // Completion skips rows that are not pending, so the cancelled task gets neither a new status
  // nor a completion time.
  EXPECT_FALSE(still_cancelled->completed_at);
  EXPECT_TRUE(r.complete_by_invocation(ctx(), *Uuid::parse(run)));  // nothing left: no error

  pending = r.find_by_invocation(ctx(), *Uuid::parse(run));
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);
}

// A second pending task of one invocation is refused by the store itself,
// however often it is tried; once the first is done, a new one is taken.
TEST_P(HumanTaskRepoTest, CreateUnlessPendingKeepsOnePendingTaskPerInvocation) {
  auto r = repo();
  const std::string run = insert_invocation_row();
  const auto t0 = testing::test_instant();
  const auto first = make_task(run, HumanTaskStatus::Pending, t0);
  auto created = r.create_unless_pending(ctx(), first);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);
  // Each refused try is a success holding false, and trying again changes nothing.
  for (int i = 0; i < 2; ++i) {
    created = r.create_unless_pending(ctx(), make_task(run, HumanTaskStatus::Pending, t0 + 1s));
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_FALSE(*created);
  }
  auto pending = r.find_by_invocation(ctx(), *Uuid::parse(run));
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->id, first.id);

  ASSERT_TRUE(r.complete_by_invocation(ctx(), *Uuid::parse(run)));
  const auto next = make_task(run, HumanTaskStatus::Pending, t0 + 2s);
  created = r.create_unless_pending(ctx(), next);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(*created);
  // The two rows are `first`, now completed, and `next`; the refused tries left none behind.
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM human_tasks"), 2);
  // Reading the record back shows that the values of the SELECT form land in their proper columns.
  const auto stored = r.find_by_id(ctx(), next.id);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->wait_reason, next.wait_reason);
  EXPECT_EQ(stored->invocation_id, next.invocation_id);
}

TEST_P(HumanTaskRepoTest, UpdateListAndCount) {
  auto r = repo();
  const std::string run = insert_invocation_row();
  const auto t0 = clock_.now();
  // The thread must really be stored, because list_by_status and count_by_status skip tasks whose
  // thread has no row.
  auto thread = testing::make_thread(Uuid::random());
  ASSERT_TRUE(ThreadRepository(base()).create(ctx(), thread));
  std::vector<model::HumanTask> tasks;
  for (int i = 0; i < 4; ++i) {
    // Tasks 0 to 2 are pending at t0, t0 + 1s and t0 + 2s, and task 3 is cancelled. Whole-second
    // steps keep their order once the fractions are dropped.
    const auto status = i == 3 ? HumanTaskStatus::Cancelled : HumanTaskStatus::Pending;
    tasks.push_back(make_task(run, status, t0 + std::chrono::seconds(i)));
    tasks.back().thread_id = thread.id;
    ASSERT_TRUE(r.create(ctx(), tasks.back()));
  }
  // A task whose thread is gone leads nowhere: no list or count shows it.
  ASSERT_TRUE(r.create(ctx(), make_task(run, HumanTaskStatus::Pending, t0 + 9s)));
  // The only completed task has no stored thread, so the completed list must be empty and the
  // counts must lack that key.
  ASSERT_TRUE(r.create(ctx(), make_task(run, HumanTaskStatus::Completed, t0 + 9s)));
  auto empty = r.list_by_status(ctx(), HumanTaskStatus::Completed);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  auto counts = r.count_by_status(ctx());
  ASSERT_TRUE(counts) << counts.error().message();
  // Five tasks have been stored as pending or cancelled, but the threadless pending one is left
  // out, which gives three and one.
  EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{"cancelled", 1}, {"pending", 3}}));

  auto pending = r.list_by_status(ctx(), HumanTaskStatus::Pending);
  ASSERT_TRUE(pending) << pending.error().message();
  ASSERT_EQ(pending->size(), 3u);
  // Newest first puts task 2, created at t0 + 2s, at the front; the thread's own list below runs
  // the other way.
  EXPECT_EQ((*pending)[0].id, tasks[2].id);
  EXPECT_EQ((*pending)[2].id, tasks[0].id);
  auto of_thread = r.list_pending_of_thread(ctx(), thread.id);
  ASSERT_TRUE(of_thread) << of_thread.error().message();
  ASSERT_EQ(of_thread->size(), 3u);
  EXPECT_EQ((*of_thread)[0].id, tasks[0].id);
  EXPECT_EQ((*of_thread)[2].id, tasks[2].id);

  // Update writes four columns; a missing completion time is NULL.
  auto t = tasks[0];
  t.status = HumanTaskStatus::Completed;
  t.agent_name = "Reviewer";
  t.wait_reason = "answered";
  t.completed_at = t0 + 5s;
  // Changed only in memory: the update does not write this column, so the read below must still
  // find it empty.
  t.thread_name = "not written";
  ASSERT_TRUE(r.update(ctx(), t));
  auto got = r.find_by_id(ctx(), t.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, HumanTaskStatus::Completed);
  EXPECT_EQ(got->agent_name, "Reviewer");
  EXPECT_EQ(got->wait_reason, "answered");
  EXPECT_EQ(got->completed_at, std::chrono::floor<std::chrono::seconds>(t0 + 5s));
  EXPECT_EQ(got->thread_name, "");

  // The row holds a completion time from the first update, so this shows that an unset time erases
  // it and does not merely leave it alone.
  t.completed_at.reset();
  ASSERT_TRUE(r.update(ctx(), t));
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM human_tasks WHERE id = ? AND completed_at IS NULL",
                                      t.id.to_string()),
            1);
}

ORBANA_REPO_TEST_SUITE(HumanTaskRepoTest);

}  // namespace
}  // namespace orbana::repo
