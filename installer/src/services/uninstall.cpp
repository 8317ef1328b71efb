/*
 * Clears an installed copy out of its folder, either for good or to make room for another
 * installation. uninstall_files ends the running programs and deletes, while uninstall_old_version
 * refuses when one is running and moves the files into "backup". Both validate the path first,
 * deal with processes before touching files, and delete the registry entry last, so a failure on
 * the way leaves the copy registered.
 */
#include "services/uninstall.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "services/created_folders.h"
#include "services/file_utils.h"
#include "services/host.h"
#include "services/layout.h"
#include "services/registry_entries.h"
#include "services/shortcuts.h"

namespace orbana::installer {

namespace fs = std::filesystem;

IStatus uninstall_files(const Host& host, const std::string& install_dir, bool keep_data) {
  if (auto c = check_install_path(install_dir); !c) return c;
  std::error_code ec;
  if (install_dir.empty() || !fs::exists(fs::status(install_dir, ec))) return ifail(InstallerError::not_installed());
  if (auto k = kill_process(host, kServerExe, install_dir); !k) return k;
  if (auto k = kill_process(host, kLauncherExe, install_dir); !k) return k;
  if (auto d = delete_shortcuts(); !d) return d;
  const std::string backup = join_name(install_dir, "backup");
  if (path_exists(backup)) {
    fs::remove_all(backup, ec);
    if (ec) return io_fail("remove backup", ec.value());
  }
  if (keep_data) {
    if (auto r = remove_dir_except(install_dir, {"data"}, &kLayoutEntries); !r) return r;
  } else {
    if (auto r = remove_dir_except(install_dir, {}, &kLayoutEntries); !r) {
      // Keeps the error code of the failed step but reports it under the same context as the
      // folder removal below.
      return io_fail("remove install dir", r.error().source().code);
    }
    // The folder goes only when nothing of the user's own is left in it.
    if (auto r = remove_if_empty(install_dir, "remove install dir"); !r) return r;
    remove_created_folders(host, install_dir);
  }
  delete_uninstall_key(host);
  return {};
}

IStatus uninstall_old_version(const Host& host, const std::string& install_dir) {
  if (auto c = check_install_path(install_dir); !c) return c;
  std::error_code ec;
  // Nothing to clear is a success here, whereas uninstall_files reports not_installed for the same
  // folder.
  if (install_dir.empty() || !fs::exists(fs::status(install_dir, ec))) return {};
  for (std::string_view image : {kLauncherExe, kServerExe}) {
    auto running = is_process_running(image, install_dir);
    if (!running) return ifail(running.error());
    if (*running) return ifail(InstallerError::Kind::ProcessAlreadyRunning, std::string(image));
  }
  if (auto d = delete_shortcuts(); !d) return d;
  const std::string backup = join_name(install_dir, "backup");
  auto copy = find_installed_copy(host);
  // True only when the registry entry names this very folder; an entry for a copy elsewhere does
  // not count.
  const bool registered = copy && copy->install_dir && same_folder(*copy->install_dir, install_dir);
  // An installation writes its entry last, so a backup without a matching entry comes from a run
  // that stopped half-way. Example: the first run moves the old files to backup and deletes the
  // entry, then the installation fails; the second run finds no entry and keeps that backup, which
  // would otherwise be replaced by the half-installed files.
  if (path_exists(backup) && !registered) {
    host.log(LogLevel::Warn, kTargetInstaller,
             "Keeping " + backup + ": an earlier installation into this folder did not finish");
  } else {
    if (path_exists(backup)) {
      fs::remove_all(backup, ec);
      if (ec) return io_fail("remove old backup", ec.value());
    }
    // "backup" is excluded because it is the destination, and "data" stays where it is.
    if (auto m = move_entries_except(install_dir, backup, {"data", "backup"}, &kLayoutEntries); !m) return m;
  }
  delete_uninstall_key(host);
  return {};
}

}  // namespace orbana::installer
