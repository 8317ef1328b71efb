#pragma once
// Small facts about this machine and this program: free disk space, our
// own path, the per-user folders, the desktop's opener.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/child_reaper.h"

namespace orbana::installer::platform {

struct DiskFigures {
  std::uint64_t free = 0;   // bytes available to us
  std::uint64_t total = 0;
};

// statvfs of the nearest existing folder of an absolute path; an empty or
// relative path, or one whose every ancestor fails, gives 0 and 0.
DiskFigures disk_space(std::string_view path);

// The running program's own path (/proc/self/exe), or nothing.
std::optional<std::string> own_exe_path();
// The folder of own_exe_path().
std::optional<std::string> own_exe_dir();

// An environment variable; nullopt when unset.
std::optional<std::string> env(const char* name);
// $XDG_DATA_HOME, else $HOME/.local/share; nullopt when neither is set.
std::optional<std::string> data_home();

// The folders the shell reports: the resource folder is the program's own
// folder (ORBANA_INSTALLER_RESOURCE_DIR overrides it, for tests); the
// application data folder is $XDG_DATA_HOME/com.orbana.installer (not created).
std::optional<std::string> resource_dir();
std::optional<std::string> app_data_dir();

// Hands `target` (a path or URL) to xdg-open found on PATH, detached: the
// opener is not waited for; `reaper` collects it when it exits. The error is
// the errno of the failed start.
Result<void, int> open_with_default(const std::string& target, orbana::platform::ChildReaper& reaper);

}  // namespace orbana::installer::platform
