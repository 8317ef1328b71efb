/*
 * Exercises the migration runner against real SQLite files and folders in temporary directories,
 * and the folder listing and the parser on their own. The fixture gives each test a fresh folder
 * and database and collects the progress lines. Its helpers inspect the database with their own
 * SQL, so a check does not go through the code being tested and does not create the version table
 * by accident. The last two tests run tables of good and bad input without a database.
 */
#include "db/migrate_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orbana::db {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Builds a well-formed file. The comment in front of the up marker makes each use also check that
// the parser lets comments stand there.
std::string migration(const std::string& up, const std::string& down) {
  return "-- a leading comment is fine\n" + std::string(kUpMarker) + "\n" + up + "\n" + std::string(kDownMarker) +
         "\n" + down + "\n";
}

std::string create_table(const std::string& t) {
  return migration("CREATE TABLE " + t + " (id INTEGER);", "DROP TABLE " + t + ";");
}

// Owns the folder and the connection for one test. Runners borrow db_, so they must not be used
// after TearDown.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "migrate-runner-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so afterwards `tmpl` holds the name of the
    // folder it made.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "sql";
    fs::create_directories(dir_);
    // A database on disk, not in memory, is what lets the read-only test open it through a second
    // connection.
    ASSERT_EQ(sqlite3_open((root_ / "test.db").c_str(), &db_), SQLITE_OK);
  }
  void TearDown() override {
    // The connection is closed before its file is deleted.
    sqlite3_close(db_);
    fs::remove_all(root_);
  }

  void write(const fs::path& dir, const std::string& name, const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(dir / name) << text;
  }
  void write(const std::string& name, const std::string& text) { write(dir_, name, text); }

  MigrationRunner runner() {
    // The callback captures the fixture, so all runners of one test add to the same list. Each
    // line is copied, as the view may not outlive the call.
    return MigrationRunner(db_, [this](std::string_view line) { progress_.emplace_back(line); });
  }

  bool has_table(const std::string& name) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    bool found = sqlite3_step(stmt) == SQLITE_ROW;
    sqlite3_finalize(stmt);
    return found;
  }

  // (version_id, is_applied) of every record in insertion order.
  std::vector<std::pair<int64_t, int64_t>> records() {
    std::vector<std::pair<int64_t, int64_t>> out;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "SELECT version_id, is_applied FROM schema_migrations ORDER BY id", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.emplace_back(sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // A failed ASSERT leaves just this helper; the calling test is marked failed but goes on.
  void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); }

  fs::path root_;
  fs::path dir_;
  sqlite3* db_ = nullptr;
  std::vector<std::string> progress_;
};

using Records = std::vector<std::pair<int64_t, int64_t>>;

