#include "ws/hub.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ws/test_recording_connection.h"

namespace orbana::ws {
namespace {

using namespace std::chrono_literals;

TEST(HubTest, ThreadBroadcastWaitsOnlyWhileTheQueueIsFull) {
  Hub hub;  // its loop is not running yet, so nothing leaves the queue
  const WSMessage m{"agent_status", "", 1, Json::object()};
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
  const WSMessage m{"x", "", 1, Json::object()};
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
        hub.broadcast_to_thread("t", WSMessage{"seq", "t", i, Json::object({{"sender", s}})});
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
  bool try_send(std::shared_ptr<const std::string>) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return true;
  }
  bool send_text(std::shared_ptr<const std::string> text) override { return try_send(std::move(text)); }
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

  auto first = std::async(std::launch::async, [&] { hub.broadcast_to_thread("a", WSMessage{"seq", "a", 0, Json::object()}); });
  stuck->wait_entered();
  for (int i = 1; i <= 3; ++i) hub.broadcast_to_thread("a", WSMessage{"seq", "a", i, Json::object()});
  hub.broadcast_to_thread("b", WSMessage{"seq", "b", 7, Json::object()});

  // "b" was delivered on this thread, past the stuck delivery of "a".
  ASSERT_EQ(other->received().size(), 1u);
  EXPECT_EQ(other->received()[0]["timestamp"], 7);
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);

  // The lane holds 256 envelopes; the next broadcaster waits for room.
  const int last = static_cast<int>(Hub::kBroadcastQueueSize) + 1;
  for (int i = 4; i < last; ++i) hub.broadcast_to_thread("a", WSMessage{"seq", "a", i, Json::object()});
  auto beyond = std::async(std::launch::async, [&] { hub.broadcast_to_thread("a", WSMessage{"seq", "a", last, Json::object()}); });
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

}  // namespace
}  // namespace orbana::ws
