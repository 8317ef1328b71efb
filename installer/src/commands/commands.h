#pragma once
// The bodies of the installer's commands, for the shell to register under
// the same names. The shell reads each command's arguments from the page's
// JSON (refusing a missing or mistyped one before the body runs), runs
// synchronous bodies on its dispatching thread and the others as tasks,
// and sends the body's result: a JSON value resolves the page's call, an
// error text rejects it.
//
//   CommandResult r = commands::start_installation(host, config);
//   r ? resolve(write_json(*r)) : reject(r.error());

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "app/app_state.h"
#include "base/json.h"
#include "services/host.h"
#include "services/records.h"

namespace orbana::installer::commands {

using CommandResult = tl::expected<Json, std::string>;

// State.
CommandResult is_launcher_mode(const AppState& state);
CommandResult get_install_dir(const AppState& state);

// Application information.
CommandResult get_version(Host& host);
CommandResult get_app_path(Host& host);
CommandResult get_resource_path(Host& host);
CommandResult get_startup_action(Host& host);

// Configuration.
CommandResult read_config_file(const AppState& state);
CommandResult get_existing_config(const AppState& state);
CommandResult read_existing_config(const std::string& install_dir);
CommandResult generate_config_preview(Host& host, const std::optional<std::string>& install_dir,
                                      const std::optional<DatabaseConfig>& database,
                                      std::optional<std::uint16_t> server_port);
CommandResult save_config(const AppState& state, const std::string& yaml);

// Registry.
CommandResult check_installed(Host& host);
CommandResult check_old_vexil(Host& host);
CommandResult uninstall_old_vexil(Host& host);
CommandResult clean_registry(Host& host);

// Installation and uninstall.
CommandResult start_installation(Host& host, const InstallConfig& config);
CommandResult confirm_uninstall(Host& host);
CommandResult uninstall(Host& host, bool keep_data);
CommandResult run_uninstall(Host& host, const std::string& install_dir, bool keep_data);

// Service.
CommandResult start_service(Host& host, AppState& state);
CommandResult stop_service(Host& host, AppState& state);
CommandResult get_service_status(Host& host, AppState& state);
CommandResult get_running_agents(Host& host, AppState& state);

// Launcher. The opener started goes to the state's child reaper.
CommandResult open_logs(AppState& state);
CommandResult open_data_dir(AppState& state);
CommandResult open_config(AppState& state);
CommandResult open_console(AppState& state);

// Window.
CommandResult window_minimize(ShellPort& shell);
CommandResult window_maximize(ShellPort& shell);
CommandResult window_close(ShellPort& shell);

// Dependencies. check_all_dependencies is the shell's: probe_dependency for
// "node", "git", "claude", "opencode" in that order.
CommandResult check_dependency(const std::string& key);
CommandResult install_dependency(Host& host, const std::string& key);

// Disk and folder picker.
CommandResult get_disk_space(Host& host, const std::string& path);
CommandResult select_directory(Host& host, const std::optional<std::string>& default_path);

// Shortcuts.
CommandResult create_shortcut(Host& host, const std::string& path);
CommandResult remove_shortcuts();

}  // namespace orbana::installer::commands