TEST_F(RunnerTest, FirstUseCreatesTableWithVersionZero) {
  auto r = runner();
  EXPECT_EQ(r.current_version().value(), 0);
  // The second call finds the table and must not add another row, which the next check confirms.
  EXPECT_EQ(r.current_version().value(), 0);  // no second version 0 record
  EXPECT_EQ(records(), (Records{{0, 1}}));

  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db_, "SELECT tstamp FROM schema_migrations", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // The insert names no time stamp, so this is the column default, CURRENT_TIMESTAMP, in the form
  // "YYYY-MM-DD HH:MM:SS".
  EXPECT_THAT(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  sqlite3_finalize(stmt);
}

TEST_F(RunnerTest, UpAppliesPendingFilesInVersionOrder) {
  // Out of lexical order on purpose: 10 sorts before 9 as text.
  write("00010_c.sql", migration("INSERT INTO a VALUES (10);", "DELETE FROM a WHERE id = 10;"));
  write("9_b.sql", migration("INSERT INTO a VALUES (9);", "DELETE FROM a WHERE id = 9;"));
  write("00001_a.sql", create_table("a"));
  write("README.md", "not a migration");
  auto r = runner();
  // The text after << is evaluated only on failure, so the second `up` does not run when the first
  // succeeds.
  ASSERT_TRUE(r.up(dir_)) << r.up(dir_).error().message();
  EXPECT_EQ(r.current_version().value(), 10);
  // Rows come in insertion order, so this proves the order of application as well as the set of
  // versions.
  EXPECT_EQ(records(), (Records{{0, 1}, {1, 1}, {9, 1}, {10, 1}}));
  EXPECT_THAT(progress_, ::testing::Contains(HasSubstr("applied 00001_a.sql")));
  EXPECT_THAT(progress_.back(), HasSubstr("version 10"));

  // Cleared so that ElementsAre sees the second run alone and can demand exactly one line.
  progress_.clear();
  ASSERT_TRUE(r.up(dir_));
  EXPECT_EQ(records().size(), 4u);
  EXPECT_THAT(progress_, ::testing::ElementsAre(HasSubstr("no migrations to apply")));
}

TEST_F(RunnerTest, FailingFileIsUndoneAndEarlierFilesStay) {
  write("00001_a.sql", create_table("a"));
  // The first statement succeeds and the second fails, so table b exists inside the transaction
  // and has to be undone.
  write("00002_b.sql", migration("CREATE TABLE b (id INTEGER);\nINSERT INTO nowhere VALUES (1);", "DROP TABLE b;"));
  write("00003_c.sql", create_table("c"));
  auto r = runner();
  auto s = r.up(dir_);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("00002_b.sql: no such table: nowhere"));
  EXPECT_EQ(r.current_version().value(), 1);
  EXPECT_TRUE(has_table("a"));
  EXPECT_FALSE(has_table("b"));
  // File 3 is valid, but the run ends at the failure of file 2.
  EXPECT_FALSE(has_table("c"));
  EXPECT_EQ(sqlite3_get_autocommit(db_), 1);  // no transaction left open
}

TEST_F(RunnerTest, UpToStopsAtTarget) {
  for (int v = 1; v <= 3; ++v) write("0000" + std::to_string(v) + "_t.sql", create_table("t" + std::to_string(v)));
  auto r = runner();
  // Versions 1 and 2 are applied and the loop breaks at 3; the plain `up` afterwards picks up
  // there.
  ASSERT_TRUE(r.up_to(dir_, 2));
  EXPECT_EQ(r.current_version().value(), 2);
  EXPECT_FALSE(has_table("t3"));
  ASSERT_TRUE(r.up(dir_));
  EXPECT_EQ(r.current_version().value(), 3);
}

TEST_F(RunnerTest, DownRollsBackNewestThenDownToTarget) {
  for (int v = 1; v <= 4; ++v) write("0000" + std::to_string(v) + "_t.sql", create_table("t" + std::to_string(v)));
  auto r = runner();
  ASSERT_TRUE(r.up(dir_));

  ASSERT_TRUE(r.down(dir_));
  EXPECT_EQ(r.current_version().value(), 3);
  EXPECT_FALSE(has_table("t4"));
  EXPECT_TRUE(has_table("t3"));
  EXPECT_THAT(progress_, ::testing::Contains(HasSubstr("rolled back 00004_t.sql")));

  // Starts from version 3, rolls back 3 and then 2, and stops because 1 is not above the target.
  ASSERT_TRUE(r.down_to(dir_, 1));
  EXPECT_EQ(r.current_version().value(), 1);
  EXPECT_FALSE(has_table("t2"));
  EXPECT_TRUE(has_table("t1"));
  // The rows of versions 2 to 4 are deleted, not marked as unapplied.
  EXPECT_EQ(records(), (Records{{0, 1}, {1, 1}}));

  // A target above the current version succeeds without change; it does not apply anything upward.
  ASSERT_TRUE(r.down_to(dir_, 5));  // already below: nothing to do
  EXPECT_EQ(r.current_version().value(), 1);

  ASSERT_TRUE(r.down(dir_));
  // The call before brought the database to version 0, where a single step is an error.
  auto none = r.down(dir_);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("no migration to roll back"));
  EXPECT_EQ(records(), (Records{{0, 1}}));
}

