/*
 * Maps a checked name to one ".md" file under the storage folder and does the reading, replacing,
 * probing and deleting of it. Every operation that takes a name first goes through path_of, and an
 * empty result there ends the call before the disk is touched. A write then runs in a fixed order:
 * make the folder, fill a temporary file, close it, rename it onto the target. The object holds
 * only the folder path, so all shared state is on disk.
 */
#include "service/markdownasset/content_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/uuid.h"
#include "service/skill/asset_name.h"

namespace orbana::markdown_asset {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderFailure = "创建存储目录失败";
// Folder and file errors share the kind Unavailable; is_folder_failure tells them apart by this
// code.
constexpr ErrorCode kFolderFailureCode{"folder failure"};

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Writes all of `data` to a new file at `path` with `mode`.
Status write_new_file(const fs::path& path, std::string_view data, mode_t mode) {
  // O_EXCL makes an existing path an error, so a file already there is not truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(ErrorKind::Unavailable, errno_text("open " + path.string(), errno));
  // One call may take only part of the data: of 10 bytes with 4 written, 6 go round again. Empty
  // data skips the loop and leaves an empty file.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(ErrorKind::Unavailable, errno_text("write " + path.string(), err));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(ErrorKind::Unavailable, errno_text("close " + path.string(), errno));
  return {};
}

}  // namespace

std::optional<fs::path> ContentFiles::path_of(std::string_view name) const {
  if (!skill::is_plain_component(name)) return std::nullopt;
  return fs::path(storage_) / (std::string(name) + ".md");
}

Result<std::string> ContentFiles::read(std::string_view name) const {
  auto path = path_of(name);
  if (!path) return fail(ErrorKind::Invalid, "invalid file name: " + std::string(name));
  std::ifstream in(*path, std::ios::binary);
  if (!in) return fail(ErrorKind::NotFound, errno_text("open " + path->string(), errno));
  std::ostringstream s;
  // For an empty file this sets failbit on `s`, which is not tested, so the result is an empty
  // string.
  s << in.rdbuf();
  if (in.bad()) return fail(ErrorKind::Unavailable, "read " + path->string() + ": I/O error");
  return s.str();
}

Status ContentFiles::write(std::string_view name, std::string_view content) const {
  auto path = path_of(name);
  if (!path) return fail(ErrorKind::Invalid, "写入文件失败: invalid file name: " + std::string(name));
  std::error_code ec;
  fs::create_directories(storage_, ec);
  if (ec) {
    return fail(ErrorKind::Unavailable, kFolderFailureCode,
                std::string(kFolderFailure) + ": mkdir " + storage_ + ": " + ec.message());
  }

  // Kept in the target's folder so that the rename stays within one file system.
  const fs::path tmp = fs::path(storage_) / ("." + std::string(name) + ".md." + new_id().substr(0, 8) + ".tmp");
  if (auto st = write_new_file(tmp, content, 0644); !st) {
    fs::remove(tmp, ec);
    return fail_wrap("写入文件失败", st.error());
  }
  fs::rename(tmp, *path, ec);
  if (ec) {
    std::error_code ignored;
    // A separate error code keeps the rename's cause in `ec` for the message.
    fs::remove(tmp, ignored);
    return fail(ErrorKind::Unavailable, "写入文件失败: rename " + path->string() + ": " + ec.message());
  }
  return {};
}

bool ContentFiles::is_folder_failure(const Error& e) { return e.has_code(kFolderFailureCode); }

bool ContentFiles::exists(std::string_view name) const {
  auto path = path_of(name);
  std::error_code ec;
  // The link itself is examined, so a dangling symlink counts as there. A status error counts as
  // absent.
  return path && fs::symlink_status(*path, ec).type() != fs::file_type::not_found && !ec;
}

Status ContentFiles::remove(std::string_view name) const {
  auto path = path_of(name);
  if (!path) return {};
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return fail(ErrorKind::Unavailable, "remove " + path->string() + ": " + ec.message());
  return {};
}

}  // namespace orbana::markdown_asset
