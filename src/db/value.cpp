/*
 * Converts a database value of one of six types into the C++ type a caller asks for, and words the
 * errors when that cannot be done. Each convert overload switches on the stored type: matching
 * types are copied, text and blobs are parsed as a whole, and NULL is refused with an error naming
 * the target. The Row and Rows methods add column positions and names to such failures.
 */
#include "db/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/time.h"
#include "db/time_forms.h"

namespace orbana::db {

namespace {

Status null_error(std::string_view target) {
  return fail("converting NULL to " + std::string(target) + " is unsupported");
}

// `converting string "abc" to int64: invalid syntax`; long values are cut.
Status mismatch(const Value& v, std::string_view target, std::string_view why) {
  std::string shown;
  switch (v.type()) {
    case Value::Type::Text:
    case Value::Type::Blob: {
      std::string_view b = v.as_bytes();
      // Cuts after 40 bytes, not characters, and marks the cut with dots inside the closing quote.
      shown = " \"" + std::string(b.substr(0, 40)) + (b.size() > 40 ? "...\"" : "\"");
      break;
    }
    case Value::Type::Int:
      shown = " " + std::to_string(v.as_int());
      break;
    // Reals, times and NULL are named by type alone, without their value.
    default:
      break;
  }
  return fail("converting " + std::string(v.type_name()) + shown + " to " + std::string(target) + ": " +
              std::string(why));
}

bool parse_int(std::string_view s, std::int64_t& out) {
  // from_chars accepts a minus sign but no plus sign, so a leading plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up, so 12abc fails. By then out already holds 12, which means
  // callers must not use it after a false result.
  return ec == std::errc() && end == s.data() + s.size();
}

std::string format_real(double d) {
  char buf[32];
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // double, so 1.5 stays 1.5; 32 bytes are enough for any of them.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

}  // namespace

std::string_view Value::type_name() const {
  switch (type_) {
    case Type::Null:
      return "nil";
    case Type::Int:
      return "int64";
    case Type::Real:
      return "float64";
    case Type::Text:
      return "string";
    case Type::Blob:
      return "[]uint8";
    case Type::Time:
      return "time.Time";
  }
  // Reached only if type_ holds none of the listed values; the returns after the switches below
  // serve the same case.
  return "nil";
}

Status convert(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::Type::Null:
      return null_error("string");
    case Value::Type::Text:
    case Value::Type::Blob:
      out = v.as_bytes();
      return {};
    case Value::Type::Int:
      out = std::to_string(v.as_int());
      return {};
    case Value::Type::Real:
      out = format_real(v.as_real());
      return {};
    case Value::Type::Time:
      out = format_rfc3339_nano(v.as_time());
      return {};
  }
  return null_error("string");
}

Status convert(const Value& v, std::int64_t& out) {
  switch (v.type()) {
    case Value::Type::Null:
      return null_error("int64");
    case Value::Type::Int:
      out = v.as_int();
      return {};
    case Value::Type::Text:
    case Value::Type::Blob:
      if (parse_int(v.as_bytes(), out)) return {};
      return mismatch(v, "int64", "invalid syntax");
    case Value::Type::Real: {
      // NaN fails the first comparison because it equals nothing, and infinity passes it but fails
      // the range check, so neither reaches the cast, which would be undefined for them.
      double d = v.as_real();
      // 2^63 itself is out of range; every double below it converts exactly.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        out = static_cast<std::int64_t>(d);
        return {};
      }
      return mismatch(v, "int64", "not a whole number in range");
    }
    case Value::Type::Time:
      return mismatch(v, "int64", "unsupported");
  }
  return null_error("int64");
}

Status convert(const Value& v, int& out) {
  // Checked here so that the error names int; the 64-bit overload called below would say int64.
  if (v.is_null()) return null_error("int");
  std::int64_t wide = 0;
  if (auto s = convert(v, wide); !s) return s;
  // Goes through 64 bits so that a value too large for int is reported instead of cut: with a
  // 32-bit int, 3000000000 fails here.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return fail("converting int64 " + std::to_string(wide) + " to int: value out of range");
  }
  out = static_cast<int>(wide);
  return {};
}

Status convert(const Value& v, double& out) {
  switch (v.type()) {
    case Value::Type::Null:
      return null_error("float64");
    case Value::Type::Real:
      out = v.as_real();
      return {};
    case Value::Type::Int:
      // Whole numbers beyond 2^53 may be rounded to the nearest double.
      out = static_cast<double>(v.as_int());
      return {};
    case Value::Type::Text:
    case Value::Type::Blob: {
      std::string_view s = v.as_bytes();
      // No plus sign is stripped here, so +1.5 is refused although the integer overload takes +15.
      // An empty text and trailing characters also fail.
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return {};
      return mismatch(v, "float64", "invalid syntax");
    }
    case Value::Type::Time:
      return mismatch(v, "float64", "unsupported");
  }
  return null_error("float64");
}

Status convert(const Value& v, bool& out) {
  switch (v.type()) {
    case Value::Type::Null:
      return null_error("bool");
    case Value::Type::Int:
      // No other number counts as true, so 2 is an error.
      if (v.as_int() == 0 || v.as_int() == 1) {
        out = v.as_int() == 1;
        return {};
      }
      return fail("sql/driver: couldn't convert " + std::to_string(v.as_int()) + " into type bool");
    case Value::Type::Text:
    case Value::Type::Blob: {
      std::string_view s = v.as_bytes();
      // Exact spellings only; yes or tRUE is a mismatch.
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        out = true;
        return {};
      }
      if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        out = false;
        return {};
      }
      return mismatch(v, "bool", "invalid syntax");
    }
    case Value::Type::Real:
    case Value::Type::Time:
      return mismatch(v, "bool", "unsupported");
  }
  return null_error("bool");
}

Status convert(const Value& v, Time& out) {
  switch (v.type()) {
    case Value::Type::Null:
      return null_error("time.Time");
    case Value::Type::Time:
      out = v.as_time();
      return {};
    case Value::Type::Text:
    case Value::Type::Blob: {
      Time t = parse_sqlite_time(v.as_bytes());
      // The parser reports unreadable text as the zero time, which becomes an error here, unlike
      // in SQLiteTimeScanner, where it reads as absent. out keeps its old value.
      if (is_zero_time(t)) return mismatch(v, "time.Time", "not a time");
      out = t;
      return {};
    }
    case Value::Type::Int:
    case Value::Type::Real:
      return mismatch(v, "time.Time", "unsupported");
  }
  return null_error("time.Time");
}

std::string_view Row::column_name(std::size_t i) const {
  // An empty name instead of a failure lets scan_error build its message even for a row without
  // column names.
  if (!columns_ || i >= columns_->size()) return {};
  return (*columns_)[i];
}

Error Row::scan_error(std::size_t i, const Error& cause) const {
  return wrap("sql: Scan error on column index " + std::to_string(i) + ", name \"" + std::string(column_name(i)) + "\"",
              cause);
}

Status Row::index_error(std::size_t i) const {
  // The range is half open: a row of 3 values accepts 0 to 2 and the message says [0, 3).
  return fail("sql: column index " + std::to_string(i) + " out of range [0, " + std::to_string(values_.size()) + ")");
}

Status Row::count_error(std::size_t n) const {
  return fail("sql: expected " + std::to_string(values_.size()) + " destination arguments in Scan, not " +
              std::to_string(n));
}

const std::vector<std::string>& Rows::columns() const {
  // Static, so the returned reference stays valid after the call when there are no columns to
  // refer to.
  static const std::vector<std::string> none;
  return columns_ ? *columns_ : none;
}

}  // namespace orbana::db
