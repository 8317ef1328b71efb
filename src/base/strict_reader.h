#pragma once
// Strict reading of one JSON record, for the agents' stream formats.

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orbana {

// Reads the members of one JSON record the way a typed decoder does: an
// absent or null member leaves the zero value, and the first member with
// another JSON type than the one wanted fails the whole record (`error`);
// later reads are then skipped.
class StrictReader {
 public:
  std::optional<Error> error;

  bool ok() const { return !error; }

  // The member, whatever its type; nullptr when absent or null.
  static const Json* member(const Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  template <class T>
  void read(const Json& obj, std::string_view key, T& out) {
    const Json* v = member(obj, key);
    if (v == nullptr || error) return;
    if (!json_detail::decode(*v, out)) error = json_detail::field_type_error(key, *v, json_detail::type_name<T>());
  }

  // A member that must be an object, an array, or a string (checked where
  // it stands, not copied); nullptr when absent, null or of another type
  // (which sets `error`).
  const Json* object(const Json& obj, std::string_view key) { return typed(obj, key, Json::value_t::object); }
  const Json* array(const Json& obj, std::string_view key) { return typed(obj, key, Json::value_t::array); }
  const Json* text(const Json& obj, std::string_view key) { return typed(obj, key, Json::value_t::string); }

 private:
  const Json* typed(const Json& obj, std::string_view key, Json::value_t want) {
    const Json* v = member(obj, key);
    if (v == nullptr || error) return nullptr;
    if (v->type() != want) {
      const char* wanted = want == Json::value_t::object ? "object" : want == Json::value_t::array ? "array" : "string";
      error = json_detail::field_type_error(key, *v, wanted);
      return nullptr;
    }
    return v;
  }
};

}  // namespace orbana
