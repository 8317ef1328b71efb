/*
 * Reads whole files, creates folders along with their missing parents, and replaces files by way
 * of a temporary file that is renamed over the target. Up to the rename a reader of the path sees
 * the old content, and each failure before it removes the temporary file.
 */
#include "platform/dirs.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orbana::platform {

namespace {

tl::unexpected<Error> mkdir_error(const std::string& path, int err) {
  return tl::unexpected(Error(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal,
                              "mkdir " + path + ": " + std::strerror(err)));
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  // An empty file gives an empty string, not nullopt: inserting nothing sets failbit on the
  // stream, but str() still works.
  text << in.rdbuf();
  return text.str();
}

Status make_dirs(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // An existing folder keeps its mode, even where it differs from the one asked for.
    if (S_ISDIR(st.st_mode)) return {};
    return mkdir_error(path, ENOTDIR);
  }
  // Parents first; slashes at the end of `path` do not name a parent.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // For "/a/b/" the parent is "/a"; for "/a" the slash is at 0 and the recursion stops, as it does
  // for a name without a slash.
  if (std::size_t slash = trimmed.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto parent = make_dirs(trimmed.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // EEXIST here means that something other than a folder holds the name, so it is reported as
    // ENOTDIR.
    return mkdir_error(path, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

Status replace_file(const std::string& path, std::string_view content, unsigned mode, bool sync_folder) {
  const std::string_view parts[] = {content};
  return replace_file(path, parts, mode, sync_folder);
}

Status replace_file(const std::string& path, std::span<const std::string_view> parts, unsigned mode, bool sync_folder,
                    const std::function<void(std::size_t part)>& after_part) {
  // The temporary file sits beside the target because rename() cannot cross file systems.
  std::string tmp = path + ".tmpXXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail("open " + path + ": " + errno_text(errno));
  auto give_up = [&](const std::string& step) {
    // Saved first, since close() and unlink() may change errno.
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(step + " " + path + ": " + errno_text(err));
  };
  // mkstemp() creates the file with mode 0600; fchmod() sets the wanted mode, which the umask does
  // not reduce.
  if (::fchmod(fd, mode) != 0) return give_up("chmod");
  for (std::size_t part = 0; part < parts.size(); ++part) {
    const std::string_view content = parts[part];
    for (std::size_t done = 0; done < content.size();) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return give_up("write");
      }
      // write() may take fewer bytes than offered, so the loop goes on from `done`; an empty part
      // is skipped but still reported to after_part.
      done += static_cast<std::size_t>(n);
    }
    if (after_part) after_part(part);
  }
  // Synced before the rename, or a crash could leave the new name on incomplete content.
  if (::fsync(fd) != 0) return give_up("sync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("close " + path + ": " + errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("rename " + path + ": " + errno_text(err));
  }
  // The rename is an entry in the folder, which needs its own sync to survive a crash. An error
  // from here on comes after the file has been replaced.
  if (!sync_folder) return {};
  const std::string folder = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  const std::string shown = folder.empty() ? "." : folder;
  const int dir = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail("open " + shown + ": " + errno_text(errno));
  const int rc = ::fsync(dir);
  const int err = errno;
  ::close(dir);
  if (rc != 0) return fail("sync " + shown + ": " + errno_text(err));
  return {};
}

}  // namespace orbana::platform
