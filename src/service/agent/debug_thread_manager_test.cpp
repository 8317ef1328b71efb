#include "service/agent/debug_thread_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/test_wait.h"
#include "http/websocket.h"
#include "log/logger.h"
#include "log/test_memory_sink.h"
#include "service/agent/test_builders.h"
#include "ws/engine/service_event_encoder.h"
#include "ws/hub.h"
#include "ws/test_recording_connection.h"

namespace orbana::agent {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

using ws::testing::RecordingConnection;

using log::testing::MemorySink;
using testing::user_message;

class DebugThreadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_loop_ = std::thread([this] { hub_.run(); });
  }
  void TearDown() override {
    manager_.stop();
    for (const auto& c : clients_) hub_.unregister_client(c);
    hub_.stop();
    hub_loop_.join();
    timers_.shutdown();
  }

  // A browser registered under the id text.
  std::shared_ptr<RecordingConnection> browser(const std::string& thread_id) {
    auto conn = std::make_shared<RecordingConnection>();
    auto client = std::make_shared<ws::Client>(hub_, conn, thread_id, "user");
    EXPECT_TRUE(hub_.register_client(client));
    clients_.push_back(client);
    return conn;
  }

  std::int64_t now_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  }

  FakeClock clock_;
  TimerService timers_{clock_, "debug-test"};
  ws::Hub hub_;
  std::thread hub_loop_;
  std::vector<std::shared_ptr<ws::Client>> clients_;
  std::shared_ptr<MemorySink> log_ = std::make_shared<MemorySink>();
  log::Logger logger_{log::Level::Debug, std::vector<log::Output>{{log_, log::Encoding::Json, false}}, log_};
  ws::ServiceEventEncoder events_{hub_};
  DebugThreadManager manager_{&events_, timers_, logger_, clock_};
};

TEST_F(DebugThreadManagerTest, ThreadRecordAndMissingIds) {
  const DebugThread t = manager_.create_thread("/work/demo");
  EXPECT_EQ(t.status, "idle");
  EXPECT_EQ(t.created_at, clock_.now());
  EXPECT_TRUE(t.messages.empty());
  EXPECT_EQ(t.project_path, "/work/demo");
  EXPECT_NE(manager_.create_thread("").id, t.id);

  manager_.add_message(t.id, user_message("first"));
  const auto snapshot = manager_.get_thread(t.id);
  manager_.add_message(t.id, user_message("second"));
  manager_.set_status(t.id, "anything goes");

  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->messages.size(), 1u);  // a copy, untouched by later changes
  EXPECT_EQ(snapshot->status, "idle");
  const auto now = manager_.get_thread(t.id);
  ASSERT_TRUE(now);
  ASSERT_EQ(now->messages.size(), 2u);
  EXPECT_EQ(now->messages[0]->content, "first");
  EXPECT_EQ(now->messages[1]->content, "second");
  EXPECT_EQ(now->status, "anything goes");

  const Uuid missing = Uuid::random();
  manager_.add_message(missing, user_message("lost"));
  manager_.set_status(missing, "idle");
  manager_.set_project_path(missing, "/x");
  EXPECT_FALSE(manager_.get_thread(missing));
  EXPECT_EQ(manager_.get_project_path(missing), "");
  EXPECT_FALSE(manager_.register_run_cancel(missing, [] {}));
}

TEST_F(DebugThreadManagerTest, ProjectPathChangesOnlyToANewNonEmptyPath) {
  struct Case {
    const char* initial;
    const char* set;
    const char* expected;
  } cases[] = {
      {"/a", "", "/a"},
      {"/a", "/a", "/a"},
      {"/a", "/b", "/b"},
      {"", "/b", "/b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.initial) + " <- " + c.set);
    const Uuid id = manager_.create_thread(c.initial).id;
    manager_.set_project_path(id, c.set);
    EXPECT_EQ(manager_.get_project_path(id), c.expected);
  }
}

TEST_F(DebugThreadManagerTest, TryStartExecutionAcceptsOnlyIdleOrCompleted) {
  struct Case {
    const char* status;
    bool starts;
  } cases[] = {
      {"idle", true}, {"completed", true}, {"running", false}, {"error", false}, {"Idle", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const Uuid id = manager_.create_thread("").id;
    manager_.set_status(id, c.status);
    EXPECT_EQ(manager_.try_start_execution(id), c.starts);
    EXPECT_EQ(manager_.get_thread(id)->status, c.starts ? "running" : c.status);
  }

  // The life of one thread: a finished run lets the next start, a failed
  // one ends the conversation for good.
  const Uuid id = manager_.create_thread("").id;
  EXPECT_TRUE(manager_.try_start_execution(id));
  EXPECT_FALSE(manager_.try_start_execution(id));
  manager_.set_status(id, "completed");
  EXPECT_TRUE(manager_.try_start_execution(id));
  manager_.set_status(id, "error");
  EXPECT_FALSE(manager_.try_start_execution(id));
  EXPECT_FALSE(manager_.try_start_execution(id));
  EXPECT_FALSE(manager_.try_start_execution(Uuid::random()));
}

TEST_F(DebugThreadManagerTest, OfRacingStartsExactlyOneWins) {
  constexpr int kRacers = 8;
  for (int round = 0; round < 50; ++round) {
    const Uuid id = manager_.create_thread("").id;
    std::atomic<int> winners = 0;
    std::barrier start(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&] {
        start.arrive_and_wait();
        if (manager_.try_start_execution(id)) ++winners;
      });
    }
    for (auto& r : racers) r.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
  }
}

