#pragma once
// The error code of another host's fault.

#include "base/error.h"

namespace orbana {

// What another host sent breaks a bound we hold it to (a repository too
// large to check out): its fault, not the caller's nor ours. Routes answer
// it 502, as a gateway whose upstream failed.
inline constexpr ErrorCode kPeerFault{"peer fault"};

}  // namespace orbana
