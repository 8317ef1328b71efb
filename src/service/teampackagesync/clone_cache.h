#pragma once
// Clones shared by the operations of one batch: each repository address and
// branch is cloned once, and everybody else who needs it waits for that one
// clone and gets its folder, or its error.
//
//   CloneCache cache;
//   auto ticket = cache.get_or_mark_pending(url, branch);
//   if (!ticket.first()) return ticket.outcome;     // somebody else's clone
//   auto dir = clone(...);
//   ticket.claim.complete(dir);                     // wakes every waiter
//   return dir;
//   ...
//   for (const auto& d : cache.get_all_dirs()) remove(d);
//   cache.clear();
//
// The first caller of a key holds a Claim. A Claim dropped without
// complete() (an early return, an exception) completes the key with an
// error, so no waiter ever hangs. Callers that waited for the clone get its
// error as it was; callers that come after the outcome was recorded get
// "previous clone failed: <error>". A failed clone is never retried within
// the cache's life.
//
// Thread-safe. Outcomes sit under a reader-writer lock; each key in flight
// has its own lock and condition variable, and no two of these locks are
// ever held at once. Waiting has no deadline of its own: the first caller's
// clone is bound by its context, and a Claim always completes.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbana::teampackagesync {

class CloneCache {
 public:
  // The first caller's duty to clone one key. Move-only.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    // Completes with "clone abandoned before it finished" when still active.
    ~Claim();

    bool active() const { return cache_ != nullptr; }
    // Records the clone's folder or error and wakes the waiters; the claim
    // is spent afterwards. Does nothing on a spent claim.
    void complete(const Result<std::string>& outcome);

   private:
    friend class CloneCache;
    Claim(CloneCache* cache, std::string url, std::string branch)
        : cache_(cache), url_(std::move(url)), branch_(std::move(branch)) {}

    CloneCache* cache_ = nullptr;
    std::string url_;
    std::string branch_;
  };

  struct Ticket {
    bool first() const { return claim.active(); }
    Result<std::string> outcome;  // the folder or error, when not first()
    Claim claim;                  // active when this caller must clone
  };

  CloneCache() = default;
  CloneCache(const CloneCache&) = delete;
  CloneCache& operator=(const CloneCache&) = delete;

  // Exactly one caller per key ever gets an active claim; every other one
  // gets the outcome, waiting for it while the clone runs.
  Ticket get_or_mark_pending(std::string_view url, std::string_view branch);

  // Records the outcome of the key's clone and wakes its waiters. Claims
  // call it; a direct call completes the key just the same.
  void complete(std::string_view url, std::string_view branch, const Result<std::string>& outcome);

  // The folders of every successful clone, in no fixed order.
  std::vector<std::string> get_all_dirs() const;
  // Forgets every recorded outcome; keys in flight and their waiters are
  // left alone.
  void clear();

 private:
  struct Pending {
    std::mutex mu;
    std::condition_variable cond;
    bool done = false;
    Result<std::string> outcome;
  };

  static std::string key_of(std::string_view url, std::string_view branch);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> entries_;  // key -> folder
  std::map<std::string, std::string> results_;  // key -> error text

  std::mutex pending_mu_;  // guards the table only, never held with an entry's lock
  std::map<std::string, std::shared_ptr<Pending>> pending_;
};

}  // namespace orbana::teampackagesync
