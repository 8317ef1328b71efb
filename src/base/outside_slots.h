#pragma once
// A cap on requests that hold their worker while they wait on something
// outside this server: a git clone, a registry, a knowledge base, an agent
// CLI's connection test, a preview's answer. Against a host that never
// answers each such request waits for its time limit, so without a cap a
// few clients could take every worker and stop every other route.
//
//   OutsideSlots waits({.total = 32, .per_key = 8});   // one for the server
//   auto slot = waits.take("knowledge");
//   if (!slot) return refuse_503();
//   ... wait on the outside; the slot goes back when `slot` goes ...
//
// Each request takes a slot under a key (the kind of route, or the one peer
// it forwards to): at most `per_key` are held under one key and at most
// `total` under all keys together, so one busy kind of route cannot crowd
// out the others, and all of them together leave workers for the rest.
// Past either limit take() gives null at once; nothing ever queues.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orbana {

// Thread-safe. Slots may outlive the object they came from.
class OutsideSlots {
 public:
  struct Limits {
    std::size_t total = 32;
    std::size_t per_key = 8;
  };

  explicit OutsideSlots(Limits limits) : limits_(limits) {}

  OutsideSlots(const OutsideSlots&) = delete;
  OutsideSlots& operator=(const OutsideSlots&) = delete;

  // A slot under `key`, held until the returned handle goes; null when
  // `key` or all keys together are at their limit.
  std::shared_ptr<void> take(std::string_view key);

  // Slots held now under `key`, and under all keys.
  std::size_t held(std::string_view key) const;
  std::size_t held() const;

 private:
  struct Counts {
    mutable std::mutex mu;
    std::map<std::string, std::size_t, std::less<>> per_key;  // no zero entries
    std::size_t total = 0;
  };

  const Limits limits_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace orbana
