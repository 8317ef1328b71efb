/*
 * Prepares a folder for installation along one of two routes, then hands over to install_files. A
 * plain run upgrades whatever already stands in the folder; a reinstall strips the old copy first
 * and, if asked, copies its data to the new place. Both check the paths before anything is
 * changed, take the host's install lock without waiting and hold it until they return, then check
 * free space before stopping programs. Failures return at once, so earlier steps stay done.
 */
#include "services/install.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "services/created_folders.h"
#include "services/file_utils.h"
#include "services/host.h"
#include "services/layout.h"
#include "services/registry_entries.h"
#include "services/shortcuts.h"
#include "services/uninstall.h"

namespace orbana::installer {

namespace fs = std::filesystem;

namespace {

// Exactly 524288000 free bytes pass; 524287999 do not.
IStatus check_free_space(const Host& host, const std::string& dir) {
  const auto space = host.disk_space(dir);
  if (space.free < kRequiredFreeBytes) return ifail(InstallerError::disk_space(kRequiredFreeBytes, space.free));
  return {};
}

// Ends the server and the launcher running from `dir`; copies installed
// elsewhere, and other users' programs, keep running.
IStatus stop_programs(const Host& host, const std::string& dir) {
  if (auto k = kill_process(host, kServerExe, dir); !k) return k;
  return kill_process(host, kLauncherExe, dir);
}

}  // namespace

IResult<InstallResult> run_install(Host& host, const InstallConfig& config, const std::string& resource_dir) {
  const std::string type = config.install_type.value_or("fresh");
  host.log(LogLevel::Info, kTargetInstaller, "Installation type: " + type);
  // Handed over before the lock is taken, because run_reinstall takes the same mutex itself and a
  // thread must not try to lock a std::mutex it already holds.
  if (type == "reinstall") return run_reinstall(host, config, resource_dir);

  if (auto c = check_install_path(config.install_dir); !c) return tl::unexpected(c.error());
  std::unique_lock lock(host.install_lock, std::try_to_lock);
  if (!lock) return ifail(InstallerError::Kind::Custom, "Another installation or uninstall is running");

  send_progress(host, "prepare", "running", 0, "检查磁盘空间...");
  if (auto s = check_free_space(host, config.install_dir); !s) return tl::unexpected(s.error());
  if (path_exists(config.install_dir)) {
    send_progress(host, "prepare", "running", 10, "准备升级...");
    // uninstall_old_version refuses while the launcher runs from the folder, so the programs are
    // ended first.
    if (auto s = stop_programs(host, config.install_dir); !s) return tl::unexpected(s.error());
    if (auto u = uninstall_old_version(host, config.install_dir); !u) return tl::unexpected(u.error());
  }
  send_progress(host, "prepare", "success", 20, "准备完成");
  return install_files(host, config, resource_dir, config.install_dir);
}

// Without an old folder the reinstall happens in place. Data is copied out of the old folder only
// after its programs have stopped, and the new files are laid down last.
IResult<InstallResult> run_reinstall(Host& host, const InstallConfig& config, const std::string& resource_dir) {
  const std::string old_dir = config.old_install_dir.value_or(config.install_dir);
  // Compared as folders, not as text: "/a/inst/" and "/a/inst" are the same, and a mistaken
  // difference would copy the data onto itself.
  const bool changed = !same_folder(old_dir, config.install_dir);
  host.log(LogLevel::Info, kTargetInstaller,
           "Reinstall mode: old=" + old_dir + ", new=" + config.install_dir + ", changed=" +
               (changed ? "true" : "false") + ", keepData=" + (config.keep_data ? "true" : "false"));
  if (auto c = check_install_path(config.install_dir); !c) return tl::unexpected(c.error());
  if (auto c = check_install_path(old_dir); !c) return tl::unexpected(c.error());
  if (old_dir.empty()) return ifail(InstallerError::Kind::InvalidPath, "the old install folder is empty");
  const std::string old_data = join_name(old_dir, "data");
  // Carrying the old data into a folder inside it would copy it into itself.
  if (changed && inside(config.install_dir, old_data)) {
    return ifail(InstallerError::Kind::InvalidPath, config.install_dir + " lies inside the old data folder " + old_data);
  }
  std::unique_lock lock(host.install_lock, std::try_to_lock);
  if (!lock) return ifail(InstallerError::Kind::Custom, "Another installation or uninstall is running");

  send_progress(host, "prepare", "running", 0, "检查磁盘空间，停止运行中的进程...");
  // Measured while the old copy still stands, so the room it will free is not counted.
  if (auto s = check_free_space(host, config.install_dir); !s) return tl::unexpected(s.error());
  if (auto s = stop_programs(host, old_dir); !s) return tl::unexpected(s.error());
  // The new folder may hold a running copy of its own, whose files are about to be replaced.
  if (changed) {
    if (auto s = stop_programs(host, config.install_dir); !s) return tl::unexpected(s.error());
  }
  send_progress(host, "prepare", "success", 10, "准备完成");

  send_progress(host, "uninstall", "running", 10, "卸载旧版本...");
  if (auto d = delete_shortcuts(); !d) return tl::unexpected(d.error());
  std::error_code ec;
  if (path_exists(old_dir)) {
    const std::string backup = join_name(old_dir, "backup");
    if (path_exists(backup)) {
      fs::remove_all(backup, ec);
      if (ec) return io_fail("remove backup", ec.value());
    }
    if (config.keep_data) {
      // kLayoutEntries limits the removal to the names listed there, so other files the user put
      // in the folder stay.
      if (auto r = remove_dir_except(old_dir, {"data"}, &kLayoutEntries); !r) return tl::unexpected(r.error());
    } else {
      if (auto r = remove_dir_except(old_dir, {}, &kLayoutEntries); !r) {
        return io_fail("remove old install dir", r.error().source().code);
      }
      if (auto r = remove_if_empty(old_dir, "remove old install dir"); !r) return tl::unexpected(r.error());
      // Only on this branch: with kept data the folders above are still in use.
      remove_created_folders(host, old_dir);
    }
  }
  send_progress(host, "uninstall", "success", 20, "旧版本已卸载");

  if (config.keep_data && changed) {
    send_progress(host, "migratedata", "running", 20, "迁移用户数据...", "从 " + old_dir + " 到 " + config.install_dir);
    if (path_exists(old_data)) {
      // A value means failure here. Making the folder through this call, before the copy would
      // create it unasked, lets a later uninstall find the parents that were added.
      if (auto made = make_install_folder(host, config.install_dir)) {
        return io_fail("create new install dir", made.value());
      }
      const std::string new_data = join_name(config.install_dir, "data");
      // A copy, not a move: the old data stays where it was.
      if (auto r = copy_dir_recursive(old_data, new_data); !r) return tl::unexpected(r.error());
      host.log(LogLevel::Info, kTargetInstaller, "Data migrated from " + old_data + " to " + new_data);
    } else {
      host.log(LogLevel::Info, kTargetInstaller, "Old data directory does not exist, skipping migration");
    }
    send_progress(host, "migratedata", "success", 30, "数据迁移完成");
  } else if (config.keep_data) {
    send_progress(host, "migratedata", "success", 30, "目录未改变，无需迁移数据");
  } else {
    send_progress(host, "migratedata", "success", 30, "未保留数据");
  }
  // From here until install_files writes the new entry, no installed copy is registered.
  delete_uninstall_key(host);
  return install_files(host, config, resource_dir, config.install_dir);
}

}  // namespace orbana::installer
