#pragma once
// The installer's start: the mode decision, the set-up step that ties a
// launcher to its installed copy, and the second-start callback.

#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "services/host.h"

namespace orbana::installer {

// True for Launcher mode: the program's file name contains "Launcher" or
// is exactly "Orbana.exe" (case-sensitive).
bool is_launcher_name(std::string_view file_name);
// is_launcher_name of our own file name; Setup mode when it cannot be read.
bool detect_launcher_mode();

// In Launcher mode: looks up the installed copy and stores its folder; with
// no registered copy shows "Orbana 未安装，请先运行安装程序" and ends the
// process with exit code 1 once the box is closed.
void setup(Host& host, AppState& state);

// A second start of the program asks the running one's window to take the
// focus; a missing window or a failed request is ignored.
void focus_main_window(ShellPort& shell, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace orbana::installer
