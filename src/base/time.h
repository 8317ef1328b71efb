#pragma once
// The time texts the system writes and reads, each defined once.
//
// "Local" means the process's zone as the C library sees it (TZ, else
// /etc/localtime). After changing TZ at run time, call tzset() before the
// next call: the C library reads the zone once.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbana {

// "2026-12-14T13:15:41+08:00": local time to the second; "Z" stands for an
// offset of zero.
std::string format_rfc3339(std::chrono::system_clock::time_point t);

// As format_rfc3339 with the fraction of a second: up to nine digits,
// trailing zeros trimmed, no fraction at all when it is zero
// ("2026-12-14T13:15:41.12+08:00", "2026-12-14T13:15:41+08:00").
std::string format_rfc3339_nano(std::chrono::system_clock::time_point t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Digits beyond the
// ninth of the fraction are ignored. Calendar fields are range-checked
// (no February 30th, no hour 24).
Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// Milliseconds since the Unix epoch, rounded towards the past.
std::int64_t unix_millis(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point from_unix_millis(std::int64_t millis);

// The log's time text: local time with milliseconds and an offset without a
// colon, "Z" for an offset of zero: "2026-12-14T13:15:41.123+0800".
std::string format_log_time(std::chrono::system_clock::time_point t);
// Appends the same text to `out`, for callers that build a line.
void append_log_time(std::string& out, std::chrono::system_clock::time_point t);

// The stamp in rotated log file names, in UTC: "2026-12-14T05-15-41.123".
std::string format_rotation_stamp(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> parse_rotation_stamp(std::string_view text);

}  // namespace orbana
