/*
 * Runs parse_duration and format_duration over tables of durations in Go's text form, up to both
 * ends of the 64-bit nanosecond range. Accepted texts are compared by nanosecond count, rejected
 * ones by their exact message and kind. Formatted values are also parsed back, so the two
 * functions must agree with each other and not just with the tables.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace orbana {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The negative end reaches one further than the positive: 2^63 nanoseconds against 2^63 - 1. The
// same digits can therefore be valid with a minus sign and out of range without it.
constexpr nanoseconds kMax{std::numeric_limits<std::int64_t>::max()};
constexpr nanoseconds kMin{std::numeric_limits<std::int64_t>::min()};

// Terms are simply added, so units may come in any order: 10.5s4m is 10.5s + 240s = 250.5s.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so it fails if whole numbers ever pass
// through floating point. For 0.1h written with many zeros, the parser stops at 10^18 over a scale
// of 10^19, which is still 0.1h, or 6 minutes.
TEST(ParseDuration, AcceptsGoSyntax) {
  const struct {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"0", nanoseconds{0}},
      {"-0", nanoseconds{0}},
      {"+0", nanoseconds{0}},
      {"0s", nanoseconds{0}},
      {"5s", seconds{5}},
      {"+5s", seconds{5}},
      {"-5m", -minutes{5}},
      {"1.5h", minutes{90}},
      {"1h30m", minutes{90}},
      {"500ms", milliseconds{500}},
      {".5s", milliseconds{500}},
      {"1.s", seconds{1}},
      {"1.004s", milliseconds{1004}},
      {"100.00100s", milliseconds{100001}},
      {"10ns", nanoseconds{10}},
      {"11us", microseconds{11}},
      {"12\xC2\xB5s", microseconds{12}},  // micro sign
      {"12\xCE\xBCs", microseconds{12}},  // Greek mu
      {"10.5s4m", minutes{4} + milliseconds{10500}},
      {"-2m3.4s", -(minutes{2} + milliseconds{3400})},
      {"1h2m3s4ms5us6ns", hours{1} + minutes{2} + seconds{3} + milliseconds{4} + microseconds{5} + nanoseconds{6}},
      // Fractions of large units must stay nanosecond-exact.
      {"0.3333333333333333333h", minutes{20}},
      {"0.830103483285477580700h", minutes{49} + seconds{48} + nanoseconds{372539827}},
      // Too many fraction digits lose precision, not validity.
      {"0.100000000000000000000h", minutes{6}},
      {"9007199254740993ns", nanoseconds{(std::int64_t{1} << 53) + 1}},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
  };
  for (const auto& c : cases) {
    auto got = parse_duration(c.text);
    // Must be an ASSERT, since the next line reads the value. The message is built only on
    // failure, when there is an error to read.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// The rows fail at different stages. A unit name runs up to the next digit or point, so in "1h
// 30m" the space becomes part of the unit "h ". 3000000h is refused before multiplying, because
// 2^63 / 3.6e12 allows at most 2562047 hours. 9223372036854775808ns is exactly 2^63, so it passes
// every step until the final check for positive values.
TEST(ParseDuration, RejectsWithGoMessages) {
  const struct {
    // "\xff" "ff" is written as two literals because a hex escape takes in every hex digit that
    // follows it.
    const char* text;
    // Raw strings, so \x85 here is four characters of expected text, while in the input column it
    // is a single byte.
    const char* message;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
      // Two terms that each reach 2^63 must not wrap around to zero.
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
      // Bytes outside printable ASCII are shown escaped.
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
  };
  for (const auto& c : cases) {
    auto got = parse_duration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " parsed as " << got->count();
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().kind(), ErrorKind::Invalid);
  }
}

TEST(FormatDuration, MatchesGoString) {
  const struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds{0}, "0s"},
      {nanoseconds{1}, "1ns"},
      {nanoseconds{1100}, "1.1\xC2\xB5s"},
      {nanoseconds{1500}, "1.5\xC2\xB5s"},
      {microseconds{2200}, "2.2ms"},
      {milliseconds{800}, "800ms"},
      {milliseconds{3300}, "3.3s"},
      {minutes{1}, "1m0s"},
      {seconds{61} + milliseconds{500}, "1m1.5s"},
      {minutes{4} + seconds{5}, "4m5s"},
      {minutes{4} + milliseconds{5001}, "4m5.001s"},
      {hours{1} + milliseconds{12340}, "1h0m12.34s"},
      {hours{5} + minutes{6} + milliseconds{7001}, "5h6m7.001s"},
      {minutes{8} + nanoseconds{1}, "8m0.000000001s"},
      {-minutes{5}, "-5m0s"},
      {-nanoseconds{1}, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration(c.d), c.want) << c.d.count();
    // Every formatted duration reads back as itself.
    auto back = parse_duration(format_duration(c.d));
    ASSERT_TRUE(back.has_value()) << format_duration(c.d);
    // For kMin this relies on the parser accepting a total of exactly 2^63 when the sign is
    // negative.
    EXPECT_EQ(back->count(), c.d.count());
  }
}

}  // namespace
}  // namespace orbana
