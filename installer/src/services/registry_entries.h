#pragma once
// The uninstall entry "Orbana": the installer's only record of an installed
// copy. Written last by an installation, read by the launcher's set-up, the
// start-up action and uninstall, deleted by every uninstall. Also the
// earlier product's entry "VEXIL" and its uninstaller.

#include <string>
#include <string_view>

#include "platform/registry.h"
#include "services/installer_error.h"
#include "services/records.h"

namespace orbana::installer {

struct Host;

inline constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orbana";
inline constexpr std::string_view kVexilKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VEXIL";

// Machine hive first; on failure the user hive, whose error is returned.
IStatus register_installation(const Host& host, const std::string& install_dir, const std::string& version);
// The seven values, in order. Registry on a key that cannot be created, Io
// "unknown" on a value that cannot be set.
IStatus write_uninstall_key(const Host& host, platform::Hive hive, const std::string& install_dir,
                            const std::string& version, const std::string& icon_path);
// Both hives; failures ignored.
void delete_uninstall_key(const Host& host);
// The first hive whose key opens decides; never fails in practice.
IResult<InstallInfo> find_installed_copy(const Host& host);
InstallInfo read_install_entry(const Host& host, const platform::RegKey& key, std::string_view label);
// Registry when the key has no readable InstallLocation.
IResult<InstallInfo> find_old_vexil_copy(const Host& host);
// Runs <dir>/uninstall.exe /S when it exists, then deletes the key; failures are logged.
void run_old_uninstaller(const Host& host, const std::string& install_dir);

// The folder icon path: `dir` joined with "Orbana.exe", one separator.
std::string join_name(std::string_view dir, std::string_view name);

}  // namespace orbana::installer
