#pragma once
// What the installer knows about itself: the release version it carries
// and whether this machine already has an installation.

#include <string>

#include "services/installer_error.h"

namespace orbana::installer {

struct Host;

// The trimmed text of the first VERSION file among <resources>/resources/VERSION,
// <resources>/VERSION and <program folder>/VERSION; "1.0.0" when there is
// none. An existing file that cannot be read (or is not UTF-8) is an error,
// as the system's text.
tl::expected<std::string, std::string> read_version(const std::string& resource_dir);
// "upgrade" when an installed copy is registered, else "install".
IResult<std::string> startup_action(const Host& host);

}  // namespace orbana::installer
