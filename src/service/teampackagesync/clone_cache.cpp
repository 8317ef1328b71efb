/*
 * Hands each key either a Claim to do the clone or a finished outcome. get_or_mark_pending looks
 * in the recorded tables first, then among the pending entries, where the caller that inserts the
 * entry gets the Claim and the others sleep on its condition variable. complete() works in the
 * same order, tables first and entry second, so a caller that misses the tables still finds an
 * entry it can wait on or read.
 */
#include "service/teampackagesync/clone_cache.h"

#include <utility>

namespace orbana::teampackagesync {

namespace {

constexpr std::string_view kAbandoned = "clone abandoned before it finished";

}  // namespace

// ---- Claim -----------------------------------------------------------------

CloneCache::Claim::Claim(Claim&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), url_(std::move(other.url_)), branch_(std::move(other.branch_)) {}

CloneCache::Claim& CloneCache::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // Settles the claim held until now before its key is overwritten; otherwise callers waiting on
    // that key would never wake.
    complete(tl::unexpected(Error(ErrorKind::Internal, std::string(kAbandoned))));
    cache_ = std::exchange(other.cache_, nullptr);
    url_ = std::move(other.url_);
    branch_ = std::move(other.branch_);
  }
  return *this;
}

CloneCache::Claim::~Claim() { complete(tl::unexpected(Error(ErrorKind::Internal, std::string(kAbandoned)))); }

void CloneCache::Claim::complete(const Result<std::string>& outcome) {
  if (cache_ == nullptr) return;
  // The pointer is cleared before the call, so the destructor that runs later finds a spent claim
  // and cannot replace a real outcome with the abandoned error.
  std::exchange(cache_, nullptr)->complete(url_, branch_, outcome);
}

// ---- CloneCache ------------------------------------------------------------

std::string CloneCache::key_of(std::string_view url, std::string_view branch) {
  std::string key(url);
  key += '#';
  key += branch;
  return key;
}

CloneCache::Ticket CloneCache::get_or_mark_pending(std::string_view url, std::string_view branch) {
  const std::string key = key_of(url, branch);
  {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) return {.outcome = it->second, .claim = {}};
    if (auto it = results_.find(key); it != results_.end()) {
      return {.outcome = fail("previous clone failed: " + it->second), .claim = {}};
    }
  }

  std::shared_ptr<Pending> entry;
  bool stored = false;
  {
    std::lock_guard lock(pending_mu_);
    auto [it, inserted] = pending_.try_emplace(key);
    // try_emplace leaves a null pointer for a new key; it is filled under the same lock, so no
    // other caller sees the null.
    if (inserted) it->second = std::make_shared<Pending>();
    entry = it->second;
    stored = inserted;
  }

  std::unique_lock lock(entry->mu);
  if (entry->done) return {.outcome = entry->outcome, .claim = {}};
  if (!stored) {
    // The predicate is checked again after each wakeup, since a condition variable may wake
    // without a notify.
    entry->cond.wait(lock, [&] { return entry->done; });
    return {.outcome = entry->outcome, .claim = {}};
  }
  return {.outcome = std::string(), .claim = Claim(this, std::string(url), std::string(branch))};
}

void CloneCache::complete(std::string_view url, std::string_view branch, const Result<std::string>& outcome) {
  const std::string key = key_of(url, branch);
  {
    std::unique_lock lock(mu_);
    // An error goes to results_ and a folder to entries_; an empty folder name goes to neither,
    // and only the pending entry carries it.
    if (!outcome) {
      results_[key] = outcome.error().message();
    } else if (!outcome->empty()) {
      entries_[key] = *outcome;
    }
  }

  std::shared_ptr<Pending> entry;
  {
    std::lock_guard lock(pending_mu_);
    if (auto it = pending_.find(key); it != pending_.end()) entry = it->second;
  }
  if (!entry) return;
  {
    std::lock_guard lock(entry->mu);
    if (entry->done) return;  // the first outcome stands
    entry->done = true;
    entry->outcome = outcome;
  }
  entry->cond.notify_all();
}

std::vector<std::string> CloneCache::get_all_dirs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> dirs;
  dirs.reserve(entries_.size());
  for (const auto& [key, dir] : entries_) dirs.push_back(dir);
  return dirs;
}

void CloneCache::clear() {
  std::unique_lock lock(mu_);
  entries_.clear();
  results_.clear();
}

}  // namespace orbana::teampackagesync
