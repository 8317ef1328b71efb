// Runs the real migrate program in temp folders and checks what it prints,
// its exit status and the files it leaves behind.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The fixture gives a test its own temp root, spawns the built binary in the work folder inside
// it, waits for the exit and returns the status with both captured streams. Those streams are kept
// beside the work folder, so listings of it show just what the test and the program left there.
// Runs within a test share state through the files on disk alone, which makes the order of the
// calls part of the test. What a run did to a database is read back over a separate read-only
// SQLite connection.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The code stays -1 when the program could not be spawned or was ended by a signal, so it can't be
// mistaken for the 0 or 1 the tests expect.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// A file that can't be opened gives an empty string, so a missing file and an empty one look the
// same to the caller.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A table name migration: creates `table` on the way up, drops it on the way down.
std::string table_migration(const std::string& table) {
  // The name goes into the SQL unquoted, so it must be a plain identifier. SQLite fills in the id
  // itself, which lets later inserts name only v.
  return "-- +orbana Up\nCREATE TABLE " + table + " (id INTEGER PRIMARY KEY, v TEXT);\n-- +orbana Down\nDROP TABLE " +
         table + ";\n";
}

class MigrateTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters in place, so it needs this writable
    // string. root_ is set only once the folder exists.
    std::string tmpl = (fs::temp_directory_path() / "migrate-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "work");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The working folder of the program; relative paths below start here.
  fs::path work() const { return root_ / "work"; }

  void write(const fs::path& rel, const std::string& text) {
    fs::path p = work() / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // next run starts. Writing the same path again replaces its content.
    std::ofstream(p, std::ios::binary) << text;
  }

  // Blocks until the program ends. Output goes to files rather than pipes, so a long output can't
  // fill a pipe and stall the child while the test waits for it.
  Outcome migrate(const std::vector<std::string>& args) {
    fs::path out = root_ / "stdout", err = root_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the child before the exec: the test's own working folder stays as it is,
    // and a relative MIGRATE_BIN would be looked up from work().
    posix_spawn_file_actions_addchdir_np(&fa, work().c_str());
    // O_TRUNC drops the text of the previous run, since all runs of a test write to the same two
    // files.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The array borrows the character data of args, which outlives the spawn. The casts only
    // satisfy the C signature, and the closing null pointer marks the end of the list.
    std::vector<char*> argv{const_cast<char*>(MIGRATE_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome o;
    int rc = posix_spawn(&pid, MIGRATE_BIN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number instead of setting errno. ADD_FAILURE is used because
    // the ASSERT macros can't return from a function that yields a value.
    if (rc != 0) {
      ADD_FAILURE() << "spawn " << MIGRATE_BIN << ": " << std::strerror(rc);
      return o;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // WEXITSTATUS has a meaning only after a normal exit, so death by a signal is mapped to -1.
    // The files are read after the wait, when the child can no longer add to them.
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = slurp(out);
    o.err = slurp(err);
    return o;
  }

  // Three migrations creating two tables, the third only adding a row.
  void three_migrations(const std::string& dir = "sql") {
    write(fs::path(dir) / "00001_users.sql", table_migration("users"));
    write(fs::path(dir) / "00002_projects.sql", table_migration("projects"));
    write(fs::path(dir) / "00003_seed.sql",
          "-- +orbana Up\nINSERT INTO users (v) VALUES ('admin');\n-- +orbana Down\nDELETE FROM users;\n");
  }

  // Lists one level, folders included. The iterator gives no fixed order, so the names are sorted
  // to allow comparison with a literal list.
  std::vector<std::string> files_in(const fs::path& rel) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work() / rel)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
};

// Opens a database file for a check and runs one query returning text rows.
std::vector<std::string> query(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << db_path << ": " << sqlite3_errmsg(db);
    // SQLite usually hands out a handle even when opening fails. It carries the error message and
    // still has to be closed, in that order.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  // A failed prepare leaves stmt null: the loop is skipped, and finalizing a null statement does
  // nothing.
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    auto* t = sqlite3_column_text(stmt, 0);
    // An SQL NULL comes back as a null pointer, which can't build a string, so it is shown as the
    // word NULL.
    rows.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Matches a stamp such as "2031/02/03 04:05:06 " with its trailing blank. MatchesRegex compares
// the whole text, so patterns starting with this also demand that nothing comes before the stamp.
const char* const kLogPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST_F(MigrateTool, NoArgumentsReportsMissingDatabase) {
  auto o = migrate({});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "Current version: 0 (database not found)\n");

  o = migrate({"version", "--json"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "{\n  \"success\": true,\n  \"message\": \"database not found\"\n}\n");
  // Asking for the version must not create a database as a side effect.
  EXPECT_EQ(files_in("."), std::vector<std::string>{});
}

TEST_F(MigrateTool, UpInitializesMissingDatabaseWithoutBackup) {
  three_migrations();
  // --backup is given although there is no database yet. The run must succeed, create the missing
  // parent folders and leave a single file, with no backup next to it.
  auto o = migrate({"up", "--db", "data/sqlite/orbana.db", "--dir", "sql", "--backup", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "{\n"
            "  \"success\": true,\n"
            "  \"targetVersion\": 3,\n"
            "  \"migrations\": 3,\n"
            "  \"message\": \"initialized database with 3 tables (version 3)\"\n"
            "}\n");
  EXPECT_EQ(files_in("data/sqlite"), std::vector<std::string>{"orbana.db"});
  EXPECT_EQ(query(work() / "data/sqlite/orbana.db", "SELECT v FROM users"), std::vector<std::string>{"admin"});
  // Progress lines go to stderr, which is why the JSON on stdout can be compared as a whole.
  EXPECT_THAT(o.err, HasSubstr("applied 00003_seed.sql"));

  o = migrate({"version", "--db", "data/sqlite/orbana.db"});
  EXPECT_EQ(o.out, "Current version: 3\n");
  o = migrate({"version", "--db", "data/sqlite/orbana.db", "--json"});
  EXPECT_EQ(o.out, "{\n  \"success\": true,\n  \"currentVersion\": 3\n}\n");
}

TEST_F(MigrateTool, UpReportsNothingNeededAndLaterMigrations) {
  for (int v = 1; v <= 5; ++v)
    write("sql/0000" + std::to_string(v) + "_t.sql", table_migration("t" + std::to_string(v)));
  ASSERT_EQ(migrate({"up", "--db", "d.db", "--dir", "sql"}).code, 0);

  auto o = migrate({"up", "--db", "d.db", "--dir", "sql", "--json"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out,
            "{\n"
            "  \"success\": true,\n"
            "  \"currentVersion\": 5,\n"
            "  \"targetVersion\": 5,\n"
            "  \"message\": \"no migrations needed (version 5)\"\n"
            "}\n");

  // Files added after the database reached version 5 are picked up by the next run: 6 and 7 are
  // new, hence 2 versions, from 5 to 7.
  write("sql/00006_t.sql", table_migration("t6"));
  write("sql/00007_t.sql", table_migration("t7"));
  o = migrate({"up", "--db", "d.db", "--dir", "sql"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "✓ migrated 2 versions (5 -> 7)\n");
}

TEST_F(MigrateTool, TargetsBelowOneMeanAllUpAndOneDown) {
  three_migrations();
  // A negative target acts like no target. The one row in users proves that the third migration
  // ran too.
  auto o = migrate({"up", "--db", "d.db", "--dir", "sql", "--target", "-4"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(query(work() / "d.db", "SELECT COUNT(*) FROM users"), std::vector<std::string>{"1"});

  // For down, 0 doesn't mean roll back to nothing: a single step is taken, from 3 to 2.
  o = migrate({"down", "--db", "d.db", "--dir", "sql", "--target", "0", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "{\n  \"success\": true,\n  \"targetVersion\": 2\n}\n");

  // Version 3 is pending again here, so the answer shows that "2x" was read as 2. Had it counted
  // as 0, the third migration would have been applied.
  o = migrate({"up", "--db", "d.db", "--dir", "sql", "--target", "2x"});
  EXPECT_EQ(o.out, "✓ no migrations needed (version 2)\n");
  o = migrate({"down", "--db", "d.db", "--dir", "sql", "--target", "1"});
  EXPECT_EQ(migrate({"version", "--db", "d.db"}).out, "Current version: 1\n");
}

TEST_F(MigrateTool, DownInTextPrintsCheckMarkOnly) {
  three_migrations();
  ASSERT_EQ(migrate({"up", "--db", "d.db", "--dir", "sql"}).code, 0);
  auto o = migrate({"down", "--db", "d.db", "--dir", "sql", "--backup"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The message after the mark is empty, so the blank before the line end is part of the expected
  // output.
  EXPECT_EQ(o.out, "✓ \n");
  // The users table is still there but its row is gone: one step was undone, not all three.
  EXPECT_EQ(query(work() / "d.db", "SELECT COUNT(*) FROM users"), std::vector<std::string>{"0"});

  // The dry run answers in plain text even with --json, and speaks of one migration even with a
  // target.
  o = migrate({"down", "--db", "d.db", "--dir", "sql", "--dry-run", "--json", "--target", "1"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "Dry-run: would rollback one migration\n");
}

TEST_F(MigrateTool, FailuresInJsonAndText) {
  // One message serves both as part of a regular expression and as literal text, so a new case
  // must not contain characters that change meaning in a pattern. A dot is harmless, as it also
  // matches itself.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The file must exist, so that the run case without --db fails for the missing option and not
  // for a missing file.
  write("q.sql", "SELECT 1;");
  const std::vector<Case> cases = {
      {{"up", "--db", "d.db", "--dir", "nope"}, "迁移目录不存在: nope"},
      {{"up", "--db", "d.db"}, "需要指定 --version 或 --dir"},
      {{"up", "--dir", "."}, "需要指定 --db 参数"},
      {{"up", "--db", "", "--dir", ".", "--dry-run"}, "需要指定 --db 参数"},
      {{"down", "--dir", "."}, "需要指定 --db 参数"},
      {{"run", "--file", "q.sql"}, "需要指定 --db 参数"},
      {{"down", "--db", "missing.db", "--dir", "."}, "数据库不存在"},
      {{"run", "--db", "d.db"}, "需要指定 --file 参数"},
      {{"run", "--db", "d.db", "--file", "none.sql"}, "SQL 文件不存在: none.sql"},
  };
  for (const auto& c : cases) {
    // A copy, because --json is appended for the second run. The first run must put its error on
    // stderr and leave stdout empty; the second must put it on stdout as JSON.
    auto args = c.args;
    auto o = migrate(args);
    EXPECT_EQ(o.code, 1) << c.message;
    EXPECT_EQ(o.out, "") << c.message;
    EXPECT_THAT(o.err, MatchesRegex(std::string(kLogPrefix) + "Error: " + c.message + "\n")) << c.message;

    args.push_back("--json");
    o = migrate(args);
    EXPECT_EQ(o.code, 1) << c.message;
    EXPECT_EQ(o.out, "{\n  \"success\": false,\n  \"error\": \"" + c.message + "\"\n}\n") << c.message;
  }
  // None of them created a database anywhere.
  EXPECT_EQ(files_in("."), std::vector<std::string>{"q.sql"});
}

TEST_F(MigrateTool, BrokenMigrationStopsWithEarlierOnesApplied) {
  write("sql/00001_a.sql", table_migration("a"));
  // The CREATE succeeds before the SELECT fails. That b is absent afterwards shows the whole file
  // was rolled back, while a and version 1 from the earlier file stay.
  write("sql/00002_b.sql", "-- +orbana Up\nCREATE TABLE b (id INTEGER);\nSELECT * FROM nowhere;\n");
  auto o = migrate({"up", "--db", "d.db", "--dir", "sql", "--json"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out, HasSubstr("\"error\": \"迁移失败: 00002_b.sql: no such table: nowhere\""));
  EXPECT_EQ(query(work() / "d.db", "SELECT name FROM sqlite_master WHERE name IN ('a', 'b')"),
            std::vector<std::string>{"a"});
  EXPECT_EQ(migrate({"version", "--db", "d.db"}).out, "Current version: 1\n");
}

TEST_F(MigrateTool, RunDryRunPreviewsFirst500Bytes) {
  // The two sides of the limit: 500 bytes are shown whole without dots, 501 bytes are cut to 500
  // and get "...".
  std::string exact(500, 'a'), longer = std::string(500, 'b') + "c";
  write("exact.sql", exact);
  write("long.sql", longer);
  auto o = migrate({"run", "--db", "d.db", "--file", "exact.sql", "--dry-run"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "Dry-run: would execute exact.sql\nContent preview:\n" + exact + "\n");
  o = migrate({"run", "--db", "d.db", "--file", "long.sql", "--dry-run"});
  EXPECT_EQ(o.out, "Dry-run: would execute long.sql\nContent preview:\n" + std::string(500, 'b') + "...\n");
  o = migrate({"run", "--db", "d.db", "--file", "long.sql", "--dry-run", "--json"});
  EXPECT_EQ(o.out, "{\n  \"success\": true,\n  \"message\": \"dry-run: would execute SQL file\"\n}\n");
  EXPECT_FALSE(fs::exists(work() / "d.db"));
}

TEST_F(MigrateTool, RunExecutesWithoutTransactionOrVersionRecord) {
  write("scripts/ok.sql", "CREATE TABLE a (id INTEGER); INSERT INTO a VALUES (1);");
  auto o = migrate({"run", "--db", "db/d.db", "--file", "scripts/ok.sql"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "✓ executed SQL file: ok.sql\n");

  // Execution stops at the first error and keeps what came before: 2 is inserted, the second
  // statement fails and 4 is not reached, so the table holds 1 and 2.
  write("bad.sql", "INSERT INTO a VALUES (2); INSERT INTO missing VALUES (3); INSERT INTO a VALUES (4);");
  o = migrate({"run", "--db", "db/d.db", "--file", "bad.sql"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("Error: 执行 SQL 失败: no such table: missing"));
  EXPECT_EQ(query(work() / "db/d.db", "SELECT id FROM a ORDER BY id"), (std::vector<std::string>{"1", "2"}));
  // Running a loose script must not set up version tracking in the database.
  EXPECT_EQ(query(work() / "db/d.db", "SELECT COUNT(*) FROM sqlite_master WHERE name = 'schema_migrations'"),
            std::vector<std::string>{"0"});

  // A folder passes a check for existence but can't be read as a file, which leads to the read
  // error instead of the "not found" one.
  fs::create_directories(work() / "folder.sql");
  o = migrate({"run", "--db", "db/d.db", "--file", "folder.sql"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("Error: 读取文件失败: "));
}

TEST_F(MigrateTool, BackupIsNamedByTimeAndHoldsUncheckpointedPages) {
  three_migrations();
  // Stopping at 2 leaves one migration pending for the run that takes the backup.
  ASSERT_EQ(migrate({"up", "--db", "d.db", "--dir", "sql", "--target", "2"}).code, 0);

  // A writer in WAL mode keeps its last rows in the -wal file; a byte copy of
  // d.db alone would miss them.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((work() / "d.db").c_str(), &writer), SQLITE_OK);
  // Automatic checkpoints are off and the connection stays open during the run, because closing
  // the last connection would move the WAL content into d.db and the test would prove nothing.
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "INSERT INTO projects (v) VALUES ('in-wal');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  auto o = migrate({"up", "--db", "d.db", "--dir", "sql", "--backup", "-v"});
  // Closed before the assertions, so that a failing one can't return early and leave the
  // connection open.
  sqlite3_close(writer);
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_THAT(o.out, MatchesRegex("✓ migrated 1 versions \\(2 -> 3\\)\n  Backup: d\\.db\\.backup-[0-9]{8}-[0-9]{6}\n"));
  // Takes the text from the file name to the end of the output, including the newline, which
  // pop_back then removes.
  std::string name = o.out.substr(o.out.find("d.db.backup-"));
  name.pop_back();
  EXPECT_THAT(o.err, HasSubstr("备份已创建: d.db.backup-"));

  // The stamp is the local time of the run.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  EXPECT_THAT(name, StartsWith(std::string("d.db.backup-") + day));

  struct stat st {};
  ASSERT_EQ(stat((work() / name).c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions for comparison.
  EXPECT_EQ(st.st_mode & 0777, 0644);
  EXPECT_EQ(query(work() / name, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // This row existed only in the WAL, so finding it shows the backup went through SQLite's view of
  // the data.
  EXPECT_EQ(query(work() / name, "SELECT v FROM projects"), std::vector<std::string>{"in-wal"});
  // Taken before the migration ran.
  EXPECT_EQ(query(work() / name, "SELECT COUNT(*) FROM users"), std::vector<std::string>{"0"});
  EXPECT_EQ(query(work() / name, "SELECT MAX(version_id) FROM schema_migrations"), std::vector<std::string>{"2"});
}

TEST_F(MigrateTool, BackupThatCannotBeWrittenIsSkipped) {
  three_migrations();
  ASSERT_EQ(migrate({"up", "--db", "d.db", "--dir", "sql", "--target", "1"}).code, 0);
  // Occupy every backup name the next seconds can produce with a folder that
  // cannot be replaced.
  auto start = std::chrono::system_clock::now();
  // Covers 30 seconds from the start, which the run has to fall into. The file inside makes each
  // folder non-empty, so neither opening a file of that name nor renaming one over it can work.
  for (int s = 0; s < 30; ++s) {
    std::time_t t = std::chrono::system_clock::to_time_t(start + std::chrono::seconds(s));
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    write(std::string("d.db.backup-") + stamp + "/keep", "x");
  }
  auto o = migrate({"up", "--db", "d.db", "--dir", "sql", "--backup", "--verbose", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The failed backup is only logged, anywhere among the other lines. The migration goes ahead,
  // exits with 0 and leaves the backup path out of its JSON.
  EXPECT_THAT(o.err, MatchesRegex("(.*\n)*" + std::string(kLogPrefix) + "备份失败: [^\n]+\n(.*\n)*"));
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("backupPath")));
  EXPECT_THAT(o.out, HasSubstr("\"targetVersion\": 3"));
}

TEST_F(MigrateTool, DryRunUpCreatesNothing) {
  three_migrations();
  auto o = migrate({"up", "--db", "data/d.db", "--dir", "sql", "--dry-run", "--json"});
  EXPECT_EQ(o.code, 0);
  EXPECT_THAT(o.out, StartsWith("Dry-run: would migrate from version 0\n"));
  // The whole output has to match, so the pending third migration must be the last line.
  EXPECT_THAT(o.out, MatchesRegex("(.*\n)*    Pending +-- 00003_seed.sql\n"));
  EXPECT_FALSE(fs::exists(work() / "data"));

  // An existing database is only read: no version table appears in it.
  sqlite3* db = nullptr;
  // A database made without the tool has no version table. It must count as version 0, and the
  // table x must be the only one in it afterwards.
  ASSERT_EQ(sqlite3_open((work() / "plain.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE x (id INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  o = migrate({"up", "--db", "plain.db", "--dir", "sql", "--dry-run"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("Dry-run: would migrate from version 0\n"));
  EXPECT_EQ(query(work() / "plain.db", "SELECT name FROM sqlite_master"), std::vector<std::string>{"x"});

  ASSERT_EQ(migrate({"up", "--db", "plain.db", "--dir", "sql", "--target", "1"}).code, 0);
  o = migrate({"up", "--db", "plain.db", "--dir", "sql", "--dry-run"});
  EXPECT_THAT(o.out, StartsWith("Dry-run: would migrate from version 1\n"));
  // The literal run of blanks pins the column width, which the looser pattern above leaves open.
  EXPECT_THAT(o.out, HasSubstr("Pending                   -- 00002_projects.sql\n"));
  EXPECT_EQ(migrate({"version", "--db", "plain.db"}).out, "Current version: 1\n");
}

TEST_F(MigrateTool, StatusListsTheFolderDerivedFromVersion) {
  // The folder follows from --version: 1.2.0 leads to sql-change/v1.2.0/sqlite below the working
  // folder.
  three_migrations("sql-change/v1.2.0/sqlite");
  ASSERT_EQ(migrate({"up", "--db", "d.db", "--version", "1.2.0", "--target", "2"}).code, 0);

  auto o = migrate({"status", "--db", "d.db", "--version", "1.2.0"});
  EXPECT_EQ(o.code, 0);
  EXPECT_THAT(o.out, StartsWith("Current version: 2\n\nMigration status:\n"));
  // An applied migration shows its time and a pending one the word Pending. The two lines must
  // follow each other directly and end the output.
  EXPECT_THAT(o.out, MatchesRegex("(.*\n)*    [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} +-- 00002_projects.sql\n"
                                  "    Pending +-- 00003_seed.sql\n"));

  o = migrate({"status", "--db", "d.db"});
  EXPECT_EQ(o.out, "Current version: 2\n\n(Use --version to check pending migrations)\n");
  // Options without a command give the same answer as the version command.
  o = migrate({"--db", "d.db", "--json", "--version", "1.2.0"});
  EXPECT_EQ(o.out, "{\n  \"success\": true,\n  \"currentVersion\": 2\n}\n");
}

// The schema files shipped with the server: every version folder applies in
// order on a fresh file, and rolls back to nothing and forward again.
TEST_F(MigrateTool, ShippedMigrationsApplyAndRollBack) {
  fs::path shipped = fs::path(ORBANA_SOURCE_DIR) / "sql-change";
  std::vector<fs::path> folders;
  if (fs::exists(shipped)) {
    for (const auto& e : fs::directory_iterator(shipped)) {
      if (fs::is_directory(e.path() / "sqlite")) folders.push_back(e.path() / "sqlite");
    }
  }
  if (folders.empty()) GTEST_SKIP() << "no sql-change/v*/sqlite folders yet";
  // v1.10.0 comes after v1.9.0: compare the numbers, not the text.
  auto numbers = [](const fs::path& p) {
    std::vector<long> n;
    // The version is in the parent's name, as in v1.10.0/sqlite. substr(1) drops the leading v,
    // giving {1, 10, 0}, which the vector comparison places after {1, 9, 0}.
    std::istringstream s(p.parent_path().filename().string().substr(1));
    for (std::string part; std::getline(s, part, '.');) n.push_back(std::strtol(part.c_str(), nullptr, 10));
    return n;
  };
  std::sort(folders.begin(), folders.end(), [&](const auto& a, const auto& b) { return numbers(a) < numbers(b); });

  for (const auto& f : folders) {
    auto o = migrate({"up", "--db", "d.db", "--dir", f.string()});
    ASSERT_EQ(o.code, 0) << f << "\n" << o.err;
  }
  // Kept so that the second climb can be checked against the first without knowing the number.
  auto top = migrate({"version", "--db", "d.db"}).out;
  for (const auto& f : folders) {
    auto o = migrate({"status", "--db", "d.db", "--dir", f.string()});
    EXPECT_THAT(o.out, ::testing::Not(HasSubstr("Pending"))) << f;
  }
  // One step per migration file, newest folder first, down to version 0.
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    // The files only set the number of steps. Their order doesn't matter, because down without a
    // target undoes the latest version whichever file the loop is at.
    for (const auto& e : fs::directory_iterator(*f)) {
      if (e.path().extension() != ".sql") continue;
      auto o = migrate({"down", "--db", "d.db", "--dir", f->string()});
      ASSERT_EQ(o.code, 0) << e.path() << "\n" << o.err;
    }
  }
  EXPECT_EQ(migrate({"version", "--db", "d.db"}).out, "Current version: 0\n");
  // SQLite's own tables, such as sqlite_sequence, are left out since they can outlast the tables
  // that caused them. The version table is the one thing a full rollback leaves.
  EXPECT_EQ(query(work() / "d.db", "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
            std::vector<std::string>{"schema_migrations"});
  // Applying everything again on the rolled back file fails if a Down part left something behind
  // that its Up part creates.
  for (const auto& f : folders) ASSERT_EQ(migrate({"up", "--db", "d.db", "--dir", f.string()}).code, 0) << f;
  EXPECT_EQ(migrate({"version", "--db", "d.db"}).out, top);
}

}  // namespace
