/*
 * Holds the parts of request reading that need no record type: the error reply, integer query
 * values, and the body check and required-field texts that the Binding template calls. Failures
 * come back as Invalid errors whose text write_error can send.
 */
#include "http/binding.h"

#include <charconv>

namespace orbana::http {

void write_error(Response& resp, int status, std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(message);
  resp.set_json(status, body);
}

Result<std::int64_t> query_int(const Request& req, std::string_view key, std::int64_t fallback) {
  auto text = req.query.first(key);
  if (!text || text->empty()) return fallback;
  std::int64_t value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  // from_chars takes no "+" but does take "-": a "+" is skipped only when
  // no second sign follows it.
  if (*first == '+' && text->size() > 1 && first[1] != '-') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    // Digits are judged from the left: a character that is no digit is a
    // syntax error unless the digits before it already passed 2^64.
    std::uint64_t magnitude = 0;
    // On overflow ptr stands after the last digit, so the digits are read again without their
    // sign. "9223372036854775808x" still fits 64 unsigned bits and falls through to invalid
    // syntax, while "99999999999999999999x" is out of range.
    const char* digits = *first == '-' ? first + 1 : first;
    const bool past_u64 = std::from_chars(digits, ptr, magnitude).ec == std::errc::result_out_of_range;
    if (past_u64 || ptr == last) {
      return fail(ErrorKind::Invalid, "parsing \"" + std::string(*text) + "\": value out of range");
    }
  }
  // Catches text without digits as well as leftovers: "12x" parses as 12 but stops before the end.
  if (ec != std::errc() || ptr != last) {
    return fail(ErrorKind::Invalid, "parsing \"" + std::string(*text) + "\": invalid syntax");
  }
  return value;
}

namespace detail {

Result<Json> parse_body(std::string_view body, std::string_view record_name) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail(ErrorKind::Invalid, "EOF");
  auto doc = parse_json(body);
  if (!doc) return doc;
  // An empty object lets the binding run its required checks as if every key were absent.
  if (doc->is_null()) return Json::object();
  if (!doc->is_object()) {
    return fail(ErrorKind::Invalid, "json: cannot unmarshal " + std::string(json_detail::kind_name(*doc)) +
                                        " into " + std::string(record_name));
  }
  return doc;
}

std::string required_line(std::string_view record_path, std::string_view field) {
  std::string line = "Key: '";
  line.append(record_path).append(".").append(field);
  line.append("' Error:Field validation for '").append(field).append("' failed on the 'required' tag");
  return line;
}

Error required_error(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    // The newline goes before every line but the first, so the text has none at its end.
    if (!text.empty()) text.push_back('\n');
    text += line;
  }
  return Error(ErrorKind::Invalid, std::move(text));
}

}  // namespace detail

}  // namespace orbana::http