TEST_F(RunnerTest, DownWithoutTheFileKeepsTheRecord) {
  write("00001_a.sql", create_table("a"));
  write("00002_b.sql", create_table("b"));
  auto r = runner();
  ASSERT_TRUE(r.up(dir_));
  // Without the file there is no down part to run, so the call must fail before it changes the
  // table or the record.
  fs::remove(dir_ / "00002_b.sql");
  auto s = r.down(dir_);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("no migration file of version 2"));
  EXPECT_EQ(r.current_version().value(), 2);
  EXPECT_TRUE(has_table("b"));
}

TEST_F(RunnerTest, CurrentVersionPassesOverVersionsWhoseNewestRecordIsNotApplied) {
  auto r = runner();
  // Called for its side effect: it creates the version table that the inserts below need.
  ASSERT_TRUE(r.current_version());
  // Read from the newest row back, 2 and 3 are met first as not applied, and their older applied
  // rows no longer count. That leaves 1.
  exec("INSERT INTO schema_migrations (version_id, is_applied) VALUES (1, 1), (2, 1), (3, 1), (3, 0), (2, 0)");
  EXPECT_EQ(r.current_version().value(), 1);
  // A newer applied row for 2 overrides the one marked not applied.
  exec("INSERT INTO schema_migrations (version_id, is_applied) VALUES (2, 1)");
  EXPECT_EQ(r.current_version().value(), 2);
}

