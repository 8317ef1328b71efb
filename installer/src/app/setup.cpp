/*
 * Decides from the program's file name whether it runs as launcher or as set-up, and ties a
 * launcher to its installed copy. The mode goes into AppState first; setup() then reads it there,
 * looks the copy up in the registry and stores its folder in the same state for the commands to
 * use.
 */
#include "app/setup.h"

#include <filesystem>

#include "base/utf8.h"
#include "platform/system.h"
#include "services/debug_form.h"
#include "services/registry_entries.h"

namespace orbana::installer {

bool is_launcher_name(std::string_view name) {
  return name.find("Launcher") != std::string_view::npos || name == "Orbana.exe";
}

bool detect_launcher_mode() {
  auto exe = platform::own_exe_path();
  if (!exe) return false;
  // Only the file name counts, so a folder called "Launcher" does not change the mode.
  return is_launcher_name(to_valid_utf8(std::filesystem::path(*exe).filename().string()));
}

void setup(Host& host, AppState& state) {
  if (!state.is_launcher_mode()) {
    host.log(LogLevel::Info, kTargetRoot, "Running in Setup mode");
    return;
  }
  host.log(LogLevel::Info, kTargetRoot, "Running in Launcher mode");
  auto info = find_installed_copy(host);
  // A failed lookup is not taken as "not installed": the launcher goes on, with no folder set.
  if (!info) {
    host.log(LogLevel::Warn, kTargetRoot, "Failed to read registry for installed version");
    return;
  }
  host.log(LogLevel::Info, kTargetRoot,
           std::string("Registry check result: installed=") + (info->installed ? "true" : "false") +
               ", install_dir=" + debug_value(info->install_dir));
  if (!info->installed) {
    host.shell.message_box("错误", "Orbana 未安装，请先运行安装程序", MessageKind::Error);
    host.shell.exit_process(1);
    return;
  }
  if (info->install_dir) {
    host.log(LogLevel::Info, kTargetRoot, "Setting install_dir to: " + *info->install_dir);
    state.set_install_dir(*info->install_dir);
  } else {
    host.log(LogLevel::Warn, kTargetRoot, "No install_dir found in registry");
  }
}

void focus_main_window(ShellPort& shell, const std::vector<std::string>&, const std::string&) {
  if (!shell.has_main_window()) return;
  ignore_error(shell.focus_main(), "a window left unfocused is still there to use");
}

}  // namespace orbana::installer
