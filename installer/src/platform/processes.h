#pragma once
// Processes by image name, read from /proc: the image name of a process is
// the last component of its /proc/<pid>/exe link (with a trailing
// " (deleted)" cut, so a replaced program still counts). Names compare
// exactly and case-sensitively; zombies, processes whose link we may not
// read and our own process are skipped.

#include <sys/types.h>

#include <chrono>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace orbana::installer::platform {

// The running processes of `image`; the error is the errno of opening /proc.
tl::expected<std::vector<pid_t>, int> find_processes(std::string_view image);

// Ends every process of `image`: SIGTERM to all, up to `grace` for them to
// exit, then SIGKILL to those left; returns once all of them have exited.
// Signals go through pidfds opened while the name was checked, so a
// recycled PID is never hit. A process that is gone already is no error.
tl::expected<void, int> kill_processes(std::string_view image, std::chrono::milliseconds grace);

}  // namespace orbana::installer::platform
