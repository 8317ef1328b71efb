#pragma once
// Exclusive hold of one key (an agent role, an asset name) for the length
// of a piece of work, while other keys go on freely. The table holds only
// the keys held right now.
//
//   KeyLocks<std::string> locks;
//   auto held = locks.lock("skill/lint");  // blocks while another holds the key
//
// Thread-safe. A guard must not outlive the table.

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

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
