/*
 * Turns time points into RFC 3339, log and rotation-stamp text, and reads the RFC 3339 and
 * rotation forms back. Formatting first breaks the time into calendar fields, an offset and
 * nanoseconds, then appends fixed-width pieces to a string. Parsing moves one cursor over the
 * text: a shared step takes the date and time, then each parser reads its own ending and insists
 * that no text is left. The forms differ in separator, fraction and offset, so they share the same
 * helpers. No state is kept between calls except the C library's zone, which local formatting
 * depends on.
 */
#include "base/time.h"

#include <ctime>

namespace orbana {

namespace {

using std::chrono::system_clock;

// Month counts from 1 and year is the full year, unlike in std::tm, so the writers can print the
// fields as they stand.
struct Broken {
  int year, month, day, hour, minute, second;
  long offset;  // seconds east of UTC
  long nanos;   // within the second, 0..999'999'999
};

// Splits a time point into its calendar fields in the local zone (or UTC).
// The fraction is taken towards the past so that times before 1970 keep a
// positive fraction, as the calendar fields expect.
Broken split(system_clock::time_point t, bool local) {
  // One nanosecond before 1970 floors to second -1 with 999'999'999 left over; a truncating cast
  // would give second 0 and a fraction of -1.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  return Broken{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min,         tm.tm_sec,     local ? tm.tm_gmtoff : 0,
                static_cast<long>(nanos)};
}

// Pads with zeros up to `width` but does not cut longer values. Digits come out lowest first, so
// they are gathered in `buf` and copied backwards. A minus sign is not counted in the width: -5 at
// width 4 gives "-0005".
void put_digits(std::string& out, long value, int width) {
  char buf[20];
  int n = 0;
  bool negative = value < 0;
  // Negating as unsigned is defined even for the smallest long, where -value would overflow.
  unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) buf[n++] = '0';
  if (negative) out.push_back('-');
  while (n > 0) out.push_back(buf[--n]);
}

// "YYYY-MM-DDTHH<sep>MM<sep>SS"
void put_date_time(std::string& out, const Broken& b, char time_sep) {
  put_digits(out, b.year, 4);
  out.push_back('-');
  put_digits(out, b.month, 2);
  out.push_back('-');
  put_digits(out, b.day, 2);
  out.push_back('T');
  put_digits(out, b.hour, 2);
  out.push_back(time_sep);
  put_digits(out, b.minute, 2);
  out.push_back(time_sep);
  put_digits(out, b.second, 2);
}

// "Z", or the sign and hours and minutes of the offset, with or without a
// colon between them. Seconds of an offset (old local mean times) are dropped.
void put_offset(std::string& out, long offset, bool colon) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  // The sign is already written, so the parts come from the magnitude: -12600 seconds gives 210
  // minutes and "-03:30".
  long minutes = (offset < 0 ? -offset : offset) / 60;
  put_digits(out, minutes / 60, 2);
  if (colon) out.push_back(':');
  put_digits(out, minutes % 60, 2);
}

std::string rfc3339(system_clock::time_point t, bool with_fraction) {
  Broken b = split(t, true);
  std::string out;
  out.reserve(36);
  put_date_time(out, b, ':');
  if (with_fraction && b.nanos != 0) {
    long frac = b.nanos;
    int digits = 9;
    // Ends because nanos is not zero here. 120'000 loses four zeros and becomes 12 with 5 digits
    // left, and that width brings the leading zeros back: ".00012".
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out.push_back('.');
    put_digits(out, frac, digits);
  }
  put_offset(out, b.offset, true);
  return out;
}

