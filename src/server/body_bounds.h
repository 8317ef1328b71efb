#pragma once
// The bounds the server holds request bodies to: each route's largest
// body, and the bytes of bodies held at once (kBodyBytesHeld, the bound of
// what all bodies hold), in all and per client. What one client can keep
// from others, whatever it sends:
//   - nothing with bodies that stop under the transport's slow floor
//     (64 KiB): such a body keeps its share only until another body needs
//     the room, then gives it back and its connection closes;
//   - past the floor, at most kBodyBytesPerClient, so kJsonBodiesReserved
//     is always left to everyone else; and a body past the floor must keep
//     up the transport's rate (64 KiB a second over each 10 s) or is
//     refused.

#include <cstdint>

namespace orbana::server {

// The largest request body the server reads: the package and settings
// upload forms, which their handlers parse with the same budget, so
// whatever the server accepted parses whole.
inline constexpr std::uint64_t kMaxBodySize = 256ull << 20;
// Every other route takes JSON (or nothing): a message, an artifact, a
// role's prompt, a preview page's form. This leaves each of them room.
inline constexpr std::uint64_t kJsonBodySize = 8ull << 20;
// The routes whose body is a list of ids (or of package names), bounded by
// api::kMaxListItems (api::kMaxBatchPackages): room for that many many
// times over, so an overlong list is refused from its head, before it is
// read and parsed.
inline constexpr std::uint64_t kIdListBodySize = 256ull << 10;
// A batch of package syncs: api::kMaxBatchPackages packages, each with its
// choices for as many roles and assets as an archive may hold entries.
inline constexpr std::uint64_t kSyncBatchBodySize = 2ull << 20;
// Of the request bodies held at once, what uploads cannot take: eight
// JSON bodies at their largest, and room for thousands of ordinary ones.
inline constexpr std::uint64_t kJsonBodiesReserved = 8 * kJsonBodySize;
// Request bodies held at once, across every connection: two of the
// largest uploads beside that reserve, or many small ones.
inline constexpr std::uint64_t kBodyBytesHeld = 2 * kMaxBodySize + kJsonBodiesReserved;
// What the bodies of one client (one address) hold at once: everything
// but the reserve, which is then always left to the others.
inline constexpr std::uint64_t kBodyBytesPerClient = kBodyBytesHeld - kJsonBodiesReserved;

}  // namespace orbana::server