TEST_F(DebugThreadManagerTest, SweepRemovesThreadsOlderThanTwoHoursAndCancelsTheirRuns) {
  // The sweep runs on the grid start + k * 30 min. Creating the threads at
  // 29 and 31 minutes makes them 2 h 1 min and 1 h 59 min old at the sweep
  // of 2 h 30 min.
  clock_.advance(29min);
  const Uuid old_id = manager_.create_thread("").id;
  clock_.advance(2min);
  const Uuid young_id = manager_.create_thread("").id;
  const std::string old_text = old_id.to_string();
  auto old_browser = browser(old_text);
  auto young_browser = browser(young_id.to_string());

  std::atomic<int> old_cancelled = 0;
  std::atomic<int> young_cancelled = 0;
  ASSERT_TRUE(manager_.try_start_execution(old_id));  // running threads expire too
  ASSERT_TRUE(manager_.register_run_cancel(old_id, [&] { ++old_cancelled; }));
  ASSERT_TRUE(manager_.register_run_cancel(young_id, [&] { ++young_cancelled; }));

  clock_.advance(2h - 1min);  // to 2 h 30 min: one sweep (the missed ones are skipped)
  ASSERT_TRUE(eventually([&] { return !manager_.get_thread(old_id); }));
  // The sweep decides every thread under one lock: the young one's fate is
  // settled once the old one is gone.
  EXPECT_TRUE(manager_.get_thread(young_id));
  ASSERT_TRUE(eventually([&] { return old_cancelled == 1; }));
  const std::int64_t swept_at = now_seconds();

  ASSERT_TRUE(eventually([&] { return old_browser->received().size() == 1; }));
  const Json expired = old_browser->received()[0];
  EXPECT_EQ(expired["type"], "thread_expired");
  EXPECT_EQ(expired["threadId"], "");
  EXPECT_EQ(expired["timestamp"], swept_at);
  EXPECT_EQ(expired["payload"], (Json{{"threadId", old_text}, {"message", "调试会话已过期，请重新开始"}}));

  // What was the thread's is gone: a run still working in it changes nothing.
  manager_.set_status(old_id, "completed");
  EXPECT_FALSE(manager_.try_start_execution(old_id));
  EXPECT_FALSE(manager_.get_thread(old_id));

  clock_.advance(30min);  // 2 h 29 min old at this sweep
  ASSERT_TRUE(eventually([&] { return !manager_.get_thread(young_id); }));
  ASSERT_TRUE(eventually([&] { return young_browser->received().size() == 1; }));
  // The sweep cancels after it has announced, so the cancel may come later.
  EXPECT_TRUE(eventually([&] { return young_cancelled == 1; }));
  EXPECT_EQ(old_cancelled, 1);
}

TEST_F(DebugThreadManagerTest, AThreadOfExactlyTwoHoursIsNotYetExpired) {
  const Uuid id = manager_.create_thread("").id;
  clock_.advance(2h);  // the sweep at 2 h sees an age of exactly 2 h
  manager_.cleanup();
  EXPECT_TRUE(manager_.get_thread(id));
  clock_.advance(1ns);
  manager_.cleanup();
  EXPECT_FALSE(manager_.get_thread(id));
}

