#pragma once
// The process's limit of open descriptors. The usual soft limit (1,024) is
// far below what a server with many connections, agent runs and clones
// needs, while the hard limit is usually much higher and ours to take.

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace orbana::server {

// Raises the soft RLIMIT_NOFILE to the hard limit (to 1,048,576 when the
// hard limit is unlimited) and returns the soft limit now in effect. Fails
// with the system's error when the limit cannot be read; a raise the system
// refuses leaves the limit as it was and returns it.
Result<std::uint64_t> raise_descriptor_limit();

// The most HTTP connections to keep open under a descriptor limit: half of
// it, so that the database, logs, clones and agent runs keep the other
// half, and never less than 16.
std::size_t connection_cap(std::uint64_t descriptor_limit);

}  // namespace orbana::server
