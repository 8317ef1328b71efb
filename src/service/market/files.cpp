/*
 * Reads a file through a descriptor in chunks of up to 16 KiB, until end of file or the byte
 * limit.
 */
#include "service/market/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/pipe.h"

namespace orbana::market {

Result<std::string> read_file(const std::string& path, std::size_t limit) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return tl::unexpected(platform::errno_error("open " + path, errno));
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // Asking for no more than what remains keeps the result within the limit; a short read just
    // loops again.
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(platform::errno_error("read " + path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace orbana::market
