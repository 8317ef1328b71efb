#pragma once
// Values that cross the SQL layer: `Arg` binds a parameter, `Value` is one
// column value of a result row, and `Row`/`Rows` read them into typed fields
// with strict NULL handling (a NULL read into a non-optional field is an
// error naming the column; read it into std::optional<T> instead).

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orbana::db {

using Time = std::chrono::system_clock::time_point;

// Bytes stored with the binary storage class (BLOB) rather than as text.
struct Blob {
  std::string_view bytes;
};

// One bound parameter. Text and bytes are borrowed, not copied: the source
// must outlive the call it is bound to. Binding a temporary std::string into
// a stored Arg is refused at compile time for that reason; the variadic
// exec/query calls are safe with temporaries because they end with the call.
class Arg {
 public:
  enum class Type : std::uint8_t { Null, Int, Real, Text, Blob, Time };

  Arg() = default;
  Arg(std::nullopt_t) {}
  template <std::same_as<bool> B>
  Arg(B v) : type_(Type::Int), int_(v ? 1 : 0) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Arg(I v) : type_(Type::Int), int_(static_cast<std::int64_t>(v)) {
    static_assert(std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t),
                  "unsigned 64-bit values do not fit the database's integers");
  }
  template <std::floating_point F>
  Arg(F v) : type_(Type::Real), real_(static_cast<double>(v)) {}
  Arg(std::string_view v) : type_(Type::Text), text_(v) {}
  Arg(const std::string& v) : type_(Type::Text), text_(v) {}
  Arg(std::string&&) = delete;
  Arg(const char* v) : type_(v ? Type::Text : Type::Null), text_(v ? std::string_view(v) : std::string_view()) {}
  Arg(Blob v) : type_(Type::Blob), text_(v.bytes) {}
  template <class D>
  Arg(std::chrono::time_point<std::chrono::system_clock, D> t)
      : type_(Type::Time), int_(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) {}
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg()) {}
  template <class T>
  Arg(std::optional<T>&&) = delete;

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  std::int64_t as_int() const { return int_; }
  double as_real() const { return real_; }
  std::string_view as_text() const { return text_; }  // Text and Blob
  Time as_time() const { return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(int_))); }

 private:
  Type type_ = Type::Null;
  std::int64_t int_ = 0;  // also a time's nanoseconds since the epoch
  double real_ = 0;
  std::string_view text_;
};

// One column value of a result row, as the database delivered it.
class Value {
 public:
  enum class Type : std::uint8_t { Null, Int, Real, Text, Blob, Time };

  Value() = default;
  static Value integer(std::int64_t v) { return Value(Type::Int, v, 0, {}); }
  static Value real(double v) { return Value(Type::Real, 0, v, {}); }
  static Value text(std::string v) { return Value(Type::Text, 0, 0, std::move(v)); }
  static Value blob(std::string v) { return Value(Type::Blob, 0, 0, std::move(v)); }
  static Value time(Time t) {
    return Value(Type::Time, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(), 0, {});
  }

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  std::int64_t as_int() const { return int_; }
  double as_real() const { return real_; }
  const std::string& as_bytes() const { return bytes_; }  // Text and Blob
  Time as_time() const { return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(int_))); }

  // The value's kind as error texts name it: "int64", "float64", "string",
  // "[]uint8", "time.Time" or "nil".
  std::string_view type_name() const;

 private:
  Value(Type t, std::int64_t i, double r, std::string s) : type_(t), int_(i), real_(r), bytes_(std::move(s)) {}

  Type type_ = Type::Null;
  std::int64_t int_ = 0;
  double real_ = 0;
  std::string bytes_;
};

// Conversions from a column value into a field. Each fails on NULL; the
// optional overload below turns NULL into an empty optional.
Status convert(const Value& v, std::string& out);
Status convert(const Value& v, std::int64_t& out);
Status convert(const Value& v, int& out);
Status convert(const Value& v, double& out);
Status convert(const Value& v, bool& out);  // 1 and 0 only
Status convert(const Value& v, Time& out);  // a date-time, or text in one of the stored time forms
inline Status convert(const Value& v, Value& out) {
  out = v;
  return {};
}

// A reader type of its own (a time scanner, say) takes the raw value.
template <class T>
concept ValueScanner = requires(T& t, const Value& v) {
  { t.scan(v) } -> std::same_as<Status>;
};
template <ValueScanner T>
Status convert(const Value& v, T& out) {
  return out.scan(v);
}

template <class T>
Status convert(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T tmp{};
  if (auto s = convert(v, tmp); !s) return s;
  out = std::move(tmp);
  return {};
}

class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& operator[](std::size_t i) const { return values_[i]; }
  std::string_view column_name(std::size_t i) const;

  // Reads column i into `out`. Failures name the column:
  // `sql: Scan error on column index 2, name "description": converting NULL to string is unsupported`.
  template <class T>
  Status read(std::size_t i, T& out) const {
    if (i >= values_.size()) return index_error(i);
    if (auto s = convert(values_[i], out); !s) return tl::unexpected(scan_error(i, s.error()));
    return {};
  }

  template <class T>
  Result<T> get(std::size_t i) const {
    T out{};
    if (auto s = read(i, out); !s) return tl::unexpected(s.error());
    return out;
  }

  // Reads every column, in order, into the given fields; their number must
  // equal the number of columns.
  template <class... T>
  Status scan(T&... out) const {
    if (sizeof...(T) != values_.size()) return count_error(sizeof...(T));
    return scan_from<0>(out...);
  }

 private:
  template <std::size_t I, class First, class... Rest>
  Status scan_from(First& first, Rest&... rest) const {
    if (auto s = read(I, first); !s) return s;
    if constexpr (sizeof...(Rest) == 0) {
      return {};
    } else {
      return scan_from<I + 1>(rest...);
    }
  }
  template <std::size_t I>
  Status scan_from() const {
    return {};
  }

  Error scan_error(std::size_t i, const Error& cause) const;
  Status index_error(std::size_t i) const;
  Status count_error(std::size_t n) const;

  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// A whole result, read before the call returned, so no connection is held
// while the caller works through it.
class Rows {
 public:
  Rows() = default;
  Rows(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Row> rows, std::optional<Error> step_error)
      : columns_(std::move(columns)), rows_(std::move(rows)), step_error_(std::move(step_error)) {}

  const std::vector<std::string>& columns() const;
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](std::size_t i) const { return rows_[i]; }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }

  // Set when the database failed while stepping through the result after
  // the rows above had been read. A failure before the first row fails the
  // query itself.
  const std::optional<Error>& step_error() const { return step_error_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Row> rows_;
  std::optional<Error> step_error_;
};

}  // namespace orbana::db
