#include "service/packagefs/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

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

// One folder of a walk: its entries, the next to visit, and the lengths its
// paths had, so the path texts are cut back on the way up.
struct Level {
  std::vector<detail::DirEntry> entries;
  std::size_t next = 0;
  std::size_t from_len = 0;
  std::size_t to_len = 0;
};

// Walks the source tree depth first holding one folder of each side open:
// a tree of any depth costs two descriptors.
Status copy_tree_at(platform::UniqueFd from_top, const std::string& source, platform::UniqueFd to_top,
                    const std::string& target, const SkipFn& on_skip, CopyOptions options) {
  detail::FolderCursor from(std::move(from_top));
  detail::FolderCursor to(std::move(to_top));
  auto top = detail::list_dir_at(from.fd(), source);
  if (!top) return tl::unexpected(top.error());
  std::vector<Level> levels;
  levels.push_back({std::move(*top), 0, source.size(), target.size()});
  std::string from_path = source;
  std::string to_path = target;
  while (!levels.empty()) {
    Level& level = levels.back();
    from_path.resize(level.from_len);
    to_path.resize(level.to_len);
    if (level.next == level.entries.size()) {
      levels.pop_back();
      if (levels.empty()) break;
      if (auto s = from.up(from_path); !s) return s;
      if (auto s = to.up(to_path); !s) return s;
      continue;
    }
    const detail::DirEntry& e = level.entries[level.next++];
    from_path += "/" + e.name;
    to_path += "/" + e.name;
    if (S_ISDIR(e.st.st_mode)) {
      platform::UniqueFd sub(::openat(from.fd(), e.name.c_str(), kDirFlags));
      if (!sub) return tl::unexpected(platform::errno_error("open " + from_path, errno));
      auto dest = open_child_folder(to.fd(), e.name, to_path);
      if (!dest) return tl::unexpected(dest.error());
      auto entries = detail::list_dir_at(sub.get(), from_path);
      if (!entries) return tl::unexpected(entries.error());
      if (auto s = from.down(std::move(sub), from_path); !s) return s;
      if (auto s = to.down(std::move(*dest), to_path); !s) return s;
      levels.push_back({std::move(*entries), 0, from_path.size(), to_path.size()});
    } else if (S_ISREG(e.st.st_mode)) {
      platform::UniqueFd in(::openat(from.fd(), e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!in) return tl::unexpected(platform::errno_error("open " + from_path, errno));
      if (auto s = copy_file_at(in.get(), e.st.st_mode, from_path, to.fd(), e.name, to_path, options); !s) return s;
    } else if (on_skip) {
      on_skip(from_path, S_ISLNK(e.st.st_mode) ? "symbolic link" : "not a regular file");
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
  return copy_tree_at(std::move(*from), source, std::move(*to), target, on_skip, options);
}

Status copy_dir_into(const std::string& source, int target_dir, const std::string& shown_target,
                     const SkipFn& on_skip, CopyOptions options) {
  auto from = open_source_folder(source);
  if (!from) return tl::unexpected(from.error());
  // The walk moves its own descriptor; the caller's stays where it is.
  platform::UniqueFd to(::fcntl(target_dir, F_DUPFD_CLOEXEC, 0));
  if (!to) return tl::unexpected(platform::errno_error("open " + shown_target, errno));
  return copy_tree_at(std::move(*from), source, std::move(to), shown_target, on_skip, options);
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

namespace {

// The entry `name` of the open folder `dir` when it is not a folder: a link
// or a file goes itself. A missing entry is no failure.
Status unlink_entry(int dir, const std::string& name, const std::string& shown) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return tl::unexpected(platform::errno_error("remove " + shown, errno));
  }
  return {};
}

// The folder `name` of `dir`, open without following a link; an empty
// descriptor with no failure when the entry is gone or is not a folder.
Result<platform::UniqueFd> open_folder_to_remove(int dir, const std::string& name, const std::string& shown) {
  platform::UniqueFd fd(::openat(dir, name.c_str(), kDirFlags));
  if (fd) return fd;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) return platform::UniqueFd();
  return tl::unexpected(platform::errno_error("open " + shown, err));
}

}  // namespace

// Depth first with one folder open at a time, as the copy walks.
Status remove_tree_at(int parent, const std::string& name, const std::string& shown) {
  auto top = open_folder_to_remove(parent, name, shown);
  if (!top) return tl::unexpected(top.error());
  if (!*top) return unlink_entry(parent, name, shown);
  auto top_entries = detail::list_dir_at(top->get(), shown);
  if (!top_entries) return tl::unexpected(top_entries.error());
  detail::FolderCursor cur(std::move(*top));
  struct RemoveLevel {
    std::vector<detail::DirEntry> entries;
    std::size_t next = 0;
    std::size_t path_len = 0;
  };
  std::vector<RemoveLevel> levels;
  levels.push_back({std::move(*top_entries), 0, shown.size()});
  std::string path = shown;
  while (!levels.empty()) {
    RemoveLevel& level = levels.back();
    path.resize(level.path_len);
    if (level.next == level.entries.size()) {
      levels.pop_back();
      if (levels.empty()) break;
      const std::string leaf = path.substr(levels.back().path_len + 1);
      if (auto s = cur.up(path); !s) return s;
      if (::unlinkat(cur.fd(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return tl::unexpected(platform::errno_error("remove " + path, errno));
      }
      continue;
    }
    const detail::DirEntry& e = level.entries[level.next++];
    path += "/" + e.name;
    if (!S_ISDIR(e.st.st_mode)) {
      if (auto s = unlink_entry(cur.fd(), e.name, path); !s) return s;
      continue;
    }
    auto sub = open_folder_to_remove(cur.fd(), e.name, path);
    if (!sub) return tl::unexpected(sub.error());
    if (!*sub) {
      if (auto s = unlink_entry(cur.fd(), e.name, path); !s) return s;
      continue;
    }
    auto entries = detail::list_dir_at(sub->get(), path);
    if (!entries) return tl::unexpected(entries.error());
    if (auto s = cur.down(std::move(*sub), path); !s) return s;
    levels.push_back({std::move(*entries), 0, path.size()});
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return tl::unexpected(platform::errno_error("remove " + shown, errno));
  }
  return {};
}

}  // namespace orbana::packagefs
