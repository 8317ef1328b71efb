#pragma once
// The routes that wait on something outside this server (git clones,
// registries, knowledge bases, agent connection tests, previews) each take
// a slot of the server's one OutsideSlots before they start waiting. Past
// its limits a request is answered 503 at once and reaches nothing.

#include <string_view>

#include "base/outside_slots.h"
#include "http/router.h"

namespace orbana::api {

// The refusal when every kind together holds all the places, whichever
// kind asked.
inline constexpr std::string_view kOutsideWaitsFull =
    "server busy: too many requests waiting on other hosts, try again later";

// What a refused take answers: `refusal` (the kind's own text) when the
// kind (or its peer) is full, kOutsideWaitsFull when the total is.
std::string_view outside_refusal_text(const OutsideSlot& refused, std::string_view refusal);

// A slot of `slots` under `key`, or an empty one with the request answered
// 503 {"error": outside_refusal_text(...)}.
OutsideSlot take_outside_slot(OutsideSlots& slots, std::string_view key, http::RequestContext& ctx,
                              std::string_view refusal);

}  // namespace orbana::api
