#pragma once
// Reading JSON request bodies into plain structs by a short description, and
// the error reply every API handler uses.
//
//   struct CreateAgentRequest { std::string name; std::vector<std::string> skills; };
//   const Binding<CreateAgentRequest> kCreateAgent{"CreateAgentRequest", {
//       {"Name", "name", &CreateAgentRequest::name, kRequired},
//       {"Skills", "skills", &CreateAgentRequest::skills},
//   }};
//   auto body = kCreateAgent.bind(ctx.request().body);
//   if (!body) return write_error(ctx.response(), 400, body.error().message());
//
// Rules: the body must be one JSON object (null counts as an empty one);
// unknown keys are ignored; absent and null keys keep the member's initial
// value. A value of the wrong type fails with the reader's text. Then the
// required fields are checked: text, numbers and booleans must not be empty,
// zero or false; lists, maps, optionals and raw JSON must be present and not
// null (an empty list passes). Every failed field gives one line
//   Key: 'CreateAgentRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag
// and the lines are joined with "\n". A nested record's own required fields
// are checked under "Outer.Inner.Field"; elements of lists are not.
//
// A new member type joins by specialising JsonField<T> (see below), the way
// a UUID type does next to its own definition.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "http/message.h"

namespace orbana::http {

// Answers {"error": message} with the status.
void write_error(Response& resp, int status, std::string_view message);

// The value of a query key as a 64-bit integer; `fallback` when the key is
// absent or empty. A value that is not an integer fails (Invalid) with
// `parsing "abc": invalid syntax` or `... value out of range`.
Result<std::int64_t> query_int(const Request& req, std::string_view key, std::int64_t fallback);

enum class Rule { Optional, Required };
inline constexpr Rule kRequired = Rule::Required;

namespace detail {
// `json: cannot unmarshal <kind> into field "<path>" of type <type>`.
inline Error type_error(const Json& v, std::string_view path, std::string_view type) {
  return json_detail::field_type_error(path, v, type);
}
// The body as one JSON object (null becomes {}); "EOF" for an empty body.
Result<Json> parse_body(std::string_view body, std::string_view record_name);
// "Key: '<record>.<field>' Error:Field validation for '<field>' failed on
// the 'required' tag": one missing field, as bodies and queries report it.
std::string required_line(std::string_view record_path, std::string_view field);
// The joined required lines, as an Invalid error.
Error required_error(const std::vector<std::string>& lines);
}  // namespace detail

// How a member type reads from a JSON value that is not null.
//   static Status read(const Json& v, T& out, std::string_view path);
//   static constexpr bool nilable;  // required = present and not null
//   static bool is_zero(const T&);  // required check when not nilable
//   static std::string type_name();
// A type that must also see null (to tell it from absent) declares
//   static constexpr bool reads_null = true;
// and its read() is then called for null too.
template <typename T, typename = void>
struct JsonField;

template <typename T>
constexpr bool json_field_reads_null() {
  if constexpr (requires { JsonField<T>::reads_null; }) {
    return JsonField<T>::reads_null;
  } else {
    return false;
  }
}

template <>
struct JsonField<std::string> {
  static constexpr bool nilable = false;
  static Status read(const Json& v, std::string& out, std::string_view path) {
    if (!v.is_string()) return tl::unexpected(detail::type_error(v, path, type_name()));
    out = v.get_ref<const std::string&>();
    return {};
  }
  static bool is_zero(const std::string& s) { return s.empty(); }
  static std::string type_name() { return "string"; }
};

template <>
struct JsonField<bool> {
  static constexpr bool nilable = false;
  static Status read(const Json& v, bool& out, std::string_view path) {
    if (!v.is_boolean()) return tl::unexpected(detail::type_error(v, path, type_name()));
    out = v.get<bool>();
    return {};
  }
  static bool is_zero(bool b) { return !b; }
  static std::string type_name() { return "bool"; }
};

template <typename T>
struct JsonField<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr bool nilable = false;
  static Status read(const Json& v, T& out, std::string_view path) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(u);
        return {};
      }
    } else if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if (std::is_signed_v<T> ? (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                                 i <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                              : (i >= 0 && static_cast<std::uint64_t>(i) <=
                                               static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
        out = static_cast<T>(i);
        return {};
      }
    }
    return tl::unexpected(detail::type_error(v, path, type_name()));
  }
  static bool is_zero(T x) { return x == 0; }
  static std::string type_name() {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  }
};

