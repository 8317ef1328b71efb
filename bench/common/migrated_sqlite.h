#pragma once
// A SQLite file with the server's schema, for benchmarks that run real
// repositories. Header-only: bench folders include it by path.

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "db/migrate_runner.h"
#include "db/sqlite.h"

namespace orbana::bench {

// Applies the shipped migrations to `file`, as the migrate tool does. The
// error text when it fails, else empty.
inline std::string migrate_sqlite_file(const std::string& file, const std::filesystem::path& source_dir) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    return "cannot open " + file;
  }
  db::MigrationRunner runner(raw, [](std::string_view) {});
  auto up = runner.up(source_dir / "sql-change" / "v1.0.0" / "sqlite");
  sqlite3_close(raw);
  return up ? std::string() : "migration failed: " + up.error().message();
}

// "bench.db" in `dir`, migrated and opened.
inline std::unique_ptr<db::Database> open_migrated_sqlite(const std::filesystem::path& dir,
                                                          const std::filesystem::path& source_dir) {
  const std::string file = (dir / "bench.db").string();
  if (auto error = migrate_sqlite_file(file, source_dir); !error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return nullptr;
  }
  auto db = db::open_sqlite(file, background());
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    return nullptr;
  }
  return std::move(*db);
}

}  // namespace orbana::bench
