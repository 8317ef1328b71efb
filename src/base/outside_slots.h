#pragma once
// A cap on requests that hold their worker while they wait on something
// outside this server: a git clone, a registry, a knowledge base, an agent
// CLI's connection test, a preview's answer. Against a host that never
// answers each such request waits for its time limit, so without a cap a
// few clients could take every worker and stop every other route.
//
//   OutsideSlots waits({.total = 32, .per_key = 8, .per_peer = 4});
//   auto slot = waits.take("knowledge");
//   if (!slot) return refuse_503(slot.refusal());
//   ... wait on the outside; the place goes back when `slot` goes ...
//
//   auto slot = waits.take("preview", preview_id);  // one kind, many peers
//
// Each request takes a slot under a key, the kind of route: at most
// `per_key` are held under one key and at most `total` under all keys
// together, so one busy kind of route cannot crowd out the others, and all
// of them together leave workers for the rest. A kind that forwards to many
// peers (previews) names the peer too: its peers share the kind's places,
// however many there are, and one peer holds at most `per_peer` of them, so
// one silent peer leaves the others some. Past any limit take() gives an
// empty slot at once that says which limit refused it; nothing ever queues.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orbana {

namespace detail {
struct OutsideCounts;
}  // namespace detail

// One place among the outside waits, given back when the slot goes (or is
// moved from). An empty slot holds no place and says why it was refused.
// Move-only; it may outlive the OutsideSlots it came from.
class OutsideSlot {
 public:
  // Which limit refused a take: none for a slot that holds a place (or was
  // never taken).
  enum class Refusal : std::uint8_t { None, Peer, Key, Total };

  OutsideSlot() = default;
  OutsideSlot(OutsideSlot&& other) noexcept;
  OutsideSlot& operator=(OutsideSlot&& other) noexcept;
  OutsideSlot(const OutsideSlot&) = delete;
  OutsideSlot& operator=(const OutsideSlot&) = delete;
  ~OutsideSlot();

  explicit operator bool() const { return counts_ != nullptr; }
  Refusal refusal() const { return refusal_; }

 private:
  friend class OutsideSlots;
  OutsideSlot(std::shared_ptr<detail::OutsideCounts> counts, std::string key, std::string peer)
      : counts_(std::move(counts)), key_(std::move(key)), peer_(std::move(peer)) {}
  explicit OutsideSlot(Refusal refusal) : refusal_(refusal) {}
  void give_back() noexcept;

  std::shared_ptr<detail::OutsideCounts> counts_;
  std::string key_;
  std::string peer_;  // "" when taken without one
  Refusal refusal_ = Refusal::None;
};

// Thread-safe.
class OutsideSlots {
 public:
  struct Limits {
    std::size_t total = 32;
    std::size_t per_key = 8;
    // Of its key's places, what one peer may hold.
    std::size_t per_peer = 4;
  };

  explicit OutsideSlots(Limits limits);
  ~OutsideSlots();

  OutsideSlots(const OutsideSlots&) = delete;
  OutsideSlots& operator=(const OutsideSlots&) = delete;

  // A slot under `key` (and `peer` within it, when not empty), held until
  // the returned slot goes; an empty slot when a limit refuses it. A full
  // key (or peer) is named before a full total: the refusal names the
  // narrowest limit that alone would refuse the take.
  [[nodiscard]] OutsideSlot take(std::string_view key, std::string_view peer = {});

  // Slots held now under `key`, under `peer` of `key`, and under all keys.
  std::size_t held(std::string_view key) const;
  std::size_t held(std::string_view key, std::string_view peer) const;
  std::size_t held() const;

 private:
  const Limits limits_;
  std::shared_ptr<detail::OutsideCounts> counts_;
};

}  // namespace orbana
