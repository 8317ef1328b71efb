/*
 * Runs the processor and enqueue_a2a_targets against a live queue, registry and task pool, with
 * the agent start replaced by a fake. A test queues entries, triggers a start or a hand-off and
 * then checks the recorded starts, the queue and the announced events. Because starts run on pool
 * threads, their results are awaited with eventually. A held role keeps its start open, and with
 * it the slot, so a test can look at the state in between. The trigger gets a fake clock, while
 * the processor runs on the system clock.
 */
#include "service/a2a/queue_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/test_wait.h"
#include "base/time.h"
#include "repo/agent_config_repository.h"
#include "repo/test_repo_fixture.h"
#include "service/a2a/a2a_trigger.h"
#include "service/a2a/invocation_registry.h"
#include "service/agent/test_engine.h"
#include "ws/engine/service_event_encoder.h"

namespace orbana::a2a {
namespace {

using namespace std::chrono_literals;
using orbana::testing_support::eventually;
using repo::testing::RepoTest;

const Uuid kProcessorThread = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const std::string kProcessorThreadText = kProcessorThread.to_string();

// The spawn function: records every start and holds the starts of the roles
// it is told to hold until they are let go.
class Spawns {
 public:
  SpawnAgentFn fn() {
    return [this](const ContextPtr&, const Uuid& thread, std::string_view role_id, std::string_view content) -> Status {
      std::unique_lock l(mu_);
      // Recorded before the wait, so a held start already counts: a test that sees count() rise
      // knows the start is under way and, for the processor's starts, that the slot is taken.
      calls_.push_back(std::string(role_id) + ":" + std::string(content));
      EXPECT_EQ(thread, kProcessorThread);
      cv_.notify_all();
      // Waiting gives up mu_, so other roles' starts can be recorded and let_go can get in
      // meanwhile.
      cv_.wait(l, [&] { return !held_.contains(std::string(role_id)); });
      if (failing_.contains(std::string(role_id))) return fail("no such agent");
      return {};
    };
  }
  void hold(const std::string& role_id) {
    std::lock_guard l(mu_);
    held_.insert(role_id);
  }
  void let_go(const std::string& role_id) {
    std::lock_guard l(mu_);
    held_.erase(role_id);
    cv_.notify_all();
  }
  void fail_for(const std::string& role_id) {
    std::lock_guard l(mu_);
    failing_.insert(role_id);
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::size_t count() const { return calls().size(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::set<std::string> failing_;
  std::vector<std::string> calls_;
};

class QueueProcessorTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before base() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    configs_ = std::make_unique<repo::AgentConfigRepository>(base());
    processor_ = std::make_unique<QueueProcessor>(QueueProcessorDeps{
        .queue = &queue_,
        .registry = &registry_,
        .events = &service_events_,
        .spawn_agent = spawns_.fn(),
        .message_updater = {},
        .pool = &pool_,
        .clock = &Clock::system(),
    });
  }
  void TearDown() override {
    // Held starts are let go first, since a task still waiting in the spawn function would occupy
    // its pool thread for ever.
    for (const auto& role_id : {cat1_, cat2_, cat3_}) spawns_.let_go(role_id);
    // The pool goes down before the processor is destroyed, as its tasks call into it. After a
    // skipped SetUp this still runs, and the resets then act on empty pointers.
    pool_.shutdown();
    processor_.reset();
    configs_.reset();
    RepoTest::TearDown();
  }

  std::string add_config(const std::string& role, const std::string& name) {
    model::AgentRoleConfig c;
    c.id = Uuid::random();
    c.name = name;
    c.role = role;
    c.created_at = c.updated_at = std::chrono::system_clock::now();
    auto st = configs_->create(ctx(), c);
    EXPECT_TRUE(st) << st.error().message();
    return c.id.to_string();
  }

  // An agent-sourced auto-execute entry, as the hand-off makes them.
  EntryPtr queue_for(const std::string& role_id, const std::string& content, const std::string& user = "u1") {
    QueueEntry e;
    e.thread_id = kProcessorThread;
    e.user_id = user;
    e.content = content;
    e.source = "agent";
    e.intent = "execute";
    e.target_agents = {role_id};
    e.auto_execute = true;
    // Each entry is stamped one second after the one before, so entries never share a creation
    // time and their age follows the order of the calls, whatever the clock's resolution.
    e.created_at = next_time_;
    next_time_ += 1s;
    return queue_.enqueue(std::move(e)).entry;
  }

  // Uses the fixture's fake clock, so a test can compare event timestamps exactly; queue, registry
  // and spawn function are the ones the processor has.
  A2ATriggerDeps trigger_deps() {
    return {.registry = &registry_,
            .spawn_agent = spawns_.fn(),
            .events = &service_events_,
            .queue = &queue_,
            .human_task_svc = nullptr,
            .agent_config_repo = configs_.get(),
            .pool = &pool_,
            .clock = &clock_};
  }
  A2ATriggerOptions options(std::vector<std::string> targets, std::string user = "u1") {
    return {.target_roles = std::move(targets),
            .content = "please review",
            .user_id = std::move(user),
            .thread_id = kProcessorThread,
            .caller_role_id = "caller",
            .parent_invocation_id = std::nullopt};
  }

  std::vector<Json> queue_events(const std::string& action) {
    std::vector<Json> out;
    for (const auto& e : events_.events()) {
      if (e.type == "queue_updated" && e.payload.value("action", "") == action) out.push_back(e.payload);
    }
    return out;
  }

  const std::string cat1_ = Uuid::random().to_string();
  const std::string cat2_ = Uuid::random().to_string();
  const std::string cat3_ = Uuid::random().to_string();
  Clock::WallTime next_time_ = std::chrono::system_clock::now();
  FakeClock clock_;
  // Four threads leave two free while two starts are held. The pool is declared before the queue,
  // registry and spawns its tasks use and so outlives them, which is why TearDown shuts it down
  // early.
  TaskPool pool_{4, "a2a-test"};
  InvocationQueue queue_;
  InvocationRegistry registry_;
  agent::testing::EventRecorder events_;
  ws::ServiceEventEncoder service_events_{events_};
  Spawns spawns_;
  std::unique_ptr<repo::AgentConfigRepository> configs_;
  std::unique_ptr<QueueProcessor> processor_;
};

TEST_P(QueueProcessorTest, TwoCatsStartInOneCallWhileASecondEntryOfTheSameCatWaits) {
  spawns_.hold(cat1_);
  spawns_.hold(cat2_);
  queue_for(cat1_, "first for 1");
  queue_for(cat2_, "only for 2", "u2");
  queue_for(cat1_, "second for 1", "u2");

  ASSERT_TRUE(processor_->try_auto_execute(ctx(), kProcessorThread));
  ASSERT_TRUE(eventually([&] { return spawns_.count() == 2; }));
  auto calls = spawns_.calls();
  // Two pool threads record the starts in either order, and the role ids are random, so both lists
  // are sorted before they are compared.
  std::sort(calls.begin(), calls.end());
  auto want = std::vector<std::string>{cat1_ + ":first for 1", cat2_ + ":only for 2"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(calls, want);

  // A second trigger while role 1's slot is held starts nothing more.
  ASSERT_TRUE(processor_->try_auto_execute(ctx(), kProcessorThread));
  // That nothing starts cannot be awaited, so a wrong third start gets 50 ms to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(spawns_.count(), 2u);
  EXPECT_TRUE(queue_.has_queued_agent(kProcessorThreadText, cat1_));

  spawns_.let_go(cat1_);
  spawns_.let_go(cat2_);
  // No trigger follows: the tasks themselves start the waiting entry once role 1's slot is free.
  ASSERT_TRUE(eventually([&] { return spawns_.count() == 3 && !queue_.has_queued_for_thread(kProcessorThreadText); }));
  EXPECT_EQ(spawns_.calls().back(), cat1_ + ":second for 1");
  ASSERT_TRUE(eventually([&] { return queue_events("completed").size() == 3; }));
  for (const auto& p : queue_events("completed")) EXPECT_EQ(p["status"], "succeeded");
  EXPECT_TRUE(eventually([&] { return queue_.list(kProcessorThread, "u1").empty() && queue_.list(kProcessorThread, "u2").empty(); }));
}

// The entry skipped while its role's slot was held starts when the slot is
// released, with no further trigger: the search after a start runs while
// the slot is still held and cannot start it.
TEST_P(QueueProcessorTest, ReleasingASlotStartsTheCatsNextEntry) {
  spawns_.hold(cat1_);
  queue_for(cat1_, "one");
  queue_for(cat1_, "two", "u2");
  ASSERT_TRUE(processor_->try_auto_execute(ctx(), kProcessorThread));
  ASSERT_TRUE(eventually([&] { return spawns_.count() == 1; }));

  spawns_.let_go(cat1_);
  ASSERT_TRUE(eventually([&] { return spawns_.count() == 2; }));
  // The order is certain here: the second start needs the slot that the first frees only when it
  // is done.
  EXPECT_EQ(spawns_.calls(), (std::vector<std::string>{cat1_ + ":one", cat1_ + ":two"}));
  EXPECT_TRUE(eventually([&] { return queue_events("completed").size() == 2; }));

  // A failed start removes its entry, and the next one still gets its turn.
  spawns_.fail_for(cat2_);
  queue_for(cat2_, "a");
  queue_for(cat2_, "b", "u2");
  ASSERT_TRUE(processor_->try_auto_execute(ctx(), kProcessorThread));
  // The totals include the first half: 2 starts and 2 events, plus those of a and b, which both
  // fail, make 4 of each.
  ASSERT_TRUE(eventually([&] { return spawns_.count() == 4 && queue_events("completed").size() == 4; }));
  // Index 2 is the event of a, since the two earlier successes were awaited before it was queued.
  EXPECT_EQ(queue_events("completed")[2]["status"], "failed");
  EXPECT_TRUE(eventually([&] { return !queue_.has_queued_for_thread(kProcessorThreadText); }));
}

TEST_P(QueueProcessorTest, EnqueueTargetsSkipsHumansDeduplicatesAndStopsAtDepthTen) {
  const std::string human = add_config("human", "Reviewer Person");
  const std::string dev = add_config("developer", "Dev");
  // Eight agent entries of the thread already, of several users and
  // statuses.
  for (int i = 0; i < 8; ++i) queue_for(Uuid::random().to_string(), "old", "u" + std::to_string(i % 3));
  // One entry is now processing and must still count: 8 plus the developer and role 3 make 10.
  ASSERT_TRUE(queue_.mark_processing(kProcessorThread, "u0"));

  auto upper = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
  };
  const A2AResult r = enqueue_a2a_targets(
      ctx(), trigger_deps(), options({"not-a-uuid", upper(human), upper(dev), dev, cat3_, cat1_}));

  // The human role is listed in lower case and queued for nobody; the
  // developer is queued once, in lower case, whatever the spelling; role 3
  // fills the tenth place and role 1 comes after the depth is reached.
  EXPECT_FALSE(r.fallback);
  EXPECT_EQ(r.enqueued, (std::vector<std::string>{human, dev, cat3_}));
  EXPECT_EQ(queue_.count_agent_entries_for_thread(kProcessorThreadText), 10u);
  EXPECT_FALSE(queue_.has_queued_agent(kProcessorThreadText, human));
  EXPECT_FALSE(queue_.has_queued_agent(kProcessorThreadText, cat1_));
  const auto announced = queue_events("enqueued");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["enqueued"], Json::array({dev, cat3_}));
  const auto list = queue_.list(kProcessorThread, "u1");
  // Guards the index below, as size() - 2 would wrap around on a shorter list. The developer was
  // queued just before role 3, so its entry is next to last.
  ASSERT_GE(list.size(), 2u);
  const QueueEntry& queued_dev = list[list.size() - 2];
  EXPECT_EQ(queued_dev.target_agents, (std::vector<std::string>{dev}));
  EXPECT_EQ(queued_dev.content, "please review");
  EXPECT_EQ(queued_dev.caller_agent_id, "caller");
  EXPECT_TRUE(queued_dev.auto_execute);
  EXPECT_EQ(spawns_.count(), 0u);  // queuing starts nothing by itself
}

TEST_P(QueueProcessorTest, AFullSubQueueIsListedButNotAnnounced) {
  // The default user u1 is also the one in options(): with 4 entries waiting, role 1 becomes the
  // fifth and role 2 is refused, though the thread is far from ten.
  for (int i = 0; i < 4; ++i) queue_for(Uuid::random().to_string(), "old");
  const A2AResult r = enqueue_a2a_targets(ctx(), trigger_deps(), options({cat1_, cat2_}));
  EXPECT_EQ(r.enqueued, (std::vector<std::string>{cat1_, cat2_}));
  EXPECT_TRUE(queue_.has_queued_agent(kProcessorThreadText, cat1_));
  EXPECT_FALSE(queue_.has_queued_agent(kProcessorThreadText, cat2_));
  const auto announced = queue_events("enqueued");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["enqueued"], Json::array({cat1_}));
  for (const auto& e : events_.events()) {
    if (e.type == "queue_updated") {
      EXPECT_EQ(e.timestamp, unix_millis(clock_.now()));
    }
  }

