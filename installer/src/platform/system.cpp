/*
 * Answers questions about the disk, the running program and its environment for the rest of the
 * installer, and starts xdg-open. The folder lookups build on env() and own_exe_path(), passing an
 * absent value on as nullopt; nothing is cached, so each call asks the system again.
 */
#include "platform/system.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/detached.h"

namespace orbana::installer::platform {

namespace fs = std::filesystem;

DiskFigures disk_space(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  fs::path p(path);
  // Climbs until statvfs succeeds, so a folder not yet created is measured on the filesystem that
  // would hold it: /opt/a/b falls back to /opt/a, then /opt, then /.
  for (;;) {
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) == 0) {
      // The block count is widened before multiplying, so the product is computed in 64 bits.
      return {static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
              static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
    }
    if (!p.has_relative_path()) return {};
    p = p.parent_path();
  }
}

std::optional<std::string> own_exe_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

std::optional<std::string> own_exe_dir() {
  auto p = own_exe_path();
  if (!p) return std::nullopt;
  return fs::path(*p).parent_path().string();
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> data_home() {
  // An empty variable counts as unset.
  if (auto x = env("XDG_DATA_HOME"); x && !x->empty()) return x;
  if (auto h = env("HOME"); h && !h->empty()) return *h + "/.local/share";
  return std::nullopt;
}

std::optional<std::string> resource_dir() {
  if (auto o = env("ORBANA_INSTALLER_RESOURCE_DIR"); o && !o->empty()) return o;
  return own_exe_dir();
}

std::optional<std::string> app_data_dir() {
  auto base = data_home();
  if (!base) return std::nullopt;
  return *base + "/com.orbana.installer";
}

Result<void, int> open_with_default(const std::string& target, orbana::platform::ChildReaper& reaper) {
  auto s = orbana::platform::spawn_detached_errno({"xdg-open", {target}, ""}, reaper);
  if (s.error != 0) return tl::unexpected(s.error);
  s.process.release();
  return {};
}

}  // namespace orbana::installer::platform
