// One suite, run against a temp SQLite file and against the MariaDB that
// scripts/peers starts.

#include "db/database.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "base/context.h"
#include "db/store.h"
#include "db/store_error.h"
#include "db/test_peers.h"
#include "db/time_forms.h"
#include "log/logger.h"
#include "log/test_memory_sink.h"

namespace orbana::db {
namespace {

using namespace std::chrono_literals;
using testing::ScratchMySqlDatabase;

enum class Backend { Sqlite, Mysql };

// Opens a fresh database with one empty table, vals, for each test, so tests can use fixed ids and
// count all rows. The parameter picks the engine.
class DatabaseTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    config::DatabaseConfig cfg;
    if (GetParam() == Backend::Sqlite) {
      // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/orbana-db-test.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      cfg.type = "sqlite";
      cfg.path = (dir_ / "test.db").string();
    } else {
      ORBANA_NEED_PEER(testing::mysql_available(), "MariaDB");
      scratch_.emplace();
      ASSERT_TRUE(scratch_->ok()) << scratch_->error();
      cfg.type = "mysql";
      cfg.mysql.host = testing::env("ORBANA_TEST_MYSQL_SOCKET");
      cfg.mysql.username = testing::env("ORBANA_TEST_MYSQL_USER");
      cfg.mysql.password = testing::env("ORBANA_TEST_MYSQL_PASSWORD");
      cfg.mysql.database = scratch_->name();
      cfg.mysql.ApplyDefaults();
    }
    auto db = new_db(cfg, logger_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    EXPECT_EQ(db_->type(), cfg.type);
    const bool my = GetParam() == Backend::Mysql;
    // The same columns in each engine's own types. DATETIME(6) keeps the microseconds that the
    // time test compares; SQLite holds the time as text. Only s is declared NOT NULL, so the other
    // value columns can be left out of an insert.
    ASSERT_TRUE(db_->exec(ctx_, my ? "CREATE TABLE vals (id BIGINT PRIMARY KEY, s TEXT NOT NULL, i BIGINT, r DOUBLE, "
                                     "b BOOLEAN, bl LONGBLOB, tm DATETIME(6) NULL, n TEXT NULL)"
                                   : "CREATE TABLE vals (id INTEGER PRIMARY KEY, s TEXT NOT NULL, i INTEGER, r REAL, "
                                     "b BOOLEAN, bl BLOB, tm TEXT, n TEXT)"));
  }

  void TearDown() override {
    // The handle goes before the directory that holds its file. dir_ stays empty for MySQL, where
    // there is nothing to remove.
    db_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // `where` is put into the SQL as it stands, so pass a fixed condition. A failed read gives -1,
  // which no real count equals.
  std::int64_t count(std::string_view where = "1 = 1") {
    auto row = db_->query_one(ctx_, "SELECT COUNT(*) FROM vals WHERE " + std::string(where));
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->get<std::int64_t>(0).value_or(-1) : -1;
  }

  // A statement that runs until it is stopped.
  std::string endless_query() const {
    // The sleep is far longer than the 5 s the deadline test allows. The recursion has no end, and
    // max(x) needs all of its rows, so it never yields a result.
    return GetParam() == Backend::Mysql
               ? "SELECT SLEEP(30)"
               : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c";
  }

  // Declared before logger_, whose initializer uses it: members are initialized in the order they
  // are declared.
  std::shared_ptr<log::testing::MemorySink> log_ = std::make_shared<log::testing::MemorySink>();
  std::shared_ptr<log::Logger> logger_ = std::make_shared<log::Logger>(
      log::Level::Debug, std::vector<log::Output>{{log_, log::Encoding::Json}}, log_);
  ContextPtr ctx_ = background();
  std::filesystem::path dir_;
  std::optional<ScratchMySqlDatabase> scratch_;
  // Declared after scratch_, so it would be destroyed first even without TearDown, while the
  // scratch database still exists.
  std::unique_ptr<Database> db_;
};

TEST_P(DatabaseTest, BindsAndReadsEveryType) {
  const Time when = Time(std::chrono::seconds(1772330400)) + 123456us;                 // 2026-03-01 02:00:00.123456 UTC
  const std::string text = "h\xC3\xA9llo, \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80";  // needs utf8mb4
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  const std::string bytes("\x00\xff\x01 raw", 6);
  const std::optional<std::string> present = "present";
  const std::optional<Time> no_time;

  ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO vals (id, s, i, r, b, bl, tm, n) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", 1, text,
                        std::numeric_limits<std::int64_t>::max(), 3.25, true, Blob{bytes}, when, present));
  // The other extremes: the lowest integer, a negative fraction, empty text and empty bytes. NULL
  // is bound in two ways, as an empty optional with a type and as a bare nullopt.
  ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO vals (id, s, i, r, b, bl, tm, n) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", 2,
                        std::string_view(""), std::numeric_limits<std::int64_t>::min(), -0.5, false, Blob{""}, no_time,
                        std::nullopt));

  auto rows = db_->query(ctx_, "SELECT id, s, i, r, b, bl, tm, n FROM vals ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->columns()[6], "tm");

  std::int64_t id = 0, i = 0;
  std::string s, bl;
  double r = 0;
  bool b = false;
  SQLiteTimeScanner tm;
  std::optional<std::string> n;
  ASSERT_TRUE((*rows)[0].scan(id, s, i, r, b, bl, tm, n));
  EXPECT_EQ(s, text);
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(r, 3.25);
  EXPECT_TRUE(b);
  EXPECT_EQ(bl, bytes);
  EXPECT_TRUE(tm.valid);
  EXPECT_EQ(tm.time, when);
  // The same column read directly as a Time must agree with what the scanner made of it.
  EXPECT_EQ((*rows)[0].get<Time>(6).value_or(kZeroTime), when);
  EXPECT_EQ(n, present);

  // Scans into the variables that still hold the first row, so the checks on tm and n also show
  // that NULL clears an earlier value.
  ASSERT_TRUE((*rows)[1].scan(id, s, i, r, b, bl, tm, n));
  EXPECT_EQ(s, "");
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r, -0.5);
  EXPECT_FALSE(b);
  EXPECT_EQ(bl, "");
  EXPECT_FALSE(tm.valid);
  EXPECT_FALSE(n.has_value());
  // Empty text and empty bytes are values, not NULL.
  EXPECT_EQ(count("id = 2 AND s IS NOT NULL AND bl IS NOT NULL AND tm IS NULL"), 1);
}

