#pragma once
// The installed folder layout, and the guard every installation and
// uninstall puts in front of a folder it is about to change.

#include <string>
#include <string_view>

#include "services/file_utils.h"
#include "services/installer_error.h"

namespace orbana::installer {

inline constexpr std::string_view kServerExe = "orbana-server.exe";
inline constexpr std::string_view kLauncherExe = "Orbana.exe";

// The entries an installation owns in its folder; nothing else there is
// ever moved or removed.
inline const Names kLayoutEntries = {"orbana-server.exe", "Orbana.exe", "web", "sql-change", "bin", "backup", "data"};
// The six data sub-folders, in creation order.
inline const Names kDataSubdirs = {"configs", "logs", "agent-assets", "agent-configs", "repos", "sqlite"};

// InvalidPath for a relative path, a root folder or the home folder;
// an empty path passes (the callers report it as not installed).
IStatus check_install_path(std::string_view path);

// The two paths name the same folder: component by component, or, when
// both exist, the same inode (one folder reached two ways).
bool same_folder(const std::string& a, const std::string& b);
// Removes the folder when it is empty; a folder still holding something
// (the user's own files) stays. Io `context` for other failures.
IStatus remove_if_empty(const std::string& folder, const char* context);

// The path without "." and ".." components, doubled or trailing slashes.
std::string normal_folder(const std::string& path);

// `inner` lies inside `outer` (or is it), compared on normalised paths.
bool inside(const std::string& inner, const std::string& outer);

}  // namespace orbana::installer