template <typename T>
struct JsonField<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr bool nilable = false;
  static Status read(const Json& v, T& out, std::string_view path) {
    if (!v.is_number()) return tl::unexpected(detail::type_error(v, path, type_name()));
    out = v.get<T>();
    return {};
  }
  static bool is_zero(T x) { return x == 0; }
  static std::string type_name() { return sizeof(T) == 4 ? "float32" : "float64"; }
};

// Any JSON value, kept as it came.
template <>
struct JsonField<Json> {
  static constexpr bool nilable = true;
  static Status read(const Json& v, Json& out, std::string_view) {
    out = v;
    return {};
  }
  static bool is_zero(const Json& v) { return v.is_null(); }
  static std::string type_name() { return "json"; }
};

template <typename T>
struct JsonField<std::vector<T>> {
  static constexpr bool nilable = true;
  static Status read(const Json& v, std::vector<T>& out, std::string_view path) {
    if (!v.is_array()) return tl::unexpected(detail::type_error(v, path, type_name()));
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      T value{};
      if (!item.is_null()) {
        if (auto st = JsonField<T>::read(item, value, path); !st) return st;
      }
      out.push_back(std::move(value));
    }
    return {};
  }
  static bool is_zero(const std::vector<T>&) { return false; }
  static std::string type_name() { return "[]" + JsonField<T>::type_name(); }
};

template <typename T>
struct JsonField<std::map<std::string, T>> {
  static constexpr bool nilable = true;
  static Status read(const Json& v, std::map<std::string, T>& out, std::string_view path) {
    if (!v.is_object()) return tl::unexpected(detail::type_error(v, path, type_name()));
    out.clear();
    for (const auto& [key, item] : v.items()) {
      T value{};
      if (!item.is_null()) {
        if (auto st = JsonField<T>::read(item, value, path); !st) return st;
      }
      out.emplace(key, std::move(value));
    }
    return {};
  }
  static bool is_zero(const std::map<std::string, T>&) { return false; }
  static std::string type_name() { return "map[string]" + JsonField<T>::type_name(); }
};

// A UUID in its text form; a nil UUID fails "required".
template <>
struct JsonField<Uuid> {
  static constexpr bool nilable = false;
  static Status read(const Json& v, Uuid& out, std::string_view path) {
    if (!v.is_string()) return tl::unexpected(detail::type_error(v, path, type_name()));
    auto id = Uuid::parse(v.get_ref<const std::string&>());
    if (!id) return tl::unexpected(id.error());
    out = *id;
    return {};
  }
  static bool is_zero(const Uuid& id) { return id.is_nil(); }
  static std::string type_name() { return "uuid"; }
};

// Absent, null or a value, for updates that clear a field with null.
template <typename T>
struct JsonField<Field<T>> {
  static constexpr bool nilable = true;
  static constexpr bool reads_null = true;
  static Status read(const Json& v, Field<T>& out, std::string_view path) {
    if (v.is_null()) {
      out.state = Field<T>::Null;
      out.value = T{};
      return {};
    }
    if (auto st = JsonField<T>::read(v, out.value, path); !st) return st;
    out.state = Field<T>::Value;
    return {};
  }
  static bool is_zero(const Field<T>& f) { return !f.has_value(); }
  static std::string type_name() { return JsonField<T>::type_name(); }
};

// Present-or-absent: required means present and not null.
template <typename T>
struct JsonField<std::optional<T>> {
  static constexpr bool nilable = true;
  static Status read(const Json& v, std::optional<T>& out, std::string_view path) {
    T value{};
    if (auto st = JsonField<T>::read(v, value, path); !st) return st;
    out = std::move(value);
    return {};
  }
  static bool is_zero(const std::optional<T>& o) { return !o; }
  static std::string type_name() { return "*" + JsonField<T>::type_name(); }
};

