#include "platform/dirs.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace orbana::platform {

namespace {

tl::unexpected<Error> mkdir_error(const std::string& path, int err) {
  return tl::unexpected(Error(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal,
                              "mkdir " + path + ": " + std::strerror(err)));
}

}  // namespace

Status make_dirs(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return mkdir_error(path, ENOTDIR);
  }
  // Parents first; slashes at the end of `path` do not name a parent.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (std::size_t slash = trimmed.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto parent = make_dirs(trimmed.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return mkdir_error(path, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

}  // namespace orbana::platform
