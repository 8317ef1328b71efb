/*
 * Counts held places per key, per peer within a key, and in total, all under one mutex. take
 * checks the limits and raises the counts in a single locked step, and give_back lowers them when
 * a slot is destroyed or assigned over. The counts are shared between the table and its slots, so
 * a slot can still return its place after the table is gone.
 */
#include "base/outside_slots.h"

#include <utility>

namespace orbana {

namespace detail {

struct OutsideCounts {
  mutable std::mutex mu;
  // Neither map keeps a zero entry.
  std::map<std::string, std::size_t, std::less<>> per_key;
  // Keyed by key and peer together, so the same peer name under two keys is counted apart.
  std::map<std::pair<std::string, std::string>, std::size_t, std::less<>> per_peer;
  std::size_t total = 0;

  // Takes no lock itself; the caller must hold mu.
  std::size_t of_key(std::string_view key) const {
    auto it = per_key.find(key);
    return it == per_key.end() ? 0 : it->second;
  }
  std::size_t of_peer(std::string_view key, std::string_view peer) const {
    auto it = per_peer.find(std::pair{std::string(key), std::string(peer)});
    return it == per_peer.end() ? 0 : it->second;
  }
};

}  // namespace detail

namespace {

// A count of 2 drops to 1 and stays; a count of 1 reaches 0 and its entry is erased.
template <class Map, class Key>
void drop_one(Map& map, const Key& key) {
  if (auto it = map.find(key); it != map.end() && --it->second == 0) map.erase(it);
}

}  // namespace

// Moving counts_ leaves the source null, so its destructor gives nothing back.
OutsideSlot::OutsideSlot(OutsideSlot&& other) noexcept
    : counts_(std::move(other.counts_)),
      key_(std::move(other.key_)),
      peer_(std::move(other.peer_)),
      refusal_(other.refusal_) {}

OutsideSlot& OutsideSlot::operator=(OutsideSlot&& other) noexcept {
  if (this != &other) {
    // The place held so far must go back before its key and peer are overwritten.
    give_back();
    counts_ = std::move(other.counts_);
    key_ = std::move(other.key_);
    peer_ = std::move(other.peer_);
    refusal_ = other.refusal_;
  }
  return *this;
}

OutsideSlot::~OutsideSlot() { give_back(); }

void OutsideSlot::give_back() noexcept {
  // Clearing counts_ makes a second call do nothing. The local pointer is declared before the
  // lock, so the mutex is unlocked before the counts can be freed.
  auto counts = std::move(counts_);
  if (!counts) return;
  std::lock_guard lk(counts->mu);
  drop_one(counts->per_key, key_);
  if (!peer_.empty()) drop_one(counts->per_peer, std::pair{key_, peer_});
  --counts->total;
}

OutsideSlots::OutsideSlots(Limits limits)
    : limits_(limits), counts_(std::make_shared<detail::OutsideCounts>()) {}

OutsideSlots::~OutsideSlots() = default;

OutsideSlot OutsideSlots::take(std::string_view key, std::string_view peer) {
  std::lock_guard lk(counts_->mu);
  // All limits are checked before any count changes, so a refusal leaves no trace. With per_peer
  // 4, a peer's fifth take is refused as Peer even if the key is full too.
  if (!peer.empty() && counts_->of_peer(key, peer) >= limits_.per_peer) return OutsideSlot(OutsideSlot::Refusal::Peer);
  if (counts_->of_key(key) >= limits_.per_key) return OutsideSlot(OutsideSlot::Refusal::Key);
  if (counts_->total >= limits_.total) return OutsideSlot(OutsideSlot::Refusal::Total);
  std::string k(key);
  std::string p(peer);
  ++counts_->per_key[k];
  if (!p.empty()) ++counts_->per_peer[std::pair{k, p}];
  ++counts_->total;
  return OutsideSlot(counts_, std::move(k), std::move(p));
}

std::size_t OutsideSlots::held(std::string_view key) const {
  std::lock_guard lk(counts_->mu);
  return counts_->of_key(key);
}

// Gives 0 for an empty peer, since takes without a peer are counted under the key and the total
// alone.
std::size_t OutsideSlots::held(std::string_view key, std::string_view peer) const {
  std::lock_guard lk(counts_->mu);
  return counts_->of_peer(key, peer);
}

std::size_t OutsideSlots::held() const {
  std::lock_guard lk(counts_->mu);
  return counts_->total;
}

}  // namespace orbana
