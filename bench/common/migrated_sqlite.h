#pragma once
// A SQLite file in `dir` with the server's schema, for benchmarks that run
// real repositories. Header-only: bench folders include it by path.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/context.h"
#include "db/migrate_runner.h"
#include "db/sqlite.h"

namespace orbana::bench {

inline std::unique_ptr<db::Database> open_migrated_sqlite(const std::filesystem::path& dir,
                                                          const std::filesystem::path& source_dir) {
  auto db = db::open_sqlite((dir / "bench.db").string(), background());
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    return nullptr;
  }
  auto files = db::list_migrations(source_dir / "sql-change/v1.0.0/sqlite");
  if (!files) return nullptr;
  for (const auto& f : *files) {
    std::ifstream in(f.path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto script = db::parse_migration(text.str());
    if (!script || !(*db)->exec(background(), script->up)) {
      std::fprintf(stderr, "migration %s failed\n", f.name.c_str());
      return nullptr;
    }
  }
  return std::move(*db);
}

}  // namespace orbana::bench
