#include "base/duration.h"

#include <array>
#include <cstdint>
#include <limits>

namespace orbana {
namespace {

static_assert(std::numeric_limits<std::chrono::nanoseconds::rep>::digits == 63,
              "durations are 64-bit signed nanosecond counts");

// Magnitudes are accumulated unsigned so that the most negative duration,
// whose magnitude is one more than the largest positive one, still fits.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Quotes the way Go's time package does in its errors: bytes outside
// printable ASCII become \xNN, quotes and backslashes are escaped.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x80) {
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      if (ch == '"' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// Consumes leading digits; false when the number cannot be a magnitude.
bool leading_int(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; once more digits would overflow it stops
// gaining precision instead of failing.
void leading_fraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  const auto invalid = [text] {
    return fail(ErrorKind::Invalid, "time: invalid duration " + quote(text));
  };

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();

    std::uint64_t whole = 0;
    const std::size_t before_whole = s.size();
    if (!leading_int(s, whole)) return invalid();
    const bool has_whole = s.size() != before_whole;

    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t before_fraction = s.size();
      leading_fraction(s, fraction, scale);
      has_fraction = s.size() != before_fraction;
    }
    if (!has_whole && !has_fraction) return invalid();

    std::size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !is_digit(s[unit_len])) ++unit_len;
    if (unit_len == 0) {
      return fail(ErrorKind::Invalid, "time: missing unit in duration " + quote(text));
    }
    const std::string_view unit_name = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    std::uint64_t unit = 0;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = u.nanos;
    }
    if (unit == 0) {
      return fail(ErrorKind::Invalid,
                  "time: unknown unit " + quote(unit_name) + " in duration " + quote(text));
    }

    if (whole > kMaxMagnitude / unit) return invalid();
    std::uint64_t value = whole * unit;
    if (fraction > 0) {
      // fraction/scale < 1, so the product stays below one unit (at most an
      // hour in nanoseconds) and double keeps it nanosecond-exact.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (value > kMaxMagnitude) return invalid();
    }
    // Checked before adding: two maximal terms would wrap around to zero.
    if (value > kMaxMagnitude - total) return invalid();
    total += value;
  }

  if (negative) {
    if (total == kMaxMagnitude) return std::chrono::nanoseconds{std::numeric_limits<std::int64_t>::min()};
    return std::chrono::nanoseconds{-static_cast<std::int64_t>(total)};
  }
  if (total > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

namespace {

// Writes v / 10^prec's fractional digits before `end` without trailing zeros
// (and without the point when they are all zero); returns the new start and
// leaves the integer part in v.
char* put_fraction(char* end, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* put_int(char* end, std::uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return end;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // The longest text is "-2562047h47m16.854775808s".
  std::array<char, 32> buf{};
  char* const end = buf.data() + buf.size();
  char* w = end;

  const std::int64_t count = d.count();
  const bool negative = count < 0;
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = ~u + 1;  // magnitude, also for the most negative value

  if (u < 1'000'000'000) {
    // Below a second the unit shrinks so the number stays readable: 1.2ms.
    int prec = 0;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    }
    if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xB5';  // "µ" is two bytes, written back to front
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = put_fraction(w, u, prec);
    w = put_int(w, u);
  } else {
    *--w = 's';
    w = put_fraction(w, u, 9);
    w = put_int(w, u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = put_int(w, u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        *--w = 'h';
        w = put_int(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

}  // namespace orbana