TEST_P(DatabaseTest, NullIntoARequiredFieldIsAnErrorNamingTheColumn) {
  // n, i and b are left out of the insert and are therefore NULL.
  ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO vals (id, s) VALUES (?, ?)", 1, "x"));
  auto row = db_->query_one(ctx_, "SELECT id, n, i, b FROM vals");
  ASSERT_TRUE(row);

  auto text = row->get<std::string>(1);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "sql: Scan error on column index 1, name \"n\": converting NULL to string is unsupported");
  auto number = row->get<std::int64_t>(2);
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().message().find("name \"i\": converting NULL to int64"), std::string::npos);
  EXPECT_FALSE(row->get<bool>(3));

  // An optional field takes the same NULLs as an empty value.
  EXPECT_EQ(row->get<std::optional<std::string>>(1).value(), std::nullopt);
  EXPECT_EQ(row->get<std::optional<std::int64_t>>(2).value(), std::nullopt);

  std::int64_t id;
  std::string n;
  std::optional<std::int64_t> i;
  std::optional<bool> b;
  // id reads well; n is a plain string and fails first, so the error names index 1 although i and
  // b are NULL too.
  auto s = row->scan(id, n, i, b);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("column index 1"), std::string::npos);
  EXPECT_FALSE(row->scan(id, i));  // two fields for four columns

  // Booleans read from 1 and 0 only.
  auto two = db_->query_one(ctx_, "SELECT 2");
  ASSERT_TRUE(two);
  auto flag = two->get<bool>(0);
  ASSERT_FALSE(flag);
  EXPECT_NE(flag.error().message().find("couldn't convert 2 into type bool"), std::string::npos);
}

TEST_P(DatabaseTest, MissingRowAndRowsAffected) {
  auto none = db_->query_one(ctx_, "SELECT id FROM vals WHERE id = ?", 99);
  ASSERT_FALSE(none);
  EXPECT_TRUE(is_no_rows(none.error()));
  EXPECT_EQ(none.error().message(), kNoRowsText);
  // is_no_rows goes by the error's kind, so the text may gain a prefix as long as wrap keeps the
  // kind.
  Error wrapped = wrap("failed to find project", none.error());
  EXPECT_EQ(wrapped.message(), "failed to find project: sql: no rows in result set");
  EXPECT_TRUE(is_no_rows(wrapped));

  for (int id = 1; id <= 3; ++id)
    ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO vals (id, s, r) VALUES (?, ?, ?)", id, "x", 1.0));
  // Matches ids 2 and 3 and really changes both, from 1.0 to 2.0, so the count is 2 whether an
  // engine counts rows matched or rows changed.
  auto updated = db_->exec(ctx_, "UPDATE vals SET r = r + 1 WHERE id >= ?", 2);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->rows_affected, 2);
  auto deleted = db_->exec(ctx_, "DELETE FROM vals WHERE id = ?", 99);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->rows_affected, 0);

  // Id 1 is already there from the loop, so the primary key refuses it.
  auto dup = db_->exec(ctx_, "INSERT INTO vals (id, s) VALUES (?, ?)", 1, "again");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(is_conflict(dup.error())) << dup.error().message();

  // A wrong number of arguments is refused before anything runs.
  auto bad = db_->exec(ctx_, "UPDATE vals SET s = ? WHERE id = ?", "only one");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sql: expected 2 arguments, got 1");
}

