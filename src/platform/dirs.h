#pragma once
// Folder creation, whole-file reads and whole-file replacement shared by the log writers and
// the services that keep files of their own.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbana::platform {

// Creates `path` and its missing parents with `mode`; an existing folder is
// fine. Fails with "mkdir <folder>: <reason>", NotFound when a parent
// cannot be reached, else Internal.
Status make_dirs(const std::string& path, unsigned mode);

// The whole of the file at `path`; none when it cannot be opened.
std::optional<std::string> read_file(const std::string& path);

// Writes `content` as the whole of `path` with `mode`: a temporary file in
// the same folder, flushed and renamed over the old one, so readers and a
// crash see either the old text or the new one. With `sync_folder` the
// folder is flushed too, so the rename itself survives a crash. Fails
// (Internal) with "<step> <path>: <reason>"; no temporary file is left.
Status replace_file(const std::string& path, std::string_view content, unsigned mode, bool sync_folder = false);
// The same with the content in `parts`, written in order without joining
// them first (a file of many megabytes is not held twice). `after_part`,
// when set, is called with each part's index once that part is written
// and before the next: a test pause that finds the file partly written.
Status replace_file(const std::string& path, std::span<const std::string_view> parts, unsigned mode, bool sync_folder,
                    const std::function<void(std::size_t part)>& after_part = {});

}  // namespace orbana::platform
