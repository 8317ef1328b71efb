/*
 * Runs the human-task service on real repositories and a running hub with two recording
 * connections, so a test can check both the stored task and what the browsers were told. SetUp
 * builds from the hub upwards and TearDown takes the clients and the hub down again before the
 * base fixture ends. Tests open tasks mostly through ask, end them through the service, then
 * compare received events by order, type and payload. Events are read straight after a call
 * without waiting, so the tests rely on an announcement having reached the connections when the
 * call returns.
 */
#include "service/humantask/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "http/websocket.h"
#include "repo/human_task_repository.h"
#include "repo/project_repository.h"
#include "repo/test_conversation_data.h"
#include "repo/test_repo_fixture.h"
#include "repo/thread_repository.h"
#include "ws/engine/service_event_encoder.h"
#include "ws/hub.h"
#include "ws/test_recording_connection.h"

namespace orbana::humantask {
namespace {

using repo::testing::RepoTest;

using ws::testing::RecordingConnection;

class HumanTaskServiceTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before a thread is started on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    hub_thread_ = std::thread([this] { hub_.run(); });
    // Two browsers on different threads: global events reach both.
    for (auto* conn : {&browser_a_, &browser_b_}) *conn = std::make_shared<RecordingConnection>();
    clients_.push_back(std::make_shared<ws::Client>(hub_, browser_a_, "thread-a", "u1"));
    clients_.push_back(std::make_shared<ws::Client>(hub_, browser_b_, "thread-b", "u2"));
    // A failure here leaves svc_ null, which is harmless because gtest does not run the test body
    // after a fatal failure in SetUp.
    for (auto& c : clients_) ASSERT_TRUE(hub_.register_client(c));

    tasks_ = std::make_unique<repo::HumanTaskRepository>(base());
    threads_ = std::make_unique<repo::ThreadRepository>(base());
    projects_ = std::make_unique<repo::ProjectRepository>(base());
    svc_ = std::make_unique<Service>(*tasks_, threads_.get(), projects_.get(), &events_);
  }
  void TearDown() override {
    for (auto& c : clients_) hub_.unregister_client(c);
    // Has to come before the join, which waits for run() to return.
    hub_.stop();
    // TearDown also runs after a skipped SetUp, when the thread was never started and joining it
    // would throw.
    if (hub_thread_.joinable()) hub_thread_.join();
    RepoTest::TearDown();
  }

  // Stores an idle thread; a nil project_id makes one without a project. Uses EXPECT because
  // ASSERT cannot return from a function with a value.
  model::Thread make_thread(const Uuid& project_id, std::string name) {
    model::Thread t;
    t.id = Uuid::random();
    t.project_id = project_id;
    t.name = std::move(name);
    t.status = "idle";
    t.current_phase = "requirement";
    EXPECT_TRUE(threads_->create(ctx(), t));
    return t;
  }
  model::Project make_project(std::string name) {
    model::Project p = repo::testing::make_project(std::move(name));
    EXPECT_TRUE(projects_->create(ctx(), p));
    return p;
  }
  // Asks through the service and returns the task it gives, which is the earlier one while the
  // invocation still has a pending task. On failure the test is marked failed and goes on with a
  // default task.
  model::HumanTask ask(const Uuid& thread_id, const Uuid& invocation_id, std::string reason = "which db?") {
    auto t = svc_->create_task_from_waiting(ctx(), thread_id, invocation_id, agent_, "architect", reason);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : model::HumanTask{};
  }
  // A stored invocation: tasks refer to one.
  Uuid invocation() { return *Uuid::parse(insert_invocation_row()); }
  std::vector<std::string> types(const RecordingConnection& c) {
    std::vector<std::string> out;
    for (const auto& e : c.received()) out.push_back(e["type"]);
    return out;
  }

  // Members are destroyed in reverse order: the service goes before the repositories and encoder
  // it refers to, and the hub goes last.
  ws::Hub hub_;
  ws::ServiceEventEncoder events_{hub_};
  std::thread hub_thread_;
  std::shared_ptr<RecordingConnection> browser_a_, browser_b_;
  std::vector<std::shared_ptr<ws::Client>> clients_;
  std::unique_ptr<repo::HumanTaskRepository> tasks_;
  std::unique_ptr<repo::ThreadRepository> threads_;
  std::unique_ptr<repo::ProjectRepository> projects_;
  std::unique_ptr<Service> svc_;
  Uuid agent_ = Uuid::random();
};

