#pragma once
// Version-4 UUIDs: every entity id of the system. The text form is the
// 36-character lower-case "8-4-4-4-12" form.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbana {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID, all zero.
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  static constexpr Uuid nil() { return Uuid(); }
  // 122 random bits from the kernel's generator, version 4, variant 10.
  static Uuid random();
  // Exactly 36 characters: hex digits of either case in groups of 8, 4, 4,
  // 4 and 12 joined by hyphens. Version and variant are not checked.
  static Result<Uuid> parse(std::string_view text);

  std::string to_string() const;
  // Writes the 36 characters to `out`.
  void write(char* out) const;

  bool is_nil() const { return *this == Uuid(); }
  const Bytes& bytes() const { return bytes_; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// A new random id as its text.
std::string new_id();

}  // namespace orbana

template <>
struct std::hash<orbana::Uuid> {
  std::size_t operator()(const orbana::Uuid& id) const noexcept;
};