  // Everything refused: no event at all.
  enqueue_a2a_targets(ctx(), trigger_deps(), options({cat3_}));
  EXPECT_EQ(queue_events("enqueued").size(), 1u);
}

TEST_P(QueueProcessorTest, WithoutAQueueTargetsStartDirectlyUnlessTheirCatRuns) {
  // Role 2 counts as running in the thread, so it is left out; "bad" is dropped as no UUID, which
  // leaves role 1.
  registry_.add(Uuid::random(), kProcessorThread, cat2_, "u1");
  A2ATriggerDeps deps = trigger_deps();
  deps.queue = nullptr;
  const A2AResult r = enqueue_a2a_targets(ctx(), deps, options({cat1_, cat2_, "bad"}));
  EXPECT_TRUE(r.fallback);
  // Without a queue, enqueued names the roles started directly.
  EXPECT_EQ(r.enqueued, (std::vector<std::string>{cat1_}));
  ASSERT_TRUE(eventually([&] { return spawns_.count() == 1; }));
  EXPECT_EQ(spawns_.calls()[0], cat1_ + ":please review");
  EXPECT_TRUE(queue_events("enqueued").empty());
}

ORBANA_REPO_TEST_SUITE(QueueProcessorTest);

}  // namespace
}  // namespace orbana::a2a
