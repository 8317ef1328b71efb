#pragma once
// The bounds the server holds request bodies to: each route's largest
// body, where a body is kept while it arrives, and what bodies hold at
// once, in all and per client (one IPv4 address, or one IPv6 /64).
//
// A body of at most kBodyInMemory bytes is kept in memory; a larger one,
// declared or chunked, is written to an unnamed file under the data folder
// (run/bodies) as it arrives, and its handler reads it mapped from there.
// So what bodies hold is, whatever clients send:
//   - memory: at most kBodyMemoryHeld, counted for the room each body's
//     bytes take (about twice a body at worst), beside one read (4 KiB) per
//     connection reading a body into a file;
//   - disk: at most kBodyFileBytes, for as long as their requests last.
// What one client can keep from others:
//   - with bodies that stop under the slow floor (64 KiB, so in memory):
//     nothing, as such a body keeps its share only until another body needs
//     the room, then gives it back and its connection closes;
//   - past the floor (in files), at most kBodyFileBytesPerClient, and each
//     body must keep up the transport's rate (64 KiB a second over each
//     10 s) or is refused. Two clients at that rate over any number of
//     connections leave everyone else room for the largest upload and the
//     JSON reserve (the static_asserts below); in memory, two clients'
//     shares leave a quarter of it to the others.

#include <cstdint>

#include "model/record_bounds.h"

namespace orbana::server {

// The largest request body the server reads: the package and settings
// upload forms, which their handlers parse with the same budget, so
// whatever the server accepted parses whole.
inline constexpr std::uint64_t kMaxBodySize = 256ull << 20;
// Every other route takes JSON (or nothing): a message, an artifact, a
// role's prompt, a preview page's form. This leaves each of them room.
inline constexpr std::uint64_t kJsonBodySize = 8ull << 20;
// A post's texts are stored as its body holds them.
static_assert(kJsonBodySize <= model::kMaxPostBytes);
// The routes whose body is a list of ids (or of package names), bounded by
// api::kMaxListItems (api::kMaxBatchPackages): room for that many many
// times over, so an overlong list is refused from its head, before it is
// read and parsed.
inline constexpr std::uint64_t kIdListBodySize = 256ull << 10;
// A batch of package syncs: api::kMaxBatchPackages packages, each with its
// choices for as many roles and assets as an archive may hold entries.
inline constexpr std::uint64_t kSyncBatchBodySize = 2ull << 20;

// The largest body kept in memory: the transport's slow floor, so that
// every body that may wait there is one that can give way.
inline constexpr std::uint64_t kBodyInMemory = 64ull << 10;
// Memory held by bodies at once, across every connection: thousands of
// bodies at the floor, each in the room it grew into.
inline constexpr std::uint64_t kBodyMemoryHeld = 256ull << 20;
// Of that, what one client's bodies hold: two clients leave the rest a
// quarter.
inline constexpr std::uint64_t kBodyMemoryPerClient = kBodyMemoryHeld * 3 / 8;

// Of the bytes of bodies in files, what uploads cannot take: eight JSON
// bodies at their largest, and room for thousands of ordinary ones.
inline constexpr std::uint64_t kJsonBodiesReserved = 8 * kJsonBodySize;
// Disk held by bodies at once, across every connection.
inline constexpr std::uint64_t kBodyFileBytes = 2048ull << 20;
// Of that, what one client's bodies hold: two of the largest uploads.
inline constexpr std::uint64_t kBodyFileBytesPerClient = 2 * kMaxBodySize;

static_assert(kBodyInMemory >= 64ull << 10, "a body under the slow floor stays in memory, where it can give way");
static_assert(kBodyFileBytes - kJsonBodiesReserved - 2 * kBodyFileBytesPerClient >= kMaxBodySize,
              "two clients' bodies in files leave room for the largest upload");
static_assert(kBodyMemoryHeld - 2 * kBodyMemoryPerClient >= kBodyMemoryHeld / 4,
              "two clients' bodies in memory leave the others a quarter");

}  // namespace orbana::server
