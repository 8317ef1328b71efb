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

// Each step takes a slot under `key` (and keeps it as `held[name]`) or, with
// `give_back`, drops the slot it kept as `name`; then the counts are checked.
struct Step {
  const char* name;
  const char* key;
  bool give_back;
  bool granted;            // for a take: whether a slot came back
  std::size_t key_held;    // slots under `key` afterwards
  std::size_t total_held;  // slots under all keys afterwards
};

TEST(OutsideSlots, PerKeyAndTotalLimitsTable) {
  struct Case {
    const char* what;
    OutsideSlots::Limits limits;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one key up to its limit, then a freed slot is taken again",
       {.total = 5, .per_key = 2},
       {{"a1", "market", false, true, 1, 1},
        {"a2", "market", false, true, 2, 2},
        {"a3", "market", false, false, 2, 2},
        {"a1", "market", true, false, 1, 1},
        {"a4", "market", false, true, 2, 2}}},
      {"a full key leaves the other keys their slots",
       {.total = 5, .per_key = 2},
       {{"a1", "market", false, true, 1, 1},
        {"a2", "market", false, true, 2, 2},
        {"b1", "knowledge", false, true, 1, 3},
        {"a3", "market", false, false, 2, 3}}},
      {"the total refuses every key, however empty",
       {.total = 3, .per_key = 2},
       {{"a1", "market", false, true, 1, 1},
        {"a2", "market", false, true, 2, 2},
        {"b1", "knowledge", false, true, 1, 3},
        {"b2", "knowledge", false, false, 1, 3},
        {"c1", "preview:7", false, false, 0, 3},
        {"a2", "market", true, false, 1, 2},
        {"c2", "preview:7", false, true, 1, 3}}},
      {"keys are compared as given",
       {.total = 4, .per_key = 1},
       {{"a1", "Market", false, true, 1, 1},
        {"a2", "market", false, true, 1, 2},
        {"a3", "market ", false, true, 1, 3},
        {"a4", "market", false, false, 1, 3}}},
      {"no slots at all",
       {.total = 0, .per_key = 8},
       {{"a1", "market", false, false, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutsideSlots slots(c.limits);
    std::map<std::string, std::shared_ptr<void>> held;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(std::string(s.give_back ? "give back " : "take ") + s.name);
      if (s.give_back) {
        ASSERT_TRUE(held[s.name]);
        held.erase(s.name);
      } else {
        auto slot = slots.take(s.key);
        EXPECT_EQ(static_cast<bool>(slot), s.granted);
        if (slot) held[s.name] = std::move(slot);
      }
      EXPECT_EQ(slots.held(s.key), s.key_held);
      EXPECT_EQ(slots.held(), s.total_held);
    }
    held.clear();
    EXPECT_EQ(slots.held(), 0u);
  }
}

TEST(OutsideSlots, SlotOutlivesItsOwner) {
  std::shared_ptr<void> slot;
  {
    OutsideSlots slots({.total = 1, .per_key = 1});
    slot = slots.take("clone");
    ASSERT_TRUE(slot);
  }
  slot.reset();  // gives its place back to counts that only it keeps alive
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
