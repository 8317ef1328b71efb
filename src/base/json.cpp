#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/utf8.h"

template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace orbana {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that Go writes unescaped: printable ASCII except the
// quote, the backslash and the HTML-sensitive <, > and &.
constexpr bool plain_ascii(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

class Writer {
 public:
  Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

  void value(const Json& j, int depth) {
    switch (j.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        break;
      case Json::value_t::boolean:
        out_ += j.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        integer(j.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        integer(j.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        number(j.get<double>());
        break;
      case Json::value_t::string:
        string(j.get_ref<const std::string&>());
        break;
      case Json::value_t::binary:
        base64(j.get_binary());
        break;
      case Json::value_t::array: {
        const auto& arr = j.get_ref<const Json::array_t&>();
        if (arr.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        bool first = true;
        for (const auto& e : arr) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          value(e, depth + 1);
        }
        newline(depth);
        out_ += ']';
        break;
      }
      case Json::value_t::object: {
        const auto& obj = j.get_ref<const Json::object_t&>();
        if (obj.empty()) {
          out_ += "{}";
          break;
        }
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : obj) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          string(key);
          out_ += indent_ >= 0 ? ": " : ":";
          value(member, depth + 1);
        }
        newline(depth);
        out_ += '}';
        break;
      }
    }
  }

  void text(std::string_view s) { string(s); }

 private:
  void newline(int depth) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth), ' ');
  }

  template <class I>
  void integer(I v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

  // Go's float encoder: shortest text that reads back as the same double.
  void number(double f) {
    if (!std::isfinite(f)) {
      out_ += "null";
      return;
    }
    const double a = std::fabs(f);
    const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, f,
                                 exp ? std::chars_format::scientific : std::chars_format::fixed);
    auto n = static_cast<std::size_t>(r.ptr - buf);
    // "e-07" -> "e-7"
    if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out_.append(buf, n);
  }

  void string(std::string_view s) {
    out_ += '"';
    std::size_t start = 0;  // first byte not yet copied
    std::size_t i = 0;
    const auto flush = [&] { out_.append(s.data() + start, i - start); };
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        if (plain_ascii(c)) {
          ++i;
          continue;
        }
        flush();
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\b': out_ += "\\b"; break;
          case '\f': out_ += "\\f"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          default:
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0x0F];
        }
        start = ++i;
        continue;
      }
      const std::size_t len = utf8_char_len(s.substr(i));
      if (len == 0) {
        flush();
        out_ += "\\ufffd";
        start = ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript.
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        flush();
        out_ += "\\u202";
        out_ += kHex[static_cast<unsigned char>(s[i + 2]) & 0x0F];
        start = i += 3;
        continue;
      }
      i += len;
    }
    flush();
    out_ += '"';
  }

  // Go writes byte slices as standard base64 strings.
  void base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out_ += '"';
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
      const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
      out_ += kAlphabet[v >> 18 & 63];
      out_ += kAlphabet[v >> 12 & 63];
      out_ += kAlphabet[v >> 6 & 63];
      out_ += kAlphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
      const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
      out_ += kAlphabet[v >> 18 & 63];
      out_ += kAlphabet[v >> 12 & 63];
      out_ += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
      out_ += '=';
    }
    out_ += '"';
  }

  std::string& out_;
  int indent_;
};

