#include "ws/hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "log/test_memory_sink.h"
#include "ws/test_recording_connection.h"

namespace orbana::ws {
namespace {

using namespace std::chrono_literals;

TEST(HubTest, ThreadBroadcastWaitsOnlyWhileTheQueueIsFull) {
  Hub hub;  // its loop is not running yet, so nothing leaves the queue
  const events::WSMessage m{"agent_status", "", 1, Json::object()};
  for (std::size_t i = 0; i < Hub::kBroadcastQueueSize; ++i) hub.broadcast_to_thread("t", m);

  auto blocked = std::async(std::launch::async, [&] { hub.broadcast_to_thread("t", m); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);

  std::thread loop([&] { hub.run(); });
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  hub.stop();
  loop.join();
}

TEST(HubTest, StopReleasesEveryoneWaitingOnTheLoop) {
  Hub hub;  // never run
  const events::WSMessage m{"x", "", 1, Json::object()};
  for (std::size_t i = 0; i < Hub::kBroadcastQueueSize; ++i) hub.broadcast_to_thread("t", m);
  auto broadcaster = std::async(std::launch::async, [&] { hub.broadcast_to_thread("t", m); });
  auto client = std::make_shared<Client>(hub, nullptr, "t", "u");
  auto registrar = std::async(std::launch::async, [&] { return hub.register_client(client); });
  EXPECT_EQ(registrar.wait_for(100ms), std::future_status::timeout);

  hub.stop();
  EXPECT_EQ(broadcaster.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(registrar.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(registrar.get());
  EXPECT_FALSE(hub.register_client(client));
  EXPECT_EQ(hub.get_client_count("t"), 0u);
}

// Broadcasts from several threads at once: some are delivered on the
// caller's thread, some queue behind another caller's delivery; each
// broadcaster's envelopes still arrive complete and in the order it sent
// them.
TEST(HubTest, ConcurrentBroadcastsKeepEachSendersOrder) {
  Hub hub;
  std::thread loop([&] { hub.run(); });
  auto conn = std::make_shared<testing::RecordingConnection>();
  ASSERT_TRUE(hub.register_client(std::make_shared<Client>(hub, conn, "t", "u")));

  constexpr int kSenders = 6, kEach = 400;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&hub, s] {
      for (int i = 0; i < kEach; ++i) {
        hub.broadcast_to_thread("t", events::WSMessage{"seq", "t", i, Json::object({{"sender", s}})});
      }
    });
  }
  for (auto& t : senders) t.join();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (conn->sent().size() < std::size_t{kSenders * kEach} && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  hub.stop();
  loop.join();

  std::map<int, std::vector<std::int64_t>> seen;
  for (const auto& e : conn->received()) seen[e["payload"]["sender"].get<int>()].push_back(e["timestamp"].get<std::int64_t>());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kSenders));
  for (const auto& [sender, stamps] : seen) {
    ASSERT_EQ(stamps.size(), static_cast<std::size_t>(kEach)) << "sender " << sender;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(stamps[static_cast<std::size_t>(i)], i) << "sender " << sender;
  }
}

// A browser whose connection takes an envelope only once the test lets it.
class StuckConnection final : public http::WsConnection {
 public:
  void start(MessageHandler, CloseHandler) override {}
  bool try_send(std::shared_ptr<const std::string>) override { return true; }
  bool send_text(std::shared_ptr<const std::string>) override { return true; }
  void set_source(Source) override {}
  void wake() override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  void close() override {}
  bool closed() const override { return false; }

  void wait_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

// One thread's delivery stuck on its connection holds back that thread's
// later envelopes, in order, and nobody else's.
TEST(HubTest, AThreadStuckInDeliveryHoldsBackOnlyItsOwnEnvelopes) {
  Hub hub;
  std::thread loop([&] { hub.run(); });
  auto stuck = std::make_shared<StuckConnection>();
  auto stuck_too = std::make_shared<testing::RecordingConnection>();
  auto other = std::make_shared<testing::RecordingConnection>();
  ASSERT_TRUE(hub.register_client(std::make_shared<Client>(hub, stuck, "a", "u")));
  ASSERT_TRUE(hub.register_client(std::make_shared<Client>(hub, stuck_too, "a", "u")));
  ASSERT_TRUE(hub.register_client(std::make_shared<Client>(hub, other, "b", "u")));

  auto first = std::async(std::launch::async, [&] { hub.broadcast_to_thread("a", events::WSMessage{"seq", "a", 0, Json::object()}); });
  stuck->wait_entered();
  for (int i = 1; i <= 3; ++i) hub.broadcast_to_thread("a", events::WSMessage{"seq", "a", i, Json::object()});
  hub.broadcast_to_thread("b", events::WSMessage{"seq", "b", 7, Json::object()});

  // "b" was delivered on this thread, past the stuck delivery of "a".
  ASSERT_EQ(other->received().size(), 1u);
  EXPECT_EQ(other->received()[0]["timestamp"], 7);
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);

