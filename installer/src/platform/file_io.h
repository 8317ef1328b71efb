#pragma once
// Whole-file reads and crash-safe writes. Errors are errno values.

#include <string>
#include <string_view>

#include "base/error.h"

namespace orbana::installer::platform {

Result<std::string, int> read_file(const std::string& path);

// Creates or truncates `path`, writes every byte and fsyncs it.
Result<void, int> write_synced(const std::string& path, std::string_view bytes, unsigned mode = 0644);
// Renames `from` over `to`, then fsyncs the folder of `to`, so the new
// name survives a crash.
Result<void, int> rename_synced(const std::string& from, const std::string& to);
// write_synced to `target` + ".tmp", then rename_synced over `target`; the
// temporary file is removed when the rename fails.
Result<void, int> write_atomic_file(const std::string& target, std::string_view bytes);

// Copies a regular file (its bytes and permission bits) to a temporary name
// beside `dst`, fsyncs it and renames it over `dst`, so `dst` is never half
// written and a running program's old file is replaced, not overwritten.
Result<void, int> copy_file_replace(const std::string& src, const std::string& dst);

}  // namespace orbana::installer::platform
