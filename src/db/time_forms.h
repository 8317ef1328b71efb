#pragma once
// The three written forms of time columns and the one reader for all of
// them.
//
// "Local" is the process's zone as the C library sees it; after changing TZ
// at run time call tzset() before the next call.

#include <string>
#include <string_view>

#include "base/error.h"
#include "db/value.h"

namespace orbana::db {

// The zero time: what an absent or unreadable time reads as.
inline constexpr Time kZeroTime{};
inline bool is_zero_time(Time t) { return t == kZeroTime; }

// The first form, for time values in SQLite, in the local zone:
// "2026-03-01 10:00:00.5 +0800 CST". The fraction has up to nine digits
// without trailing zeros and is left out when zero; a zone without an
// abbreviation shows its offset again ("+0400 +0400"). No monotonic-clock
// suffix is written.
std::string format_time_value(Time t);

// The second form: local "YYYY-MM-DD hh:mm:ss", no fraction, no zone.
std::string format_local_datetime(Time t);

// The third form: RFC 3339 without fraction, local offset ("Z" for zero).
std::string format_rfc3339_seconds(Time t);

// Reads every stored form: the first (a trailing " m=..." is ignored), the
// second and "YYYY-MM-DDThh:mm:ss" as local time, and RFC 3339 with "Z" or
// an offset; a fraction of a second (point or comma) is accepted in each.
// Text that matches none of them, and empty text, give the zero time.
Time parse_sqlite_time(std::string_view text);

// Reads a time column in both databases: NULL is absent, a date-time is
// taken as it is, text or bytes are parsed (unreadable text is absent, not
// an error), and a number fails with "cannot scan int64 into
// SQLiteTimeScanner" (or float64).
struct SQLiteTimeScanner {
  Time time = kZeroTime;
  bool valid = false;

  Status scan(const Value& v);
};

}  // namespace orbana::db
