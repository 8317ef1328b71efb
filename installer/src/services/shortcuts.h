#pragma once
// The launcher's shortcuts, as freedesktop entries named "Orbana.desktop":
// one on the desktop ($HOME/Desktop, skipped with a warning when that folder
// does not exist) and one in the applications menu
// ($XDG_DATA_HOME/applications, created when missing). Both start
// <install dir>/Orbana.exe in the install folder. Files are written to a
// temporary name and renamed, so a menu never reads half an entry.

#include <string>
#include <string_view>

#include "services/installer_error.h"

namespace orbana::installer {

struct Host;

inline constexpr std::string_view kShortcutName = "Orbana.desktop";

// The entry's text for an install folder.
std::string desktop_entry(std::string_view install_dir);

// Process("environment variable not found") without HOME; Io
// "write shortcut: {}" when the file cannot be written.
IStatus create_desktop_shortcut(const Host& host, const std::string& install_dir);
IStatus create_start_menu_shortcut(const Host& host, const std::string& install_dir);
// A missing shortcut is no error. Io "delete desktop shortcut" /
// "delete start menu shortcut".
IStatus delete_desktop_shortcut();
IStatus delete_start_menu_shortcut();
// The desktop one first; its failure leaves the menu one alone.
IStatus delete_shortcuts();

}  // namespace orbana::installer
