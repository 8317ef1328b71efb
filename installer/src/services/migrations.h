#pragma once
// Schema migrations of an installation: which "sql-change/v<version>"
// folders are pending, and running bin/migrate.exe once per version.
//
// Versions compare numerically by dot components ("1.10.0" > "1.9.0"), a
// component that is not all digits comparing as text.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/installer_error.h"
#include "services/records.h"

namespace orbana::installer {

struct Host;

// <0, 0, >0 as a is below, equal to or above b.
int compare_versions(std::string_view a, std::string_view b);

struct PendingVersions {
  std::vector<std::string> names;   // "v1.2.0", in listing order
  std::vector<DbChange> changes;    // those whose sqlite folder holds entries
};

// Fresh (no data/sqlite/orbana.db) or no new version: every "v" entry.
// Otherwise those above `current` (exclusive, when given) and at or below
// `next`. Io "read sql-change dir" / "read entry".
IResult<PendingVersions> find_pending_versions(const Host& host, const std::string& install_dir,
                                               const std::optional<std::string>& current,
                                               const std::optional<std::string>& next);
// `names` sorted in ascending version order (stable).
std::vector<std::string> sort_versions(std::vector<std::string> names);
// One message per version, joined by line feeds; the first failing run
// ends it with Process.
IResult<std::string> run_migrations(const Host& host, const std::string& install_dir, const std::string& db_file,
                                    const std::vector<std::string>& versions);
IResult<std::string> run_migration(const Host& host, const std::string& install_dir, const std::string& db_file,
                                   const std::string& version);

}  // namespace orbana::installer
