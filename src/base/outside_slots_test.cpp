#include "base/outside_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orbana {
namespace {

using Refusal = OutsideSlot::Refusal;

// Each step takes a slot under `key` (and `peer`, when given) and keeps it
// as `held[name]`, or, with `give_back`, drops the slot it kept as `name`;
// then the counts are checked.
struct Step {
  const char* name;
  const char* key;
  const char* peer;
  bool give_back;
  Refusal refused;         // for a take: None when a slot came back
  std::size_t key_held;    // slots under `key` afterwards
  std::size_t total_held;  // slots under all keys afterwards
};

constexpr Refusal kGranted = Refusal::None;

TEST(OutsideSlots, PerKeyPeerAndTotalLimitsTable) {
  struct Case {
    const char* what;
    OutsideSlots::Limits limits;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one key up to its limit, then a freed slot is taken again",
       {.total = 5, .per_key = 2},
       {{"a1", "market", "", false, kGranted, 1, 1},
        {"a2", "market", "", false, kGranted, 2, 2},
        {"a3", "market", "", false, Refusal::Key, 2, 2},
        {"a1", "market", "", true, kGranted, 1, 1},
        {"a4", "market", "", false, kGranted, 2, 2}}},
      {"a full key leaves the other keys their slots",
       {.total = 5, .per_key = 2},
       {{"a1", "market", "", false, kGranted, 1, 1},
        {"a2", "market", "", false, kGranted, 2, 2},
        {"b1", "knowledge", "", false, kGranted, 1, 3},
        {"a3", "market", "", false, Refusal::Key, 2, 3}}},
      {"the total refuses every key, however empty, and says so",
       {.total = 3, .per_key = 2},
       {{"a1", "market", "", false, kGranted, 1, 1},
        {"a2", "market", "", false, kGranted, 2, 2},
        {"b1", "knowledge", "", false, kGranted, 1, 3},
        {"b2", "knowledge", "", false, Refusal::Total, 1, 3},
        {"c1", "preview", "7", false, Refusal::Total, 0, 3},
        {"a3", "market", "", false, Refusal::Key, 2, 3},
        {"a2", "market", "", true, kGranted, 1, 2},
        {"c2", "preview", "7", false, kGranted, 1, 3}}},
      {"peers share their key's places, each up to its own share",
       {.total = 10, .per_key = 3, .per_peer = 2},
       {{"p1", "preview", "a", false, kGranted, 1, 1},
        {"p2", "preview", "a", false, kGranted, 2, 2},
        {"p3", "preview", "a", false, Refusal::Peer, 2, 2},
        {"q1", "preview", "b", false, kGranted, 3, 3},
        {"q2", "preview", "b", false, Refusal::Key, 3, 3},
        {"r1", "preview", "c", false, Refusal::Key, 3, 3},
        {"k1", "knowledge", "", false, kGranted, 1, 4},
        {"p1", "preview", "a", true, kGranted, 2, 3},
        {"r2", "preview", "c", false, kGranted, 3, 4}}},
      {"keys and peers are compared as given",
       {.total = 4, .per_key = 1},
       {{"a1", "Market", "", false, kGranted, 1, 1},
        {"a2", "market", "", false, kGranted, 1, 2},
        {"a3", "market ", "", false, kGranted, 1, 3},
        {"a4", "market", "", false, Refusal::Key, 1, 3}}},
      {"no slots at all",
       {.total = 0, .per_key = 8},
       {{"a1", "market", "", false, Refusal::Total, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutsideSlots slots(c.limits);
    std::map<std::string, OutsideSlot> held;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(std::string(s.give_back ? "give back " : "take ") + s.name);
      if (s.give_back) {
        ASSERT_TRUE(held[s.name]);
        held.erase(s.name);
      } else {
        auto slot = slots.take(s.key, s.peer);
        EXPECT_EQ(static_cast<bool>(slot), s.refused == kGranted);
        EXPECT_EQ(slot.refusal(), s.refused);
        if (slot) held[s.name] = std::move(slot);
      }
      EXPECT_EQ(slots.held(s.key), s.key_held);
      EXPECT_EQ(slots.held(), s.total_held);
    }
    held.clear();
    EXPECT_EQ(slots.held(), 0u);
    EXPECT_EQ(slots.held("preview", "a"), 0u);
  }
}

// A slot moved on holds one place, given back once by whoever holds it
// last; one moved over a held slot gives that slot's place back first.
TEST(OutsideSlots, MovedSlotsGiveTheirPlaceBackOnce) {
  OutsideSlots slots({.total = 2, .per_key = 2, .per_peer = 2});
  auto a = slots.take("preview", "a");
  auto b = slots.take("preview", "b");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  OutsideSlot moved(std::move(a));
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved-from slot is empty
  EXPECT_EQ(slots.held(), 2u);
  moved = std::move(b);
  EXPECT_EQ(slots.held(), 1u);
  EXPECT_EQ(slots.held("preview", "a"), 0u);
  EXPECT_EQ(slots.held("preview", "b"), 1u);
  moved = OutsideSlot();
  EXPECT_EQ(slots.held(), 0u);
}

TEST(OutsideSlots, SlotOutlivesItsOwner) {
  OutsideSlot slot;
  {
    OutsideSlots slots({.total = 1, .per_key = 1});
    slot = slots.take("clone");
    ASSERT_TRUE(slot);
  }
  slot = OutsideSlot();  // gives its place back to counts that only it keeps alive
}

// Many threads taking and giving back at once never hold more than the
// limits allow, and leave nothing held.
TEST(OutsideSlots, ConcurrentTakersStayWithinTheLimits) {
  OutsideSlots slots({.total = 6, .per_key = 4});
  std::atomic<int> over{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, key = std::string(t % 2 ? "odd" : "even")] {
      for (int i = 0; i < 2000; ++i) {
        auto slot = slots.take(key);
        if (slot && (slots.held(key) > 4 || slots.held() > 6)) ++over;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(over, 0);
  EXPECT_EQ(slots.held(), 0u);
  EXPECT_EQ(slots.held("odd"), 0u);
}

}  // namespace
}  // namespace orbana
