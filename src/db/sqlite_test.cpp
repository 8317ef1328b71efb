/*
 * Exercises the SQLite database handle from outside, through real files in a temporary directory
 * and one in-memory database: opening, sharing between threads, waits that end with a context,
 * reads beside a writer, the statement cache, time columns and closing. The fixture gives a test
 * its directory, and its open() names the same file at every call, so a second handle in one test
 * works on the data of the first. Tests about waiting hold a transaction or a file lock on one
 * side and measure or check the other. Values written by a thread are atomic, guarded by a mutex,
 * or read after the join.
 */
#include "db/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "db/store.h"
#include "db/store_error.h"
#include "db/time_forms.h"

namespace orbana::db {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test has a directory of its own, so the fixed file name test.db never meets data from
// another test. Handles are locals of the test body and are destroyed before TearDown removes the
// files.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orbana-sqlite-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Records a failure and returns null when opening fails, because ASSERT cannot be used in a
  // function that returns a value; callers therefore assert the pointer before using it.
  std::unique_ptr<Database> open(const SqliteOptions& options = {}) {
    auto db = open_sqlite((dir_ / "test.db").string(), background(), options);
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }

  ContextPtr ctx_ = background();
  fs::path dir_;
};

TEST_F(SqliteTest, OpeningFollowsTheConfiguredType) {
  struct Case {
    std::string type, path, error_prefix;
  };
  // The type is compared with its case, so "SQLite" is refused. The last path lies in a directory
  // that does not exist, and the failure shows up at the first setting made on the connection.
  // Only prefixes are given, since SQLite's own words may follow them.
  const std::vector<Case> cases = {
      {"postgres", "x.db", "unsupported database type: postgres"},
      {"SQLite", "x.db", "unsupported database type: SQLite"},
      {"sqlite", "", "sqlite database path cannot be empty"},
      {"sqlite", (dir_ / "missing" / "x.db").string(), "failed to enable foreign keys: "},
  };
  for (const auto& c : cases) {
    config::DatabaseConfig cfg;
    cfg.type = c.type;
    cfg.path = c.path;
    auto db = new_db(cfg);
    ASSERT_FALSE(db) << c.type << " " << c.path;
    EXPECT_EQ(db.error().message().substr(0, c.error_prefix.size()), c.error_prefix) << db.error().message();
  }
  // The failed open must not have created the directory on its way.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  config::DatabaseConfig cfg;
  cfg.type = "sqlite";
  cfg.path = (dir_ / "new.db").string();
  auto db = new_db(cfg);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(fs::exists(cfg.path));
  auto fk = (*db)->query_one(ctx_, "PRAGMA foreign_keys");
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->get<std::int64_t>(0).value(), 1);

  // A new file has no schema: statements fail, with our short text.
  auto missing = (*db)->query(ctx_, "SELECT id FROM projects");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kStoreErrorText);

  ASSERT_TRUE((*db)->exec(ctx_,
                          "CREATE TABLE parent (id TEXT PRIMARY KEY);"
                          "CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT NOT NULL REFERENCES parent(id));"));
  auto orphan = (*db)->exec(ctx_, "INSERT INTO child (id, parent_id) VALUES (?, ?)", "c", "nobody");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), kStoreConflictText);
  EXPECT_TRUE(is_conflict(orphan.error()));
}

