#pragma once
// A cap on requests that hold their HTTP worker while git clones (market
// refreshes, package update checks, previews and syncs): against a host
// that never answers each waits for the clone's time limit, so without a
// cap a few clients could take every worker. Past the cap a request is
// refused at once and nothing is cloned for it.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "http/router.h"

namespace orbana::api {

// Counts requests that may clone; thread-safe.
class CloneSlots {
 public:
  explicit CloneSlots(std::size_t limit) : limit_(limit) {}

  // A slot held until the returned handle goes; null when all are taken.
  // The handle may outlive this object.
  std::shared_ptr<void> take();

  // take(), with the request answered 503 {"error": `refusal`} when it
  // gives null.
  std::shared_ptr<void> take_or_refuse(http::RequestContext& ctx, std::string_view refusal);

 private:
  std::size_t limit_;
  std::shared_ptr<std::atomic<std::size_t>> taken_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace orbana::api
