#include "service/packagefs/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/paths.h"
#include "platform/pipe.h"
#include "service/packagefs/fs_ops.h"

namespace orbana::packagefs {

namespace {

constexpr std::size_t kCopyChunk = 256 * 1024;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// `path` made with its parents (links on the way are the caller's), then
// opened without following a link in its own place.
Result<platform::UniqueFd> open_top_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail("mkdir " + path + ": " + ec.message());
  platform::UniqueFd fd(::open(path.c_str(), kDirFlags));
  if (!fd) return tl::unexpected(platform::errno_error("open " + path, errno));
  return fd;
}

// The folder `name` of `parent`, made when missing, opened without
// following a link.
Result<platform::UniqueFd> open_child_folder(int parent, const std::string& name, const std::string& shown) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return tl::unexpected(platform::errno_error("mkdir " + shown, errno));
  }
  platform::UniqueFd fd(::openat(parent, name.c_str(), kDirFlags));
  if (!fd) return tl::unexpected(platform::errno_error("open " + shown, errno));
  return fd;
}

Status copy_bytes(int from, int to, const std::string& source, const std::string& target) {
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(platform::errno_error("read " + source, errno));
    }
    if (n == 0) return {};
    if (auto st = detail::write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n)), target); !st) {
      return st;
    }
  }
}

// Copies the open regular file `in` to `name` in the open folder `dir`.
Status copy_file_at(int in, mode_t mode, const std::string& source, int dir, const std::string& name,
                    const std::string& target, CopyOptions options) {
  auto out = detail::create_file_at(dir, name, target);
  if (!out) return tl::unexpected(out.error());
  if (auto s = copy_bytes(in, out->get(), source, target); !s) {
    ::unlinkat(dir, name.c_str(), 0);
    return s;
  }
  if (::fchmod(out->get(), mode & 0777) != 0) return tl::unexpected(platform::errno_error("chmod " + target, errno));
  if (options.sync_files && ::fsync(out->get()) != 0) {
    return tl::unexpected(platform::errno_error("fsync " + target, errno));
  }
  return {};
}

Status copy_tree_at(int from_dir, const std::string& source, int to_dir, const std::string& target,
                    const SkipFn& on_skip, CopyOptions options) {
  auto entries = detail::list_dir_at(from_dir, source);
  if (!entries) return tl::unexpected(entries.error());
  for (const auto& e : *entries) {
    const std::string from = source + "/" + e.name;
    const std::string to = target + "/" + e.name;
    if (S_ISDIR(e.st.st_mode)) {
      platform::UniqueFd sub(::openat(from_dir, e.name.c_str(), kDirFlags));
      if (!sub) return tl::unexpected(platform::errno_error("open " + from, errno));
      auto dest = open_child_folder(to_dir, e.name, to);
      if (!dest) return tl::unexpected(dest.error());
      if (auto s = copy_tree_at(sub.get(), from, dest->get(), to, on_skip, options); !s) return s;
    } else if (S_ISREG(e.st.st_mode)) {
      platform::UniqueFd in(::openat(from_dir, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!in) return tl::unexpected(platform::errno_error("open " + from, errno));
      if (auto s = copy_file_at(in.get(), e.st.st_mode, from, to_dir, e.name, to, options); !s) return s;
    } else if (on_skip) {
      on_skip(from, S_ISLNK(e.st.st_mode) ? "symbolic link" : "not a regular file");
    }
  }
  return {};
}

// The source folder, open; a link or anything else not a folder is refused.
Result<platform::UniqueFd> open_source_folder(const std::string& source) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return tl::unexpected(platform::errno_error("stat " + source, errno));
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::Invalid, "源路径不是目录");
  platform::UniqueFd fd(::open(source.c_str(), kDirFlags));
  if (!fd) return tl::unexpected(platform::errno_error("open " + source, errno));
  return fd;
}

}  // namespace

Status copy_dir(const std::string& source, const std::string& target, const SkipFn& on_skip, CopyOptions options) {
  auto from = open_source_folder(source);
  if (!from) return tl::unexpected(from.error());
  auto to = open_top_folder(target);
  if (!to) return tl::unexpected(to.error());
  return copy_tree_at(from->get(), source, to->get(), target, on_skip, options);
}

Status copy_dir_into(const std::string& source, int target_dir, const std::string& shown_target,
                     const SkipFn& on_skip, CopyOptions options) {
  auto from = open_source_folder(source);
  if (!from) return tl::unexpected(from.error());
  return copy_tree_at(from->get(), source, target_dir, shown_target, on_skip, options);
}

Status copy_file(const std::string& source, const std::string& target, CopyOptions options) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return tl::unexpected(platform::errno_error("stat " + source, errno));
  if (S_ISDIR(st.st_mode)) return fail(ErrorKind::Invalid, "源路径是目录");
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Invalid, "源路径不是普通文件");
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return tl::unexpected(platform::errno_error("open " + source, errno));
  auto dir = open_top_folder(platform::posixpath::parent(target));
  if (!dir) return tl::unexpected(dir.error());
  const std::string name = std::filesystem::path(target).filename().string();
  return copy_file_at(in.get(), st.st_mode, source, dir->get(), name, target, options);
}

Status remove_tree_at(int parent, const std::string& name, const std::string& shown) {
  platform::UniqueFd dir(::openat(parent, name.c_str(), kDirFlags));
  if (!dir) {
    const int err = errno;
    if (err == ENOENT) return {};
    // A link or a file: the entry itself goes.
    if (err != ENOTDIR && err != ELOOP) return tl::unexpected(platform::errno_error("open " + shown, err));
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
      return tl::unexpected(platform::errno_error("remove " + shown, errno));
    }
    return {};
  }
  auto entries = detail::list_dir_at(dir.get(), shown);
  if (!entries) return tl::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (auto s = remove_tree_at(dir.get(), e.name, shown + "/" + e.name); !s) return s;
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return tl::unexpected(platform::errno_error("remove " + shown, errno));
  }
  return {};
}

}  // namespace orbana::packagefs
