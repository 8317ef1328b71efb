/*
 * Finds the version folders under sql-change that still have to be applied and runs migrate.exe on
 * them one at a time. Selection and sorting share one version comparison, which works on names
 * without their leading "v". Selection returns names in directory order, so callers sort them
 * before running. A missing tool or version folder is reported as a skipped message, while a run
 * that cannot start or fails is an error.
 */
#include "services/migrations.h"

#include <algorithm>
#include <filesystem>

#include "base/utf8.h"
#include "platform/process.h"
#include "services/file_utils.h"
#include "services/host.h"

namespace orbana::installer {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers are compared without converting them, so long ones cannot overflow. Leading zeros go
// first, then the longer number is the greater, and equal lengths compare as text: "9" is below
// "10" by length, and "02" equals "2". An all-zero component becomes empty, so "0" equals "00".
int compare_component(std::string_view a, std::string_view b) {
  if (all_digits(a) && all_digits(b)) {
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  }
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string_view strip_v(std::string_view s) { return !s.empty() && s[0] == 'v' ? s.substr(1) : s; }

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  for (;;) {
    const auto da = a.find('.');
    const auto db = b.find('.');
    const int c = compare_component(a.substr(0, da), b.substr(0, db));
    if (c != 0) return c;
    // One side has run out of components with all earlier ones equal. The shorter version is the
    // lower, so "1.2" sorts before "1.2.0".
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

std::vector<std::string> sort_versions(std::vector<std::string> names) {
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return compare_versions(strip_v(a), strip_v(b)) < 0;
  });
  return names;
}

IResult<PendingVersions> find_pending_versions(const Host& host, const std::string& install_dir,
                                               const std::optional<std::string>& current,
                                               const std::optional<std::string>& next) {
  PendingVersions out;
  const fs::path root = fs::path(install_dir) / "sql-change";
  // Without a sql-change folder there is nothing to migrate, which is an empty result and not an
  // error.
  if (!path_exists(root.string())) return out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return io_fail("read sql-change dir", ec.value());
  // Only the database file decides this. When it is absent, both version bounds are ignored.
  const bool fresh = !path_exists((fs::path(install_dir) / "data" / "sqlite" / "orbana.db").string());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_fail("read entry", ec.value());
    const std::string name = to_valid_utf8(it->path().filename().string());
    if (name.empty() || name[0] != 'v') continue;
    bool included = true;
    if (fresh) {
      host.log(LogLevel::Info, kTargetInstaller, "Fresh install detected, will migrate all versions");
    } else if (next) {
      const std::string_view v = strip_v(name);
      // With current 1.0.0 and next 1.2.0, v1.0.0 is left out while v1.1.0 and v1.2.0 are taken.
      // Only the entry name loses its "v"; the bounds are compared as given and must come without
      // one.
      included = compare_versions(v, *next) <= 0 && (!current || compare_versions(v, *current) > 0);
    }
    if (!included) continue;
    out.names.push_back(name);
    DbChange change{name, {}};
    std::error_code sec;
    // A version without a readable sqlite folder sets sec and skips the loop. It stays in names
    // but adds nothing to changes.
    for (fs::directory_iterator s(it->path() / "sqlite", sec); !sec && s != fs::directory_iterator(); s.increment(sec)) {
      change.files.push_back(to_valid_utf8(s->path().filename().string()));
    }
    if (!change.files.empty()) out.changes.push_back(std::move(change));
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop; the error
  // has to be picked up here.
  if (ec) return io_fail("read entry", ec.value());
  return out;
}

// Expects the version without its "v", because the folder name is built by adding one. A returned
// text does not prove that a migration ran, since both skip cases also return one.
IResult<std::string> run_migration(const Host& host, const std::string& install_dir, const std::string& db_file,
                                   const std::string& version) {
  const std::string program = (fs::path(install_dir) / "bin" / "migrate.exe").string();
  if (!path_exists(program)) {
    host.log(LogLevel::Warn, kTargetInstaller, "migrate.exe not found at " + program + ", skipping migration");
    return std::string("跳过迁移：migrate.exe 未找到");
  }
  const std::string dir = (fs::path(install_dir) / "sql-change" / ("v" + version) / "sqlite").string();
  if (!path_exists(dir)) {
    host.log(LogLevel::Warn, kTargetInstaller, "Migration directory not found: " + dir);
    return "跳过版本 " + version + ": 迁移目录不存在";
  }
  host.log(LogLevel::Info, kTargetInstaller,
           "Running migrate.exe for version " + version + " with db=" + db_file + ", dir=" + dir);
  orbana::platform::ProcessSpec launch;
  launch.program = program;
  launch.args = {"up", "--db", db_file, "--dir", dir};
  auto run = orbana::platform::run_capture(launch, nullptr, std::chrono::milliseconds(0));
  if (!run) {
    host.log(LogLevel::Warn, kTargetInstaller,
             "Failed to run migrate.exe for version " + version + ": " + start_error_text(run.error()));
    return ifail(InstallerError::Kind::Process, start_error_text(run.error()));
  }
  const std::string out = to_valid_utf8(run->out);
  const std::string err = to_valid_utf8(run->err);
  host.log(LogLevel::Info, kTargetInstaller, "Migration v" + version + " stdout: " + out);
  if (!err.empty()) host.log(LogLevel::Info, kTargetInstaller, "Migration v" + version + " stderr: " + err);
  if (!run->status.success()) {
    // A process that did not exit normally has no exit code and is logged as "None".
    const std::string code = run->status.exited() ? "Some(" + std::to_string(run->status.code) + ")" : "None";
    host.log(LogLevel::Warn, kTargetInstaller, "Migration v" + version + " failed with exit code: " + code);
    return ifail(InstallerError::Kind::Process, "版本 " + version + " 迁移失败: " + err);
  }
  return "版本 " + version + " 迁移成功: " + std::string(trim_space(out));
}

IResult<std::string> run_migrations(const Host& host, const std::string& install_dir, const std::string& db_file,
                                    const std::vector<std::string>& versions) {
  if (versions.empty()) return std::string("无需迁移");
  const std::string program = (fs::path(install_dir) / "bin" / "migrate.exe").string();
  // Checked once before the loop so that a missing tool gives one message instead of one per
  // version.
  if (!path_exists(program)) {
    host.log(LogLevel::Warn, kTargetInstaller, "migrate.exe not found at " + program + ", skipping migration");
    return std::string("跳过迁移：migrate.exe 未找到");
  }
  std::string joined;
  for (const auto& name : versions) {
    auto msg = run_migration(host, install_dir, db_file, std::string(strip_v(name)));
    // Versions are run in the order given. The first failure drops the messages joined so far, and
    // nothing here undoes the versions already applied.
    if (!msg) return msg;
    if (!joined.empty()) joined += '\n';
    joined += *msg;
  }
  return joined;
}

}  // namespace orbana::installer
