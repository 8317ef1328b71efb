/*
 * Normalises folder paths as text and builds the guard checks on that form. Only same_folder and
 * remove_if_empty touch the file system; the containment test is purely textual and does not
 * follow symbolic links.
 */
#include "services/layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>

#include "platform/system.h"

namespace orbana::installer {

namespace fs = std::filesystem;

namespace {

fs::path normal(const std::string& p) {
  fs::path n = fs::path(p).lexically_normal();
  // "/opt/app/" normalises to a path with an empty last component; taking the parent makes it
  // equal to "/opt/app". The root has no relative part and stays "/".
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace

std::string normal_folder(const std::string& path) { return normal(path).string(); }

IStatus check_install_path(std::string_view path) {
  if (path.empty()) return {};
  const std::string s(path);
  if (s.front() != '/') return ifail(InstallerError::Kind::InvalidPath, s + " is not an absolute path");
  const fs::path n = normal(s);
  // Tested after normalising, so "/opt/.." is refused as well as "/".
  if (n == n.root_path()) return ifail(InstallerError::Kind::InvalidPath, s + " is a root folder");
  if (auto home = platform::env("HOME"); home && !home->empty() && same_folder(s, *home)) {
    return ifail(InstallerError::Kind::InvalidPath, s + " is the home folder");
  }
  return {};
}

bool same_folder(const std::string& a, const std::string& b) {
  if (normal(a) == normal(b)) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

IStatus remove_if_empty(const std::string& folder, const char* context) {
  const fs::path n = normal(folder);
  // rmdir itself refuses a folder with entries, so no separate emptiness check can go stale. A
  // missing folder counts as removed.
  if (::rmdir(n.c_str()) < 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
    return io_fail(context, errno);
  }
  return {};
}

bool inside(const std::string& inner, const std::string& outer) {
  const fs::path i = normal(inner);
  const fs::path o = normal(outer);
  auto ii = i.begin();
  // Whole components are compared, so "/opt/app2" is not inside "/opt/app".
  for (auto oi = o.begin(); oi != o.end(); ++oi, ++ii) {
    if (ii == i.end() || *ii != *oi) return false;
  }
  return true;
}

}  // namespace orbana::installer