// A cursor over the text being parsed; every reader fails on a mismatch.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // On failure neither the cursor nor `value` changes. The subtraction cannot wrap, since pos_
  // stays within the text.
  bool digits(int count, int& value) {
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return false;
    int v = 0;
    for (int i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += count;
    value = v;
    return true;
  }
  bool literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool is_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  // The '\0' at the end of the text matches no sign, so a missing offset is rejected by the
  // caller's sign check.
  char next() { return pos_ < text_.size() ? text_[pos_++] : '\0'; }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads "YYYY-MM-DDTHH<sep>MM<sep>SS" and checks every field's range.
bool read_date_time(Reader& r, char time_sep, system_clock::time_point& out) {
  int year, month, day, hour, minute, second;
  if (!(r.digits(4, year) && r.literal('-') && r.digits(2, month) && r.literal('-') &&
        r.digits(2, day) && r.literal('T') && r.digits(2, hour) && r.literal(time_sep) &&
        r.digits(2, minute) && r.literal(time_sep) && r.digits(2, second))) {
    return false;
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows month lengths and leap years. Without it, 2026-02-30 would roll over to March 2nd.
  // A leap second, written as 60, is refused.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return false;
  // The fields are taken as UTC here; a caller whose text carries an offset must shift the result
  // itself.
  out = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
        std::chrono::seconds(second);
  return true;
}

tl::unexpected<Error> invalid_time(std::string_view what, std::string_view text) {
  std::string msg;
  msg.append("invalid ").append(what).append(" time \"").append(text).append("\"");
  return fail(ErrorKind::Invalid, std::move(msg));
}

}  // namespace

std::string format_rfc3339(system_clock::time_point t) { return rfc3339(t, false); }

std::string format_rfc3339_nano(system_clock::time_point t) { return rfc3339(t, true); }

Result<system_clock::time_point> parse_rfc3339(std::string_view text) {
  Reader r(text);
  system_clock::time_point t;
  if (!read_date_time(r, ':', t)) return invalid_time("RFC 3339", text);

  if (r.literal('.')) {
    if (!r.is_digit()) return invalid_time("RFC 3339", text);
    long nanos = 0;
    int digits = 0;
    while (r.is_digit()) {
      int d = r.next() - '0';
      // Digits after the ninth are still consumed, so the offset is found behind them, but they
      // are not added, which keeps nanos below one second.
      if (digits < 9) {
        nanos = nanos * 10 + d;
        ++digits;
      }
    }
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 with one digit and becomes
    // 500'000'000.
    for (; digits < 9; ++digits) nanos *= 10;
    t += std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(nanos));
  }

  if (r.literal('Z')) {
    if (!r.done()) return invalid_time("RFC 3339", text);
    return t;
  }
  char sign = r.next();
  int oh, om;
  // The checks stop at the first failure, so oh and om are compared only once both have been read.
  if ((sign != '+' && sign != '-') || !r.digits(2, oh) || !r.literal(':') || !r.digits(2, om) || !r.done() ||
      oh > 23 || om > 59) {
    return invalid_time("RFC 3339", text);
  }
  auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
  // Local time is UTC plus the offset, so the offset is taken off again: 13:15:41+08:00 becomes
  // 05:15:41 UTC.
  return sign == '+' ? t - offset : t + offset;
}

std::int64_t unix_millis(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

// With a clock that ticks in nanoseconds, values more than about 292 years from 1970 overflow.
system_clock::time_point from_unix_millis(std::int64_t millis) {
  return system_clock::time_point(std::chrono::milliseconds(millis));
}

void append_log_time(std::string& out, system_clock::time_point t) {
  Broken b = split(t, true);
  put_date_time(out, b, ':');
  out.push_back('.');
  // Cuts instead of rounding, so 999'999'999 gives 999 and cannot spill into a fourth digit.
  put_digits(out, b.nanos / 1'000'000, 3);
  put_offset(out, b.offset, false);
}

std::string format_log_time(system_clock::time_point t) {
  std::string out;
  out.reserve(28);
  append_log_time(out, t);
  return out;
}

std::string format_rotation_stamp(system_clock::time_point t) {
  // UTC fields of fixed width, largest unit first, make stamps with four-digit years sort as text
  // in time order.
  Broken b = split(t, false);
  std::string out;
  out.reserve(23);
  put_date_time(out, b, '-');
  out.push_back('.');
  put_digits(out, b.nanos / 1'000'000, 3);
  return out;
}

Result<system_clock::time_point> parse_rotation_stamp(std::string_view text) {
  Reader r(text);
  system_clock::time_point t;
  int millis;
  // Exactly three digits must end the text: a fourth leaves the cursor short of the end and fails
  // done().
  if (!read_date_time(r, '-', t) || !r.literal('.') || !r.digits(3, millis) || !r.done()) {
    return invalid_time("rotation", text);
  }
  return t + std::chrono::milliseconds(millis);
}

}  // namespace orbana
