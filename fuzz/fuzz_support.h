#pragma once
// Shared by the fuzz targets: an invariant check that stops the run with the
// reason, a reader that carves fuzz input into pieces, and a silent logger.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"

// Fails the run, printing the broken invariant; libFuzzer saves the input.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace orbana::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes bytes off the front of the input; what is left is the rest.
class Input {
 public:
  explicit Input(std::string_view bytes) : rest_(bytes) {}
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// A small deterministic generator for split points and the like.
class Splitter {
 public:
  explicit Splitter(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
  // A piece length in 1..max.
  std::size_t next(std::size_t max) {
    state_ = state_ * 1103515245u + 12345u;
    return 1 + (state_ >> 8) % max;
  }

 private:
  std::uint32_t state_;
};

// The lines of a stream split at "\n", without it (a last line without one
// kept), and a line without a "\r" at its end: the plain reading the line
// splitters are checked against.
inline std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}
inline std::string_view drop_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Up to `max` bytes off the front of the input (the count is the next
// byte), made valid UTF-8.
inline std::string carve_text(Input& in, std::size_t max) {
  std::string out;
  for (std::size_t n = in.byte() % (max + 1); n > 0 && !in.rest().empty(); --n) out += static_cast<char>(in.byte());
  return to_valid_utf8(out);
}

// The key with the ASCII letters at the positions `how` marks (bit i % 8)
// in capitals: the spellings a case-blind key reader must all take.
inline std::string spelled(std::string_view key, std::uint8_t how) {
  std::string out(key);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (how >> (i % 8) & 1 && out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 32);
  }
  return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date (the era formula), a
// calendar of the targets' own to check date readers against.
inline std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// True when every string anywhere in the document is valid UTF-8.
inline bool json_strings_valid(const Json& j) {
  if (j.is_string()) return is_valid_utf8(j.get_ref<const std::string&>());
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (!is_valid_utf8(k) || !json_strings_valid(v)) return false;
    }
  }
  if (j.is_array()) {
    for (const auto& v : j) {
      if (!json_strings_valid(v)) return false;
    }
  }
  return true;
}

}  // namespace orbana::fuzz
