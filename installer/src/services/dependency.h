#pragma once
// The outside tools the platform needs: probing "<tool> --version" and
// installing an agent CLI globally through npm. Both run the program found
// on PATH directly, never through a shell.

#include <string>

#include "services/installer_error.h"
#include "services/records.h"

namespace orbana::installer {

struct Host;

// Never fails: a tool that is missing, fails or prints nothing on standard
// output is not installed. Unknown keys run nothing.
DependencyInfo probe_dependency(const std::string& key);
// DependencyNotFound for keys other than "claude" and "opencode"; Process
// with the start error, npm's standard error, or, when npm has not ended
// within the host's npm_install_limit (it is then ended), the command and
// the limit. The command and its outcome are logged.
IStatus run_npm_install(const Host& host, const std::string& key);

}  // namespace orbana::installer
