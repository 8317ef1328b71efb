#pragma once
// Ids seen lately (event ids, message ids), so an event the platform
// delivers again, or a second post of the same event, is acted on once.
//
//   im::RecentIds seen;
//   if (!seen.first_sighting(event_id)) return;  // a repeat: ignore it
//
// An id is kept while it is among the last `keep_count` ids or younger
// than `keep_for`, whichever keeps it longer, and never beyond the last
// `max_count`: memory stays bounded however fast ids arrive. An id longer
// than kMaxKeptIdBytes is kept as its SHA-256 digest, so each kept id costs
// at most that many bytes however long the ids sent are, and long ids are
// still told apart. An empty id is never remembered, so it always counts as
// a first sighting.
//
// Thread safety: first_sighting() may be called from any thread at once;
// of concurrent calls with one id exactly one sees it first.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/clock.h"

namespace orbana::im {

class RecentIds {
 public:
  struct Options {
    std::size_t keep_count = 1000;
    std::chrono::milliseconds keep_for = std::chrono::minutes(10);
    std::size_t max_count = 10000;
    const Clock* clock = &Clock::system();  // must outlive the set
  };

  static constexpr std::size_t kMaxKeptIdBytes = 128;

  RecentIds() : RecentIds(Options{}) {}
  explicit RecentIds(Options options) : options_(options) {}

  // True when `id` is empty or not among the ids kept; remembers it.
  bool first_sighting(std::string_view id);

  std::size_t size() const;
  // The bytes of the ids kept (their text or digest), for diagnostics.
  std::size_t held_bytes() const;

 private:
  void forget_old(Clock::MonoTime now);

  const Options options_;
  mutable std::mutex mu_;
  std::deque<std::pair<Clock::MonoTime, std::string>> order_;  // oldest first
  std::unordered_set<std::string> ids_;
  std::size_t held_bytes_ = 0;
};

}  // namespace orbana::im
