#pragma once
// For repository tests: a fresh, fully migrated database per test, on SQLite
// and on MySQL.
//
//   class ThreadRepoTest : public orbana::repo::testing::RepoTest {};
//   TEST_P(ThreadRepoTest, ...) { repo::ThreadRepository r(base()); ... r.create(ctx(), t) ... }
//   ORBANA_REPO_TEST_SUITE(ThreadRepoTest);
//
// SQLite: the real `migrate` program applies sql-change/v1.0.0/sqlite once
// per test binary into a template file; every test gets a copy of it.
// MySQL: a scratch database of the peers that scripts/peers starts, with every
// up part of sql-change/v1.0.0/mysql applied in version order. Without the
// peers the MySQL instance is skipped, or fails when CI is "true".

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/test_env.h"
#include "base/uuid.h"
#include "db/database.h"
#include "db/migrate_runner.h"
#include "db/mysql.h"
#include "db/sqlite.h"
#include "db/store.h"
#include "db/test_peers.h"

#ifndef ORBANA_MIGRATE_BIN
#error "repo tests need ORBANA_MIGRATE_BIN, the path of the built migrate program"
#endif
#ifndef ORBANA_SOURCE_DIR
#error "repo tests need ORBANA_SOURCE_DIR, the source tree holding sql-change"
#endif

extern char** environ;

