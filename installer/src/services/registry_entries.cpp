/*
 * Writes, finds and deletes the registry entries that mark a copy as installed, both the product's
 * own and the earlier VEXIL one. Registration lands in the machine hive or, when that fails, in
 * the user hive, so lookups try both hives in that order and deletions address both. An entry that
 * is found becomes an InstallInfo, read from the key and, for the product's own entry, from the
 * disk. No state is kept between calls; the registry is reached through the host.
 */
#include "services/registry_entries.h"

#include <filesystem>

#include "platform/process.h"
#include "base/utf8.h"
#include "services/debug_form.h"
#include "services/file_utils.h"
#include "services/host.h"

namespace orbana::installer {

using platform::Hive;
using platform::RegValue;

// A slash is added only where one is needed: "/opt/orbana" and "/opt/orbana/" joined with "data"
// both give "/opt/orbana/data". An empty dir yields the bare name, which is then a relative path.
std::string join_name(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

IStatus write_uninstall_key(const Host& host, Hive hive, const std::string& install_dir, const std::string& version,
                            const std::string& icon_path) {
  if (auto c = host.registry.create(hive, kUninstallKey); !c) {
    return ifail(InstallerError::Kind::Registry, sys_error(c.error()).to_string());
  }
  const std::pair<const char*, RegValue> values[] = {
      {"DisplayName", RegValue::sz("Orbana")},          {"DisplayVersion", RegValue::sz(version)},
      {"Publisher", RegValue::sz("Orbana Team")},       {"InstallLocation", RegValue::sz(install_dir)},
      {"DisplayIcon", RegValue::sz(icon_path)},         {"NoModify", RegValue::number(1)},
      {"NoRepair", RegValue::number(1)},
  };
  for (const auto& [name, value] : values) {
    if (auto s = host.registry.set_value(hive, kUninstallKey, name, value); !s) return io_fail("unknown", s.error());
  }
  return {};
}

IStatus register_installation(const Host& host, const std::string& install_dir, const std::string& version) {
  const std::string icon = join_name(install_dir, "Orbana.exe");
  if (write_uninstall_key(host, Hive::Machine, install_dir, version, icon)) return {};
  return write_uninstall_key(host, Hive::User, install_dir, version, icon);
}

void delete_uninstall_key(const Host& host) {
  // The key was written to one hive or the other; the hive without it
  // fails its delete, which changes nothing.
  ignore_error(host.registry.delete_tree(Hive::Machine, kUninstallKey), "at most one hive holds the key");
  ignore_error(host.registry.delete_tree(Hive::User, kUninstallKey), "at most one hive holds the key");
}

// The key's existence alone makes the copy installed; version and folder are filled in only when
// their values can be read. Without a folder has_data is left untouched, as there is nowhere to
// look for "data".
InstallInfo read_install_entry(const Host& host, const platform::RegKey& key, std::string_view label) {
  auto location = key.read_text("InstallLocation");
  std::optional<std::string> loc = location ? std::optional<std::string>(*location) : std::nullopt;
  host.log(LogLevel::Info, kTargetRegistry,
           "InstallLocation from " + std::string(label) + ": " + debug_value(loc));
  auto version = key.read_text("DisplayVersion");
  InstallInfo info;
  info.installed = true;
  if (version) info.version = *version;
  if (!loc) {
    host.log(LogLevel::Info, kTargetRegistry, "Orbana key found but no InstallLocation");
    return info;
  }
  info.install_dir = *loc;
  info.has_data = path_exists(join_name(*loc, "data"));
  host.log(LogLevel::Info, kTargetRegistry,
           "Orbana installed at: " + *loc + ", has_data: " + (*info.has_data ? "true" : "false"));
  return info;
}

// A hive whose key does not open is passed over whatever the reason. Finding nothing is a success
// holding a default InstallInfo, so callers must look at its fields and not just at the result.
IResult<InstallInfo> find_installed_copy(const Host& host) {
  host.log(LogLevel::Info, kTargetRegistry, "Checking registry for installed version...");
  for (Hive hive : {Hive::Machine, Hive::User}) {
    const std::string label(platform::hive_label(hive));
    host.log(LogLevel::Info, kTargetRegistry, "Trying " + label + " for Orbana uninstall key...");
    if (auto key = host.registry.open(hive, kUninstallKey)) {
      host.log(LogLevel::Info, kTargetRegistry, "Found Orbana key in " + label);
      return read_install_entry(host, *key, label);
    }
  }
  host.log(LogLevel::Info, kTargetRegistry, "No Orbana registry entry found");
  return InstallInfo{};
}

// Stricter than find_installed_copy: the folder is what run_old_uninstaller takes, so a key
// without a readable one is an error. That error ends the search, even when it comes from the
// machine hive and the user hive was not tried yet.
IResult<InstallInfo> find_old_vexil_copy(const Host& host) {
  for (Hive hive : {Hive::Machine, Hive::User}) {
    auto key = host.registry.open(hive, kVexilKey);
    if (!key) continue;
    auto location = key->read_text("InstallLocation");
    if (!location) return ifail(InstallerError::Kind::Registry, sys_error(location.error()).to_string());
    InstallInfo info;
    info.installed = true;
    info.install_dir = *location;
    if (auto v = key->read_text("DisplayVersion")) info.version = *v;
    return info;
  }
  return InstallInfo{};
}

void run_old_uninstaller(const Host& host, const std::string& install_dir) {
  const std::string program = join_name(install_dir, "uninstall.exe");
  // Returning here skips the deletes below as well, so a folder without uninstall.exe keeps its
  // VEXIL key.
  if (!path_exists(program)) return;
  orbana::platform::ProcessSpec launch;
  launch.program = program;
  launch.args = {"/S"};
  auto run = orbana::platform::run_capture(launch, nullptr, std::chrono::milliseconds(0));
  // No value means the program could not be started; a value with a failed status means it ran and
  // ended badly, and its error output is logged. Either way the key is deleted afterwards.
  if (!run) {
    host.log(LogLevel::Warn, kTargetRegistry, "Failed to run old VEXIL uninstaller: " + start_error_text(run.error()));
  } else if (!run->status.success()) {
    host.log(LogLevel::Warn, kTargetRegistry, "Old VEXIL uninstall failed: " + to_valid_utf8(run->err));
  }
  ignore_error(host.registry.delete_tree(Hive::Machine, kVexilKey), "at most one hive holds the key");
  ignore_error(host.registry.delete_tree(Hive::User, kVexilKey), "at most one hive holds the key");
}

}  // namespace orbana::installer
