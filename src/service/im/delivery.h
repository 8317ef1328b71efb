#pragma once
// The delivery settings that start-up keeps beside each registered IM
// adapter: retry timing, a per-window message limit and a duplicate-key
// cache. Outbound messages go straight through the adapter, which applies
// none of these settings.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "log/logger.h"
#include "service/im/adapter.h"

namespace orbana::im {

struct RetryConfig {
  int max_attempts = 0;
  std::chrono::milliseconds base_delay{0};
  std::chrono::milliseconds max_delay{0};
  std::chrono::milliseconds jitter_max{0};
  std::chrono::milliseconds inter_msg_delay{0};
};

// 3 attempts, 1 s base delay, 30 s at most, 500 ms jitter, 300 ms between
// messages.
RetryConfig default_retry_config();

// At most `max_messages` per `window`, with an empty table of buckets.
class RateLimiter {
 public:
  RateLimiter(std::int64_t max_messages, std::chrono::milliseconds window)
      : max_messages_(max_messages), window_(window) {}
  std::int64_t max_messages() const { return max_messages_; }
  std::chrono::milliseconds window() const { return window_; }

 private:
  const std::int64_t max_messages_;
  const std::chrono::milliseconds window_;
};

// Room for `max_keys` keys; empty.
class DedupCache {
 public:
  explicit DedupCache(std::size_t max_keys) : max_keys_(max_keys) {}
  std::size_t max_keys() const { return max_keys_; }

 private:
  const std::size_t max_keys_;
};

class DeliveryService {
 public:
  // A null logger discards.
  DeliveryService(std::shared_ptr<IMAdapter> adapter, RetryConfig retry, std::shared_ptr<RateLimiter> limiter,
                  std::shared_ptr<DedupCache> dedup, std::shared_ptr<log::Logger> logger);

  const std::shared_ptr<IMAdapter>& adapter() const { return adapter_; }
  const RetryConfig& retry() const { return retry_; }
  const std::shared_ptr<RateLimiter>& limiter() const { return limiter_; }
  const std::shared_ptr<DedupCache>& dedup() const { return dedup_; }

 private:
  const std::shared_ptr<IMAdapter> adapter_;
  const RetryConfig retry_;
  const std::shared_ptr<RateLimiter> limiter_;
  const std::shared_ptr<DedupCache> dedup_;
  const std::shared_ptr<log::Logger> logger_;
};

}  // namespace orbana::im