template <typename Record>
class Binding {
 public:
  class Field {
   public:
    // A member of a type JsonField knows.
    template <typename T>
    Field(std::string name, std::string key, T Record::*member, Rule rule = Rule::Optional)
        : key_(key) {
      const bool required = rule == Rule::Required;
      read_ = [member, required, name = std::move(name), key = std::move(key)](
                  const Json* v, Record& out, const std::string& record_path,
                  std::vector<std::string>& failures) -> Status {
        if (v && (!v->is_null() || json_field_reads_null<T>())) {
          if (auto st = JsonField<T>::read(*v, out.*member, record_path + "." + key); !st) return st;
        }
        if (required) {
          const bool missing = JsonField<T>::nilable ? (!v || v->is_null()) : JsonField<T>::is_zero(out.*member);
          if (missing) failures.push_back(detail::required_line(record_path, name));
        }
        return {};
      };
    }

    // A nested record described by its own binding (which must outlive this
    // one); its required fields are checked under this field's name.
    template <typename Sub>
    Field(std::string name, std::string key, Sub Record::*member, const Binding<Sub>& nested,
          Rule rule = Rule::Optional)
        : key_(key) {
      const bool required = rule == Rule::Required;
      read_ = [member, &nested, required, name = std::move(name), key = std::move(key)](
                  const Json* v, Record& out, const std::string& record_path,
                  std::vector<std::string>& failures) -> Status {
        const bool present = v && !v->is_null();
        if (present && !v->is_object()) {
          return tl::unexpected(detail::type_error(*v, record_path + "." + key, "object"));
        }
        if (present) {
          if (auto st = nested.read_object(*v, out.*member, record_path + "." + name, failures); !st) return st;
        } else {
          if (auto st = nested.read_object(Json::object(), out.*member, record_path + "." + name, failures); !st) {
            return st;
          }
        }
        if (required && !present) failures.push_back(detail::required_line(record_path, name));
        return {};
      };
    }

    // A list of nested records. Only the list's presence is checked, not
    // the elements' own required fields.
    template <typename Sub>
    Field(std::string name, std::string key, std::vector<Sub> Record::*member, const Binding<Sub>& nested,
          Rule rule = Rule::Optional)
        : key_(key) {
      const bool required = rule == Rule::Required;
      read_ = [member, &nested, required, name = std::move(name), key = std::move(key)](
                  const Json* v, Record& out, const std::string& record_path,
                  std::vector<std::string>& failures) -> Status {
        const bool present = v && !v->is_null();
        if (present) {
          const std::string path = record_path + "." + key;
          if (!v->is_array()) return tl::unexpected(detail::type_error(*v, path, "[]object"));
          auto& list = out.*member;
          list.clear();
          for (const auto& item : *v) {
            Sub value{};
            if (!item.is_null()) {
              if (!item.is_object()) return tl::unexpected(detail::type_error(item, path, "object"));
              std::vector<std::string> ignored;
              if (auto st = nested.read_object(item, value, path, ignored); !st) return st;
            }
            list.push_back(std::move(value));
          }
        }
        if (required && !present) failures.push_back(detail::required_line(record_path, name));
        return {};
      };
    }

   private:
    friend class Binding;

    std::string key_;  // the JSON key ("name")
    std::function<Status(const Json*, Record&, const std::string&, std::vector<std::string>&)> read_;
  };

  Binding(std::string record_name, std::initializer_list<Field> fields)
      : record_name_(std::move(record_name)), fields_(fields) {}

  Result<Record> bind(std::string_view body) const {
    Record out{};
    if (auto st = bind(body, out); !st) return tl::unexpected(st.error());
    return out;
  }

  // Reads into an existing record, keeping its values for absent keys.
  Status bind(std::string_view body, Record& out) const {
    auto doc = detail::parse_body(body, record_name_);
    if (!doc) return tl::unexpected(doc.error());
    std::vector<std::string> failures;
    if (auto st = read_object(*doc, out, record_name_, failures); !st) return st;
    if (!failures.empty()) return tl::unexpected(detail::required_error(failures));
    return {};
  }

  // Reads the members of one JSON object; required failures are collected.
  Status read_object(const Json& obj, Record& out, const std::string& record_path,
                     std::vector<std::string>& failures) const {
    for (const auto& f : fields_) {
      auto it = obj.find(f.key_);
      const Json* v = it == obj.end() ? nullptr : &*it;
      if (auto st = f.read_(v, out, record_path, failures); !st) return st;
    }
    return {};
  }

 private:
  std::string record_name_;
  std::vector<Field> fields_;
};

}  // namespace orbana::http