  // The lane holds 256 envelopes; the next broadcaster waits for room.
  const int last = static_cast<int>(Hub::kBroadcastQueueSize) + 1;
  for (int i = 4; i < last; ++i) hub.broadcast_to_thread("a", events::WSMessage{"seq", "a", i, Json::object()});
  auto beyond = std::async(std::launch::async, [&] { hub.broadcast_to_thread("a", events::WSMessage{"seq", "a", last, Json::object()}); });
  EXPECT_EQ(beyond.wait_for(100ms), std::future_status::timeout);

  stuck->release();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(beyond.wait_for(5s), std::future_status::ready);
  // Whoever delivered last, the thread's envelopes arrived once each, in order.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (stuck_too->sent().size() < static_cast<std::size_t>(last + 1) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  std::vector<std::int64_t> stamps, expected;
  for (const auto& e : stuck_too->received()) stamps.push_back(e["timestamp"].get<std::int64_t>());
  for (int i = 0; i <= last; ++i) expected.push_back(i);
  EXPECT_EQ(stamps, expected);
  hub.stop();
  loop.join();
}


events::WSMessage text_delta(const std::string& invocation, const std::string& text, std::int64_t ts) {
  return {"agent_output_chunk", "t", ts,
          Json::object({{"invocationId", invocation}, {"chunk", text}, {"chunkType", "text"}, {"agentId", "a1"},
                        {"agentName", "coder"}})};
}

events::WSMessage tool_use(const std::string& invocation, std::int64_t ts) {
  return {"agent_output_chunk", "t", ts,
          Json::object({{"invocationId", invocation}, {"chunk", ""}, {"chunkType", "tool_use"}, {"agentId", "a1"},
                        {"agentName", "coder"}, {"toolName", "Read"}, {"toolId", "tu1"}})};
}

std::string encoded(const events::WSMessage& m) { return *encode(m); }

// Run A streams text (quotes, backslashes and multi-byte characters
// included), a tool call ends its first text block, run B's deltas sit
// between A's; the browser takes one envelope after A's 100th delta and
// the rest at the end.
struct Stream {
  std::vector<events::WSMessage> sent;
  std::string a_first, a_rest, a_after_tool;
};

Stream broadcast_stream(Hub& hub, testing::RecordingConnection& conn) {
  Stream s;
  const auto send = [&](events::WSMessage m) {
    hub.broadcast_to_thread("t", m);
    s.sent.push_back(std::move(m));
  };
  for (int i = 0; i < 300; ++i) {
    const std::string text = "a" + std::to_string(i) + "\"\\\u00e9\n;";
    (i < 100 ? s.a_first : s.a_rest) += text;
    send(text_delta("A", text, i));
    if (i == 99) conn.pull(1);
  }
  send(tool_use("A", 300));
  for (int i = 0; i < 50; ++i) {
    const std::string text = "b" + std::to_string(i) + ";";
    s.a_after_tool += text;
    send(text_delta("A", text, 301 + i));
  }
  send(text_delta("B", "x", 400));
  send(text_delta("A", "y", 401));
  send(text_delta("B", "z", 402));
  return s;
}

// A browser that keeps up gets every envelope as it was broadcast, byte
// for byte.
TEST(HubTest, AReaderThatKeepsUpGetsEveryEnvelopeUnchanged) {
  Hub hub;
  std::thread loop([&] { hub.run(); });
  auto conn = std::make_shared<testing::RecordingConnection>();
  ASSERT_TRUE(hub.register_client(std::make_shared<Client>(hub, conn, "t", "u")));
  const Stream s = broadcast_stream(hub, *conn);
  std::vector<std::string> want;
  for (const auto& m : s.sent) want.push_back(encoded(m));
  EXPECT_EQ(conn->sent(), want);
  hub.stop();
  loop.join();
}

// A browser that falls behind gets all of the text, in order, in one
// envelope per stretch of one run's text block that waited for it (the
// first delta's envelope around the text of all of them); the envelope it
// had already taken, the tool call and the other run's deltas stay apart
// and unchanged.
TEST(HubTest, AReaderThatFallsBehindCatchesUpOnMergedText) {
  Hub hub;
  std::thread loop([&] { hub.run(); });
  auto conn = std::make_shared<testing::RecordingConnection>(testing::RecordingConnection::Reads::kWhenPulled);
  ASSERT_TRUE(hub.register_client(std::make_shared<Client>(hub, conn, "t", "u")));
  const Stream s = broadcast_stream(hub, *conn);
  conn->pull();
  const std::vector<std::string> want = {
      encoded(text_delta("A", s.a_first, 0)),        encoded(text_delta("A", s.a_rest, 100)),
      encoded(tool_use("A", 300)),                   encoded(text_delta("A", s.a_after_tool, 301)),
      encoded(text_delta("B", "x", 400)),            encoded(text_delta("A", "y", 401)),
      encoded(text_delta("B", "z", 402)),
  };
  EXPECT_EQ(conn->sent(), want);
  EXPECT_EQ(hub.get_client_count("t"), 1u);
  hub.stop();
  loop.join();
}

// A browser that never reads is cut off by the first thread broadcast that
// would put more than the bound waiting for it, merged text counting once;
// the log says which thread and why, and the thread's other browser gets
// everything.
TEST(HubTest, AReaderThatNeverReadsIsCutOffAtTheByteBoundAndLogged) {
  constexpr std::size_t kBound = 4096;
  struct Case {
    const char* name;
    std::function<events::WSMessage(int)> make;
    bool merges;
  };
  const std::vector<Case> cases = {
      {"status envelopes", [](int i) { return events::WSMessage{"agent_status", "t", i, Json::object({{"status", "running"}})}; },
       false},
      {"one run's text", [](int i) { return text_delta("A", std::string(100, 'x'), i); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<log::testing::MemorySink>();
    log::Logger logger(log::Level::Info, {{sink, log::Encoding::Json}}, sink);
    Hub hub{HubOptions{.client_queue_bytes = kBound, .logger = &logger}};
    std::thread loop([&] { hub.run(); });
    auto never = std::make_shared<testing::RecordingConnection>(testing::RecordingConnection::Reads::kWhenPulled);
    auto reader = std::make_shared<testing::RecordingConnection>();
    ASSERT_TRUE(hub.register_client(std::make_shared<Client>(hub, never, "t", "u-never")));
    ASSERT_TRUE(hub.register_client(std::make_shared<Client>(hub, reader, "t", "u-reader")));

    std::size_t waiting = 0;
    std::size_t largest_whole = 0;  // the one envelope waiting whole that the bound leaves out
    int sent = 0;
    for (; sent < 1000; ++sent) {
      const events::WSMessage m = c.make(sent);
      const bool merged = c.merges && sent > 0;
      const std::size_t cost = merged ? m.payload["chunk"].get<std::string>().size() : encoded(m).size();
      const std::size_t exempt = merged ? 0 : std::max(largest_whole, cost);
      const bool over = waiting + cost - exempt > kBound;
      hub.broadcast_to_thread("t", m);
      ASSERT_EQ(hub.get_client_count("t"), over ? 1u : 2u) << "after broadcast " << sent;
      if (over) break;
      waiting += cost;
      if (!merged) largest_whole = std::max(largest_whole, cost);
    }
    ASSERT_LT(sent, 1000);
    EXPECT_TRUE(never->closed());
    EXPECT_EQ(never->pull(), 0u);
    EXPECT_EQ(reader->sent().size(), static_cast<std::size_t>(sent + 1));

    const auto lines = sink->entries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["msg"], "WebSocket client cut off");
    EXPECT_EQ(lines[0]["level"], "WARN");
    EXPECT_EQ(lines[0]["threadId"], "t");
    EXPECT_EQ(lines[0]["userId"], "u-never");
    EXPECT_EQ(lines[0]["reason"], "more than 4096 bytes waiting to be sent");
    EXPECT_EQ(lines[0]["waitingBytes"], waiting);
    hub.stop();
    loop.join();
  }
}

}  // namespace
}  // namespace orbana::ws
