#pragma once
// Reading and replacing files that may hold the person's secrets.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace orbana::configgen {

// The whole of the file at `path`; none when it cannot be read.
std::optional<std::string> read_text(const std::string& path);

// Writes `text` to `to` with exactly `mode`, through a temporary name beside
// it made with no more than that mode from the start and renamed over `to`:
// a reader never sees half a file and no one else can read it meanwhile.
// Safe from many writers at once (each its own temporary name); false when
// it could not.
bool write_with_mode(const std::string& to, std::string_view text, mode_t mode);

// The permission bits of the file at `path` (links followed); `fallback`
// when there is none.
mode_t mode_of(const std::string& path, mode_t fallback);

// What changes when a file or a folder below `path` is written, renamed
// over or removed: each file's inode, size and change time, by name. Links
// are followed when `follow_links`, else a link is its target's text.
// Empty when nothing is there.
std::string entry_signature(const std::string& path, bool follow_links);

}  // namespace orbana::configgen
