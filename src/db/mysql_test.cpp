// Against the MariaDB that scripts/peers starts.

#include "db/mysql.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "db/store_error.h"
#include "db/test_peers.h"

namespace orbana::db {
namespace {

using namespace std::chrono_literals;
using testing::ScratchMySqlDatabase;

// GoogleTest builds a new fixture for each test, so a test has its own scratch database and does
// not see tables another one made. The database is set up only after the check that a MariaDB is
// there.
class MySqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORBANA_NEED_PEER(testing::mysql_available(), "MariaDB");
    scratch_.emplace();
    ASSERT_TRUE(scratch_->ok()) << scratch_->error();
  }

  // Connections the server has open in the scratch database.
  std::int64_t server_connections(std::string_view extra = "") {
    // The text in extra is appended to the WHERE clause as it stands, so callers begin it with "
    // AND". A failed query records a test failure and gives -1, a count no caller waits for.
    auto row = scratch_->admin().query_one(
        ctx_, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ?" + std::string(extra),
        scratch_->name());
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->get<std::int64_t>(0).value_or(-1) : -1;
  }

  // Polls until `want` holds or two seconds passed.
  bool eventually(const std::function<bool()>& want) {
    // 200 rounds of 10 ms make the two seconds; time spent inside the check comes on top. The last
    // call looks once more after the final sleep.
    for (int i = 0; i < 200; ++i) {
      if (want()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return want();
  }

  ContextPtr ctx_ = background();
  std::optional<ScratchMySqlDatabase> scratch_;
};

TEST_F(MySqlTest, PoolKeepsToItsOpenAndIdleLimits) {
  MySqlOptions o = scratch_->options();
  o.max_open_conns = 2;
  o.max_idle_conns = 1;
  auto db = open_mysql(o, ctx_);
  ASSERT_TRUE(db) << db.error().message();

  std::atomic<bool> running{true};
  std::atomic<std::int64_t> most{0};
  // Samples the connection count every 10 ms while the callers run and keeps the highest. Only
  // this thread writes the peak, so comparing and then storing needs no atomic exchange.
  std::thread watcher([&] {
    while (running) {
      std::int64_t n = server_connections();
      if (n > most) most = n;
      std::this_thread::sleep_for(10ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      if (!(*db)->query(ctx_, "SELECT SLEEP(0.3)")) ++failures;
    });
  }
  for (auto& c : callers) c.join();
  auto took = std::chrono::steady_clock::now() - start;
  running = false;
  watcher.join();

  EXPECT_EQ(failures.load(), 0);
  // Exactly 2 says two things: the limit was not passed, and the pool did run two queries side by
  // side.
  EXPECT_EQ(most.load(), 2);
  // Three rounds of 300 ms make 900 ms; the bound leaves 50 ms of slack.
  EXPECT_GE(took, 850ms);  // six sleeps, two at a time
  // Polled, since the server may list a closed connection for a moment after the pool let it go.
  EXPECT_TRUE(eventually([&] { return server_connections() == 1; })) << server_connections();
}

TEST_F(MySqlTest, AConnectionTheServerDroppedIsReplaced) {
  MySqlOptions o = scratch_->options();
  // With a single connection the second query cannot hide the loss by picking another one that was
  // already open.
  o.max_open_conns = 1;
  auto db = open_mysql(o, ctx_);
  ASSERT_TRUE(db) << db.error().message();
  auto first = (*db)->query_one(ctx_, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(first);
  std::int64_t id = first->get<std::int64_t>(0).value();

  ASSERT_TRUE(scratch_->admin().exec(ctx_, "KILL CONNECTION " + std::to_string(id)));
  // The kill may return before the server has ended the session, so wait until its id has left the
  // process list.
  ASSERT_TRUE(eventually([&] { return server_connections(" AND ID = " + std::to_string(id)) == 0; }));

  auto second = (*db)->query_one(ctx_, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->get<std::int64_t>(0).value(), id);
}

TEST_F(MySqlTest, DeadlineStopsTheStatementOnTheServer) {
  auto db = open_mysql(scratch_->options(), ctx_);
  ASSERT_TRUE(db) << db.error().message();
  auto [ctx, cancel] = with_timeout(ctx_, 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = (*db)->query(ctx, "SELECT SLEEP(30)");
  // Far above the 300 ms deadline and far below the 30 s sleep, so a slow machine passes but a
  // statement left to finish does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_deadline(r.error())) << r.error().message();
  cancel();
  // The counting query starts with SELECT COUNT, so this pattern does not match the query that
  // does the looking.
  EXPECT_TRUE(eventually([&] { return server_connections(" AND INFO LIKE 'SELECT SLEEP%'") == 0; }));

  // Inside a transaction: the transaction is over, nothing it wrote stays.
  ASSERT_TRUE((*db)->exec(ctx_, "CREATE TABLE t (x INT) ENGINE=InnoDB"));
  auto tx = (*db)->begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec(ctx_, "INSERT INTO t VALUES (1)"));
  // Only this one statement has a deadline. The transaction was begun with the unbounded context,
  // and still its commit must fail afterwards.
  auto [ctx2, cancel2] = with_timeout(ctx_, 200ms);
  EXPECT_FALSE(tx->query(ctx2, "SELECT SLEEP(30)"));
  cancel2();
  EXPECT_FALSE(tx->commit());
  auto n = (*db)->query_one(ctx_, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->get<std::int64_t>(0).value(), 0);
}

// The server itself gives up waiting for a lock about when the statement's
// deadline passes, never later than its own bounds; and a commit that waits
// for the commit lock ends at the transaction's deadline, storing nothing.
TEST_F(MySqlTest, ADeadlineBoundsLockWaitsOnTheServerAndTheCommit) {
  MySqlOptions one = scratch_->options();
  one.max_open_conns = 1;  // one session: the bounds read are the ones set
  auto db = open_mysql(one, ctx_);
  ASSERT_TRUE(db) << db.error().message();
  const auto bounds = [&](const ContextPtr& ctx) {
    auto row = (*db)->query_one(ctx,
                                "SELECT @@SESSION.innodb_lock_wait_timeout, @@SESSION.lock_wait_timeout, "
                                "@@GLOBAL.innodb_lock_wait_timeout, @@GLOBAL.lock_wait_timeout");
    EXPECT_TRUE(row) << row.error().message();
    // Stays all zeros when the query fails, which the check on the row has already recorded.
    std::array<std::int64_t, 4> v{};
    if (row) {
      EXPECT_TRUE(row->scan(v[0], v[1], v[2], v[3]));
    }
    return v;
  };
  {
    auto [ctx, cancel] = with_timeout(ctx_, 3s);
    const auto v = bounds(ctx);
    // A little less than 3 s is left when the statement goes out, and the server's bounds are
    // whole seconds: the rest must come out as 3, not be cut to 2.
    EXPECT_EQ(v[0], 3);
    EXPECT_EQ(v[1], 3);
  }
  // Runs on the same session as the bounded query before it, so it also shows that the 3 s bounds
  // do not stay behind.
  const auto v = bounds(ctx_);
  EXPECT_EQ(v[0], v[2]) << "without a deadline, the server's own";
  EXPECT_EQ(v[1], v[3]);

  ASSERT_TRUE((*db)->exec(ctx_, "CREATE TABLE t (x INT) ENGINE=InnoDB"));
  auto [ctx, cancel] = with_timeout(ctx_, 1s);
  auto tx = (*db)->begin(ctx);
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(tx->exec(ctx, "INSERT INTO t VALUES (1)"));
  MySqlOptions lock_side = scratch_->options();
  lock_side.max_open_conns = 1;  // the unlock must come from the locking session
  auto locker = open_mysql(lock_side, ctx_);
  ASSERT_TRUE(locker) << locker.error().message();
  // Taken after the insert, because this lock would hold up the insert as well; here only the
  // commit is to wait.
  ASSERT_TRUE((*locker)->exec(ctx_, "FLUSH TABLES WITH READ LOCK"));
  // Once the commit returned, or should it wait on, after a while: the
  // test then fails rather than hangs.
  std::promise<void> returned;
  // The future is moved into the thread. Its 8 s limit lies above the 3 s allowed for the commit,
  // so a commit freed only by this unlock fails the time check.
  std::thread unlock([&, done = returned.get_future()] {
    done.wait_for(8s);
    EXPECT_TRUE((*locker)->exec(ctx_, "UNLOCK TABLES"));
  });
  const auto start = std::chrono::steady_clock::now();
  const Status committed = tx->commit();
  const auto waited = std::chrono::steady_clock::now() - start;
  // Must come before the join, which would otherwise sit out the rest of the 8 s.
  returned.set_value();
  unlock.join();
  EXPECT_FALSE(committed);
  EXPECT_LT(waited, 3s);
  auto n = (*db)->query_one(ctx_, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->get<std::int64_t>(0).value(), 0);
}

// Two transactions that each hold the row the other wants: the server
// rolls one back, whose error says it was a deadlock's victim, and that
// transaction run again lands.
TEST_F(MySqlTest, ADeadlocksVictimIsToldSoAndRunsAgain) {
  auto db = open_mysql(scratch_->options(), ctx_);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->exec(ctx_, "CREATE TABLE t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB"));
  ASSERT_TRUE((*db)->exec(ctx_, "INSERT INTO t VALUES (1, 0), (2, 0)"));
  std::atomic<int> runs{0};
  std::vector<Error> victims;
  std::mutex mu;
  // Both hold their first row before either asks for its second.
  std::barrier both(2);
  // One attempt at moving both rows up by one, locking them in the given order. The two callers
  // pass opposite orders, 1 then 2 and 2 then 1, which makes the deadlock certain once both hold
  // their first row.
  const auto tx = [&](int first, int second) -> Status {
    const int run = ++runs;
    auto t = (*db)->begin(ctx_);
    if (!t) return tl::unexpected(t.error());
    if (auto r = t->exec(ctx_, "UPDATE t SET v = v + 1 WHERE id = ?", first); !r) return tl::unexpected(r.error());
    // Only the first two runs meet here. The victim's second attempt is run 3 and has no partner,
    // so it would wait at the barrier for ever.
    if (run <= 2) both.arrive_and_wait();
    if (auto r = t->exec(ctx_, "UPDATE t SET v = v + 1 WHERE id = ?", second); !r) {
      // Both transactions run on threads of their own and could report here at once.
      std::lock_guard l(mu);
      victims.push_back(r.error());
      return tl::unexpected(r.error());
    }
    return t->commit();
  };
  auto a = std::async(std::launch::async, [&] { return retry_deadlocks(ctx_, [&] { return tx(1, 2); }); });
  auto b = std::async(std::launch::async, [&] { return retry_deadlocks(ctx_, [&] { return tx(2, 1); }); });
  const Status sa = a.get(), sb = b.get();
  EXPECT_TRUE(sa) << sa.error().message();
  EXPECT_TRUE(sb) << sb.error().message();
  ASSERT_EQ(victims.size(), 1u);
  EXPECT_TRUE(victims[0].has_code(kDeadlock)) << victims[0].message();
  EXPECT_EQ(victims[0].kind(), ErrorKind::Unavailable);
  // Two first attempts and one repeat by the victim.
  EXPECT_EQ(runs.load(), 3);
  auto sum = (*db)->query_one(ctx_, "SELECT SUM(v) FROM t");
  ASSERT_TRUE(sum) << sum.error().message();
  // Two transactions adding 1 to each of two rows make 4. A victim's first update left in place
  // would give 5, a lost retry 2.
  EXPECT_EQ(sum->get<std::int64_t>(0).value(), 4) << "each transaction landed once, whole";
}

TEST_F(MySqlTest, EveryConnectionWorksInTheSchemaWithTheCharset) {
  // The backtick checks that the schema name is quoted properly, and the process id keeps test
  // runs on one server apart.
  const std::string odd = "orbana`odd_" + std::to_string(::getpid());
  std::string quoted = "`";
  // Inside a quoted MySQL identifier a backtick is written twice.
  for (char c : odd) quoted += c == '`' ? std::string("``") : std::string(1, c);
  quoted += "`";
  ASSERT_TRUE(scratch_->admin().exec(ctx_, "CREATE DATABASE " + quoted));

  MySqlOptions o = scratch_->options();
  o.schema = odd;
  o.max_open_conns = 3;
  auto db = open_mysql(o, ctx_);
  ASSERT_TRUE(db) << db.error().message();
  std::vector<std::thread> callers;
  std::vector<std::string> seen(3);
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      // The sleep keeps each connection busy for 200 ms, so the overlapping callers need
      // connections of their own rather than sharing one in turn.
      auto row = (*db)->query_one(ctx_, "SELECT DATABASE(), @@character_set_connection, SLEEP(0.2)");
      if (row)
        seen[static_cast<std::size_t>(i)] =
            row->get<std::string>(0).value_or("") + "|" + row->get<std::string>(1).value_or("");
    });
  }
  for (auto& c : callers) c.join();
  for (const auto& s : seen) EXPECT_EQ(s, odd + "|utf8mb4");
  // Closes the pool before the schema its connections work in is dropped.
  db->reset();
  ASSERT_TRUE(scratch_->admin().exec(ctx_, "DROP DATABASE " + quoted));

  o.schema = "no_such_schema";
  auto missing = open_mysql(o, ctx_);
  ASSERT_FALSE(missing);
  // Searching backwards from position 0 matches only at the start, so this is a prefix test. 1049
  // is MySQL's code for an unknown database.
  EXPECT_EQ(missing.error().message().rfind("failed to use schema no_such_schema: Error 1049", 0), 0u)
      << missing.error().message();

  MySqlOptions nowhere = o;
  // The missing schema is still set here, so the ping error also shows that reaching the server
  // comes before choosing the schema.
  nowhere.host = "/nonexistent/mysql.sock";
  auto unreachable = open_mysql(nowhere, ctx_);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message().rfind("failed to ping database: ", 0), 0u) << unreachable.error().message();
}

}  // namespace
}  // namespace orbana::db
