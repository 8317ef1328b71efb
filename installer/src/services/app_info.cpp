/*
 * Finds the release version text and decides between a first install and an upgrade.
 * read_version() settles on one VERSION file before reading, so a chosen file that fails to read
 * is reported and no later candidate is tried.
 */
#include "services/app_info.h"

#include <cerrno>
#include <filesystem>

#include "base/utf8.h"
#include "platform/file_io.h"
#include "platform/system.h"
#include "services/file_utils.h"
#include "services/host.h"
#include "services/registry_entries.h"

namespace orbana::installer {

namespace fs = std::filesystem;

tl::expected<std::string, std::string> read_version(const std::string& resource_dir) {
  std::string chosen;
  for (const fs::path& c : {fs::path(resource_dir) / "resources" / "VERSION", fs::path(resource_dir) / "VERSION"}) {
    if (path_exists(c.string())) {
      chosen = c.string();
      break;
    }
  }
  if (chosen.empty()) {
    auto exe = platform::own_exe_path();
    if (!exe) return tl::unexpected(sys_error(ENOENT).to_string());
    fs::path dir = fs::path(*exe).parent_path();
    if (dir.empty()) dir = ".";
    chosen = (dir / "VERSION").string();
    // The default applies just when no candidate exists; from here on, a read failure is an error.
    if (!path_exists(chosen)) return std::string("1.0.0");
  }
  auto text = platform::read_file(chosen);
  if (!text) return tl::unexpected(sys_error(text.error()).to_string());
  if (!is_valid_utf8(*text)) return tl::unexpected(sys_error(EILSEQ).to_string());
  return std::string(trim_space(*text));
}

// A failed lookup is passed on as an error and never taken to mean "install".
IResult<std::string> startup_action(const Host& host) {
  auto info = find_installed_copy(host);
  if (!info) return tl::unexpected(info.error());
  return std::string(info->installed ? "upgrade" : "install");
}

}  // namespace orbana::installer
