/*
 * Keeps one descriptor and a byte count for a body on disk: the first append with bytes opens it,
 * later ones continue at its file offset, and the destructor closes it.
 */
#include "http/body_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace orbana::http {

namespace {

tl::unexpected<Error> failed(std::string_view what, int err) {
  return fail(ErrorKind::Unavailable, std::string(what) + ": " + std::strerror(err));
}

}  // namespace

BodyFile::~BodyFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status BodyFile::open() {
  std::string folder = folder_;
  if (folder.empty()) {
    std::error_code ec;
    folder = std::filesystem::temp_directory_path(ec).string();
    if (ec) return fail(ErrorKind::Unavailable, "request body file: " + ec.message());
  }
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return {};
  // These errors can mean O_TMPFILE is unsupported here, so a named file is tried; others, such as
  // a missing folder, are returned at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failed("request body file in " + folder, errno);
  std::string name = folder + "/.body-XXXXXX";
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return failed("request body file in " + folder, errno);
  ::unlink(name.c_str());
  return {};
}

Status BodyFile::append(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (fd_ < 0) {
    if (auto st = open(); !st) return st;
  }
  // A write may be partial: if 6 of 10 bytes go in, size_ grows by 6 and the loop retries the
  // other 4.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write returning 0 sets no errno, hence ENOSPC.
    if (n <= 0) return failed("write request body file", n < 0 ? errno : ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace orbana::http