TEST_P(HumanTaskServiceTest, SecondQuestionOfAnInvocationReturnsTheFirstTaskAndAnnouncesOnce) {
  const auto project = make_project("shop");
  const auto thread = make_thread(project.id, "checkout flow");
  const Uuid inv = invocation();

  const auto first = ask(thread.id, inv, "which db?");
  const auto second = ask(thread.id, inv, "and the cache?");
  // The second question yields the stored task as it is: its own reason is dropped, not merged or
  // written over the first.
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.wait_reason, "which db?");
  EXPECT_EQ(svc_->list(ctx(), model::HumanTaskStatus::Pending)->size(), 1u);

  // The clients were registered for "thread-a" and "thread-b", neither of them the task's thread,
  // so both receiving the event shows it is not sent by thread.
  for (const auto* browser : {browser_a_.get(), browser_b_.get()}) {
    const auto events = browser->received();
    ASSERT_EQ(events.size(), 1u);
    const Json& e = events[0];
    EXPECT_EQ(e["type"], "human_task_created");
    EXPECT_EQ(e["threadId"], "");
    // A present-day time in seconds is about 1'700'000'000, roughly a thousandth of this bound, so
    // the wrong unit fails.
    EXPECT_GT(e["timestamp"].get<std::int64_t>(), 1'600'000'000'000);  // milliseconds
    const Json& p = e["payload"];
    EXPECT_EQ(p["taskId"], first.id.to_string());
    EXPECT_EQ(p["threadId"], thread.id.to_string());
    EXPECT_EQ(p["invocationId"], inv.to_string());
    EXPECT_EQ(p["agentName"], "architect");
    EXPECT_EQ(p["waitReason"], "which db?");
    EXPECT_EQ(p["status"], "pending");
    EXPECT_EQ(p["projectId"], project.id.to_string());
    EXPECT_EQ(p["projectName"], "shop");
    EXPECT_EQ(p["threadName"], "checkout flow");
    EXPECT_EQ(p["createdAt"], format_rfc3339(first.created_at));
  }
}

TEST_P(HumanTaskServiceTest, TaskNamesDegradeWithoutProjectOrThread) {
  const auto orphan = make_thread(Uuid::nil(), "im chat");
  ask(orphan.id, invocation());
  ask(Uuid::random(), invocation());  // no such thread: created without names

  const auto events = browser_a_->received();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["payload"]["projectId"], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(events[0]["payload"]["projectName"], "");
  EXPECT_EQ(events[0]["payload"]["threadName"], "im chat");
  EXPECT_EQ(events[1]["payload"]["threadName"], "");

  // Without repositories and hub the task is still stored.
  Service bare(*tasks_, nullptr, nullptr, nullptr);
  auto t = bare.create_task_from_waiting(ctx(), orphan.id, invocation(), agent_, "a", "r");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->thread_name, "");
  // Still the two events from before: the service without an event port stored its task silently.
  EXPECT_EQ(browser_a_->received().size(), 2u);
}

