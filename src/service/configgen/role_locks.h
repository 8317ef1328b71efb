#pragma once
// Exclusive hold of an agent role for the length of one generation. The
// table holds only the roles being generated right now.
//
//   auto held = locks.lock(role_id);  // blocks while another run holds the role
//
// Thread-safe. A guard must not outlive the table.

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "base/uuid.h"

namespace orbana::configgen {

class RoleLocks {
 public:
  class Guard {
   public:
    Guard(RoleLocks& table, const Uuid& id) : table_(&table), id_(id) {}
    Guard(Guard&& other) noexcept : table_(std::exchange(other.table_, nullptr)), id_(other.id_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (table_) table_->unlock(id_);
    }

   private:
    RoleLocks* table_;
    Uuid id_;
  };

  [[nodiscard]] Guard lock(const Uuid& id) {
    std::unique_lock lk(mu_);
    released_.wait(lk, [&] { return !held_.contains(id); });
    held_.insert(id);
    return Guard(*this, id);
  }

 private:
  void unlock(const Uuid& id) {
    {
      std::lock_guard lk(mu_);
      held_.erase(id);
    }
    released_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable released_;
  std::set<Uuid> held_;
};

}  // namespace orbana::configgen
