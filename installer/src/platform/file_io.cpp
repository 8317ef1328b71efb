/*
 * Reads, writes and copies whole files through POSIX calls and reports failures as errno values.
 * The replacing functions write a temporary file beside the target, flush it to disk and only then
 * rename it over the target, so a reader of the target sees the old content or the new, not a
 * half-written mix. write_synced is the plain step beneath this and writes to its path in place.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace orbana::installer::platform {

namespace {

// Owns one descriptor and closes it on every return path. It cannot be copied, because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes early so that the result of close can be checked, which a destructor could not report.
  // Setting -1 keeps the destructor from closing a number that may by then belong to another file.
  int release_close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// write may take only part of the bytes: if it accepts 4 of 10, the view shrinks to the other 6
// and the loop goes on. A call interrupted by a signal is repeated.
Result<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

// Flushes the folder entry, without which a rename may be lost in a power failure. A bare file
// name has no parent, so "." is used. Errors are ignored, since the rename has already taken
// effect.
void sync_dir_of(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Result<std::string, int> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    // Zero means end of file, so an empty file is a success with an empty string.
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Empties an existing file at once, so a failure midway leaves it incomplete. The mode counts only
// when the file is created, and the umask still applies to it.
Result<void, int> write_synced(const std::string& path, std::string_view bytes, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return tl::unexpected(errno);
  if (auto w = write_all(fd.get(), bytes); !w) return w;
  if (::fsync(fd.get()) < 0) return tl::unexpected(errno);
  // Some file systems report a failed write only at close, so its result counts too.
  if (fd.release_close() < 0) return tl::unexpected(errno);
  return {};
}

Result<void, int> rename_synced(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) < 0) return tl::unexpected(errno);
  sync_dir_of(to);
  return {};
}

Result<void, int> write_atomic_file(const std::string& target, std::string_view bytes) {
  // The temporary file sits in the target's own folder, because rename is atomic only within one
  // file system.
  const std::string tmp = target + ".tmp";
  if (auto w = write_synced(tmp, bytes); !w) return w;
  if (auto r = rename_synced(tmp, target); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  return {};
}

Result<void, int> copy_file_replace(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return tl::unexpected(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) < 0) return tl::unexpected(errno);
  // A folder can be opened for reading, so it is refused here, before any temporary file is
  // created.
  if (S_ISDIR(st.st_mode)) return tl::unexpected(EISDIR);
  // The process id keeps two processes copying to the same target from sharing a temporary file.
  const std::string tmp = dst + ".tmp-copy-" + std::to_string(::getpid());
  {
    // The mask keeps the permission bits and drops the file type. open still applies the umask,
    // which is why the mode is set again once the content is written.
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
    if (out.get() < 0) return tl::unexpected(errno);
    // errno is passed in as an argument, so it is saved before unlink can change it.
    auto fail = [&](int e) {
      ::unlink(tmp.c_str());
      return tl::unexpected(e);
    };
    char buf[1 << 16];
    for (;;) {
      const ssize_t r = ::read(in.get(), buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (r == 0) break;
      if (auto w = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(r))); !w) return fail(w.error());
    }
    ::fchmod(out.get(), st.st_mode & 07777);
    if (::fsync(out.get()) < 0) return fail(errno);
    if (out.release_close() < 0) return fail(errno);
  }
  if (auto r = rename_synced(tmp, dst); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  return {};
}

}  // namespace orbana::installer::platform