// Builds the document from parser events. nlohmann's own builder inserts
// object members through ordered_map's linear key search, which makes one
// object of n members cost O(n^2) (a 1 MB body of short keys took seconds);
// this one indexes the members of large objects while they are read.
//
// A repeated key's last member stays at its own place, not at the first
// one's: a reader that walks the members in order (one matching keys
// without regard to letter case, say) then meets them in the text's order
// and lets the later one win, as the text says.
class Builder {
 public:
  Json root;
  std::string error;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    if (!frames_.back().replaced.empty()) drop_replaced(frames_.back());
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (const auto pos = what.find("] "); !what.empty() && what.front() == '[' && pos != what.npos) {
      what.remove_prefix(pos + 2);
    }
    error = what;
    return false;
  }

 private:
  // Objects up to this size are searched directly; larger ones get an index.
  static constexpr std::size_t kIndexFrom = 16;

  struct Frame {
    Json* node;
    // Key to the position of its live member, for large objects.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    // Positions of members a later one of the same key replaced.
    std::vector<std::size_t> replaced;
  };

  bool open(Json&& container) {
    if (frames_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      error = "exceeded max depth of " + std::to_string(kMaxJsonDepth);
      return false;
    }
    Json* node = slot(std::move(container));
    frames_.push_back(Frame{node, nullptr, {}});
    return true;
  }

  bool put(Json&& v) {
    slot(std::move(v));
    return true;
  }

  // Places `v` where the parser is and returns it. Containers on the frame
  // stack never move: only the innermost one grows.
  Json* slot(Json&& v) {
    if (frames_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = frames_.back();
    if (f.node->is_array()) {
      auto& arr = f.node->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    // ordered_map is a vector of pairs; go through the vector so that
    // nothing searches the keys again.
    auto& members = static_cast<Json::object_t::Container&>(f.node->get_ref<Json::object_t&>());
    if (const auto live = find_live(f, members)) {
      if (*live + 1 == members.size()) return &(members.back().second = std::move(v));
      // The earlier member goes when the object closes; its value now.
      members[*live].second = Json();
      f.replaced.push_back(*live);
    }
    if (f.index) {
      (*f.index)[key_] = members.size();
    } else if (members.size() + 1 >= kIndexFrom) {
      f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      f.index->reserve(members.size() * 2 + 2);
      // Later positions overwrite earlier ones: the last of a key is live.
      for (std::size_t i = 0; i < members.size(); ++i) (*f.index)[members[i].first] = i;
      (*f.index)[key_] = members.size();
    }
    if (members.size() == members.capacity()) grow(members);
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  // Where the live member of the current key is: the last one of that key.
  std::optional<std::size_t> find_live(const Frame& f, const Json::object_t::Container& members) const {
    if (f.index) {
      const auto it = f.index->find(key_);
      return it == f.index->end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }
    for (std::size_t i = members.size(); i-- > 0;) {
      if (members[i].first == key_) return i;
    }
    return std::nullopt;
  }

  // Removes the members that later ones replaced, in one pass; the rest
  // keep their order.
  static void drop_replaced(Frame& f) {
    auto& members = static_cast<Json::object_t::Container&>(f.node->get_ref<Json::object_t&>());
    std::vector<bool> gone(members.size());
    for (const auto i : f.replaced) gone[i] = true;
    Json::object_t::Container kept;
    kept.reserve(members.size() - f.replaced.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!gone[i]) kept.emplace_back(std::move(members[i]));
    }
    members.swap(kept);
  }

  // The members are pairs with a const key, whose move may throw, so the
  // vector's own growth would copy every member, and with it each member's
  // whole subtree, recursively: a deep document exhausts the stack. Moving
  // by hand copies only the keys and moves the values.
  static void grow(Json::object_t::Container& members) {
    Json::object_t::Container bigger;
    bigger.reserve(std::max<std::size_t>(4, members.size() * 2));
    for (auto& m : members) bigger.emplace_back(std::move(m));
    members.swap(bigger);
  }

  std::vector<Frame> frames_;
  std::string key_;
};

}  // namespace

std::string dump_json(const Json& value, int indent) {
  std::string out;
  Writer(out, indent).value(value, 0);
  return out;
}

void append_json(std::string& out, const Json& value) { Writer(out, -1).value(value, 0); }

void append_json_string(std::string& out, std::string_view text) { Writer(out, -1).text(text); }

Result<Json> parse_json(std::string_view text) {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = to_valid_utf8(text);
    text = repaired;
  }
  Builder b;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &b);
  } catch (const nlohmann::json::exception& e) {
    b.error = e.what();
  }
  if (!ok) {
    return fail(ErrorKind::Invalid, "invalid JSON: " + (b.error.empty() ? std::string("parse failed") : b.error));
  }
  return std::move(b.root);
}

namespace json_detail {

std::string_view kind_name(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

Error field_type_error(std::string_view key, const Json& got, std::string_view want) {
  std::string msg = "json: cannot unmarshal ";
  msg.append(kind_name(got)).append(" into field \"").append(key).append("\" of type ").append(want);
  return Error(ErrorKind::Invalid, std::move(msg));
}

Error not_object_error(std::string_view key, const Json& got) {
  std::string msg = "json: cannot read field \"";
  msg.append(key).append("\" from ").append(kind_name(got));
  return Error(ErrorKind::Invalid, std::move(msg));
}

}  // namespace json_detail

}  // namespace orbana
