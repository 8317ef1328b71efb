#include "http/body_intake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace orbana::http {
namespace {

using namespace std::chrono_literals;

// The body on `id` has `size` bytes now, all in memory.
std::optional<Refusal> arrived(BodyIntake& intake, std::uint64_t id, std::uint64_t size, BodyIntake::Clock::time_point at) {
  std::string bytes(size, 'b');
  return intake.arrived(id, bytes, false, at);
}

// A body below the rate that keeps arriving is refused by its own next
// bytes, whenever the sweep runs; only one that brings nothing for a whole
// window is left to the sweep, which closes its connection.
TEST(BodyIntake, ASlowBodyIsRefusedByItsNextBytesAndAStalledOneSwept) {
  BodyIntake intake({.min_rate = 100 * 1024, .rate_window = 400ms, .slow_floor = 4 * 1024});
  const auto t0 = BodyIntake::Clock::time_point{} + 1h;
  int ended = 0;
  const auto ender = [&ended] { ++ended; };
  ASSERT_FALSE(intake.begin(1, {.declared = 20 * 1024}, t0, ender));  // trickles
  ASSERT_FALSE(intake.begin(2, {.declared = 20 * 1024}, t0, ender));  // stalls
  ASSERT_FALSE(intake.begin(3, {.declared = 6 * 1024}, t0, ender));   // under the floor

  std::uint64_t trickled = 5 * 1024;
  ASSERT_FALSE(arrived(intake, 1, trickled, t0));
  ASSERT_FALSE(arrived(intake, 2, 5 * 1024, t0));
  ASSERT_FALSE(arrived(intake, 3, 1024, t0));
  for (auto t = t0 + 20ms; t < t0 + 400ms; t += 20ms) ASSERT_FALSE(arrived(intake, 1, trickled += 100, t));

  // Past the window, between two drips: only the stalled body is swept.
  for (auto& end : intake.sweep(t0 + 410ms)) end();
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(intake.reading(1));
  EXPECT_TRUE(intake.reading(3));

  const auto refused = arrived(intake, 1, trickled + 100, t0 + 415ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Refusal{408, std::string(kBodyTooSlow)}));
  EXPECT_FALSE(intake.reading(1));

  // Each stalled body is ended once; the one under the floor never is,
  // and its rate counts from when it passes the floor, so the rest of it
  // arriving at once, over two reads, is taken.
  for (auto& end : intake.sweep(t0 + 2s)) end();
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(arrived(intake, 3, 5 * 1024, t0 + 3s));
  EXPECT_FALSE(arrived(intake, 3, 6 * 1024, t0 + 3s + 1ms));
}

// A body waiting under the floor keeps its share until, past the yield,
// another body needs the room: then the needing client's own waiting
// bodies give way first, oldest first, and only as many as it takes.
TEST(BodyIntake, BodiesWaitingUnderTheFloorGiveWayOwnClientFirstOldestFirst) {
  BodyIntake intake({.memory = {.cap = 16 * 1024, .per_client = 12 * 1024},
                     .min_rate = 0,
                     .slow_floor = 4 * 1024,
                     .floor_yield = 1s});
  const auto t0 = BodyIntake::Clock::time_point{} + 1h;
  std::vector<int> ended;
  const auto begin = [&](std::uint64_t id, const char* client, BodyIntake::Clock::time_point at) {
    ASSERT_FALSE(intake.begin(id, {.declared = 8 * 1024, .client = client}, at, [&ended, id] { ended.push_back(static_cast<int>(id)); }));
    ASSERT_FALSE(arrived(intake, id, 4 * 1024, at));
  };
  begin(1, "a", t0 + 100ms);
  begin(2, "a", t0);
  begin(3, "b", t0);
  ASSERT_FALSE(intake.begin(4, {.client = "a"}, t0 + 500ms, [] {}));  // chunked: nothing to judge from its head
  const Refusal full{503, std::string(kBodiesFull)};
  EXPECT_EQ(arrived(intake, 4, 6 * 1024, t0 + 500ms), full);  // none has waited long enough
  EXPECT_TRUE(ended.empty());

  ASSERT_FALSE(intake.begin(5, {.client = "a"}, t0 + 1500ms, [] {}));
  EXPECT_FALSE(arrived(intake, 5, 6 * 1024, t0 + 1500ms));
  EXPECT_EQ(ended, std::vector<int>{2});
  EXPECT_EQ(arrived(intake, 2, 5 * 1024, t0 + 1600ms), full);  // it gave its share away
  EXPECT_TRUE(intake.reading(1));
  EXPECT_TRUE(intake.reading(3));
}

