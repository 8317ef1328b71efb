#include "api/clone_slots.h"

#include "api/api_common.h"

namespace orbana::api {

std::shared_ptr<void> CloneSlots::take() {
  std::size_t now = taken_->load();
  do {
    if (now >= limit_) return nullptr;
  } while (!taken_->compare_exchange_weak(now, now + 1));
  // Points at the count it gives its place back to, which it keeps alive.
  return std::shared_ptr<void>(taken_.get(), [taken = taken_](void*) { --*taken; });
}

std::shared_ptr<void> CloneSlots::take_or_refuse(http::RequestContext& ctx, std::string_view refusal) {
  auto slot = take();
  if (!slot) reply_error(ctx, 503, refusal);
  return slot;
}

}  // namespace orbana::api
