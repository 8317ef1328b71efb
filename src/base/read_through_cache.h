#pragma once
// A cache in front of a store that is read on a miss. A reader that missed
// reads the store without the lock; a write that lands meanwhile is newer
// than what that reader got, so the reader's fill must not replace it (or
// bring back what was just removed) — the cache never expires on its own.

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace orbana {

template <class Key, class Value, class Hash = std::hash<Key>>
class ReadThroughCache {
 public:
  struct Lookup {
    std::optional<Value> value;
    std::uint64_t writes = 0;  // hand back to fill() after reading the store
  };

  Lookup find(const Key& key) const {
    std::shared_lock lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) return {it->second, writes_};
    return {std::nullopt, writes_};
  }

  // Keeps a value read from the store after a missed find(), unless a write
  // came in between.
  void fill(const Key& key, Value value, std::uint64_t writes_seen) {
    std::unique_lock lock(mu_);
    if (writes_ == writes_seen) map_.try_emplace(key, std::move(value));
  }

  void put(const Key& key, Value value) {
    std::unique_lock lock(mu_);
    ++writes_;
    map_.insert_or_assign(key, std::move(value));
  }

  void erase(const Key& key) {
    std::unique_lock lock(mu_);
    ++writes_;
    map_.erase(key);
  }

  void clear() {
    std::unordered_map<Key, Value, Hash> old;
    {
      std::unique_lock lock(mu_);
      ++writes_;
      old.swap(map_);
    }
    // The old values are destroyed here, outside the lock.
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<Key, Value, Hash> map_;
  std::uint64_t writes_ = 0;
};

}  // namespace orbana
