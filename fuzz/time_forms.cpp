// The stored time forms: any text reads without failing, and a time the
// reader gives back is written in each form and read again to the same
// time (to the second for the forms without a fraction). Times carved from
// the input take the same round trip.

#include <stdlib.h>
#include <time.h>

#include <chrono>

#include "db/time_forms.h"
#include "fuzz_support.h"

using namespace std::chrono;
using orbana::db::Time;

namespace {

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
  return 0;
}
