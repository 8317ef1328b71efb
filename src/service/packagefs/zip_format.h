#pragma once
// Signatures of the zip records both the reader and the writer handle.

#include <cstdint>

namespace orbana::packagefs {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;

}  // namespace orbana::packagefs
