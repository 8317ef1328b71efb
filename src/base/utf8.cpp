#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace orbana {

namespace {

constexpr bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

std::size_t utf8_char_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;  // stray continuation byte, or the overlong leads C0 and C1
  if (b0 < 0xE0) return n >= 2 && is_cont(p[1]) ? 2 : 0;
  if (b0 < 0xF0) {
    if (n < 3) return 0;
    // E0 needs A0..BF (no overlongs); ED needs 80..9F (no surrogates).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && is_cont(p[2]) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (n < 4) return 0;
    // F0 needs 90..BF (no overlongs); F4 needs 80..8F (nothing above U+10FFFF).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && is_cont(p[2]) && is_cont(p[3]) ? 4 : 0;
  }
  return 0;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Most texts are largely ASCII: skip eight such bytes at a time.
    if (n - i >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s.data() + i, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_char_len(s.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8_char_len(s.substr(i));
    if (len == 0) {
      out.append(kReplacement, 3);
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

std::string_view cut_utf8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (!is_cont(at(max_bytes))) return s.substr(0, max_bytes);
  // The cut lands on a continuation byte: find the byte that may lead it.
  for (std::size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    const std::size_t start = max_bytes - back;
    if (is_cont(at(start))) continue;
    const std::size_t len = utf8_char_len(s.substr(start));
    if (len > back) return s.substr(0, start);  // a valid character spans the cut
    break;
  }
  // Only bytes that were invalid in `s` are cut through.
  return s.substr(0, max_bytes);
}

namespace {

// Length of the white-space character that starts `s`, else 0.
std::size_t space_len(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  while (const std::size_t n = space_len(s)) s.remove_prefix(n);
  for (;;) {
    if (s.empty()) return s;
    // The last character starts at most three bytes before the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 3 && is_cont(static_cast<unsigned char>(s[start]))) --start;
    const std::size_t n = space_len(s.substr(start));
    if (n == 0 || start + n != s.size()) return s;
    s.remove_suffix(n);
  }
}

}  // namespace orbana
