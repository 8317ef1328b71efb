#pragma once
// Folder and process utilities shared by installation, uninstall and the
// service manager. Folder operations stop at the first failure and undo
// nothing; none of them follows a symbolic link (a link is copied, moved or
// removed as a link).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "services/installer_error.h"

namespace orbana::installer {

struct Host;

using Names = std::vector<std::string>;

// Moves each entry of `source` whose name is not in `keep` (and, when
// `only` is given, is in `only`) into `backup`, which is created first.
// Io "create backup dir: {}", "read dir: {}", "read entry", "move to backup: {}".
IStatus move_entries_except(const std::string& source, const std::string& backup, const Names& keep,
                            const Names* only = nullptr);
// Copies `source` to a staging folder ".staging-<pid>" beside `target`,
// then swaps it in. Io "remove old staging", "remove old dest: {}",
// "rename staging to dest: {}", and copy_dir_recursive's errors.
IStatus replace_dir_staged(const std::string& source, const std::string& target);
// Merges the tree of `source` into `destination`, replacing files of the
// same name. Io "create dest dir: {}", "read src dir: {}", "read entry", "copy file: {}".
IStatus copy_dir_recursive(const std::string& source, const std::string& destination);
// Removes each entry of `folder` whose name is not in `keep` (and, when
// `only` is given, is in `only`); the folder itself stays.
// Io "read dir: {}", "read entry", "remove dir: {}", "remove file: {}".
IStatus remove_dir_except(const std::string& folder, const Names& keep, const Names* only = nullptr);

// Whether a process of this image name runs from a program inside `folder`
// (Process on a failed scan).
IResult<bool> is_process_running(std::string_view image, const std::string& folder);
// Ends every process of this image name whose program lies inside `folder`,
// and no other: SIGTERM, SIGKILL after the host's grace; returns once they
// are gone. Process only when /proc cannot be read.
IStatus kill_process(const Host& host, std::string_view image, const std::string& folder);

// The text of a failed child start, as the system words it: a program
// missing from PATH reads "No such file or directory (os error 2)".
std::string start_error_text(const Error& e);

// Something exists at `path` (a dangling link counts).
bool path_exists(const std::string& path);

}  // namespace orbana::installer
