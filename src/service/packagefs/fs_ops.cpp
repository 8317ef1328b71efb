/*
 * Does file work through open folder descriptors, so that a path is resolved one part at a time
 * rather than afresh from its full text. open_dirs hands back a folder descriptor that
 * create_file_at takes, and write_all then fills the new file. list_dir and list_dir_at give a
 * folder's entries in a fixed order. FolderCursor moves one descriptor down and up a tree, with up
 * undoing the last down.
 */
#include "service/packagefs/fs_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace orbana::packagefs::detail {

Result<platform::UniqueFd> open_dirs(const std::string& root, std::string_view rel) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail("mkdir " + root + ": " + ec.message());
  platform::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return tl::unexpected(platform::errno_error("open " + root, errno));
  std::string shown = root;
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    // For "a/b" the first pass takes part "a" and leaves rel "b"; the second finds no slash, takes
    // "b" whole and empties rel, which ends the loop.
    const std::string part(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (part.empty()) continue;
    shown += "/" + part;
    // EEXIST is accepted whatever the existing thing is; the openat below decides whether it is a
    // real folder.
    if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
      return tl::unexpected(platform::errno_error("mkdir " + shown, errno));
    }
    // O_NOFOLLOW guards only the last component of a path, so each part is opened singly, relative
    // to the folder already held.
    platform::UniqueFd child(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return tl::unexpected(platform::errno_error("open " + shown, errno));
    dir = std::move(child);
  }
  return dir;
}

Result<platform::UniqueFd> create_file_at(int dir, const std::string& name, const std::string& shown_path) {
  platform::UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return tl::unexpected(platform::errno_error("open " + shown_path, errno));
  return fd;
}

Status write_all(int fd, std::string_view data, const std::string& shown_path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(platform::errno_error("write " + shown_path, errno));
    }
    // write may take fewer bytes than offered: if 4 of 10 go out, the next pass offers the
    // remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::vector<DirEntry>> list_dir(const std::string& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return tl::unexpected(platform::errno_error("open " + dir, errno));
  return list_dir_at(fd.get(), dir);
}

Result<std::vector<DirEntry>> list_dir_at(int dir, const std::string& shown) {
  // A descriptor of its own: the listing moves it and closedir closes it.
  platform::UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return tl::unexpected(platform::errno_error("open " + shown, errno));
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return tl::unexpected(platform::errno_error("open " + shown, errno));
  // The stream owns the descriptor from here, and Closer closes it on every return; keeping it in
  // fd as well would close it twice.
  fd.release();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return tl::unexpected(platform::errno_error("readdir " + shown, errno));
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), {}};
    if (::fstatat(::dirfd(d), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      return tl::unexpected(platform::errno_error("lstat " + shown + "/" + entry.name, errno));
    }
    out.push_back(std::move(entry));
  }
  // readdir promises no order; sorting here is what lets the same tree give the same archive.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Status FolderCursor::down(platform::UniqueFd child, const std::string& shown) {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return tl::unexpected(platform::errno_error("stat " + shown, errno));
  // The current folder's identity is saved before its descriptor is replaced; up compares against
  // it.
  above_.emplace_back(st.st_dev, st.st_ino);
  fd_ = std::move(child);
  return {};
}

Status FolderCursor::up(const std::string& shown) {
  if (above_.empty()) return fail("open " + shown + "/..: already at the top of the walk");
  platform::UniqueFd parent(::openat(fd_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return tl::unexpected(platform::errno_error("open " + shown + "/..", errno));
  struct stat st;
  if (::fstat(parent.get(), &st) != 0) return tl::unexpected(platform::errno_error("stat " + shown + "/..", errno));
  // Both numbers are compared because an inode is unique only within its device. The stack and
  // descriptor change only after this check, so a failed up leaves the cursor where it was.
  if (std::pair(st.st_dev, st.st_ino) != above_.back()) {
    return fail(ErrorKind::Conflict, "open " + shown + "/..: folder moved during the walk");
  }
  above_.pop_back();
  fd_ = std::move(parent);
  return {};
}

}  // namespace orbana::packagefs::detail