TEST_F(SqliteTest, TwentyThreadsShareTheOneConnectionWithoutLosingWrites) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(ctx_,
                       "CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL);"
                       "INSERT INTO counter (id, n) VALUES (1, 0);"
                       "CREATE TABLE log (thread INTEGER NOT NULL, seq INTEGER NOT NULL, plain INTEGER NOT NULL)"));
  // 20 threads of 40 rounds make 800 increments. Each round also logs one row inside the
  // transaction and one outside, so the log ends with 1600 rows, of which 800 have plain = 1.
  constexpr int kThreads = 20, kRounds = 40;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_failure;
  auto record = [&](const Error& e) {
    // The atomic increment lets exactly one thread see 0, so the text kept is that of a single
    // failure; the main thread reads it after the joins.
    if (failures++ == 0) {
      std::lock_guard lk(mu);
      first_failure = e.message();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Read, then write what was read plus one: only a transaction that
        // holds the connection throughout keeps every increment.
        auto tx = db->begin(ctx_);
        if (!tx) {
          record(tx.error());
          continue;
        }
        auto row = tx->query_one(ctx_, "SELECT n FROM counter WHERE id = 1");
        if (!row) {
          record(row.error());
          continue;
        }
        std::int64_t n = row->get<std::int64_t>(0).value_or(-1);
        // Yielding between the read and the write invites another thread in. If one could read the
        // same n here, both would write n + 1 and the final count would fall below 800.
        std::this_thread::yield();
        if (auto r = tx->exec(ctx_, "UPDATE counter SET n = ? WHERE id = 1", n + 1); !r) record(r.error());
        if (auto r = tx->exec(ctx_, "INSERT INTO log (thread, seq, plain) VALUES (?, ?, 0)", t, i); !r)
          record(r.error());
        if (auto s = tx->commit(); !s) record(s.error());
        // And a statement outside any transaction, between them.
        if (auto r = db->exec(ctx_, "INSERT INTO log (thread, seq, plain) VALUES (?, ?, 1)", t, i); !r)
          record(r.error());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  auto n = db->query_one(ctx_, "SELECT n FROM counter WHERE id = 1");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->get<std::int64_t>(0).value(), kThreads * kRounds);
  auto logged = db->query_one(ctx_, "SELECT COUNT(*), SUM(plain) FROM log");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->get<std::int64_t>(0).value(), 2 * kThreads * kRounds);
  EXPECT_EQ(logged->get<std::int64_t>(1).value(), kThreads * kRounds);
}

TEST_F(SqliteTest, WaitingForTheConnectionEndsWithTheContext) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(ctx_, "CREATE TABLE t (x INTEGER)"));
  auto tx = db->begin(ctx_);
  ASSERT_TRUE(tx);

  // On the holding thread, a statement outside the transaction would wait
  // for ever: it fails at once instead.
  auto self = db->exec(ctx_, "INSERT INTO t (x) VALUES (1)");
  ASSERT_FALSE(self);
  EXPECT_NE(self.error().message().find("held by a transaction of this thread"), std::string::npos);

  // Starts as a failure that is not a deadline, so the is_deadline check below cannot pass unless
  // the statement really ran.
  Result<ExecResult> waited = fail("not run");
  std::chrono::steady_clock::duration took{};
  // The wait needs a second thread, since the holding thread is refused at once. The lower bound
  // of 150ms leaves some slack under the 200ms deadline, and the upper one allows for a slow
  // machine.
  std::thread other([&] {
    auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = with_timeout(ctx_, 200ms);
    waited = db->exec(ctx, "INSERT INTO t (x) VALUES (2)");
    took = std::chrono::steady_clock::now() - start;
    cancel();
  });
  other.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(is_deadline(waited.error())) << waited.error().message();
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);

  // A waiter gets the connection as soon as the transaction ends.
  std::thread later([&] { waited = db->exec(ctx_, "INSERT INTO t (x) VALUES (3)"); });
  // Gives the other thread time to start waiting. The final sum does not depend on it: a late
  // starter simply finds the connection free.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(tx->exec(ctx_, "INSERT INTO t (x) VALUES (4)"));
  ASSERT_TRUE(tx->commit());
  later.join();
  ASSERT_TRUE(waited) << waited.error().message();
  auto sum = db->query_one(ctx_, "SELECT SUM(x) FROM t");
  ASSERT_TRUE(sum);
  // Only 3 and 4 were stored; the refused inserts of 1 and 2 must have left nothing behind.
  EXPECT_EQ(sum->get<std::int64_t>(0).value(), 7);
}

