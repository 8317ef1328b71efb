#include "ws/hub.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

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

}  // namespace
}  // namespace orbana::ws
