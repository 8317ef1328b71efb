/*
 * Sends requests to the human-task routes over a real repository and service, and checks status
 * codes, bodies and error texts. The fixture builds repository, service and handler, each on top
 * of the one before, and opens the routes; the objects stay in members because the routes keep
 * using them. Tests seed tasks by calling the service directly, then act through the routes, so
 * both sides meet in the one database that base() gives.
 */
#include "api/human_task_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/test_api_fixture.h"
#include "repo/human_task_repository.h"
#include "repo/test_conversation_data.h"
#include "repo/thread_repository.h"

namespace orbana::api {
namespace {

using testing::kUnknownId;

class HumanTaskHandlerTest : public testing::ApiTest {
 protected:
  void mount(http::RouteGroup& api) override {
    repo_ = std::make_unique<repo::HumanTaskRepository>(base());
    // Only the repository is real; the paths these tests take work with the other three arguments
    // null.
    svc_ = std::make_unique<humantask::Service>(*repo_, nullptr, nullptr, nullptr);
    handler_ = std::make_unique<HumanTaskHandler>(*svc_);
    handler_->register_routes(api);
  }
  void TearDown() override {
    // The base is torn down first, while the handler its routes point to still lives; the rest
    // then go in reverse order of building, since each refers to the next.
    ApiTest::TearDown();
    handler_.reset();
    svc_.reset();
    repo_.reset();
  }

  // A pending task of a new invocation in a new thread; returns {task id,
  // invocation id}.
  std::pair<std::string, std::string> add_task() {
    auto thread = repo::testing::make_thread(Uuid::random());
    EXPECT_TRUE(repo::ThreadRepository(base()).create(ctx(), thread));
    const Uuid invocation = Uuid::parse(insert_invocation_row()).value();
    auto t = svc_->create_task_from_waiting(ctx(), thread.id, invocation, Uuid::random(), "Dev", "needs a key");
    // The message is evaluated only when the expectation fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(t) << t.error().message();
    // A failed expectation does not stop the helper, so a failed create yields an empty task id
    // instead of reading through the result.
    return {t ? t->id.to_string() : "", invocation.to_string()};
  }

  std::unique_ptr<repo::HumanTaskRepository> repo_;
  std::unique_ptr<humantask::Service> svc_;
  std::unique_ptr<HumanTaskHandler> handler_;
};

TEST_P(HumanTaskHandlerTest, ListsByStatusAndCounts) {
  // With no tasks the list is an empty array and the counts an empty object, neither of them null.
  EXPECT_EQ(call("GET", "/human-tasks", 200), Json::array());
  EXPECT_EQ(call("GET", "/human-tasks/stats", 200), Json::object());
  const auto [first, inv1] = add_task();
  const auto [second, inv2] = add_task();

  const Json pending = call("GET", "/human-tasks", 200);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["waitReason"], "needs a key");
  // Only statuses that have tasks appear: two pending give one key, with no zero for completed or
  // cancelled.
  EXPECT_EQ(call("GET", "/human-tasks/stats", 200), Json({{"pending", 2}}));
  // "Pending" shows that case matters, and the empty value that a present but blank status is
  // refused, though leaving the key out is accepted.
  for (const char* bad : {"done", "Pending", ""}) {
    EXPECT_EQ(error_of("GET", std::string("/human-tasks?status=") + bad, 400), "invalid status value") << bad;
  }
  EXPECT_EQ(call("GET", "/human-tasks?status=cancelled", 200), Json::array());

  EXPECT_EQ(call("GET", "/human-tasks/" + first, 200)["id"], first);
  EXPECT_EQ(error_of("GET", "/human-tasks/" + std::string(kUnknownId), 404), "task not found");
  EXPECT_EQ(error_of("GET", "/human-tasks/nope", 400), "invalid id");

  // Makes the store fail under both reads; it comes last because no later step could use the
  // table.
  exec("DROP TABLE human_tasks");
  EXPECT_FALSE(error_of("GET", "/human-tasks", 500).empty());
  EXPECT_FALSE(error_of("GET", "/human-tasks/stats", 500).empty());
}

TEST_P(HumanTaskHandlerTest, OnlyPendingTasksChangeAndOtherFailuresAre500) {
  // Two tasks are needed because a task leaves the pending state only once.
  const auto [done, done_inv] = add_task();
  const auto [dropped, dropped_inv] = add_task();
  EXPECT_EQ(call("PUT", "/human-tasks/" + done + "/complete", 200), Json({{"status", "completed"}}));
  EXPECT_EQ(call("PUT", "/human-tasks/" + dropped + "/cancel", 200), Json({{"status", "cancelled"}}));
  EXPECT_EQ(call("GET", "/human-tasks?status=completed", 200)[0]["id"], done);
  EXPECT_EQ(call("GET", "/human-tasks?status=cancelled", 200)[0]["id"], dropped);
  EXPECT_EQ(call("GET", "/human-tasks/stats", 200), Json({{"cancelled", 1}, {"completed", 1}}));

  // Completing names the state the task is in, cancelling does not; the two texts are pinned
  // separately.
  EXPECT_EQ(error_of("PUT", "/human-tasks/" + done + "/complete", 400), "task is not in pending state: completed");
  EXPECT_EQ(error_of("PUT", "/human-tasks/" + done + "/cancel", 400), "task is not in pending state");
  EXPECT_EQ(error_of("PUT", "/human-tasks/" + dropped + "/complete", 400), "task is not in pending state: cancelled");

  // rfind from position 0 tests a prefix, leaving the rest of the text open. An unknown id is 500
  // here, where reading one gives 404.
  EXPECT_EQ(error_of("PUT", "/human-tasks/" + std::string(kUnknownId) + "/complete", 500).rfind("task not found: ", 0),
            0u);
  EXPECT_EQ(error_of("PUT", "/human-tasks/" + std::string(kUnknownId) + "/cancel", 500).rfind(
                "human task not found: ", 0),
            0u);
  EXPECT_EQ(error_of("PUT", "/human-tasks/x/complete", 400), "invalid id");
  EXPECT_EQ(error_of("PUT", "/human-tasks/x/cancel", 400), "invalid id");
}

TEST_P(HumanTaskHandlerTest, CompletingByInvocationFinishesItsPendingTasks) {
  const auto [task, invocation] = add_task();
  EXPECT_EQ(call("PUT", "/human-tasks/invocation/" + invocation + "/complete", 200), Json({{"status", "completed"}}));
  // The route took the invocation's id, so the task is read by its own id to show that it was
  // reached.
  EXPECT_EQ(call("GET", "/human-tasks/" + task, 200)["status"], "completed");
  // Nothing pending any more, or never anything: still fine.
  EXPECT_EQ(call("PUT", "/human-tasks/invocation/" + invocation + "/complete", 200), Json({{"status", "completed"}}));
  EXPECT_EQ(call("PUT", "/human-tasks/invocation/" + std::string(kUnknownId) + "/complete", 200),
            Json({{"status", "completed"}}));
  EXPECT_EQ(error_of("PUT", "/human-tasks/invocation/x/complete", 400), "invalid invocation id");
}

ORBANA_API_SQLITE_TEST_SUITE(HumanTaskHandlerTest);

}  // namespace
}  // namespace orbana::api
