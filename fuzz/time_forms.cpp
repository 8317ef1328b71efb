// The stored time forms. Any text reads without failing, and a time the
// reader gives back is written in each form and read again to the same
// time (to the second for the forms without a fraction); times carved
// from the input take the same round trip. A valid stamp built from fields
// carved from the input, in each form the reader takes, reads as the time
// those fields name, counted here with a calendar formula of its own: a
// reader that swapped two fields or dropped the offset would differ.

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>

#include "db/time_forms.h"
#include "fuzz_support.h"

using namespace std::chrono;
using orbana::db::Time;
using orbana::fuzz::Input;
using orbana::fuzz::days_from_civil;

namespace {

// The zone the process runs in: eight hours east, no daylight saving.
constexpr long kLocalOffset = 8 * 3600;

void round_trips(Time t) {
  using orbana::db::parse_sqlite_time;
  FUZZ_CHECK(parse_sqlite_time(orbana::db::format_time_value(t)) == t);
  const Time whole{floor<seconds>(t)};
  FUZZ_CHECK(parse_sqlite_time(orbana::db::format_local_datetime(t)) == whole);
  FUZZ_CHECK(parse_sqlite_time(orbana::db::format_rfc3339_seconds(t)) == whole);
}

// Well inside the years a Time can hold.
bool writable(Time t) {
  const auto first = sys_days(year(1678) / 1 / 2);
  const auto last = sys_days(year(2261) / 12 / 30);
  return t >= first && t < last;
}

unsigned days_in_month(int y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A stamp from carved fields, in one of the forms, with the time it names.
void check_stamp(Input& in) {
  const int y = 1700 + in.u16() % 550;
  const unsigned mo = 1 + in.byte() % 12;
  const unsigned d = 1 + in.byte() % days_in_month(y, mo);
  const int h = in.byte() % 24, mi = in.byte() % 60, s = in.byte() % 60;
  const int digits = in.byte() % 10;  // 0: no fraction
  long frac = 0;
  std::string frac_text;
  for (int i = 0; i < digits; ++i) {
    const int dig = in.byte() % 10;
    frac_text += static_cast<char>('0' + dig);
    frac = frac * 10 + dig;
  }
  for (int i = digits; i < 9; ++i) frac *= 10;
  const int off_min = (in.u16() % (24 * 60 * 2 - 1)) - (24 * 60 - 1);  // -23:59 .. +23:59
  const std::uint8_t form = in.byte() % 5;

  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u%c%02d:%02d:%02d", y, mo, d, form >= 2 ? 'T' : ' ', h, mi, s);
  std::string text = date;
  if (digits > 0) text += (in.byte() & 1 ? "," : ".") + frac_text;
  const unsigned abs_off = static_cast<unsigned>(off_min < 0 ? -off_min : off_min);
  char off[16];
  long offset = 0;
  switch (form) {
    case 0:  // "... +hhmm ABC"
      std::snprintf(off, sizeof off, " %c%02u%02u XYZ", off_min < 0 ? '-' : '+', abs_off / 60, abs_off % 60);
      text += off;
      offset = off_min * 60L;
      break;
    case 1:  // local, space
    case 2:  // local, "T"
      offset = kLocalOffset;
      break;
    case 3:  // RFC 3339 "Z"
      text += 'Z';
      break;
    default:  // RFC 3339 "+hh:mm"
      std::snprintf(off, sizeof off, "%c%02u:%02u", off_min < 0 ? '-' : '+', abs_off / 60, abs_off % 60);
      text += off;
      offset = off_min * 60L;
      break;
  }
  if (form == 0 && in.byte() & 1) text += " m=+0.000000001";

  const std::int64_t secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  const Time want{duration_cast<Time::duration>(seconds{secs} + nanoseconds{frac})};
  if (orbana::db::parse_sqlite_time(text) != want) {
    std::fprintf(stderr, "stamp %s\n", text.c_str());
    FUZZ_CHECK(orbana::db::parse_sqlite_time(text) == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A fixed zone with an abbreviation and no daylight saving, so local
  // times are never ambiguous.
  setenv("TZ", "CST-8", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orbana::fuzz::as_text(data, size);
  const Time parsed = orbana::db::parse_sqlite_time(text);
  if (!orbana::db::is_zero_time(parsed) && writable(parsed)) round_trips(parsed);

  if (size >= 8) {
    std::int64_t ns = 0;
    for (int i = 0; i < 8; ++i) ns = ns << 8 | data[i];
    const Time t{duration_cast<Time::duration>(nanoseconds(ns))};
    if (!orbana::db::is_zero_time(t) && writable(t)) round_trips(t);
  }

  Input in(text);
  check_stamp(in);
  return 0;
}
