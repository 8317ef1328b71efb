/*
 * Takes a place for a request and, when none is free, answers it 503 itself, so a caller only has
 * to check the slot and return.
 */
#include "api/outside_slot.h"

#include "api/api_common.h"

namespace orbana::api {

std::string_view outside_refusal_text(const OutsideSlot& refused, std::string_view refusal) {
  return refused.refusal() == OutsideSlot::Refusal::Total ? kOutsideWaitsFull : refusal;
}

OutsideSlot take_outside_slot(OutsideSlots& slots, std::string_view key, http::RequestContext& ctx,
                              std::string_view refusal) {
  auto slot = slots.take(key);
  if (!slot) reply_error(ctx, 503, outside_refusal_text(slot, refusal));
  return slot;
}

}  // namespace orbana::api
