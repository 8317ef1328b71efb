#pragma once
// JSON in and out. Every text the system writes as JSON goes through
// dump_json, every text it reads through parse_json.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

// The members of the one JSON type every module uses are compiled once, in
// json.cpp, instead of again in every unit that touches a document.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace orbana {

// Objects keep their members in insertion order, so writers control the
// order of keys.
using Json = nlohmann::ordered_json;

// Writes `value` the way Go's encoding/json does, so stored documents and
// answers read the same as the system they replace:
//  - whole floats have no ".0" (1.0 is "1"), magnitudes below 1e-6 or from
//    1e21 up use an exponent ("1e-7", "1e+21"); NaN and infinities, which
//    JSON cannot hold, are written as null;
//  - "<", ">" and "&" are escaped as \u003c, \u003e and \u0026, U+2028 and
//    U+2029 as \u2028 and \u2029;
//  - each byte of invalid UTF-8 becomes \ufffd (see base/utf8.h); this
//    never fails.
// indent < 0 writes the compact form; indent >= 0 puts every member and
// element on its own line, indented by `indent` spaces per level, with ": "
// after keys (Go's MarshalIndent with an indent of that many spaces).
std::string dump_json(const Json& value, int indent = -1);

// The compact form of dump_json appended to `out`, for writers that lay out
// a document themselves around values they hold as text.
void append_json(std::string& out, const Json& value);
// `text` as dump_json writes a JSON string holding it, quotes included.
void append_json_string(std::string& out, std::string_view text);

// Deepest nesting parse_json accepts. Parsing itself does not recurse, but
// copying, comparing and dumping a document do: in the sanitizer build a
// copy costs about 1.8 KB of stack per level, so a document at this depth
// needs under 2 MB, a quarter of the 8 MiB every thread here runs on.
inline constexpr int kMaxJsonDepth = 1000;

// Reads exactly one JSON document (white space around it allowed). As in Go,
// invalid UTF-8 inside strings is taken with each bad byte replaced by
// U+FFFD. Nesting deeper than kMaxJsonDepth levels is refused ("exceeded max
// depth of 1000"). A key repeated in an object keeps only its last member,
// value and place, as if no earlier one were there. Errors: ErrorKind::Invalid.
Result<Json> parse_json(std::string_view text);

// A member of a JSON object as an update request sees it: left out, given as
// null, or given with a value. Lets "clear this field" (null) differ from
// "leave it alone" (absent).
template <class T>
struct Field {
  enum State { Absent, Null, Value };

  State state = Absent;
  T value{};

  bool absent() const { return state == Absent; }
  bool is_null() const { return state == Null; }
  bool has_value() const { return state == Value; }
};

namespace json_detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// "string", "number", "bool", "array", "object", "null": the words Go's
// decoder uses for what it found.
std::string_view kind_name(const Json& j);

Error field_type_error(std::string_view key, const Json& got, std::string_view want);
Error not_object_error(std::string_view key, const Json& got);

template <class T>
std::string type_name() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float" + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (is_vector<T>::value) {
    return "[]" + type_name<typename T::value_type>();
  } else {
    return "value";
  }
}

// Strict conversion: no number from a bool, no integer from 1.5, no string
// from a number; integers must fit the target type.
template <class T>
bool decode(const Json& j, T& out) {
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(v);
      return true;
    }
    if (!j.is_number_integer()) return false;
    const auto v = j.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
    } else {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return false;
    out = j.get<T>();
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return false;
    out = j.get_ref<const std::string&>();
    return true;
  } else if constexpr (is_vector<T>::value) {
    if (!j.is_array()) return false;
    T items;
    items.reserve(j.size());
    for (const auto& e : j) {
      // A null element leaves the element's zero value, as in Go.
      auto& item = items.emplace_back();
      if (!e.is_null() && !decode(e, item)) return false;
    }
    out = std::move(items);
    return true;
  } else {
    try {
      out = j.get<T>();
      return true;
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  }
}

}  // namespace json_detail

// Reads member `key` of the object `obj`. A value of the wrong type is an
// ErrorKind::Invalid error that names the key; so is an `obj` that is not an
// object.
template <class T>
Result<Field<T>> read_field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return tl::unexpected(json_detail::not_object_error(key, obj));
  Field<T> field;
  const auto it = obj.find(key);
  if (it == obj.end()) return field;
  if (it->is_null()) {
    field.state = Field<T>::Null;
    return field;
  }
  if (!json_detail::decode(*it, field.value)) {
    return tl::unexpected(json_detail::field_type_error(key, *it, json_detail::type_name<T>()));
  }
  field.state = Field<T>::Value;
  return field;
}

// A list as a JSON array: [] when empty.
template <class T>
Json to_json_array(const std::vector<T>& items) {
  Json out = Json::array();
  auto& arr = out.get_ref<Json::array_t&>();
  arr.reserve(items.size());
  for (const auto& item : items) arr.emplace_back(item);
  return out;
}

// An optional list: null when there is none, [] when it is empty.
template <class T>
Json array_or_null(const std::vector<T>* items) {
  return items ? to_json_array(*items) : Json();
}
template <class T>
Json array_or_null(const std::optional<std::vector<T>>& items) {
  return items ? to_json_array(*items) : Json();
}

}  // namespace orbana
