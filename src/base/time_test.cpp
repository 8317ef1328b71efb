/*
 * Checks the time texts in both directions: formatting under several zones, parsing of good and
 * malformed input, and round trips. Most expectations hang on one instant with a full nine-digit
 * fraction, so a lost digit or a wrong rounding shows up. Tests whose output could depend on the
 * local zone set TZ through a scoped guard, which changes the whole process and so rules out
 * running them side by side in threads. Table-driven cases name the current entry in their failure
 * output.
 */
#include "base/time.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/test_env.h"

namespace orbana {
namespace {

using std::chrono::system_clock;
using namespace std::chrono;

using testing_support::ScopedTz;

// Zone names need the tz database; POSIX rules give the same offsets for
// the December dates used here when it is missing.
const char* zone(const char* name, const char* posix) {
  // POSIX rules count hours west of UTC as positive, so "CST-8" lies eight hours east and matches
  // +08:00.
  return std::filesystem::exists(std::string("/usr/share/zoneinfo/") + name) ? name : posix;
}

// 2026-12-14T05:15:41.123456789Z
system_clock::time_point reference() {
  // The sum is in nanoseconds and converts implicitly, which compiles only where system_clock
  // ticks at least that finely.
  return sys_days(year(2026) / December / 14) + hours(5) + minutes(15) + seconds(41) + nanoseconds(123456789);
}

TEST(TimeFormat, LocalFormsFollowTheZone) {
  struct Case {
    const char* zone;
    const char* rfc3339;
    const char* nano;
    const char* log;
  };
  // One instant seen from four zones: east, zero, west, and an offset with a half hour. 05:15 UTC
  // reads 10:45 in Kolkata, and New York is on standard time in December.
  const Case cases[] = {
      {zone("Asia/Shanghai", "CST-8"), "2026-12-14T13:15:41+08:00", "2026-12-14T13:15:41.123456789+08:00",
       "2026-12-14T13:15:41.123+0800"},
      {"UTC", "2026-12-14T05:15:41Z", "2026-12-14T05:15:41.123456789Z", "2026-12-14T05:15:41.123Z"},
      {zone("America/New_York", "EST5EDT"), "2026-12-14T00:15:41-05:00", "2026-12-14T00:15:41.123456789-05:00",
       "2026-12-14T00:15:41.123-0500"},
      {zone("Asia/Kolkata", "IST-5:30"), "2026-12-14T10:45:41+05:30", "2026-12-14T10:45:41.123456789+05:30",
       "2026-12-14T10:45:41.123+0530"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so TZ is put back before the next case sets its own.
    ScopedTz tz(c.zone);
    SCOPED_TRACE(c.zone);
    EXPECT_EQ(format_rfc3339(reference()), c.rfc3339);
    EXPECT_EQ(format_rfc3339_nano(reference()), c.nano);
    EXPECT_EQ(format_log_time(reference()), c.log);
    // The leading "x" shows that appending keeps what the string already held.
    std::string appended = "x";
    append_log_time(appended, reference());
    EXPECT_EQ(appended, std::string("x") + c.log);
  }
}

TEST(TimeFormat, FractionIsTrimmedAndTakenTowardsThePast) {
  ScopedTz tz("UTC");
  const auto base = sys_days(year(2026) / December / 14);
  struct Case {
    system_clock::time_point t;
    const char* nano;
    const char* log;
  };
  // The nano form trims trailing zeros while the log form keeps three digits and cuts the rest:
  // 120 microseconds give ".00012" and ".000". The last case lies just before 1970, where rounding
  // towards zero would land on the wrong day.
  const Case cases[] = {
      {base, "2026-12-14T00:00:00Z", "2026-12-14T00:00:00.000Z"},
      {base + milliseconds(500), "2026-12-14T00:00:00.5Z", "2026-12-14T00:00:00.500Z"},
      {base + microseconds(120), "2026-12-14T00:00:00.00012Z", "2026-12-14T00:00:00.000Z"},
      {base + nanoseconds(1), "2026-12-14T00:00:00.000000001Z", "2026-12-14T00:00:00.000Z"},
      {base + nanoseconds(999999999), "2026-12-14T00:00:00.999999999Z", "2026-12-14T00:00:00.999Z"},
      {system_clock::time_point{} - nanoseconds(1), "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    EXPECT_EQ(format_rfc3339_nano(c.t), c.nano);
    EXPECT_EQ(format_log_time(c.t), c.log);
  }
}

TEST(TimeParse, AcceptsFractionsAndOffsets) {
  const auto whole = sys_days(year(2026) / December / 14) + hours(5) + minutes(15) + seconds(41);
  struct Case {
    const char* text;
    system_clock::time_point want;
  };
  // The first four texts name the same instant with different offsets. The one with thirteen
  // fraction digits must equal its nine-digit value, and 2024 is a leap year, so February 29th is
  // valid.
  const Case cases[] = {
      {"2026-12-14T05:15:41Z", whole},
      {"2026-12-14T13:15:41+08:00", whole},
      {"2026-12-14T00:15:41-05:00", whole},
      {"2026-12-14T10:45:41+05:30", whole},
      {"2026-12-14T05:15:41.5Z", whole + milliseconds(500)},
      {"2026-12-14T13:15:41.123456789+08:00", whole + nanoseconds(123456789)},
      {"2026-12-14T05:15:41.1234567891234Z", whole + nanoseconds(123456789)},
      {"2024-02-29T00:00:00Z", sys_days(year(2024) / February / 29)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_rfc3339(c.text);
    // Has to stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TimeParse, RejectsMalformedText) {
  // Covers wrong separators and letter case, missing or incomplete offsets, an empty fraction,
  // trailing text, fields out of range and a one-digit month. The offset without a colon is the
  // log's form, which this parser does not take.
  const char* bad[] = {
      "",
      "2026-12-14",
      "2026-12-14 05:15:41Z",
      "2026-12-14t05:15:41Z",
      "2026-12-14T05:15:41z",
      "2026-12-14T05:15:41",
      "2026-12-14T05:15:41+0800",
      "2026-12-14T05:15:41+08",
      "2026-12-14T05:15:41.Z",
      "2026-12-14T05:15:41Zjunk",
      "2026-13-14T05:15:41Z",
      "2025-02-29T05:15:41Z",
      "2026-04-31T05:15:41Z",
      "2026-12-14T24:00:00Z",
      "2026-12-14T05:60:41Z",
      "2026-12-14T05:15:60Z",
      "2026-12-14T05:15:41+24:00",
      "2026-1-14T05:15:41Z",
  };
  for (const char* text : bad) {
    auto got = parse_rfc3339(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(is_invalid(got.error()));
    EXPECT_NE(got.error().message().find(text), std::string::npos) << got.error().message();
  }
}

// A zone with a non-zero offset makes the parser undo a real shift. The form without a fraction
// has lost it, so that result is compared with the time floored to the second.
TEST(TimeParse, ReadsItsOwnFormsBack) {
  ScopedTz tz(zone("America/New_York", "EST5EDT"));
  const auto t = reference();
  EXPECT_EQ(parse_rfc3339(format_rfc3339_nano(t)).value(), t);
  EXPECT_EQ(parse_rfc3339(format_rfc3339(t)).value(), floor<seconds>(t));
}

// The reference's 123.456789 milliseconds drop to 123, and one nanosecond before the epoch gives
// -1, where truncation would give 0.
TEST(UnixMillis, RoundsTowardsThePast) {
  EXPECT_EQ(unix_millis(from_unix_millis(1797225341123)), 1797225341123);
  EXPECT_EQ(unix_millis(reference()), 1797225341123);
  EXPECT_EQ(unix_millis(system_clock::time_point{} - nanoseconds(1)), -1);
  EXPECT_EQ(from_unix_millis(-1), system_clock::time_point{} - milliseconds(1));
}

// Local time in this zone is 13:15, so a stamp built from local fields would show T13 instead of
// T05.
TEST(RotationStamp, IsUtcWhateverTheLocalZone) {
  ScopedTz tz(zone("Asia/Shanghai", "CST-8"));
  EXPECT_EQ(format_rotation_stamp(reference()), "2026-12-14T05-15-41.123");
  EXPECT_EQ(parse_rotation_stamp("2026-12-14T05-15-41.123").value(), floor<milliseconds>(reference()));
  // In turn: colons as separators, no milliseconds, two digits, four digits, and a day that
  // February lacks.
  for (const char* bad : {"2026-12-14T05:15:41.123", "2026-12-14T05-15-41", "2026-12-14T05-15-41.12",
                          "2026-12-14T05-15-41.1234", "2026-02-30T05-15-41.123"}) {
    EXPECT_FALSE(parse_rotation_stamp(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orbana
