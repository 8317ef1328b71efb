/*
 * Builds a replacement folder under a hidden temporary name and swaps it with the target. The
 * object owns whatever path_ names and its destructor deletes that: the unfinished folder before
 * the swap, the old one after it. beside comes first, then the writing, then replace.
 */
#include "service/configgen/fresh_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace orbana::configgen {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

}  // namespace

Result<FreshFolder> FreshFolder::beside(const std::string& target) {
  const fs::path t(target);
  std::error_code ec;
  fs::create_directories(t.parent_path(), ec);
  if (ec) return fail(ErrorKind::Unavailable, "创建配置目录失败: " + ec.message());
  // "/data/x" gives "/data/.x.new-XXXXXX"; mkdtemp overwrites the X's in place, hence the
  // writable, null-terminated copy.
  std::string pattern = (t.parent_path() / ("." + t.filename().string() + ".new-XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return fail(ErrorKind::Unavailable, "创建配置目录失败: " + errno_text());
  return FreshFolder(std::string(buf.data()));
}

// Emptying the source leaves one owner, so only one destructor removes the folder.
FreshFolder::FreshFolder(FreshFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

FreshFolder::~FreshFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Status FreshFolder::replace(const std::string& target) {
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    // path_ now names the old folder, removed by the destructor.
    return {};
  }
  if (errno == EINVAL) return replace_in_two_steps(target);  // a file system without the exchange
  if (errno != ENOENT) return fail(ErrorKind::Unavailable, "替换配置目录失败: " + errno_text());
  // Nothing stood there yet.
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(ErrorKind::Unavailable, "替换配置目录失败: " + errno_text());
  }
  // The folder now lives at the target, so the destructor must have nothing left to remove.
  path_.clear();
  return {};
}

Status FreshFolder::replace_in_two_steps(const std::string& target) {
  // The old folder steps aside under a name of its own, briefly leaving
  // the target missing, then goes with the destructor.
  auto aside = beside(target);
  if (!aside) return fail(ErrorKind::Unavailable, "替换配置目录失败: " + aside.error().message());
  // rename may replace an empty folder, which is what `aside` is.
  if (::rename(target.c_str(), aside->path().c_str()) != 0) {
    return fail(ErrorKind::Unavailable, "替换配置目录失败: " + errno_text());
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    // Taken before the rename back, which may change errno.
    const std::string why = errno_text();
    ::rename(aside->path().c_str(), target.c_str());
    return fail(ErrorKind::Unavailable, "替换配置目录失败: " + why);
  }
  // The old folder's path passes to this object, leaving `aside` nothing to delete.
  path_ = std::exchange(aside->path_, {});
  return {};
}

}  // namespace orbana::configgen