namespace orbana::repo::testing {

namespace fs = std::filesystem;

inline fs::path schema_dir(std::string_view dialect) {
  return fs::path(ORBANA_SOURCE_DIR) / "sql-change" / "v1.0.0" / std::string(dialect);
}

inline std::string read_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using ::orbana::testing_support::TempDir;

// Runs `migrate up` on the SQLite file `db`, its output to `log`. Returns
// the error text, empty on success.
inline std::string run_migrate_up(const fs::path& db, const fs::path& log) {
  const std::string dir = schema_dir("sqlite").string();
  std::vector<std::string> args{ORBANA_MIGRATE_BIN, "up", "--db", db.string(), "--dir", dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, ORBANA_MIGRATE_BIN, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::string("cannot start ") + ORBANA_MIGRATE_BIN + ": " + std::strerror(rc);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "migrate up failed: " + read_file_text(log);
  return {};
}

// Names what a migrated file was made from: the migrate program and every
// schema file, by name, size and modification time. Empty when one of them
// cannot be read.
inline std::string sqlite_template_key() {
  std::uint64_t h = 14695981039346656037ull;
  const auto mix = [&h](std::string_view s) {
    for (const unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xff;
    h *= 1099511628211ull;
  };
  const auto stamp = [&mix](const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    mix(p.string());
    mix(std::to_string(st.st_size));
    mix(std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    return true;
  };
  if (!stamp(ORBANA_MIGRATE_BIN)) return {};
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(schema_dir("sqlite"), ec)) files.push_back(e.path());
  if (ec) return {};
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    if (!stamp(f)) return {};
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// The migrated SQLite file every test copies. ctest runs each test in a
// process of its own, so the file is kept in the build folder under the key
// of what made it and made once, under a lock, by the first test that finds
// none; without a build folder it is made once per process. Holds the error
// text when that failed.
struct SqliteTemplate {
  std::unique_ptr<TempDir> dir;
  fs::path file;
  std::string error;
};

inline const SqliteTemplate& sqlite_template() {
  static const SqliteTemplate t = [] {
    SqliteTemplate out;
#ifdef ORBANA_TEST_BIN_DIR
    if (const std::string key = sqlite_template_key(); !key.empty()) {
      const fs::path shared = fs::path(ORBANA_TEST_BIN_DIR) / "sqlite-template";
      std::error_code ec;
      fs::create_directories(shared, ec);
      const fs::path file = shared / (key + ".db");
      const int lock = ::open((shared / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (!ec && lock >= 0 && ::flock(lock, LOCK_EX) == 0) {
        if (!fs::exists(file)) {
          const fs::path partial = shared / (key + ".partial.db");
          fs::remove(partial, ec);
          out.error = run_migrate_up(partial, shared / (key + ".log"));
          if (out.error.empty()) fs::rename(partial, file, ec);
          if (out.error.empty() && ec) out.error = "cannot keep the migrated file: " + ec.message();
        }
        ::close(lock);
        out.file = file;
        return out;
      }
      if (lock >= 0) ::close(lock);
    }
#endif
    out.dir = std::make_unique<TempDir>("orbana-repo-tmpl");
    if (out.dir->path().empty()) {
      out.error = "cannot create a temp folder";
      return out;
    }
    out.file = out.dir->path() / "template.db";
    out.error = run_migrate_up(out.file, out.dir->path() / "migrate.log");
    return out;
  }();
  return t;
}

// Applies every up part of the MySQL migrations, in version order.
inline Status migrate_mysql(db::Database& d) {
  auto files = db::list_migrations(schema_dir("mysql"));
  if (!files) return tl::unexpected(files.error());
  for (const auto& f : *files) {
    auto script = db::parse_migration(read_file_text(f.path));
    if (!script) return fail_wrap(f.name, script.error());
    if (auto r = d.exec(background(), script->up); !r) return fail_wrap(f.name, r.error());
  }
  return {};
}

// The test's parameter is the database type: "sqlite" or "mysql".
class RepoTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      const auto& t = sqlite_template();
      ASSERT_TRUE(t.error.empty()) << t.error;
      dir_ = std::make_unique<TempDir>("orbana-repo");
      ASSERT_FALSE(dir_->path().empty());
      const fs::path file = dir_->path() / "orbana.db";
      std::error_code ec;
      fs::copy_file(t.file, file, ec);
      ASSERT_FALSE(ec) << ec.message();
      auto d = db::open_sqlite(file.string(), background());
      ASSERT_TRUE(d) << d.error().message();
      db_ = std::move(*d);
    } else {
      ORBANA_NEED_PEER(db::testing::mysql_available(), "MySQL (ORBANA_TEST_MYSQL_SOCKET)");
      scratch_ = std::make_unique<db::testing::ScratchMySqlDatabase>();
      ASSERT_TRUE(scratch_->ok()) << scratch_->error();
      auto d = db::open_mysql(scratch_->options(), background());
      ASSERT_TRUE(d) << d.error().message();
      db_ = std::move(*d);
      auto m = migrate_mysql(*db_);
      ASSERT_TRUE(m) << m.error().message();
    }
  }

  void TearDown() override {
    if (db_) db_->close();
    db_.reset();
    scratch_.reset();
    dir_.reset();
  }

  bool is_sqlite() const { return GetParam() == "sqlite"; }
  bool is_mysql() const { return GetParam() == "mysql"; }
  const std::string& db_type() const { return GetParam(); }
  db::Database& db() { return *db_; }
  db::BaseRepository base() { return db::BaseRepository{*db_, GetParam()}; }
  static ContextPtr ctx() { return background(); }

  // Runs a statement that must succeed (prerequisite rows, damage for
  // negative tests).
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto r = db_->exec(ctx(), sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // One value of a one-row query, as the database hands it back.
  template <class T, class... A>
  T query_value(std::string_view sql, const A&... args) {
    auto row = db_->query_one(ctx(), sql, args...);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().message());
    if (!row) return T{};
    auto v = row->template get<T>(0);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message());
    return v ? *v : T{};
  }

  // How many rows `table` holds.
  std::int64_t rows(std::string_view table) {
    return query_value<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table));
  }

  // A minimal agent run row, which content blocks and human tasks refer to.
  // Returns its id.
  std::string insert_invocation_row(const std::string& thread_id = new_id(), std::string id = new_id()) {
    const auto now = std::chrono::system_clock::now();
    exec("INSERT INTO agent_invocations (id, thread_id, agent_config_id, role, status, input, output, created_at) "
         "VALUES (?, ?, ?, 'developer', 'running', '', '', ?)",
         id, thread_id, new_id(), now);
    return id;
  }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<db::testing::ScratchMySqlDatabase> scratch_;
  std::unique_ptr<db::Database> db_;
};

}  // namespace orbana::repo::testing

// Runs every TEST_P of `suite` once per database type.
#define ORBANA_REPO_TEST_SUITE(suite)                                              \
  INSTANTIATE_TEST_SUITE_P(Db, suite, ::testing::Values("sqlite", "mysql"),        \
                           [](const ::testing::TestParamInfo<std::string>& info) { \
                             return info.param;                                    \
                           })
