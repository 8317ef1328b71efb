/*
 * Makes, reads and prints 16-byte ids. Random bytes come straight from the kernel and then get
 * their version and variant bits; text has its hyphens before the 5th, 7th, 9th and 11th byte, so
 * parse and write undo each other apart from letter case.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orbana {

namespace {

// Positions of the hyphens in the text form.
constexpr bool is_hyphen_pos(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void fill_random(void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without randomness no id is safe to hand out; carrying on with a
      // predictable one would corrupt data silently.
      std::fprintf(stderr, "uuid: getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    // getrandom may return fewer bytes than asked for, so step past what arrived and ask for the
    // rest.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Uuid Uuid::random() {
  Bytes b;
  fill_random(b.data(), b.size());
  // Replaces the high half with 4: 0xAB becomes 0x4B. Byte 8 likewise keeps its low six bits: 0xFF
  // becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

Result<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) {
    return fail(ErrorKind::Invalid, "invalid UUID length: " + std::to_string(text.size()));
  }
  Bytes b{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < 36;) {
    if (is_hyphen_pos(i)) {
      if (text[i] != '-') return fail(ErrorKind::Invalid, "invalid UUID format");
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]);
    // i + 1 stays in range: the hex groups have even lengths, so a pair ends before the next
    // hyphen or at index 35.
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return fail(ErrorKind::Invalid, "invalid UUID format");
    b[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(b);
}

// `out` needs room for 36 characters; no terminating NUL is added.
void Uuid::write(char* out) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t pos = 0;
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = kDigits[bytes_[i] >> 4];
    out[pos++] = kDigits[bytes_[i] & 0x0F];
  }
}

std::string Uuid::to_string() const {
  std::string s(36, '\0');
  write(s.data());
  return s;
}

std::string new_id() { return Uuid::random().to_string(); }

}  // namespace orbana

std::size_t std::hash<orbana::Uuid>::operator()(const orbana::Uuid& id) const noexcept {
  // Random ids are already uniform; fold the two halves.
  std::uint64_t a;
  std::uint64_t b;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  // Without the multiplier, equal halves would cancel to 0 and swapped halves would collide.
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
