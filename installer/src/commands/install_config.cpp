// Installation, uninstall and configuration commands.
#include <filesystem>

#include "commands/commands.h"
#include "commands/replies.h"
#include "platform/system.h"
#include "services/config_file.h"
#include "services/debug_form.h"
#include "services/install.h"
#include "services/registry_entries.h"
#include "services/uninstall.h"

namespace orbana::installer::commands {

namespace fs = std::filesystem;

namespace {

// Packs an error into an ordinary reply with success false. The caller then sees a command that
// worked and reports a failure, unlike tl::unexpected, which fails the command itself.
Json failure(const InstallerError& e) {
  Json j = Json::object();
  j["error"] = to_string(e);
  j["success"] = false;
  return j;
}

// Both ports go out as one array with the server port first: the pair 8080 and 3000 becomes
// "config":[8080,3000]. A failed read becomes a failure reply, not a command error.
Json ports_reply(const IResult<std::pair<std::uint16_t, std::uint16_t>>& ports) {
  if (!ports) return failure(ports.error());
  Json j = Json::object();
  j["config"] = Json::array({ports->first, ports->second});
  j["success"] = true;
  return j;
}

}  // namespace

// Finds the resource folder, hands the work to run_install and turns its result into JSON. Each
// failure is logged before it is returned; an installation error is logged in its debug form,
// while the caller gets the to_string text.
CommandResult start_installation(Host& host, const InstallConfig& config) {
  host.log(LogLevel::Info, kTargetInstallCommand, "Starting installation with config: " + debug(config, false));
  auto res = host.shell.resource_dir();
  if (!res) {
    host.log(LogLevel::Error, kTargetInstallCommand, "Failed to get resource dir: " + res.error());
    return tl::unexpected(res.error());
  }
  host.log(LogLevel::Info, kTargetInstallCommand, "Resource path: " + debug_text(*res));
  auto result = run_install(host, config, *res);
  if (!result) {
    host.log(LogLevel::Error, kTargetInstallCommand, "Installation failed: " + debug(result.error()));
    return tl::unexpected(to_string(result.error()));
  }
  host.log(LogLevel::Info, kTargetInstallCommand, "Installation completed: " + debug(*result));
  return to_json(*result);
}

CommandResult confirm_uninstall(Host& host) {
  const bool ok = host.shell.message_box("卸载确认", "确定要卸载 Orbana？\n\n选择保留数据将保留 data 目录中的用户数据。",
                                         MessageKind::Warning);
  Json j = Json::object();
  j["confirmed"] = ok;
  j["keepData"] = false;
  return j;
}

namespace {

// Both uninstall commands end here, so they share one lock and one way of reporting errors.
CommandResult uninstall_locked(Host& host, const std::string& dir, bool keep_data) {
  // try_to_lock refuses at once instead of waiting, so a second request cannot queue up and run
  // after the first has changed the folder. The lock is held until uninstall_files has returned.
  std::unique_lock lock(host.install_lock, std::try_to_lock);
  if (!lock) return tl::unexpected(std::string("Another installation or uninstall is running"));
  if (auto r = uninstall_files(host, dir, keep_data); !r) return tl::unexpected(to_string(r.error()));
  return success();
}

}  // namespace

// Looks up the installed copy and uninstalls its folder. No copy at all is a normal reply with
// success false, while a failed lookup, or a copy without a known folder, is a command error.
CommandResult uninstall(Host& host, bool keep_data) {
  auto info = find_installed_copy(host);
  if (!info) return tl::unexpected(to_string(info.error()));
  if (!info->installed) {
    Json j = Json::object();
    j["error"] = "未安装";
    j["success"] = false;
    return j;
  }
  if (!info->install_dir) return tl::unexpected(std::string("Install directory not found"));
  return uninstall_locked(host, *info->install_dir, keep_data);
}

// Takes the folder from the caller and skips the lookup that uninstall makes, so it also works on
// a folder that is no longer recorded as installed.
CommandResult run_uninstall(Host& host, const std::string& install_dir, bool keep_data) {
  return uninstall_locked(host, install_dir, keep_data);
}

// A missing install folder is a command error, but a config that cannot be read comes back as a
// reply with success false and the error text. Callers have to look at both.
CommandResult read_config_file(const AppState& state) {
  auto dir = state.get_install_dir();
  if (!dir) return tl::unexpected(std::string(kNoInstallDir));
  auto text = read_config(*dir);
  if (!text) return failure(text.error());
  Json j = Json::object();
  j["content"] = *text;
  j["success"] = true;
  return j;
}

CommandResult get_existing_config(const AppState& state) {
  auto dir = state.get_install_dir();
  if (!dir) return tl::unexpected(std::string(kNoInstallDir));
  return ports_reply(read_server_port(*dir));
}

// Needs no AppState, so it can read the ports of a folder that has not been set as the install
// folder.
CommandResult read_existing_config(const std::string& install_dir) { return ports_reply(read_server_port(install_dir)); }

// Renders the config template into text and returns it without saving it. The second parameter is
// unnamed and has no effect on the result.
CommandResult generate_config_preview(Host& host, const std::optional<std::string>&,
                                      const std::optional<DatabaseConfig>& database,
                                      std::optional<std::uint16_t> server_port) {
  auto res = host.shell.resource_dir();
  if (!res) return tl::unexpected(res.error());
  const auto exe_dir = platform::own_exe_dir();
  const fs::path candidates[] = {
      fs::path(*res) / "resources" / "config.yaml.example",
      fs::path(*res) / "config.yaml.example",
      exe_dir ? fs::path(*exe_dir) / ".." / "resources" / "config.yaml.example" : fs::path(),
  };
  // The first candidate that exists replaces this path. If none does, it stays as the fallback,
  // and the error from render_config becomes the failure reply.
  fs::path tmpl = fs::path(*res) / "config.yaml.example";
  for (const auto& c : candidates) {
    std::error_code ec;
    // The last candidate is empty when the program's own folder is unknown, hence the empty check.
    // The error_code overload keeps a path that cannot be examined from throwing, so the loop goes
    // on to the next one.
    if (!c.empty() && fs::exists(fs::symlink_status(c, ec))) {
      tmpl = c;
      break;
    }
  }
  host.log(LogLevel::Info, kTargetConfigCommand, "Looking for config template at: " + tmpl.string());
  // Without a port the default port is used, and without a database the type is "sqlite", so a
  // preview can be made before the user has chosen anything.
  auto text = render_config(tmpl.string(), server_port.value_or(kDefaultPort), database ? database->type : "sqlite");
  if (!text) return failure(text.error());
  Json j = Json::object();
  j["success"] = true;
  j["yaml"] = *text;
  return j;
}

// Unlike read_config_file, a failed write is a command error here, not a reply with success false.
CommandResult save_config(const AppState& state, const std::string& yaml) {
  auto dir = state.get_install_dir();
  if (!dir) return tl::unexpected(std::string(kNoInstallDir));
  if (auto w = write_config(*dir, yaml); !w) return tl::unexpected(to_string(w.error()));
  return success();
}

}  // namespace orbana::installer::commands
