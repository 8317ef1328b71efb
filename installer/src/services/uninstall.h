#pragma once
// Removing an installed copy: the full uninstall, and clearing a folder
// before a new copy is installed into it.

#include <string>

#include "services/installer_error.h"

namespace orbana::installer {

struct Host;

// Stops the programs, removes the shortcuts and the layout's entries
// ("backup" first; all but "data" with keep_data, then the folder itself
// when nothing else is left in it), then the uninstall entry.
// NotInstalled for a missing (or empty) folder; InvalidPath before
// anything changes for a relative, root or home folder.
IStatus uninstall_files(const Host& host, const std::string& install_dir, bool keep_data);

// Refuses while either program runs, removes the shortcuts, moves the
// layout's program entries into "backup" (replacing an older backup) and
// deletes the uninstall entry. A "backup" that an unfinished earlier run
// left (no uninstall entry for this folder) is kept, and the half-copied
// files are left to be overwritten.
IStatus uninstall_old_version(const Host& host, const std::string& install_dir);

}  // namespace orbana::installer
