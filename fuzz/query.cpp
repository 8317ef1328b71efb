// The query string and the paged-list query. QueryParams::parse agrees
// with a plain reading of its rules (pairs split on "&", a pair holding ";"
// or a broken escape dropped, the key up to the first "=", "+" a space);
// pairs carved from the input, encoded, read back unchanged; the lookups
// agree with the entries; redacting keeps every pair but the callback
// token's value. parse_page_query reads "page" and the size key as signed
// decimal integers (an optional sign, then digits only, in 64 bits) with
// the defaults for values below 1, and fails with the reader's texts.

#include <charconv>
#include <optional>
#include <variant>

#include "api/api_common.h"
#include "fuzz_support.h"
#include "http/message.h"

using orbana::fuzz::Input;
using namespace orbana::http;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

Pairs model(std::string_view raw) {
  Pairs out;
  if (raw.empty()) return out;
  for (const auto pair : split(raw, '&')) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto k = decode(pair.substr(0, eq));
    auto v = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (k && v) out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A signed decimal integer in 64 bits (an optional sign, then digits
// only), or the text of the failure. The digits are read from the left and
// the first fault decides: a character that is no digit is a syntax error,
// unless the digits before it already passed 2^64 (out of range); digits
// that fit 64 unsigned bits but not the signed range are out of range.
std::variant<std::int64_t, std::string> read_int(std::string_view s) {
  const auto bad = "parsing \"" + std::string(s) + "\": invalid syntax";
  const auto range = "parsing \"" + std::string(s) + "\": value out of range";
  std::string_view digits = s;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return bad;
  unsigned __int128 v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return bad;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > ~std::uint64_t{0}) return range;
  }
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 63) - (negative ? 0 : 1);
  if (v > limit) return range;
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
}

void check_page(const Request& req, std::string_view size_key) {
  const auto got = orbana::api::parse_page_query(req, size_key);
  std::optional<std::string> error;
  std::int64_t want[2] = {1, 20};
  const std::string_view keys[2] = {"page", size_key};
  for (int i = 0; i < 2 && !error; ++i) {
    const auto text = req.query.first(keys[i]);
    if (!text || text->empty()) continue;
    const auto v = read_int(*text);
    if (const auto* e = std::get_if<std::string>(&v)) {
      error = *e;
    } else if (std::get<std::int64_t>(v) >= 1) {
      want[i] = std::get<std::int64_t>(v);
    }
  }
  if (error) {
    FUZZ_CHECK(!got);
    FUZZ_CHECK(got.error().message() == *error);
    return;
  }
  FUZZ_CHECK(got.has_value());
  FUZZ_CHECK(got->page == want[0] && got->page_size == want[1]);
  FUZZ_CHECK(got->search == req.query.get("search"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(orbana::fuzz::as_text(data, size));
  const bool settings_size = in.byte() & 1;
  const std::string_view raw = in.rest();

  const QueryParams q = QueryParams::parse(raw);
  FUZZ_CHECK(q.entries() == model(raw));
  for (const auto& [k, v] : q.entries()) {
    FUZZ_CHECK(q.has(k));
    FUZZ_CHECK(q.get(k) == q.first(k).value());
    FUZZ_CHECK(!q.all(k).empty() && q.all(k).front() == q.get(k));
  }

  // Redaction keeps the pairs, hiding the token's value only.
  const std::string redacted = redact_secret_query(raw);
  const auto before = split(raw, '&'), after = split(redacted, '&');
  FUZZ_CHECK(before.size() == after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::size_t eq = before[i].find('=');
    const bool secret = eq != std::string_view::npos && decode(before[i].substr(0, eq)) == "callbackToken";
    if (secret) {
      FUZZ_CHECK(after[i] == std::string(before[i].substr(0, eq + 1)) + "***");
    } else {
      FUZZ_CHECK(after[i] == before[i]);
    }
  }

  // Pairs carved from the input: "=" splits key from value, "&" ends a pair.
  Pairs pairs;
  std::string encoded;
  for (const auto piece : split(raw, '&')) {
    const std::size_t eq = piece.find('=');
    const std::string key(piece.substr(0, eq));
    if (key.empty() && eq == std::string_view::npos) continue;
    pairs.emplace_back(key, eq == std::string_view::npos ? "" : std::string(piece.substr(eq + 1)));
    if (!encoded.empty()) encoded += '&';
    encoded += encode(pairs.back().first) + "=" + encode(pairs.back().second);
  }
  FUZZ_CHECK(QueryParams::parse(encoded).entries() == pairs);

  Request req;
  req.raw_query = std::string(raw);
  req.query = q;
  check_page(req, settings_size ? "size" : "page_size");
  return 0;
}
