#pragma once
// The debug form in which log lines show whole values: texts quoted and
// escaped, optionals as None / Some(..), lists in brackets, records as
// `Name { field: value, .. }`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbana::installer {

// "C:\\Tools" for C:\Tools; \n \r \t escaped, other control characters as \u{1b}.
std::string debug_text(std::string_view s);
inline std::string debug_value(std::string_view s) { return debug_text(s); }
inline std::string debug_value(const std::string& s) { return debug_text(s); }
inline std::string debug_value(const char* s) { return debug_text(s); }
inline std::string debug_value(bool b) { return b ? "true" : "false"; }
inline std::string debug_value(std::uint64_t n) { return std::to_string(n); }
inline std::string debug_value(std::uint32_t n) { return std::to_string(n); }
inline std::string debug_value(std::uint16_t n) { return std::to_string(n); }

template <class T>
std::string debug_value(const std::optional<T>& v) {
  return v ? "Some(" + debug_value(*v) + ")" : "None";
}

template <class T>
std::string debug_value(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_value(items[i]);
  }
  return out + "]";
}

// Builds `Name { a: 1, b: "x" }` field by field.
class DebugRecord {
 public:
  explicit DebugRecord(std::string_view name) : out_(name) { out_ += " { "; }
  template <class T>
  DebugRecord& field(std::string_view name, const T& value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += debug_value(value);
    return *this;
  }
  DebugRecord& raw(std::string_view name, std::string_view formatted) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += formatted;
    return *this;
  }
  std::string str() const { return out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace orbana::installer
