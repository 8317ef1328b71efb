#pragma once
// Processes by image name and place, read from /proc: a process's program
// is its /proc/<pid>/exe link (with a trailing " (deleted)" cut, so a
// replaced or moved program still counts), and its image name is the last
// component of that link. Only processes whose program lies inside a given
// folder are found or ended: another user's, or another installation's,
// program of the same name is never touched. Names compare exactly and
// case-sensitively; zombies, processes whose link we may not read and our
// own process are skipped.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbana::installer::platform {

// The running processes of `image` whose program lies anywhere under
// `folder` (symbolic links in `folder` resolved; a folder that does not
// exist holds none). The error is the errno of opening /proc.
Result<std::vector<pid_t>, int> find_processes(std::string_view image, const std::string& folder);

// Ends the processes find_processes names: SIGTERM to all, up to `grace`
// for them to exit, then SIGKILL to those left; returns once all of them
// have exited. Signals go through pidfds opened while the program was
// checked, so a recycled PID is never hit. A process that is gone already
// is no error.
Result<void, int> kill_processes(std::string_view image, const std::string& folder,
                                       std::chrono::milliseconds grace);

}  // namespace orbana::installer::platform
