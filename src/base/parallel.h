#pragma once
// Bounded parallel work that the caller waits for: one call per item, at
// most `width` at once, every call finished when run_parallel returns.
//
//   Status s = run_parallel(ids.size(), 5, [&](std::size_t i) -> Status {
//     return generate(ids[i]);  // may run on another thread
//   });
//
// The calling thread works too; up to width - 1 helper threads start for
// the call and are joined before it returns, so nothing outlives the
// references the calls hold. Items are taken in index order, one at a time
// per thread; calls for different items may run at once and must not share
// unguarded state (writing slot i of a presized vector from call i is fine).
//
// Errors: every call runs, whatever the others returned. The result is OK
// when every call returned OK; otherwise the error of the failed call with
// the lowest index, its kind kept, with "(and N more failed)" appended when
// others failed too. An exception escaping a call counts as an Internal
// error of that item.

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace orbana {

Status run_parallel(std::size_t count, std::size_t width, const std::function<Status(std::size_t)>& call);

}  // namespace orbana
