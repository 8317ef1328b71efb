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

Status make_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail("mkdir " + path + ": " + ec.message());
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(platform::errno_error("lstat " + path, errno));
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(platform::errno_error("mkdir " + path, ENOTDIR));
  return {};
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

}  // namespace

Status copy_dir(const std::string& source, const std::string& target, const SkipFn& on_skip, CopyOptions options) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return tl::unexpected(platform::errno_error("stat " + source, errno));
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::Invalid, "源路径不是目录");
  if (auto s = make_folder(target); !s) return s;
  auto entries = detail::list_dir(source);
  if (!entries) return tl::unexpected(entries.error());
  for (const auto& e : *entries) {
    const std::string from = source + "/" + e.name;
    const std::string to = target + "/" + e.name;
    Status s;
    if (S_ISDIR(e.st.st_mode)) {
      s = copy_dir(from, to, on_skip, options);
    } else if (S_ISREG(e.st.st_mode)) {
      s = copy_file(from, to, options);
    } else if (on_skip) {
      on_skip(from, S_ISLNK(e.st.st_mode) ? "symbolic link" : "not a regular file");
    }
    if (!s) return s;
  }
  return {};
}

Status copy_file(const std::string& source, const std::string& target, CopyOptions options) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return tl::unexpected(platform::errno_error("stat " + source, errno));
  if (S_ISDIR(st.st_mode)) return fail(ErrorKind::Invalid, "源路径是目录");
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Invalid, "源路径不是普通文件");
  if (auto s = make_folder(platform::posixpath::parent(target)); !s) return s;
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return tl::unexpected(platform::errno_error("open " + source, errno));
  platform::UniqueFd out(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return tl::unexpected(platform::errno_error("open " + target, errno));
  if (auto s = copy_bytes(in.get(), out.get(), source, target); !s) {
    ::unlink(target.c_str());
    return s;
  }
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) {
    return tl::unexpected(platform::errno_error("chmod " + target, errno));
  }
  if (options.sync_files && ::fsync(out.get()) != 0) {
    return tl::unexpected(platform::errno_error("fsync " + target, errno));
  }
  return {};
}

}  // namespace orbana::packagefs
