#include "api/outside_slot.h"

#include "api/api_common.h"

namespace orbana::api {

std::shared_ptr<void> take_outside_slot(OutsideSlots& slots, std::string_view key, http::RequestContext& ctx,
                                        std::string_view refusal) {
  auto slot = slots.take(key);
  if (!slot) reply_error(ctx, 503, refusal);
  return slot;
}

}  // namespace orbana::api