TEST_P(DatabaseTest, TransactionsCommitAndRollBack) {
  {
    // Each transaction has a block of its own, so it is gone before count() goes through the
    // handle; with SQLite it would still be holding the one writer connection.
    auto tx = db_->begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(tx->exec(ctx_, "INSERT INTO vals (id, s) VALUES (?, ?)", 10, "kept"));
    // A failed statement leaves the transaction usable.
    EXPECT_FALSE(tx->exec(ctx_, "INSERT INTO vals (id, s) VALUES (?, ?)", 10, "duplicate"));
    ASSERT_TRUE(tx->exec(ctx_, "INSERT INTO vals (id, s) VALUES (?, ?)", 11, "kept"));
    auto inside = tx->query_one(ctx_, "SELECT COUNT(*) FROM vals");
    ASSERT_TRUE(inside);
    // Rows 10 and 11, seen before the commit; the refused duplicate added nothing.
    EXPECT_EQ(inside->get<std::int64_t>(0).value(), 2);
    ASSERT_TRUE(tx->commit());
    // commit() has emptied the Tx, so it answers by itself and the DELETE never reaches the
    // engine. The count of 2 further down confirms it.
    auto after = tx->exec(ctx_, "DELETE FROM vals");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), kTxDoneText);
  }
  {
    auto tx = db_->begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec(ctx_, "INSERT INTO vals (id, s) VALUES (?, ?)", 20, "rolled back"));
    ASSERT_TRUE(tx->rollback());
    EXPECT_FALSE(tx->commit());
  }
  {
    auto tx = db_->begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec(ctx_, "INSERT INTO vals (id, s) VALUES (?, ?)", 30, "dropped"));
  }  // destroyed without commit
  // The two counts together show that only rows 10 and 11 are left: 20 was rolled back and 30 was
  // dropped with its transaction.
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(count("id IN (10, 11)"), 2);

  // A transaction whose context ended is not committed.
  auto [ctx, cancel] = with_cancel(ctx_);
  auto tx = db_->begin(ctx);
  ASSERT_TRUE(tx);
  // Runs under ctx_, not ctx, so the context that ends below is the transaction's own and not the
  // statement's.
  ASSERT_TRUE(tx->exec(ctx_, "INSERT INTO vals (id, s) VALUES (?, ?)", 40, "late"));
  cancel();
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_TRUE(is_cancelled(committed.error()));
  // tx is still in scope here, but the failed commit has already ended it and given its connection
  // back.
  EXPECT_EQ(count("id = 40"), 0);
}

TEST_P(DatabaseTest, DeadlineStopsARunningStatement) {
  auto [ctx, cancel] = with_timeout(ctx_, 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = db_->query(ctx, endless_query());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_deadline(r.error())) << r.error().message();
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  // Well above the 300 ms deadline to allow for a slow machine, and well below the 30 s sleep, so
  // a statement that merely ran to its end would fail here.
  EXPECT_LT(took, 5s);
  cancel();

  // Cancelled from another thread while it runs.
  auto [ctx2, cancel2] = with_cancel(ctx_);
  // The cancel function is copied into the thread. The 200 ms give the query time to start, so
  // that it is stopped while running and not refused beforehand.
  std::thread canceller([&, c = cancel2] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto r2 = db_->query(ctx2, endless_query());
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(is_cancelled(r2.error())) << r2.error().message();

  // The handle goes on working, and an ended context fails before running.
  auto one = db_->query_one(ctx_, "SELECT 1");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->get<std::int64_t>(0).value(), 1);
  // ctx2 was cancelled above. The final count of 0 shows that the insert did not run.
  auto early = db_->exec(ctx2, "INSERT INTO vals (id, s) VALUES (?, ?)", 1, "x");
  ASSERT_FALSE(early);
  EXPECT_TRUE(is_cancelled(early.error()));
  EXPECT_EQ(count(), 0);
}

