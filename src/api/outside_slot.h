#pragma once
// The routes that wait on something outside this server (git clones,
// registries, knowledge bases, agent connection tests, previews) each take
// a slot of the server's one OutsideSlots before they start waiting. Past
// its limits a request is answered 503 at once and reaches nothing.

#include <memory>
#include <string_view>

#include "base/outside_slots.h"
#include "http/router.h"

namespace orbana::api {

// A slot of `slots` under `key`, or null with the request answered 503
// {"error": `refusal`}.
std::shared_ptr<void> take_outside_slot(OutsideSlots& slots, std::string_view key, http::RequestContext& ctx,
                                        std::string_view refusal);

}  // namespace orbana::api
