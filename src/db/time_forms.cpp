/*
 * Writes times as text for the database and reads such text back. Writers split an instant into
 * local calendar fields and a fraction, then print them. The reader tries each layout in turn with
 * a fresh cursor over the text, checks the fields against the calendar, and converts them either
 * with a written offset or through the C library's local zone. Whatever fails along the way ends
 * as the zero time, which the column scanner reports as absent.
 */
#include "db/time_forms.h"

#include <cstdio>
#include <ctime>

#include "base/time.h"

namespace orbana::db {

namespace {

using namespace std::chrono;

struct Local {
  std::tm tm{};
  long nanos = 0;
};

Local split_local(Time t) {
  // Rounds down rather than toward zero, so nanos is never negative, even before 1970: half a
  // second before the epoch splits into second -1 and 500,000,000 ns.
  auto secs = floor<seconds>(t);
  Local out;
  out.nanos = static_cast<long>(duration_cast<nanoseconds>(t - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  localtime_r(&tt, &out.tm);
  return out;
}

void put_date_time(std::string& out, const std::tm& tm) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, static_cast<std::size_t>(n));
}

// "+hhmm"; seconds of an offset (old local mean times) are dropped.
void put_offset(std::string& out, long offset) {
  char buf[8];
  // The sign is printed separately, so the minutes are taken from the absolute value: -12600
  // seconds gives 210 minutes and prints as -0330.
  long minutes = (offset < 0 ? -offset : offset) / 60;
  int n = std::snprintf(buf, sizeof buf, "%c%02ld%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  out.append(buf, static_cast<std::size_t>(n));
}

// A cursor over the text being parsed; every reader consumes only on success.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool at_end() const { return s_.empty(); }

  bool literal(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  bool digits(int n, int& out) {
    // Exactly n digits are required, so a month written as 3 instead of 03 fails; out is set only
    // once they have all been read.
    if (s_.size() < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    s_.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }

  // An optional fraction of a second: a point or comma and one or more
  // digits, of which the first nine count.
  bool fraction(long& nanos) {
    nanos = 0;
    // Returns true without consuming when no fraction follows. A point with no digit after it
    // therefore stays in the text and makes the caller's next check fail.
    if (s_.size() < 2 || (s_[0] != '.' && s_[0] != ',') || s_[1] < '0' || s_[1] > '9') return true;
    s_.remove_prefix(1);
    // The weight of the first digit, in nanoseconds: .25 gives 200,000,000 + 50,000,000. After
    // nine digits the scale has reached 0, so further digits are consumed but add nothing.
    long scale = 100'000'000;
    while (!s_.empty() && s_.front() >= '0' && s_.front() <= '9') {
      nanos += (s_.front() - '0') * scale;
      scale /= 10;
      s_.remove_prefix(1);
    }
    return true;
  }

  // A zone abbreviation: letters, digits, signs.
  bool zone_name() {
    std::size_t n = 0;
    while (n < s_.size()) {
      char c = s_[n];
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-';
      if (!ok) break;
      ++n;
    }
    if (n == 0) return false;
    s_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view s_;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long nanos = 0;
};

// "YYYY-MM-DD<sep>hh:mm:ss[.f]" with every field in its calendar range.
bool date_time(Cursor& c, char sep, Fields& f) {
  if (!(c.digits(4, f.year) && c.literal('-') && c.digits(2, f.month) && c.literal('-') && c.digits(2, f.day) &&
        c.literal(sep) && c.digits(2, f.hour) && c.literal(':') && c.digits(2, f.minute) && c.literal(':') &&
        c.digits(2, f.second) && c.fraction(f.nanos))) {
    return false;
  }
  // Catches days that the digit count lets through, such as February 30. A second of 60 is refused
  // below, so leap seconds do not parse.
  year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  return ymd.ok() && f.hour < 24 && f.minute < 60 && f.second < 60;
}

// "±hhmm" or "±hh:mm", in seconds east of UTC.
bool offset(Cursor& c, bool colon, long& out) {
  int sign = c.literal('+') ? 1 : (c.literal('-') ? -1 : 0);
  int hh = 0, mm = 0;
  // May fail after consuming the sign or the hours, unlike the cursor's own readers, so a caller
  // must not go on reading from the same cursor as if nothing had been taken.
  if (sign == 0 || !c.digits(2, hh) || (colon && !c.literal(':')) || !c.digits(2, mm)) return false;
  if (hh >= 24 || mm >= 60) return false;
  out = sign * (hh * 3600L + mm * 60L);
  return true;
}

// Time counts nanoseconds in 64 bits, which reach only the years 1677 to
// 2262; a date the text may hold outside them has no Time and reads as
// unreadable rather than overflowing.
Time to_time(sys_seconds t, long nanos) {
  constexpr sys_seconds kFirst{ceil<seconds>(Time::min().time_since_epoch())};
  // One whole second is held back so that adding up to 999,999,999 ns to the last accepted second
  // cannot overflow.
  constexpr sys_seconds kLast{floor<seconds>(Time::max().time_since_epoch()) - seconds{1}};
  if (t < kFirst || t > kLast) return kZeroTime;
  return time_point_cast<Time::duration>(t) + duration_cast<Time::duration>(nanoseconds{nanos});
}

Time at_offset(const Fields& f, long offset_seconds) {
  sys_days days{year{f.year} / month{static_cast<unsigned>(f.month)} / day{static_cast<unsigned>(f.day)}};
  // Local time minus its offset is UTC: 10:00 at +0800 (28800 seconds) becomes 02:00. The sum
  // stays in whole seconds until to_time has checked the range.
  return to_time(days + hours{f.hour} + minutes{f.minute} + seconds{f.second} - seconds{offset_seconds}, f.nanos);
}

Time at_local(const Fields& f) {
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  // A negative value makes mktime work out for itself whether daylight saving time applies on that
  // date; 0 would claim standard time and shift summer times by the saving.
  tm.tm_isdst = -1;
  const std::time_t tt = std::mktime(&tm);
  return to_time(sys_seconds{seconds{tt}}, f.nanos);
}

}  // namespace

std::string format_time_value(Time t) {
  Local l = split_local(t);
  std::string out;
  out.reserve(48);
  put_date_time(out, l.tm);
  if (l.nanos != 0) {
    char frac[16];
    // Padded to nine digits so that the position of each digit is right: 500,000,000 ns prints as
    // .500000000 and is trimmed to .5. The trimming loop stops because nanos is not zero here.
    std::snprintf(frac, sizeof frac, ".%09ld", l.nanos);
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out.append(f);
  }
  out.push_back(' ');
  put_offset(out, l.tm.tm_gmtoff);
  out.push_back(' ');
  if (l.tm.tm_zone != nullptr && l.tm.tm_zone[0] != '\0') {
    out.append(l.tm.tm_zone);
  } else {
    put_offset(out, l.tm.tm_gmtoff);
  }
  return out;
}

std::string format_local_datetime(Time t) {
  std::string out;
  put_date_time(out, split_local(t).tm);
  return out;
}

std::string format_rfc3339_seconds(Time t) { return format_rfc3339(t); }

Time parse_sqlite_time(std::string_view text) {
  if (text.empty()) return kZeroTime;
  // Cuts off the monotonic clock reading first, since the layouts below must match to the end of
  // the text.
  if (auto m = text.find(" m="); m != std::string_view::npos && m > 0) text = text.substr(0, m);

  // Shared by all attempts. A failed one may leave values behind, but a successful date_time
  // overwrites every field, including nanos.
  Fields f;
  {  // "2026-03-01 10:00:00.5 +0800 CST"
    Cursor c(text);
    long off = 0;
    // A zone name must be present but has no effect on the result; the numeric offset alone fixes
    // the instant.
    if (date_time(c, ' ', f) && c.literal(' ') && offset(c, false, off) && c.literal(' ') && c.zone_name() &&
        c.at_end()) {
      return at_offset(f, off);
    }
  }
  {  // "2026-03-01 10:00:00", local
    Cursor c(text);
    if (date_time(c, ' ', f) && c.at_end()) return at_local(f);
  }
  {  // "2026-03-01T10:00:00", local, or RFC 3339 with a zone
    Cursor c(text);
    if (date_time(c, 'T', f)) {
      if (c.at_end()) return at_local(f);
      if (c.literal('Z') && c.at_end()) return at_offset(f, 0);
      long off = 0;
      if (offset(c, true, off) && c.at_end()) return at_offset(f, off);
    }
  }
  return kZeroTime;
}

Status SQLiteTimeScanner::scan(const Value& v) {
  // Cleared before anything else, so a scanner reused for the next row keeps nothing from the last
  // one, even when the scan fails.
  time = kZeroTime;
  valid = false;
  switch (v.type()) {
    case Value::Type::Null:
      return {};
    case Value::Type::Time:
      time = v.as_time();
      valid = true;
      return {};
    case Value::Type::Text:
    case Value::Type::Blob:
      time = parse_sqlite_time(v.as_bytes());
      // Parsing signals failure through the zero time, so validity is derived from it; a time
      // value above is valid whatever it holds.
      valid = !is_zero_time(time);
      return {};
    case Value::Type::Int:
    case Value::Type::Real:
      break;
  }
  return fail("cannot scan " + std::string(v.type_name()) + " into SQLiteTimeScanner");
}

}  // namespace orbana::db
