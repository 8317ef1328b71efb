/*
 * Puts the launcher's desktop entry into two folders and takes it out again. Each creator finds
 * its folder from the environment and hands it to write_entry, which fills the file with the text
 * from desktop_entry; the deleters share delete_entry in the same way. Paths go through one or two
 * layers of escaping, depending on the key they are written under.
 */
#include "services/shortcuts.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/file_io.h"
#include "platform/system.h"
#include "services/file_utils.h"
#include "services/host.h"
#include "services/registry_entries.h"

namespace orbana::installer {

namespace fs = std::filesystem;

namespace {

InstallerError no_env() { return InstallerError::text(InstallerError::Kind::Process, "environment variable not found"); }

// A string value of a desktop entry: backslash, line ends and tab escaped.
std::string entry_string(std::string_view s) {
  std::string out;
  // Going byte by byte is fine for UTF-8, because the escaped characters are ASCII and do not
  // occur inside a multi-byte sequence.
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// One Exec argument: always quoted, with ", `, $ and \ escaped inside the
// quotes and % doubled, then escaped again as a string value.
std::string exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The second pass doubles the backslashes added above: a$b becomes "a\$b" in quotes and is
  // stored as "a\\$b". One backslash in the path ends up as four, and 50% as 50%%.
  return entry_string(quoted);
}

IResult<std::string> desktop_dir() {
  auto home = platform::env("HOME");
  if (!home) return ifail(no_env());
  return (fs::path(*home) / "Desktop").string();
}

IResult<std::string> applications_dir() {
  auto base = platform::data_home();
  if (!base) return ifail(no_env());
  return (fs::path(*base) / "applications").string();
}

IStatus write_entry(const std::string& dir, const std::string& install_dir) {
  const std::string target = (fs::path(dir) / kShortcutName).string();
  if (auto w = platform::write_atomic_file(target, desktop_entry(install_dir)); !w) {
    return io_fail("write shortcut: " + target, w.error());
  }
  return {};
}

// Takes the folder lookup's result as it is, so a lookup that failed is returned from here and the
// callers stay one line each.
IStatus delete_entry(const IResult<std::string>& dir, const char* context) {
  if (!dir) return ifail(dir.error());
  const std::string path = (fs::path(*dir) / kShortcutName).string();
  if (!path_exists(path)) return {};
  if (::unlink(path.c_str()) < 0) return io_fail(context, errno);
  return {};
}

}  // namespace

std::string desktop_entry(std::string_view install_dir) {
  std::string out = "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=Orbana\n";
  out += "Exec=" + exec_argument(join_name(install_dir, "Orbana.exe")) + "\n";
  // Path is a plain string value, so it gets neither the quotes nor the doubled % that Exec needs.
  out += "Path=" + entry_string(install_dir) + "\n";
  out += "Terminal=false\n";
  return out;
}

IStatus create_desktop_shortcut(const Host& host, const std::string& install_dir) {
  auto dir = desktop_dir();
  if (!dir) return ifail(dir.error());
  std::error_code ec;
  // With the error code overload a folder that cannot be examined counts as missing and does not
  // throw.
  if (!fs::is_directory(*dir, ec)) {
    host.log(LogLevel::Warn, kTargetInstaller, "Desktop folder not found at " + *dir + ", skipping desktop shortcut");
    return {};
  }
  return write_entry(*dir, install_dir);
}

IStatus create_start_menu_shortcut(const Host&, const std::string& install_dir) {
  auto dir = applications_dir();
  if (!dir) return ifail(dir.error());
  std::error_code ec;
  // An existing folder is no error for create_directories, so ec is set only when the folder could
  // not be made.
  fs::create_directories(*dir, ec);
  if (ec) return io_fail("write shortcut: " + *dir, ec.value());
  return write_entry(*dir, install_dir);
}

IStatus delete_desktop_shortcut() { return delete_entry(desktop_dir(), "delete desktop shortcut"); }
IStatus delete_start_menu_shortcut() { return delete_entry(applications_dir(), "delete start menu shortcut"); }

IStatus delete_shortcuts() {
  if (auto d = delete_desktop_shortcut(); !d) return d;
  return delete_start_menu_shortcut();
}

}  // namespace orbana::installer
