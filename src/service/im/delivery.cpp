/*
 * Supplies the default retry settings and the constructor that ties an adapter to them.
 */
#include "service/im/delivery.h"

#include <utility>
#include <vector>

namespace orbana::im {

RetryConfig default_retry_config() {
  using namespace std::chrono_literals;
  return RetryConfig{
      .max_attempts = 3, .base_delay = 1s, .max_delay = 30s, .jitter_max = 500ms, .inter_msg_delay = 300ms};
}

// Only the logger is checked for null: one with no outputs takes its place, so logger_ is always
// set. The other pointers are stored as given, null included.
DeliveryService::DeliveryService(std::shared_ptr<IMAdapter> adapter, RetryConfig retry,
                                 std::shared_ptr<RateLimiter> limiter, std::shared_ptr<DedupCache> dedup,
                                 std::shared_ptr<log::Logger> logger)
    : adapter_(std::move(adapter)),
      retry_(retry),
      limiter_(std::move(limiter)),
      dedup_(std::move(dedup)),
      logger_(logger ? std::move(logger)
                     : std::make_shared<log::Logger>(log::Level::Debug, std::vector<log::Output>{}, nullptr)) {}

}  // namespace orbana::im