// Another process holds the write lock. A statement waits for it up to
// the busy time-out, but no longer than its context allows: a request
// under one deadline waits that long in all, however many statements it
// runs, and a cancelled one stops waiting at once.
TEST_F(SqliteTest, BusyWaitsEndAtTheContextsDeadlineOrCancel) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(ctx_, "CREATE TABLE t (x INTEGER)"));
  // A separate raw connection plays the other process, as SQLite's file locks also hold between
  // connections of one process. Its transaction stays open until the ROLLBACK at the end, so no
  // insert before that can succeed.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "test.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; INSERT INTO t (x) VALUES (0)", nullptr, nullptr, nullptr), SQLITE_OK);

  struct Case {
    const char* name;
    std::function<std::pair<ContextPtr, CancelFn>()> make;
    std::chrono::milliseconds cancel_after;  // 0: never
    std::chrono::milliseconds at_least, below;
  };
  // The lower bounds sit 50ms under the moment the context ends and prove that the statement did
  // wait. With a busy time-out of 5 seconds, three full waits would take 15, far above the 2
  // seconds allowed.
  const std::vector<Case> cases = {
      {"deadline", [&] { return with_timeout(ctx_, 400ms); }, 0ms, 350ms, 2s},
      {"cancel", [&] { return with_cancel(ctx_); }, 300ms, 250ms, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.make();
    std::thread canceller;
    // The thread has its own copy of the cancel function but refers to the loop's case, so it is
    // joined before the iteration ends.
    if (c.cancel_after > 0ms) canceller = std::thread([&, cancel = cancel] {
      std::this_thread::sleep_for(c.cancel_after);
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    // The first statement uses up the time; the other two start with an ended context and must
    // fail without a new wait.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(db->exec(ctx, "INSERT INTO t (x) VALUES (1)"));
    const auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    cancel();
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below) << "each statement waited the busy time-out";
  }

  // Without a deadline the busy time-out still ends the wait.
  SqliteOptions quick;
  quick.busy_timeout = 300ms;
  auto second = open(quick);
  ASSERT_TRUE(second);
  const auto start = std::chrono::steady_clock::now();
  auto refused = second->exec(ctx_, "INSERT INTO t (x) VALUES (1)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Unavailable);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

// Clients that go away while their reads wait for a reader: a context
// ending just as a reader is given back must neither hang the waiter nor
// leave the pool locked for everyone after it.
TEST_F(SqliteTest, ReadersSurviveWaitersWhoseContextsEnd) {
  SqliteOptions options;
  // With a single reader, all eight threads compete for it and nearly every read has to queue.
  options.read_connections = 1;
  auto db = open(options);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(ctx_, "CREATE TABLE r (x INTEGER); INSERT INTO r VALUES (1)"));

  constexpr int kThreads = 8, kRounds = 300;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto [ctx, cancel] = with_cancel(ctx_);
        std::thread ender;
        // Half the rounds cancel the context from another thread while the read may be waiting,
        // running or already done. Adding t staggers the threads: in the same round, even threads
        // cancel while odd ones do not, or the reverse.
        if ((i + t) % 2 == 0) ender = std::thread([cancel = cancel] { cancel(); });
        if (db->query_one(ctx, "SELECT x FROM r")) ++answered;
        if (ender.joinable()) ender.join();
        cancel();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Of 2400 reads, 1200 run under a context nobody ends early, and these must all be answered. A
  // cancelled read may still win its race, so the count can be higher.
  EXPECT_GE(answered.load(), kThreads * kRounds / 2);
  auto after = db->query_one(ctx_, "SELECT x FROM r");
  ASSERT_TRUE(after) << after.error().message();
}

TEST_F(SqliteTest, ReadsSeeEveryCommittedWriteAtOnce) {
  auto db = open();
  ASSERT_TRUE(db);
  // A reader opened before the table exists must still find it.
  ASSERT_TRUE(db->query(ctx_, "SELECT 1"));
  ASSERT_TRUE(db->exec(ctx_, "CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL);"
                             "INSERT INTO counter VALUES (1, 0)"));

  // One writer publishes each value once its statement returned; readers on
  // other threads must never read an older one.
  constexpr int kWrites = 300, kReaders = 6;
  std::atomic<std::int64_t> published{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0}, failed{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        // Loaded before the query, so the value read may be newer but never older. With 41
        // published, reading 42 is fine because that write may be committed and not yet published;
        // reading 40 is stale.
        const std::int64_t want = published.load();
        auto row = db->query_one(ctx_, "SELECT n FROM counter WHERE id = 1");
        if (!row) {
          ++failed;
          continue;
        }
        if (row->get<std::int64_t>(0).value_or(-1) < want) ++stale;
        ++reads;
      }
    });
  }
  for (std::int64_t i = 1; i <= kWrites; ++i) {
    ASSERT_TRUE(db->exec(ctx_, "UPDATE counter SET n = ? WHERE id = 1", i));
    // Published only after exec has returned; doing it earlier would count correct reads as stale.
    published = i;
    // The writing thread reads its own write back at once too.
    auto own = db->query_one(ctx_, "SELECT n FROM counter WHERE id = 1");
    ASSERT_TRUE(own) << own.error().message();
    EXPECT_EQ(own->get<std::int64_t>(0).value(), i);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // Without at least one successful read, the zero stale count would prove nothing.
  EXPECT_GT(reads.load(), 0);

  // A query that writes goes to the writer.
  auto returned = db->query_one(ctx_, "UPDATE counter SET n = n + 1 WHERE id = 1 RETURNING n");
  ASSERT_TRUE(returned) << returned.error().message();
  EXPECT_EQ(returned->get<std::int64_t>(0).value(), kWrites + 1);
}

