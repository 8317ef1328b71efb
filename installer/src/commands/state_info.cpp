// State, application information, registry, dependency, disk and window
// commands: each a thin step from a service to its reply.
#include <filesystem>

#include "base/utf8.h"
#include "commands/commands.h"
#include "commands/replies.h"
#include "services/app_info.h"
#include "services/dependency.h"
#include "services/registry_entries.h"
#include "services/shortcuts.h"

namespace orbana::installer::commands {

CommandResult is_launcher_mode(const AppState& state) { return Json(state.is_launcher_mode()); }

// An unset folder is a null reply here, not the "Install directory not set" error of the commands
// that need the folder to work.
CommandResult get_install_dir(const AppState& state) {
  auto dir = state.get_install_dir();
  return dir ? Json(*dir) : Json(nullptr);
}

// Reads the version from the resource folder, so it is the version about to be installed, not that
// of an installed copy.
CommandResult get_version(Host& host) {
  auto res = host.shell.resource_dir();
  if (!res) return tl::unexpected(res.error());
  auto v = read_version(*res);
  if (!v) return tl::unexpected(v.error());
  return Json(*v);
}

// What comes back is the shell's application data folder, not the path of the program.
CommandResult get_app_path(Host& host) {
  auto p = host.shell.app_data_dir();
  if (!p) return tl::unexpected(p.error());
  return Json(*p);
}

CommandResult get_resource_path(Host& host) {
  auto p = host.shell.resource_dir();
  if (!p) return tl::unexpected(p.error());
  return Json(*p);
}

CommandResult get_startup_action(Host& host) {
  auto a = startup_action(host);
  if (!a) return tl::unexpected(to_string(a.error()));
  return Json(*a);
}

CommandResult check_installed(Host& host) {
  auto info = find_installed_copy(host);
  if (!info) return tl::unexpected(to_string(info.error()));
  return to_json(*info);
}

CommandResult check_old_vexil(Host& host) {
  auto info = find_old_vexil_copy(host);
  if (!info) return tl::unexpected(to_string(info.error()));
  return to_json(*info);
}

// Looks the old copy up again instead of taking a folder from the caller. When there is none, or
// its folder is unknown, nothing is run and the reply is still success.
CommandResult uninstall_old_vexil(Host& host) {
  auto info = find_old_vexil_copy(host);
  if (!info) return tl::unexpected(to_string(info.error()));
  if (info->installed && info->install_dir) run_old_uninstaller(host, *info->install_dir);
  return success();
}

CommandResult clean_registry(Host& host) {
  delete_uninstall_key(host);
  return success();
}

// Without a main window there is nothing to act on, and the window commands then answer null
// instead of an error.
CommandResult window_minimize(ShellPort& shell) {
  if (!shell.has_main_window()) return Json(nullptr);
  if (auto r = shell.minimize_main(); !r) return tl::unexpected(r.error());
  return Json(nullptr);
}

// Works as a toggle: a maximized window is restored, any other is maximized. The current state
// must be read first, and if that fails the window is left alone.
CommandResult window_maximize(ShellPort& shell) {
  if (!shell.has_main_window()) return Json(nullptr);
  auto maximized = shell.is_main_maximized();
  if (!maximized) return tl::unexpected(maximized.error());
  if (auto r = *maximized ? shell.unmaximize_main() : shell.maximize_main(); !r) return tl::unexpected(r.error());
  return Json(nullptr);
}

CommandResult window_close(ShellPort& shell) {
  if (!shell.has_main_window()) return Json(nullptr);
  if (auto r = shell.close_main(); !r) return tl::unexpected(r.error());
  return Json(nullptr);
}

// Has no error path of its own; whatever the probe finds is the reply.
CommandResult check_dependency(const std::string& key) { return to_json(probe_dependency(key)); }

CommandResult install_dependency(Host& host, const std::string& key) {
  if (auto r = run_npm_install(host, key); !r) return tl::unexpected(to_string(r.error()));
  return success();
}

CommandResult get_disk_space(Host& host, const std::string& path) { return to_json(host.disk_space(path)); }

// Opens the folder picker at the parent of the suggested path, so that the suggested folder itself
// need not exist yet. Without a usable parent the picker gets no starting folder.
CommandResult select_directory(Host& host, const std::optional<std::string>& default_path) {
  std::optional<std::string> start;
  if (default_path) {
    std::filesystem::path p(*default_path);
    // Removes a trailing slash. The parent of "/home/u/Orbana/" would otherwise be
    // "/home/u/Orbana" itself; with the slash gone it is "/home/u", the same as for the path
    // written without one.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    // "/" has no relative part and a bare "Orbana" has no parent, so both leave start empty.
    if (p.has_relative_path() && p.has_parent_path()) start = p.parent_path().string();
  }
  auto picked = host.shell.pick_folder(start);
  if (!picked) return tl::unexpected(picked.error());
  // A picker that returns no folder gives null. Linux paths may hold any bytes while JSON text
  // must be UTF-8, so the path is made valid before it goes into the reply.
  return *picked ? Json(to_valid_utf8(**picked)) : Json(nullptr);
}

CommandResult create_shortcut(Host& host, const std::string& path) {
  if (auto r = create_desktop_shortcut(host, path); !r) return tl::unexpected(to_string(r.error()));
  return success();
}

CommandResult remove_shortcuts() {
  if (auto r = delete_shortcuts(); !r) return tl::unexpected(to_string(r.error()));
  return success();
}

}  // namespace orbana::installer::commands
