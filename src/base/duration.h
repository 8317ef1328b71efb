#pragma once
// Durations in Go's text form ("1h30m", "500ms", "1.5µs"): configuration
// values and log fields are written this way, so both directions must match
// Go byte for byte.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbana {

// A possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit: "ns", "us", "µs" (U+00B5), "μs" (U+03BC), "ms", "s",
// "m", "h". "0" alone needs no unit. Values beyond the 64-bit nanosecond
// range are errors, as are missing and unknown units; the error texts are
// Go's ("time: invalid duration \"x\"").
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

// Go's Duration.String: "0s", "1.5µs", "800ms", "1m0s", "1h0m12.34s".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace orbana
