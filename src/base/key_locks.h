#pragma once
// Exclusive hold of one key (an agent role, an asset name, a thread's turn)
// for the length of a piece of work, while other keys go on freely. The
// table holds only the keys held right now. The one keyed lock of the
// tree: whatever holds a key at a time uses it.
//
//   KeyLocks<std::string> locks;
//   auto held = locks.lock("skill/lint");  // blocks while another holds the key
//   auto mine = locks.lock("skill/lint", ctx);  // ...or until `ctx` ends: none
//
// Thread-safe. A guard must not outlive the table.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/context.h"

namespace orbana {

template <class Key>
class KeyLocks {
 public:
  class Guard {
   public:
    Guard(KeyLocks& table, Key key) : table_(&table), key_(std::move(key)) {}
    Guard(Guard&& other) noexcept : table_(std::exchange(other.table_, nullptr)), key_(std::move(other.key_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (table_) table_->unlock(key_);
    }

   private:
    KeyLocks* table_;
    Key key_;
  };

  [[nodiscard]] Guard lock(const Key& key) {
    std::unique_lock lk(mu_);
    released_.wait(lk, [&] { return !held_.contains(key); });
    held_.insert(key);
    return Guard(*this, key);
  }

  // As lock(), but a wait that ends with `ctx` (its deadline passed, or it
  // was cancelled) holds nothing and returns none.
  [[nodiscard]] std::optional<Guard> lock(const Key& key, const ContextPtr& ctx) {
    // Subscribed before the lock is taken: an ended context calls back at
    // once, on this thread.
    auto woken = ctx->on_done([this] {
      std::lock_guard lk(mu_);
      released_.notify_all();
    });
    std::unique_lock lk(mu_);
    released_.wait(lk, [&] { return !held_.contains(key) || ctx->done(); });
    if (held_.contains(key)) return std::nullopt;
    held_.insert(key);
    return Guard(*this, key);
  }

 private:
  void unlock(const Key& key) {
    {
      std::lock_guard lk(mu_);
      held_.erase(key);
    }
    released_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable released_;
  std::set<Key> held_;
};

}  // namespace orbana