// Beside thousands of bodies waiting under the floor, a body that needs
// the room looks at the bodies that give way to it and no others, and the
// sweep looks only at bodies past the floor that stalled: admitting a body
// costs the same beside ten bodies or ten thousand. The order of giving
// way holds across them: the needing client's own first, then the oldest.
TEST(BodyIntake, MakingRoomAndSweepingLookOnlyAtTheBodiesTheyEnd) {
  constexpr std::uint64_t kRead = 4 * 1024;
  constexpr int kEach = 1000;  // bodies waiting, for each of "old" and "own"
  BodyIntake intake({.memory = {.cap = 2 * kEach * kRead, .per_client = kEach * kRead},
                     .files = {.cap = 1 << 20},
                     .in_memory = kRead,
                     .min_rate = 1024,
                     .rate_window = 1s,
                     .slow_floor = kRead,
                     .floor_yield = 1s});
  const auto t0 = BodyIntake::Clock::time_point{} + 1h;
  std::vector<std::uint64_t> ended;
  const auto begin = [&](std::uint64_t id, const char* client, BodyIntake::Clock::time_point at) {
    ASSERT_FALSE(intake.begin(id, {.client = client}, at, [&ended, id] { ended.push_back(id); }));
  };
  // Bodies 1..1000 from "old", then 1001..2000 from "own", each a little
  // younger than the one before; they fill the memory and "own"'s share.
  for (std::uint64_t id = 1; id <= 2 * kEach; ++id) {
    const auto at = t0 + std::chrono::microseconds(id);
    begin(id, id <= kEach ? "old" : "own", at);
    ASSERT_FALSE(arrived(intake, id, kRead, at));
  }
  // One past the floor, in a file, that stalls.
  constexpr std::uint64_t kStalled = 9999;
  begin(kStalled, "file", t0);
  ASSERT_FALSE(arrived(intake, kStalled, 2 * kRead, t0));

  // "own"'s oldest passes the floor, into a file, once it may yield: it
  // gives way no more, and leaves a read's room in "own"'s share.
  const auto later = t0 + 2s;
  constexpr std::uint64_t kPassed = kEach + 1;
  ASSERT_FALSE(arrived(intake, kPassed, 2 * kRead, later - 1ms));

  // 100 bodies from "own" and 100 from "new" that each need one read's room.
  const std::uint64_t looked_before = intake.looked_at();
  for (std::uint64_t id = 10001; id <= 10100; ++id) {
    begin(id, "own", later);
    ASSERT_FALSE(arrived(intake, id, kRead, later));
  }
  for (std::uint64_t id = 20001; id <= 20100; ++id) {
    begin(id, "new", later);
    ASSERT_FALSE(arrived(intake, id, kRead, later));
  }
  std::vector<std::uint64_t> expected;
  for (std::uint64_t id = kEach + 2; id <= kEach + 100; ++id) expected.push_back(id);  // "own"'s oldest
  for (std::uint64_t id = 1; id <= 100; ++id) expected.push_back(id);                  // then the oldest
  EXPECT_EQ(ended, expected);
  EXPECT_LE(intake.looked_at() - looked_before, 2u * 200);
  EXPECT_TRUE(intake.reading(kPassed));

  // The sweep ends the two in files that stalled, the longest stalled first.
  ended.clear();
  const std::uint64_t looked_at_sweep = intake.looked_at();
  for (auto& end : intake.sweep(t0 + 5s)) end();
  EXPECT_EQ(ended, (std::vector<std::uint64_t>{kStalled, kPassed}));
  EXPECT_LE(intake.looked_at() - looked_at_sweep, 2u);
}

// One host is one client of the budget's shares: an IPv4 address however
// written, an IPv6 address by the /64 it is given.
TEST(ClientKey, OneHostOneKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80:0:0:0::/64"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(client_key(address), key) << address;
}

}  // namespace
}  // namespace orbana::http
