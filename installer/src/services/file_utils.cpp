/*
 * Works on whole folders entry by entry, choosing names through two lists, and finds or ends
 * programs by image name and folder. Moving and removing share one test for which entries count;
 * the staged replacement is built on the recursive copy and touches the target only once that copy
 * is complete. System error codes of the folder work come back as Io errors labelled with the step
 * that failed, process failures as Process errors.
 */
#include "services/file_utils.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/file_io.h"
#include "platform/processes.h"
#include "services/host.h"

namespace orbana::installer {

namespace fs = std::filesystem;

namespace {

bool listed(const Names& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// `keep` wins over `only`: a name in both is left alone. A null `only` selects all names outside
// `keep`, whereas an empty list selects none.
bool selected(const std::string& name, const Names& keep, const Names* only) {
  return !listed(keep, name) && (only == nullptr || listed(*only, name));
}

std::string join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

}  // namespace

std::string start_error_text(const Error& e) {
  return is_not_found(e) ? sys_error(ENOENT).to_string() : e.message();
}

// A path that cannot be examined, for want of permission say, counts as absent because the error
// code is dropped.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

IStatus move_entries_except(const std::string& source, const std::string& backup, const Names& keep,
                            const Names* only) {
  std::error_code ec;
  fs::create_directories(backup, ec);
  if (ec) return io_fail("create backup dir: " + backup, ec.value());
  fs::directory_iterator it(source, ec);
  if (ec) return io_fail("read dir: " + source, ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_fail("read entry", ec.value());
    const std::string name = it->path().filename().string();
    if (!selected(name, keep, only)) continue;
    // A rename works only within one file system. A file of the same name in the backup is
    // replaced, while a non-empty folder there makes the move fail.
    fs::rename(it->path(), join(backup, name), ec);
    if (ec) return io_fail("move to backup: " + it->path().string(), ec.value());
  }
  // A failed increment turns the iterator into the end iterator, so the loop just ends; this check
  // keeps a broken listing from passing as a complete one.
  if (ec) return io_fail("read entry", ec.value());
  return {};
}

IStatus copy_dir_recursive(const std::string& source, const std::string& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return io_fail("create dest dir: " + destination, ec.value());
  fs::directory_iterator it(source, ec);
  if (ec) return io_fail("read src dir: " + source, ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_fail("read entry", ec.value());
    const fs::path dest = fs::path(destination) / it->path().filename();
    const auto st = it->symlink_status(ec);
    if (ec) return io_fail("read entry", ec.value());
    // The status is that of the entry itself, so a link to a folder is not descended into, and
    // link cycles cannot recurse forever.
    if (fs::is_directory(st)) {
      if (auto r = copy_dir_recursive(it->path().string(), dest.string()); !r) return r;
      continue;
    }
    if (fs::is_symlink(st)) {
      // The link itself, not what it points at.
      if (fs::exists(fs::symlink_status(dest, ec))) fs::remove(dest, ec);
      fs::copy_symlink(it->path(), dest, ec);
      if (ec) return io_fail("copy file: " + it->path().string(), ec.value());
      continue;
    }
    if (auto r = platform::copy_file_replace(it->path().string(), dest.string()); !r) {
      return io_fail("copy file: " + it->path().string(), r.error());
    }
  }
  if (ec) return io_fail("read entry", ec.value());
  return {};
}

IStatus replace_dir_staged(const std::string& source, const std::string& target) {
  // Trailing slashes are dropped so that the parent is really the folder above: "/opt/web/"
  // becomes "/opt/web", and process 42 stages in "/opt/.staging-42". The root has no relative
  // part, which ends the loop there.
  fs::path t(target);
  while (!t.empty() && !t.has_filename() && t.has_relative_path()) t = t.parent_path();
  const fs::path parent = t.has_relative_path() ? t.parent_path() : t;
  const std::string staging = (parent / (".staging-" + std::to_string(::getpid()))).string();
  std::error_code ec;
  if (path_exists(staging)) {
    fs::remove_all(staging, ec);
    if (ec) return io_fail("remove old staging", ec.value());
  }
  if (auto r = copy_dir_recursive(source, staging); !r) return r;
  // A directory cannot be renamed over a non-empty one, so the old target has to go first.
  if (path_exists(target)) {
    fs::remove_all(target, ec);
    if (ec) return io_fail("remove old dest: " + target, ec.value());
  }
  fs::rename(staging, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return io_fail("rename staging to dest: " + target, ec.value());
  }
  return {};
}

IStatus remove_dir_except(const std::string& folder, const Names& keep, const Names* only) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return io_fail("read dir: " + folder, ec.value());
  // Collected first: removing while the listing is open may skip entries.
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_fail("read entry", ec.value());
    if (selected(it->path().filename().string(), keep, only)) doomed.push_back(it->path());
  }
  if (ec) return io_fail("read entry", ec.value());
  for (const auto& p : doomed) {
    // A failed status does not count as a directory, so unlink runs and reports the reason.
    const auto st = fs::symlink_status(p, ec);
    if (fs::is_directory(st)) {
      fs::remove_all(p, ec);
      if (ec) return io_fail("remove dir: " + p.string(), ec.value());
    } else if (::unlink(p.c_str()) < 0) {
      return io_fail("remove file: " + p.string(), errno);
    }
  }
  return {};
}

IResult<bool> is_process_running(std::string_view image, const std::string& folder) {
  auto pids = platform::find_processes(image, folder);
  if (!pids) return ifail(InstallerError::Kind::Process, sys_error(pids.error()).to_string());
  return !pids->empty();
}

IStatus kill_process(const Host& host, std::string_view image, const std::string& folder) {
  auto r = platform::kill_processes(image, folder, host.kill_grace);
  if (!r) return ifail(InstallerError::Kind::Process, sys_error(r.error()).to_string());
  return {};
}

}  // namespace orbana::installer