TEST_F(DebugThreadManagerTest, BroadcastsCarryUnixSecondsAndTheirPayloads) {
  const std::string id = Uuid::random().to_string();  // no thread needed
  auto conn = browser(id);

  // Ids that do not parse send nothing; only the chunk's complaint is logged.
  manager_.broadcast_chunk("not-a-uuid", "inv", "agent", "Name", "lost");
  manager_.broadcast_message("not-a-uuid", "m", "a", "n", "r", "lost");
  manager_.broadcast_error("not-a-uuid", "lost");

  manager_.broadcast_chunk(id, "inv-1", "agent-1", "Coder", "héllo");
  manager_.broadcast_message(id, "msg-1", "agent-1", "Coder", "developer", "done");
  manager_.broadcast_error(id, "it broke");

  ASSERT_TRUE(eventually([&] { return conn->received().size() == 3; }));
  const auto got = conn->received();
  const Json expected[] = {
      {{"type", "agent_output_chunk"},
       {"threadId", id},
       {"timestamp", now_seconds()},
       {"payload", {{"chunk", "héllo"}, {"invocationId", "inv-1"}, {"agentId", "agent-1"}, {"agentName", "Coder"}}}},
      {{"type", "agent_message"},
       {"threadId", id},
       {"timestamp", now_seconds()},
       {"payload",
        {{"messageId", "msg-1"},
         {"agentId", "agent-1"},
         {"agentName", "Coder"},
         {"agentRole", "developer"},
         {"content", "done"}}}},
      {{"type", "system_message"},
       {"threadId", id},
       {"timestamp", now_seconds()},
       {"payload", {{"content", "it broke"}, {"level", "error"}}}},
  };
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << i;
  // Seconds, where project-thread events carry milliseconds.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
  EXPECT_EQ(got[0]["timestamp"].get<std::int64_t>(), millis / 1000);

  std::vector<Json> errors;
  for (const Json& e : log_->entries()) {
    if (e["level"] == "ERROR") errors.push_back(e);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["msg"], "BroadcastChunk: Invalid threadID");
  EXPECT_EQ(errors[0]["threadID"], "not-a-uuid");
  EXPECT_TRUE(errors[0].contains("error"));
  bool chunk_logged = false;
  for (const Json& e : log_->entries()) {
    if (e["msg"] == "BroadcastChunk" && e["threadID"] == id) {
      chunk_logged = true;
      EXPECT_EQ(e["chunkLen"], 6);  // bytes, not characters
      EXPECT_EQ(e["wsHubNil"], "false");
    }
  }
  EXPECT_TRUE(chunk_logged);
}

TEST_F(DebugThreadManagerTest, WithoutAHubNothingIsSentAndTheSweepStillRuns) {
  std::atomic<bool> cancelled = false;  // outlives the manager, which may still call it
  DebugThreadManager lone(nullptr, timers_, logger_, clock_);
  const Uuid id = lone.create_thread("").id;
  ASSERT_TRUE(lone.register_run_cancel(id, [&] { cancelled = true; }));

  lone.broadcast_error(id.to_string(), "nobody listens");
  const auto entries = log_->entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back()["msg"], "Broadcast: wsHub is nil");
  EXPECT_EQ(entries.back()["level"], "ERROR");
  EXPECT_EQ(entries.back()["msgType"], "system_message");

  clock_.advance(2h + 30min);
  EXPECT_TRUE(eventually([&] { return !lone.get_thread(id) && cancelled; }));
}

TEST_F(DebugThreadManagerTest, StopEndsTheSweepAndCancelsRunsOnce) {
  const Uuid a = manager_.create_thread("").id;
  const Uuid b = manager_.create_thread("").id;
  std::atomic<int> ended_run = 0, current_run = 0, other_run = 0, late_run = 0;
  // A run that ended unregisters; its stale token must not drop the next
  // run's registration.
  const auto first = manager_.register_run_cancel(a, [&] { ++ended_run; });
  ASSERT_TRUE(first);
  const auto second = manager_.register_run_cancel(a, [&] { ++current_run; });
  ASSERT_TRUE(second);
  manager_.unregister_run_cancel(a, *first);
  ASSERT_TRUE(manager_.register_run_cancel(b, [&] { ++other_run; }));

  manager_.stop();
  manager_.stop();
  EXPECT_EQ(ended_run, 0);
  EXPECT_EQ(current_run, 1);
  EXPECT_EQ(other_run, 1);

  // A run starting during shut-down is cancelled at once.
  EXPECT_FALSE(manager_.register_run_cancel(a, [&] { ++late_run; }));
  EXPECT_EQ(late_run, 1);

  // The threads stay and keep working, but no sweep comes any more. The
  // marker is due after the sweep would have been, and the timer runs due
  // callbacks in order.
  manager_.set_status(a, "completed");
  EXPECT_TRUE(manager_.try_start_execution(a));
  std::atomic<bool> marker = false;
  timers_.schedule_at(clock_.mono_now() + 3h + 1ms, [&] { marker = true; });
  clock_.advance(3h + 1ms);
  ASSERT_TRUE(eventually([&] { return marker.load(); }));
  EXPECT_TRUE(manager_.get_thread(a));
  EXPECT_TRUE(manager_.get_thread(b));
}

}  // namespace
}  // namespace orbana::agent
