/*
 * Lifts the soft descriptor limit as far as the hard one allows, and derives from a limit how many
 * connections to hold.
 */
#include "server/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace orbana::server {

namespace {

constexpr rlim_t kUnlimitedTarget = 1u << 20;

}  // namespace

Result<std::uint64_t> raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return fail(ErrorKind::Internal, std::string("getrlimit RLIMIT_NOFILE: ") + std::strerror(errno));
  }
  const rlim_t target = lim.rlim_max == RLIM_INFINITY ? kUnlimitedTarget : lim.rlim_max;
  // Without this return a higher soft limit would be lowered: 2,000,000 under an unlimited hard
  // limit would drop to 1,048,576.
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= target) return static_cast<std::uint64_t>(lim.rlim_cur);
  const rlimit raised{target, lim.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return static_cast<std::uint64_t>(target);
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

// A limit of 1,024 gives 512; one of 20 gives 16, not 10.
std::size_t connection_cap(std::uint64_t descriptor_limit) {
  return static_cast<std::size_t>(std::max<std::uint64_t>(descriptor_limit / 2, 16));
}

}  // namespace orbana::server