TEST_F(RunnerTest, LaterFolderContinuesNumbering) {
  fs::path v1 = root_ / "v1.0.0", v2 = root_ / "v1.1.0";
  write(v1, "00001_a.sql", create_table("a"));
  write(v1, "00002_b.sql", create_table("b"));
  write(v2, "00003_c.sql", create_table("c"));
  auto r = runner();
  ASSERT_TRUE(r.up(v1));
  // Progress is kept in the database, not per folder, so the second folder continues from version
  // 2 although files 1 and 2 are absent from it.
  ASSERT_TRUE(r.up(v2));
  EXPECT_EQ(records(), (Records{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
  // The older folder has nothing newer to offer.
  ASSERT_TRUE(r.up(v1));
  EXPECT_EQ(records().size(), 4u);
}

TEST_F(RunnerTest, StatusListsAppliedPendingAndSkipped) {
  write("00001_a.sql", create_table("a"));
  write("00003_c.sql", create_table("c"));
  auto r = runner();
  ASSERT_TRUE(r.up(dir_));
  // Version 3 is current by now, so 2 falls below it and becomes Skipped, while 4 lies above it
  // and is Pending.
  write("00002_b.sql", create_table("b"));  // arrived after version 3
  write("00004_d.sql", create_table("d"));

  auto st = r.status(dir_);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->size(), 4u);
  std::vector<MigrationState> states;
  for (const auto& e : *st) states.push_back(e.state);
  EXPECT_EQ(states, (std::vector{MigrationState::Applied, MigrationState::Skipped, MigrationState::Applied,
                                 MigrationState::Pending}));
  EXPECT_FALSE((*st)[0].applied_at.empty());

  auto listing = r.status_listing(dir_);
  ASSERT_TRUE(listing);
  EXPECT_THAT(*listing, HasSubstr("Applied At"));
  EXPECT_THAT(*listing, HasSubstr((*st)[0].applied_at));
  // The pattern allows one or more blanks before the dashes, so it does not depend on the exact
  // column width.
  EXPECT_THAT(*listing, ::testing::ContainsRegex("Skipped \\(below current\\) +-- 00002_b.sql\n"));
  EXPECT_THAT(*listing, ::testing::ContainsRegex("Pending +-- 00004_d.sql\n"));

  // `up` leaves the skipped file alone.
  ASSERT_TRUE(r.up(dir_));
  // Applying 4 raises the current version and still does not go back for 2.
  EXPECT_FALSE(has_table("b"));
  EXPECT_TRUE(has_table("d"));
}

TEST_F(RunnerTest, ReadOnlyConnectionCreatesNothing) {
  exec("CREATE TABLE other (id INTEGER)");
  write("00001_a.sql", create_table("a"));
  sqlite3* ro = nullptr;
  ASSERT_EQ(sqlite3_open_v2((root_ / "test.db").c_str(), &ro, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // The sink drops its lines, so nothing goes to standard error.
  MigrationRunner r(ro, [](std::string_view) {});
  // The missing table reads as version 0 and not as an error; the last check, made through the
  // writable connection, shows that none was created.
  EXPECT_EQ(r.current_version().value(), 0);
  auto st = r.status(dir_);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)[0].state, MigrationState::Pending);
  sqlite3_close(ro);
  EXPECT_FALSE(has_table("schema_migrations"));
}

TEST(ListMigrations, BadFolders) {
  // `versions` is compared only when `error` is null; otherwise the message must contain `error`.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    const char* error;  // nullptr: lists fine
    std::vector<int64_t> versions;
  };
  // "1.sql" lacks the underscore and "00002_.sql" lacks a name. "00001_a.sql" and "1_b.sql" clash
  // because leading zeros do not count. The long row of nines exceeds 9223372036854775807, the
  // largest int64_t.
  const std::vector<Case> cases = {
      {"other names ignored",
       {"00001_a.sql", "1.sql", "a_1.sql", "00002_.sql", "00003_b.sql.bak", "notes.txt"},
       nullptr,
       {1}},
      {"same version twice", {"00001_a.sql", "1_b.sql"}, "duplicate migration version 1", {}},
      {"version zero", {"00000_a.sql"}, "must be above 0", {}},
      {"version too large", {"99999999999999999999_a.sql"}, "out of range", {}},
  };
  for (const auto& c : cases) {
    std::string tmpl = (fs::temp_directory_path() / "migrate-list-XXXXXX").string();
    // Each case gets its own folder, so files of one case cannot show up in the next.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    for (const auto& f : c.files) std::ofstream(fs::path(tmpl) / f) << create_table("x");
    auto files = list_migrations(tmpl);
    if (c.error == nullptr) {
      ASSERT_TRUE(files) << c.name << ": " << files.error().message();
      std::vector<int64_t> versions;
      for (const auto& f : *files) versions.push_back(f.version);
      EXPECT_EQ(versions, c.versions) << c.name;
    } else {
      ASSERT_FALSE(files) << c.name;
      EXPECT_THAT(files.error().message(), HasSubstr(c.error)) << c.name;
    }
    fs::remove_all(tmpl);
  }
  // A folder that does not exist is an error, not an empty list.
  EXPECT_FALSE(list_migrations("/nonexistent/migrations"));
}

TEST(ParseMigration, SplitsPartsAndRejectsMisplacedMarkers) {
  // The input has a comment, a blank line and an up marker with blanks around it and a "\r" behind
  // it. None of these may reach the up part.
  auto ok = parse_migration(
      "-- header\n\n  -- +orbana Up  \r\nCREATE TABLE a (id INTEGER);\n-- +orbana Down\nDROP TABLE a;\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->up, "CREATE TABLE a (id INTEGER);\n");
  EXPECT_EQ(ok->down, "DROP TABLE a;\n");

  // Leaves out the down marker and the final line break: the down part is empty and the up part
  // gains the break.
  auto up_only = parse_migration("-- +orbana Up\nSELECT 1;");
  ASSERT_TRUE(up_only);
  EXPECT_EQ(up_only->up, "SELECT 1;\n");
  EXPECT_EQ(up_only->down, "");

  // The first and third inputs hold the same stray statement. Without an up marker the missing
  // marker is reported; with one, the statement before it is.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"CREATE TABLE a (id INTEGER);\n", "no \"-- +orbana Up\" marker"},
      {"-- +orbana Down\nDROP TABLE a;\n-- +orbana Up\n", "before"},
      {"CREATE TABLE a (id INTEGER);\n-- +orbana Up\n", "statement before"},
      {"-- +orbana Up\n-- +orbana Down\n-- +orbana Down\n", "more than one"},
      {"-- +orbana Up\n-- +orbana Down\n-- +orbana Up\n", "more than one"},
  };
  for (const auto& [text, error] : bad) {
    auto r = parse_migration(text);
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error().message(), HasSubstr(error)) << text;
  }
}

}  // namespace
}  // namespace orbana::db