TEST_F(SqliteTest, ATransactionKeepsItsReadsAndOthersReadBesideIt) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(ctx_, "CREATE TABLE t (x INTEGER)"));
  // Takes an Executor so that the same count runs inside the transaction and on the handle; -1
  // marks a failed read, which no real count can equal.
  auto count = [&](Executor& e) {
    auto row = e.query_one(ctx_, "SELECT COUNT(*) FROM t");
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->get<std::int64_t>(0).value_or(-1) : -1;
  };

  auto tx = db->begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec(ctx_, "INSERT INTO t VALUES (1)"));
  EXPECT_EQ(count(*tx), 1);  // its own uncommitted write

  // On the holding thread, a read on the handle would miss that write.
  auto self = db->query(ctx_, "SELECT COUNT(*) FROM t");
  ASSERT_FALSE(self);
  EXPECT_NE(self.error().message().find("held by a transaction of this thread"), std::string::npos);

  // Another thread reads at once, without waiting for the transaction and
  // without seeing its write.
  std::int64_t seen = -1;
  // The main thread keeps the transaction open while it joins this one, so a read that waited for
  // it would never finish. The deadline turns that into a failure, and seen then stays -1 instead
  // of 0.
  std::thread other([&] {
    auto [ctx, cancel] = with_timeout(ctx_, 2s);
    auto row = db->query_one(ctx, "SELECT COUNT(*) FROM t");
    if (row) seen = row->get<std::int64_t>(0).value_or(-1);
    cancel();
  });
  other.join();
  EXPECT_EQ(seen, 0);

  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(count(*db), 1);
}

TEST_F(SqliteTest, WithoutWriteAheadLoggingEveryStatementStaysOnOneConnection) {
  // An in-memory database exists only on its own connection, and a file in
  // rollback mode would make readers and the writer lock each other out.
  SqliteOptions no_wal;
  no_wal.wal = false;
  std::vector<std::unique_ptr<Database>> dbs;
  auto memory = open_sqlite(":memory:", background());
  ASSERT_TRUE(memory) << memory.error().message();
  dbs.push_back(std::move(*memory));
  dbs.push_back(open(no_wal));
  for (auto& db : dbs) {
    ASSERT_TRUE(db);
    // A read sent to another connection would find no table in the in-memory case.
    ASSERT_TRUE(db->exec(ctx_, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7)"));
    auto row = db->query_one(ctx_, "SELECT x FROM t");
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->get<std::int64_t>(0).value(), 7);
  }
}

