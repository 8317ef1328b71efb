#pragma once
// Applies and rolls back numbered SQL migration files on a SQLite database and
// keeps the table of applied versions.
//
// A folder holds files named "<digits>_<name>.sql"; the digits are the
// version. Each file has an up part and a down part, introduced by lines
// reading "-- +orbana Up" and "-- +orbana Down". Every file runs inside its own
// transaction together with its record in the version table, so a failing file
// leaves nothing half-applied while the files before it stay applied.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

struct sqlite3;

namespace orbana::db {

inline constexpr std::string_view kMigrationTable = "schema_migrations";
inline constexpr std::string_view kUpMarker = "-- +orbana Up";
inline constexpr std::string_view kDownMarker = "-- +orbana Down";

struct MigrationFile {
  int64_t version = 0;
  std::string name;  // the file name, e.g. "00001_users.sql"
  std::filesystem::path path;
};

struct MigrationScript {
  std::string up;
  std::string down;
};

enum class MigrationState {
  Applied,
  Pending,
  // Never applied, but below the current version: `up` passes over it.
  Skipped,
};

struct MigrationStatus {
  MigrationFile file;
  MigrationState state = MigrationState::Pending;
  std::string applied_at;  // the stored time stamp when applied
};

// The folder's migration files in ascending version order. Files that do not
// follow the naming pattern are ignored; two files of one version are an error.
Result<std::vector<MigrationFile>> list_migrations(const std::filesystem::path& dir);

// Splits a file's text into its up and down parts.
Result<MigrationScript> parse_migration(std::string_view text);

class MigrationRunner {
 public:
  // Receives one progress line at a time, without a line break.
  using Sink = std::function<void(std::string_view line)>;

  // `db` stays owned by the caller and must outlive the runner. Without a
  // sink, progress goes to standard error. On a read-only connection the
  // version table is never created: a database without it reads as version 0
  // with nothing applied.
  explicit MigrationRunner(sqlite3* db, Sink progress = {});

  // Adds detail to the progress lines (folder, file sizes).
  void set_verbose(bool on) { verbose_ = on; }

  // The version of the newest applied record, passing over versions whose
  // newest record is marked not applied. Creates the version table (with
  // version 0 applied) on first use.
  Result<int64_t> current_version();

  // Applies, in ascending order, every file above the current version. A
  // file below it that was never applied is passed over (status shows it as
  // Skipped).
  Status up(const std::filesystem::path& dir);
  // The same, leaving out files above `target`.
  Status up_to(const std::filesystem::path& dir, int64_t target);

  // Rolls back the newest applied migration; an error when there is none.
  Status down(const std::filesystem::path& dir);
  // Rolls back, newest first, every applied migration above `target`.
  Status down_to(const std::filesystem::path& dir, int64_t target);

  // Every file of the folder with its state.
  Result<std::vector<MigrationStatus>> status(const std::filesystem::path& dir);
  // The same as a printable table: a header and one line per file.
  Result<std::string> status_listing(const std::filesystem::path& dir);

 private:
  struct Record {
    bool applied = false;
    std::string tstamp;
  };

  Result<bool> table_exists();
  // Whether the table is there afterwards: never created on a read-only
  // connection.
  Result<bool> ensure_table();
  // The newest record of every version.
  Result<std::vector<std::pair<int64_t, Record>>> newest_records();
  Status apply_pending(const std::filesystem::path& dir, int64_t target);
  Status roll_back_above(const std::filesystem::path& dir, int64_t target, bool one_step);
  Status run_file(const MigrationFile& file, bool up);
  void log(std::string_view line) const;

  sqlite3* db_;
  Sink progress_;
  bool verbose_ = false;
};

}  // namespace orbana::db
