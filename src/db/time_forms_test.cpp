/*
 * Checks the written time forms, the reader and the column scanner against one fixed instant in
 * several time zones. Local forms depend on the process's TZ, so each test sets it through a guard
 * object that restores the former value when its scope ends. TZ belongs to the whole process, so
 * these tests must not run in parallel threads.
 */
#include "db/time_forms.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orbana::db {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

class Zone {
 public:
  explicit Zone(const char* tz) {
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv
    // replaces the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    // A variable that was not set before is removed again, since an empty TZ is not the same as
    // none. tzset then makes the C library take up the change.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2026-03-01 02:00:00 UTC
const Time kInstant = Time(seconds(1772330400));

TEST(TimeForms, WrittenInTheLocalZoneAndReadBack) {
  struct Case {
    const char* tz;
    const char* first;
    const char* second;
    const char* third;
  };
  const std::vector<Case> cases = {
      {"UTC", "2026-03-01 02:00:00.5 +0000 UTC", "2026-03-01 02:00:00", "2026-03-01T02:00:00Z"},
      {"Asia/Shanghai", "2026-03-01 10:00:00.5 +0800 CST", "2026-03-01 10:00:00", "2026-03-01T10:00:00+08:00"},
      {"America/St_Johns", "2026-02-28 22:30:00.5 -0330 NST", "2026-02-28 22:30:00", "2026-02-28T22:30:00-03:30"},
  };
  // The half second shows which forms keep a fraction: the first reads back as t, the other two as
  // kInstant.
  const Time t = kInstant + 500ms;
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so each case starts from the original zone.
    Zone zone(c.tz);
    EXPECT_EQ(format_time_value(t), c.first) << c.tz;
    EXPECT_EQ(format_local_datetime(t), c.second) << c.tz;
    EXPECT_EQ(format_rfc3339_seconds(t), c.third) << c.tz;
    EXPECT_EQ(parse_sqlite_time(c.first), t) << c.tz;
    EXPECT_EQ(parse_sqlite_time(c.second), kInstant) << c.tz;
    EXPECT_EQ(parse_sqlite_time(c.third), kInstant) << c.tz;
  }
  Zone zone("Asia/Shanghai");
  EXPECT_EQ(format_time_value(kInstant), "2026-03-01 10:00:00 +0800 CST");
  EXPECT_EQ(format_time_value(kInstant + 1ns), "2026-03-01 10:00:00.000000001 +0800 CST");
  // One nanosecond before the full second must show the previous second with all nines, which
  // holds only if the split rounds down.
  EXPECT_EQ(format_time_value(kInstant - 1ns), "2026-03-01 09:59:59.999999999 +0800 CST");
  EXPECT_EQ(parse_sqlite_time(format_time_value(kInstant - 1ns)), kInstant - 1ns);
}

TEST(TimeForms, ReadsEveryStoredFormAndNothingElse) {
  Zone zone("Asia/Shanghai");
  struct Case {
    const char* text;
    std::optional<Time> want;  // none: the zero time
  };
  // The range cases sit on whole days around the limits. 64 bits of nanoseconds reach about
  // 9,223,372,036 seconds either way, late on 2262-04-11, so midnight of that day fits and the
  // next midnight does not.
  const std::vector<Case> cases = {
      {"2026-03-01 10:00:00.5 +0800 CST m=+12.000000001", kInstant + 500ms},
      {"2026-03-01 02:00:00 +0000 XYZ", kInstant},  // the name does not move the instant
      {"2026-03-01 10:00:00", kInstant},
      {"2026-03-01T10:00:00", kInstant},
      {"2026-03-01T02:00:00Z", kInstant},
      {"2026-03-01T10:00:00+08:00", kInstant},
      {"2026-02-28T22:30:00-03:30", kInstant},
      {"2026-03-01 10:00:00,25", kInstant + 250ms},
      {"2026-03-01T10:00:00.1234567891", kInstant + 123456789ns},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {"2026-02-30 10:00:00", std::nullopt},
      {"2026-03-01 24:00:00", std::nullopt},
      {"2026-03-01 10:00:00 later", std::nullopt},
      {"2026-03-01T10:00:00+0800", std::nullopt},
      {"2026-03-01T10:00:00z", std::nullopt},
      {"2026-3-01 10:00:00", std::nullopt},
      {" m=+1.000000000", std::nullopt},
      // A Time holds the years 1677 to 2262 only.
      {"2262-04-11T00:00:00Z", Time(seconds(9223286400))},
      {"1677-09-22T00:00:00Z", Time(seconds(-9223286400))},
      {"2262-04-12T00:00:00Z", std::nullopt},
      {"0226-03-01T02:00:00Z", std::nullopt},
      {"1600-01-01 00:00:00.5 +0000 UTC", std::nullopt},
      {"9999-12-31 23:59:59", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_sqlite_time(c.text), c.want.value_or(kZeroTime)) << '"' << c.text << '"';
  }
  // Forms without a zone are local times.
  Zone utc("UTC");
  // The same text now means 10:00 UTC instead of 10:00 in Shanghai, which is 8 hours later. The
  // next text carries its own offset and does not move.
  EXPECT_EQ(parse_sqlite_time("2026-03-01 10:00:00"), kInstant + 8h);
  EXPECT_EQ(parse_sqlite_time("2026-03-01T10:00:00+08:00"), kInstant);
}

TEST(TimeForms, ScannerTakesEachKindOfValue) {
  Zone zone("UTC");
  struct Case {
    Value value;
    bool ok;
    bool valid;
    std::string error;
  };
  // Unreadable text scans without an error but is not valid, while numbers fail outright.
  const std::vector<Case> cases = {
      {Value(), true, false, ""},
      {Value::time(kInstant), true, true, ""},
      {Value::text("2026-03-01T02:00:00Z"), true, true, ""},
      {Value::blob("2026-03-01 02:00:00"), true, true, ""},
      {Value::text("not a time"), true, false, ""},
      {Value::integer(1772330400), false, false, "cannot scan int64 into SQLiteTimeScanner"},
      {Value::real(1.5), false, false, "cannot scan float64 into SQLiteTimeScanner"},
  };
  for (const auto& c : cases) {
    SQLiteTimeScanner s;
    s.time = kInstant + 1h;  // stale from a previous row
    s.valid = true;
    auto r = s.scan(c.value);
    EXPECT_EQ(r.has_value(), c.ok) << c.value.type_name();
    if (!r) {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(s.valid, c.valid) << c.value.type_name();
    // Holds for failed scans too: the stale time set above must be gone.
    EXPECT_EQ(s.time, c.valid ? kInstant : kZeroTime) << c.value.type_name();
  }
}

}  // namespace
}  // namespace orbana::db