TEST_F(SqliteTest, ScriptsAndAFullStatementCache) {
  SqliteOptions options;
  options.statement_cache = 2;
  auto db = open(options);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(ctx_,
                       "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT);\n"
                       "-- seed\n"
                       "INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (2, 'b');\n"
                       "INSERT INTO t VALUES (3, 'c');\n"));
  // Arguments are accepted for a single statement only. The refusal must come before anything
  // runs: the first text below still expects 'a' for key 1, neither 'q' nor 'z'.
  auto several = db->exec(ctx_, "UPDATE t SET v = ? WHERE k = 1; UPDATE t SET v = 'z'", "q");
  ASSERT_FALSE(several);
  EXPECT_TRUE(is_invalid(several.error()));

  // More distinct statements than the cache holds, in turn: each must keep
  // its own text and arguments.
  const std::vector<std::string> texts = {"SELECT v FROM t WHERE k = ?", "SELECT v || '!' FROM t WHERE k = ?",
                                          "SELECT upper(v) FROM t WHERE k = ?", "SELECT v || v FROM t WHERE k = ?"};
  const std::vector<std::vector<std::string>> want = {
      {"a", "b", "c"}, {"a!", "b!", "c!"}, {"A", "B", "C"}, {"aa", "bb", "cc"}};
  // Four texts take turns in a cache of two. On one connection the third evicts the first and the
  // fourth the second, so each text has to be prepared anew in the next round, while keys 2 and 3
  // can reuse the statement of key 1.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t q = 0; q < texts.size(); ++q) {
      for (int k = 1; k <= 3; ++k) {
        auto row = db->query_one(ctx_, texts[q], k);
        ASSERT_TRUE(row) << row.error().message();
        EXPECT_EQ(row->get<std::string>(0).value(), want[q][static_cast<std::size_t>(k - 1)]);
      }
    }
  }
}

TEST_F(SqliteTest, NumbersInATimeColumnFailTheTimeReader) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(ctx_, "CREATE TABLE t (created_at DATETIME)"));
  // A DATETIME column has numeric affinity in SQLite: the integer and the real keep their number
  // types, and "yesterday" stays text because it does not look like a number.
  ASSERT_TRUE(db->exec(ctx_, "INSERT INTO t VALUES (?), (?), (?), (?)", 1700000000, 1.5, "yesterday",
                       Time(std::chrono::seconds(1))));
  // Ordering by rowid keeps the rows in the order of the insert, which the indexes below rely on.
  auto rows = db->query(ctx_, "SELECT created_at FROM t ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  auto as_int = (*rows)[0].get<SQLiteTimeScanner>(0);
  ASSERT_FALSE(as_int);
  EXPECT_EQ(as_int.error().message(),
            "sql: Scan error on column index 0, name \"created_at\": cannot scan int64 into SQLiteTimeScanner");
  auto as_real = (*rows)[1].get<SQLiteTimeScanner>(0);
  ASSERT_FALSE(as_real);
  EXPECT_NE(as_real.error().message().find("cannot scan float64 into SQLiteTimeScanner"), std::string::npos);
  // Text that is not a time is no error: the scan succeeds and reports an invalid value, unlike
  // the two numbers above.
  auto word = (*rows)[2].get<SQLiteTimeScanner>(0);
  ASSERT_TRUE(word);
  EXPECT_FALSE(word->valid);
  auto stored = (*rows)[3].get<SQLiteTimeScanner>(0);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->valid);
  EXPECT_EQ(stored->time, Time(std::chrono::seconds(1)));
}

TEST_F(SqliteTest, CloseWaitsForTheTransactionInProgress) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(ctx_, "CREATE TABLE t (x INTEGER)"));
  std::atomic<bool> began{false};
  Status committed = fail("not run");
  std::thread worker([&] {
    auto tx = db->begin(ctx_);
    // Set even when begin failed, or the main thread would spin for ever. On success the
    // transaction is already open by then, so close() meets it in progress.
    began = true;
    if (!tx) return;
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(tx->exec(ctx_, "INSERT INTO t VALUES (1)"));
    committed = tx->commit();
  });
  while (!began) std::this_thread::yield();
  // Called while the worker most likely still sleeps; its insert and commit must succeed all the
  // same.
  db->close();
  worker.join();
  EXPECT_TRUE(committed) << committed.error().message();
  auto after = db->exec(ctx_, "INSERT INTO t VALUES (2)");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), kClosedText);

  // A new handle on the same file shows that the commit reached it and that the insert after close
  // did not.
  auto reopened = open();
  ASSERT_TRUE(reopened);
  auto n = reopened->query_one(ctx_, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->get<std::int64_t>(0).value(), 1);
}

}  // namespace
}  // namespace orbana::db
