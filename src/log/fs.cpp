/*
 * Turns an errno value into a labelled error, pushes a whole buffer through a descriptor, and
 * tidies paths purely as text, without asking the file system.
 */
#include "log/fs.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace orbana::log::detail {

Error errno_error(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(std::strerror(err));
  return Error(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal, std::move(text));
}

Status write_fully(int fd, std::string_view data, std::string_view name, std::size_t& written) {
  written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno goes in by value, so nothing the message building calls can change which failure is
      // reported.
      return tl::unexpected(errno_error("write", name, errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it ("a/../b" gives "b"). With nothing to remove it is dropped
      // under a root ("/../a" gives "/a") but kept in a relative path ("../../a" stays).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // A relative path can cancel out, as "a/.." does.
  if (out.empty()) return std::string(".");
  return out;
}

std::string join_path(std::string_view dir, std::string_view name) {
  // Joining an empty folder would put "/" first and turn a relative name into a rooted one.
  if (dir.empty()) return clean_path(name);
  if (name.empty()) return clean_path(dir);
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir).append("/").append(name);
  return clean_path(joined);
}

}  // namespace orbana::log::detail
