#pragma once
// The folders an installation created above its install folder (say
// ~/Apps when installing into a new ~/Apps/Orbana), so that a full
// uninstall removes them again and leaves alone the ones that were there.
// They are noted in created-folders.json in the installer's own data
// folder, one entry per install folder; nothing is noted when that folder
// is unknown, and a note that cannot be written only costs the clean-up.

#include <optional>
#include <string>
#include <system_error>

namespace orbana::installer {

struct Host;

// The highest missing folder above `install_dir`, or nothing when its
// parent folder exists.
std::optional<std::string> first_missing_parent(const std::string& install_dir);

// Creates `install_dir` with its missing parents and notes those parents;
// the error of creating it otherwise.
std::error_code make_install_folder(const Host& host, const std::string& install_dir);

// Notes that everything from `top` down to `install_dir` was created for it.
void note_created_folders(const Host& host, const std::string& install_dir, const std::string& top);

// Once `install_dir` is gone: removes the folders noted above it, from the
// nearest up, stopping at the first that is not empty, and drops the note.
void remove_created_folders(const Host& host, const std::string& install_dir);

}  // namespace orbana::installer