// The store's own failures answer with a short text of ours, the same on
// both stores, keep their kind, and leave the driver's words, never a bound
// value, in the log.
TEST_P(DatabaseTest, StoreFailuresAnswerOurShortTextAndLogTheDriversWords) {
  const bool my = GetParam() == Backend::Mysql;
  // Bound as a value in each case below, and then looked for in the log, where it must not turn
  // up.
  const std::string secret = "sk-bound-secret";
  // A store with no room left: a table past its size on MySQL, a file past
  // its page limit on SQLite (the limit is the writer connection's own).
  auto fill = [&]() -> Result<ExecResult> {
    if (my) {
      // Both statements go in one exec without arguments, so the session's size limit holds on the
      // connection that creates the table.
      auto made = db_->exec(ctx_, "SET SESSION max_heap_table_size = 16384; "
                                  "CREATE TABLE roomless (v VARCHAR(2000) NOT NULL) ENGINE=MEMORY");
      if (!made) return tl::unexpected(made.error());
    } else {
      auto made = db_->exec(ctx_, "CREATE TABLE roomless (v TEXT NOT NULL)");
      if (!made) return tl::unexpected(made.error());
      auto pages = db_->query_one(ctx_, "PRAGMA page_count");
      if (!pages) return tl::unexpected(pages.error());
      // The limit is the file's present size, so the first insert that needs a new page fails.
      auto cap = db_->query(ctx_, "PRAGMA max_page_count = " + std::to_string(pages->get<std::int64_t>(0).value()));
      if (!cap) return tl::unexpected(cap.error());
    }
    // Bounded so that a store that never fills ends the loop: 10000 rows of 1015 bytes are about
    // 10 MB, far above either limit. The failure returned after the loop does not carry the
    // expected text, so the case would fail.
    for (int i = 0; i < 10000; ++i) {
      auto r = db_->exec(ctx_, "INSERT INTO roomless (v) VALUES (?)", std::string(1000, 'x') + secret);
      if (!r) return r;
    }
    return fail("the store never filled");
  };
  // run() does its own setup and returns the failure under test. A setup step that fails is
  // returned the same way and then shows up as a wrong kind or text.
  struct Case {
    std::string what;
    std::function<Result<ExecResult>()> run;
    ErrorKind kind;
    std::string_view text;
    std::string statement, sqlite_words, mysql_words;
  };
  const std::vector<Case> cases = {
      {"unique key taken",
       [&]() -> Result<ExecResult> {
         auto made = db_->exec(ctx_, "CREATE TABLE tokens (k VARCHAR(64) PRIMARY KEY)");
         if (!made) return made;
         auto first = db_->exec(ctx_, "INSERT INTO tokens (k) VALUES (?)", secret);
         if (!first) return first;
         // The same key a second time. MySQL's message quotes the offending value, which is why
         // the expected words have a "?" in its place; SQLite's names only the column.
         return db_->exec(ctx_, "INSERT INTO tokens (k) VALUES (?)", secret);
       },
       ErrorKind::Conflict, kStoreConflictText, "INSERT INTO tokens", "UNIQUE constraint failed: tokens.k",
       "Duplicate entry '?' for key"},
      {"store full", fill, ErrorKind::Unavailable, kStoreUnavailableText, "INSERT INTO roomless",
       "database or disk is full", "is full"},
      {"missing table",
       [&]() -> Result<ExecResult> {
         // A query gives rows, not an ExecResult, so its error is moved into the type the table of
         // cases uses. An unexpected success becomes a failure with another text.
         auto r = db_->query(ctx_, "SELECT id FROM nowhere WHERE s = ?", secret);
         if (r) return fail("read a table that is not there");
         return tl::unexpected(r.error());
       },
       ErrorKind::Internal, kStoreErrorText, "SELECT FROM nowhere", "no such table: nowhere", "doesn't exist"},
  };
  for (const auto& c : cases) {
    // Takes out what earlier cases logged, so the entries counted below belong to this one.
    log_->take();
    auto r = c.run();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.text) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << to_string(r.error().kind());
    const auto entries = log_->entries();
    // Exactly one entry: the setup statements log nothing, and the failure is logged once.
    ASSERT_EQ(entries.size(), 1u) << c.what << ": " << log_->text();
    EXPECT_EQ(entries[0].value("msg", ""), "Database statement failed") << entries[0];
    EXPECT_EQ(entries[0].value("statement", ""), c.statement) << entries[0];
    EXPECT_NE(entries[0].value("error", "").find(my ? c.mysql_words : c.sqlite_words), std::string::npos)
        << c.what << ": " << entries[0];
    // Searches the whole log text, not just the error field, so a bound value in any field is
    // caught.
    EXPECT_EQ(log_->text().find(secret), std::string::npos) << c.what << ": " << log_->text();
  }
}

// The name function ends each test's name in Sqlite or Mysql in place of a number.
INSTANTIATE_TEST_SUITE_P(Backends, DatabaseTest, ::testing::Values(Backend::Sqlite, Backend::Mysql),
                         [](const auto& info) { return info.param == Backend::Sqlite ? "Sqlite" : "Mysql"; });

}  // namespace
}  // namespace orbana::db