TEST_P(HumanTaskServiceTest, CompletingAndCancelling) {
  const auto thread = make_thread(Uuid::nil(), "t");
  const Uuid inv = invocation();
  const auto done = ask(thread.id, inv);
  // Needs an invocation of its own, since a second question of inv would return the task already
  // pending.
  const auto cancelled = ask(thread.id, invocation());

  ASSERT_TRUE(svc_->complete(ctx(), done.id));
  ASSERT_TRUE(svc_->cancel_task(ctx(), cancelled.id));
  const auto c = svc_->get(ctx(), cancelled.id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, model::HumanTaskStatus::Cancelled);
  // Cancelling stamps completed_at too, so the field alone does not tell a completed task from a
  // cancelled one.
  EXPECT_TRUE(c->completed_at.has_value());
  EXPECT_EQ(svc_->get(ctx(), done.id)->status, model::HumanTaskStatus::Completed);

  struct Case {
    const char* name;
    Status got;
    std::string text;
  };
  // The three refused calls run while this list is built, before the events are counted below.
  const std::vector<Case> cases = {
      {"complete completed", svc_->complete(ctx(), done.id), "task is not in pending state: completed"},
      {"complete cancelled", svc_->complete(ctx(), cancelled.id), "task is not in pending state: cancelled"},
      {"cancel completed", svc_->cancel_task(ctx(), done.id), "task is not in pending state"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(k.got);
    EXPECT_EQ(k.got.error().message(), k.text);
    EXPECT_TRUE(is_not_pending(k.got.error()));
  }
  auto missing = svc_->complete(ctx(), Uuid::random());
  ASSERT_FALSE(missing);
  // Only the prefix is compared, because the repository's cause follows it.
  EXPECT_TRUE(missing.error().message().starts_with("task not found: ")) << missing.error().message();
  EXPECT_FALSE(is_not_pending(missing.error()));
  auto missing_cancel = svc_->cancel_task(ctx(), Uuid::random());
  ASSERT_FALSE(missing_cancel);
  EXPECT_FALSE(is_not_pending(missing_cancel.error()));

  const auto events = browser_b_->received();
  // Two created, one completed, one cancelled: the refused calls and those for unknown tasks
  // announced nothing.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2]["type"], "human_task_completed");
  // Comparing the whole dumped payload also catches an extra key. Completion names the invocation,
  // while cancelling names the task.
  EXPECT_EQ(dump_json(events[2]["payload"]), R"({"invocationId":")" + inv.to_string() + R"("})");
  EXPECT_EQ(events[3]["type"], "human_task_cancelled");
  EXPECT_EQ(dump_json(events[3]["payload"]),
            R"({"taskId":")" + cancelled.id.to_string() + R"(","status":"cancelled"})");

  auto stats = svc_->get_stats(ctx());
  ASSERT_TRUE(stats);
  // Indexing the map gives 0 for a missing status, so that fails the comparison instead of
  // crashing.
  EXPECT_EQ((*stats)["completed"], 1);
  EXPECT_EQ((*stats)["cancelled"], 1);
}

TEST_P(HumanTaskServiceTest, ReplyCompletesThePendingTaskAndAnnouncesEvenWhenNoneWaits) {
  const auto thread = make_thread(Uuid::nil(), "t");
  const Uuid inv = invocation();
  const auto t = ask(thread.id, inv);
  ASSERT_TRUE(svc_->complete_task_from_reply(ctx(), inv));
  EXPECT_EQ(svc_->get(ctx(), t.id)->status, model::HumanTaskStatus::Completed);
  // No task refers to this id, yet the call succeeds and accounts for the second
  // "human_task_completed" below.
  ASSERT_TRUE(svc_->complete_task_from_reply(ctx(), Uuid::random()));
  EXPECT_EQ(types(*browser_a_),
            (std::vector<std::string>{"human_task_created", "human_task_completed", "human_task_completed"}));
  // A new question after the answer is a new task.
  EXPECT_NE(ask(thread.id, inv).id, t.id);
}

// A stopped run's task is cancelled; an invocation with no pending task
// (none, or one answered first) is no failure and announces nothing.
TEST_P(HumanTaskServiceTest, StoppedRunCancelsItsPendingTaskOnly) {
  const auto thread = make_thread(Uuid::nil(), "t");
  const Uuid stopped = invocation();
  const Uuid answered = invocation();
  const auto t = ask(thread.id, stopped);
  const auto a = ask(thread.id, answered);
  // Answered before the cancel calls, so the cancel for this invocation finds nothing pending and
  // must leave the task Completed.
  ASSERT_TRUE(svc_->complete_task_from_reply(ctx(), answered));
  ASSERT_TRUE(svc_->cancel_tasks_of_invocation(ctx(), stopped));
  ASSERT_TRUE(svc_->cancel_tasks_of_invocation(ctx(), answered));
  ASSERT_TRUE(svc_->cancel_tasks_of_invocation(ctx(), Uuid::random()));
  EXPECT_EQ(svc_->get(ctx(), t.id)->status, model::HumanTaskStatus::Cancelled);
  EXPECT_EQ(svc_->get(ctx(), a.id)->status, model::HumanTaskStatus::Completed);
  EXPECT_EQ(types(*browser_a_), (std::vector<std::string>{"human_task_created", "human_task_created",
                                                          "human_task_completed", "human_task_cancelled"}));
}

TEST_P(HumanTaskServiceTest, ConcurrentQuestionsOfOneInvocationMakeOneTask) {
  const auto thread = make_thread(Uuid::nil(), "t");
  const Uuid inv = invocation();
  std::vector<std::thread> askers;
  // Sized up front so that each thread writes only its own element and needs no lock.
  std::vector<Uuid> ids(8);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // i is copied because the loop changes it while the threads run; the rest outlives them, as
    // they are joined below.
    askers.emplace_back([&, i] {
      auto t = svc_->create_task_from_waiting(ctx(), thread.id, inv, agent_, "a", "q");
      if (t) ids[i] = t->id;
    });
  }
  for (auto& a : askers) a.join();
  // Ids alone would also match if every call had failed and left its default, so the pending count
  // after this is needed as well.
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(svc_->list(ctx(), model::HumanTaskStatus::Pending)->size(), 1u);
  // Eight askers, one event: the seven that were given the existing task announced nothing.
  EXPECT_EQ(browser_a_->received().size(), 1u);
}

ORBANA_REPO_TEST_SUITE(HumanTaskServiceTest);

}  // namespace
}  // namespace orbana::humantask
