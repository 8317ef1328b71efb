#pragma once
// The installer's view of the machine, shared by its services and commands:
// the shell, the registry stores and the few knobs tests turn. The shell
// builds one Host at start and hands it to every command.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "services/disk_space.h"
#include "services/records.h"
#include "services/shell_port.h"

namespace orbana::installer {

inline constexpr std::string_view kTargetRoot = "orbana_installer";
inline constexpr std::string_view kTargetInstallCommand = "orbana_installer::commands::install";
inline constexpr std::string_view kTargetInstaller = "orbana_installer::services::installer";
inline constexpr std::string_view kTargetRegistry = "orbana_installer::services::registry";
inline constexpr std::string_view kTargetServiceManager = "orbana_installer::services::service_manager";
inline constexpr std::string_view kTargetConfigCommand = "orbana_installer::commands::config";
inline constexpr std::string_view kTargetDependency = "orbana_installer::services::dependency";

inline constexpr std::uint16_t kDefaultPort = 26305;

struct Host {
  Host(ShellPort& s, platform::Registry r)
      : shell(s), registry(std::move(r)), disk_space([](std::string_view p) { return query_disk_space(p); }) {}

  ShellPort& shell;
  platform::Registry registry;
  // Free space of the file system of a path; statvfs by default.
  std::function<DiskSpaceInfo(std::string_view)> disk_space;
  // How long stopped programs get between SIGTERM and SIGKILL.
  std::chrono::milliseconds kill_grace{10000};
  // How long an "npm install -g" may run before it is ended as failed.
  std::chrono::milliseconds npm_install_limit{30000};
  // The npm package installed for the key "claude".
  std::string claude_npm_package = "@anthropic-ai/claude-code";
  // Held by an installation or uninstall for its whole run; a second one
  // is refused instead of working on the same folders.
  std::mutex install_lock;

  void log(LogLevel level, std::string_view target, std::string_view text) const {
    shell.log(level, target, text);
  }
};

}  // namespace orbana::installer
