/*
 * Drives the reporter against a real SQLite file, a loopback HTTP server and a log sink, and
 * judges it by the requests that arrive and the entries it logs. The fixture copies a template
 * database for each test and builds reporters wired to the capturing logger. Schedule and retry
 * tests mostly run on a FakeClock that they advance by hand while the reporter works on another
 * thread. They therefore poll with eventually() for what should happen, and wait a moment with
 * settle() before checking that nothing did. The last test covers the user name lookup on its own.
 */
#include "reporter/reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "base/test_wait.h"
#include "base/time.h"
#include "db/sqlite.h"
#include "http/router.h"
#include "http/server.h"
#include "log/sink.h"
#include "repo/test_repo_fixture.h"

namespace orbana::reporter {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

// Keeps every log entry, parsed from the logger's JSON lines.
class CaptureSink final : public log::Sink {
 public:
  // Called from the reporter's threads while the test reads, hence the lock. A line that does not
  // parse is kept under a message of its own, so it breaks an exact comparison of messages and
  // does not vanish.
  Status write(std::string_view entry) override {
    auto j = parse_json(entry);
    std::lock_guard lock(mu_);
    entries_.push_back(j ? *j : Json{{"msg", "unparsable: " + std::string(entry)}});
    return {};
  }

  // Returns a copy, so the filters below walk a fixed snapshot while new entries may still arrive.
  std::vector<Json> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<Json> with_msg(std::string_view msg) const {
    std::vector<Json> out;
    for (auto& e : entries()) {
      // Matches the whole message, not a part of it; an entry without "msg" counts as having an
      // empty one.
      if (e.value("msg", "") == msg) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& e : entries()) out.push_back(e.value("msg", ""));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Json> entries_;
};

// These must equal the texts logged in reporter.cpp exactly, since entries are found by comparing
// the whole message.
constexpr const char* kCollected = "[Reporter] 准备上报数据";
constexpr const char* kSkipped = "[Reporter] endpoint 为空，跳过实际发送（仅打印日志）";
constexpr const char* kSendFailed = "[Reporter] 发送失败";
constexpr const char* kRetrying = "[Reporter] 准备重试";
constexpr const char* kGaveUp = "[Reporter] 上报失败: 连续重试均失败";
constexpr const char* kSent = "[Reporter] 上报成功";
constexpr const char* kStopped = "[Reporter] 已停止";

// A loopback endpoint answering POST /report with scripted statuses (the
// last one repeats). A request can be held until release().
class Endpoint {
 public:
  // Owned copies of the request's parts, so a test can look at them after the handler has
  // returned.
  struct Received {
    std::string method;
    std::string content_type;
    std::string body;
  };

  // The list must not be empty, because the handler picks a status with size() - 1. With {500,
  // 204} the first request gets 500, the second 204, and a third min(2, 1) = 1, so 204 again.
  explicit Endpoint(std::vector<int> statuses) : statuses_(std::move(statuses)), pool_(4, "endpoint") {
    router_.post("/report", [this](http::RequestContext& c) {
      std::unique_lock lock(mu_);
      // The request is recorded before any holding, so count() already includes one that is still
      // waiting for its answer.
      const std::size_t i = received_.size();
      received_.push_back({c.request().method, c.request().headers.get("Content-Type"), std::string(c.request().body.view())});
      cv_.notify_all();
      // Waiting gives up mu_, so count(), release() and later requests get through while the first
      // one is held.
      if (hold_first_ && i == 0) cv_.wait(lock, [&] { return released_; });
      c.response().set_empty(statuses_[std::min(i, statuses_.size() - 1)]);
    });
    http::ServerOptions opts;
    // Handlers run on the pool's four threads, so a held request occupies one of them and others
    // can still be answered.
    opts.dispatch = [this](std::function<void()> fn) { return pool_.submit(std::move(fn)); };
    server_ = std::make_unique<http::Server>(router_, std::move(opts));
    // Port 0 lets the system pick a free port; url() asks the server which one it got.
    auto st = server_->listen("127.0.0.1", 0);
    EXPECT_TRUE(st) << st.error().message();
  }
  // The order matters. A handler still held would block its pool thread, so it is released first,
  // and the server goes before the pool because it hands its work to the pool.
  ~Endpoint() {
    release();
    server_->shutdown(1s);
    server_.reset();
    pool_.shutdown();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/report"; }
  // Written without the lock, so call it before any request can arrive.
  void hold_first() { hold_first_ = true; }
  // The flag stays up, so a release that comes before the wait is not lost.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::vector<int> statuses_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  bool hold_first_ = false;
  bool released_ = false;
  TaskPool pool_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

class ReporterTest : public ::testing::Test {
 protected:
  // Every test works on its own copy of the template, so one that drops a table does not disturb
  // the others.
  void SetUp() override {
    const auto& tmpl = repo::testing::sqlite_template();
    ASSERT_TRUE(tmpl.error.empty()) << tmpl.error;
    const auto file = dir_.path() / "orbana.db";
    std::filesystem::copy_file(tmpl.file, file);
    auto d = db::open_sqlite(file.string(), background());
    ASSERT_TRUE(d) << d.error().message();
    db_ = std::move(*d);
  }
  void TearDown() override {
    // TearDown() runs even when a fatal failure ended SetUp() early, and db_ is then still null.
    if (db_) db_->close();
  }

  // Each call replaces timers_, and a reporter must not outlive its timer service, so the previous
  // reporter has to be gone before the next call. The callers see to that with a local or a
  // temporary. The first delay keeps its default of 10 s.
  std::unique_ptr<Reporter> make(std::string endpoint, std::int64_t retry_times = 3,
                                 std::chrono::nanoseconds retry_interval = 1ms, std::chrono::nanoseconds interval = 1h,
                                 Clock* clock = &Clock::system()) {
    Config cfg{true, std::move(endpoint), interval, retry_times, retry_interval};
    Timing timing;
    timing.request_timeout = 10s;
    timers_ = std::make_unique<TimerService>(*clock, "reporter-test");
    auto r = std::make_unique<Reporter>(Collector(*db_, *clock), cfg, "v-test", *timers_, timing);
    r->set_logger(logger_);
    return r;
  }

  // A fixed report, so the sending tests do not depend on what the database holds.
  ReportData sample() const { return ReportData{"alice", "v-test", "2026-01-02T03:04:05Z", StatsData{1, 2, 3, {}}}; }

  std::size_t count(std::string_view msg) const { return sink_->with_msg(msg).size(); }
  // A negative check: gives the schedule's thread a moment to do what it
  // should not.
  static void settle() { std::this_thread::sleep_for(50ms); }

  // Declared before db_ and so destroyed after it: the directory outlasts the database handle
  // opened inside it.
  repo::testing::TempDir dir_{"orbana-reporter"};
  std::unique_ptr<TimerService> timers_;
  std::unique_ptr<db::Database> db_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  // Built from sink_, which must be declared first. Debug level lets every entry through, so the
  // tests can compare complete message lists.
  std::shared_ptr<log::Logger> logger_ =
      std::make_shared<log::Logger>(log::Level::Debug, std::vector<log::Output>{{sink_, log::Encoding::Json}}, sink_);
};

// The endpoint's count shows how many attempts were made, the status returned shows how they
// ended. Retry times of 3 against a constant 500 give 1 + 3 = 4 requests, while {500, 204} stops
// after the second although two retries are left.
TEST_F(ReporterTest, AttemptsFollowRetryTimesAndTheFirstSuccessEndsThem) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    std::int64_t retry_times;
    std::size_t attempts;
    bool ok;
  };
  const Case cases[] = {
      {"204 at once", {204}, 3, 1, true},
      {"500 then 204", {500, 204}, 3, 2, true},
      {"500 throughout", {500}, 3, 4, false},
      {"404 without retries", {404}, 0, 1, false},
      {"399 is no error", {399}, 0, 1, true},
      // A negative setting still sends once, and only a real answer counts.
      {"negative, success", {204}, -1, 1, true},
      {"negative, failure", {500}, -2, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the reporter, so the server is still there until the reporter has been
    // destroyed.
    Endpoint ep(c.statuses);
    auto r = make(ep.url(), c.retry_times);
    const Status s = r->send_with_retry(sample());
    EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().message());
    EXPECT_EQ(ep.count(), c.attempts);
  }
}

TEST_F(ReporterTest, FailedCycleLogsEveryAttemptThenGivesUp) {
  FakeClock clock;
  Endpoint ep({500});
  auto r = make(ep.url(), 3, 30ms, 1h, &clock);
  // do_report() blocks in its pauses on the fake clock, so it needs a thread of its own while this
  // one moves the time.
  auto report = std::async(std::launch::async, [&] { r->do_report(); });
  // Each retry waits its whole pause on the clock: the clock is moved a
  // step at a time from when the retry is announced (before its pause
  // begins), so what was moved when it is sent is at least the pause.
  for (std::size_t retry = 1; retry <= 3; ++retry) {
    SCOPED_TRACE(retry);
    if (!eventually([&] { return count(kRetrying) == retry; })) {
      ADD_FAILURE() << "retry never announced";
      // Leaves the loop but not the test: the clock must still be advanced below, because the
      // future's get() and its destructor both wait for the report to end.
      break;
    }
    auto moved = 0ms;
    // Before retry n goes out, n requests have arrived: the first attempt and n - 1 retries. The
    // loop ends when the next one comes in, and the one-hour bound keeps a lost retry from looping
    // forever.
    while (ep.count() == retry && moved < 1h) {
      clock.advance(1ms);
      moved += 1ms;
      // Real time for the reporter's thread to wake and send. If it is slow, the clock only moves
      // further than needed, which the lower bound below allows.
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_GE(moved, 30ms) << "sent before its pause was over";
  }
  clock.advance(1h);  // frees the report should a retry have gone astray
  report.get();
  EXPECT_EQ(ep.count(), 4u);

  // Four failures with a retry announced between each two, then the final error: the last failure
  // is not followed by another announcement.
  EXPECT_EQ(sink_->messages(), (std::vector<std::string>{kCollected, kSendFailed, kRetrying, kSendFailed, kRetrying,
                                                         kSendFailed, kRetrying, kSendFailed, kGaveUp}));
  const auto retries = sink_->with_msg(kRetrying);
  const auto failures = sink_->with_msg(kSendFailed);
  for (std::size_t i = 0; i < retries.size(); ++i) {
    EXPECT_EQ(retries[i]["level"], "WARN");
    // Retries are numbered from 1 and failures from 0, because the first attempt is number 0:
    // retry 1 announces the attempt whose failure is logged as 1.
    EXPECT_EQ(retries[i]["attempt"], i + 1);
    EXPECT_EQ(retries[i]["max"], 3);
  }
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i]["level"], "WARN");
    EXPECT_EQ(failures[i]["attempt"], i);
    EXPECT_EQ(failures[i]["error"], "server error: HTTP 500");
  }
  // at() throws if the entry is missing, which fails the test where indexing an empty vector would
  // be undefined.
  const Json gave_up = sink_->with_msg(kGaveUp).at(0);
  EXPECT_EQ(gave_up["level"], "ERROR");
  EXPECT_EQ(gave_up["retries"], 3);
  EXPECT_EQ(gave_up["error"], "server error: HTTP 500");
}

TEST_F(ReporterTest, SuccessfulCyclePostsTheReportAsJson) {
  // The 589 ms are there to show the rounding: the report must say second 53, not 54.
  FakeClock clock(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14) + 9h + 26min + 53s + 589ms);
  Endpoint ep({204});
  auto r = make(ep.url(), 3, 1min, 1h, &clock);
  r->do_report();

  ASSERT_EQ(ep.count(), 1u);
  const auto got = ep.received()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.content_type, "application/json");
  auto body = parse_json(got.body);
  ASSERT_TRUE(body) << got.body;
  std::vector<std::string> keys;
  // The keys are gathered in document order and compared as a list, so a changed order fails and
  // not just a missing key.
  for (auto it = body->begin(); it != body->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"username", "version", "report_time", "stats"}));
  EXPECT_EQ((*body)["username"], get_username());
  EXPECT_EQ((*body)["version"], "v-test");
  // Parsed back to a point in time before comparing, so the zone offset in which the text is
  // written does not matter.
  auto when = parse_rfc3339((*body)["report_time"].get<std::string>());
  ASSERT_TRUE(when) << (*body)["report_time"];
  EXPECT_EQ(*when, std::chrono::floor<std::chrono::seconds>(clock.now()));
  // A second collection from the same database serves as the expected value; nothing changes the
  // rows between the two.
  auto stats = Collector(*db_).collect_stats(background());
  ASSERT_TRUE(stats);
  EXPECT_EQ((*body)["stats"], to_json(*stats));

  EXPECT_EQ(sink_->messages(), (std::vector<std::string>{kCollected, kSent}));
  EXPECT_EQ(sink_->with_msg(kSent).at(0)["endpoint"], ep.url());
  // The logged report is the same document, indented by two spaces.
  const std::string logged = sink_->with_msg(kCollected).at(0)["data"];
  EXPECT_NE(logged.find("{\n  \"username\": "), std::string::npos) << logged;
  EXPECT_EQ(parse_json(logged).value_or(Json()), *body);
}

TEST_F(ReporterTest, WithoutEndpointTheReportIsOnlyLogged) {
  auto r = make("");
  r->set_logger(nullptr);  // ignored: the capturing logger stays
  r->do_report();
  EXPECT_EQ(sink_->messages(), (std::vector<std::string>{kCollected, kSkipped}));
}

TEST_F(ReporterTest, FailedCollectionSendsNothing) {
  // One missing table makes one of the four queries fail, which ends the collection. The cycle
  // then logs that single error and neither logs nor sends a report.
  ASSERT_TRUE(db_->exec(background(), "DROP TABLE workflow_templates"));
  Endpoint ep({204});
  auto r = make(ep.url());
  r->do_report();
  EXPECT_EQ(ep.count(), 0u);
  const auto failed = sink_->with_msg("[Reporter] 收集统计数据失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_NE(failed[0]["error"].get<std::string>().find("database error"), std::string::npos) << failed[0];
  EXPECT_EQ(sink_->messages().size(), 1u);
}

// Calls send() directly, so there is no retry around it and the error arrives with its own prefix:
// a scheme the client refuses, a connection that fails, and an answer of 400, the lowest status
// treated as an error.
TEST_F(ReporterTest, SendErrorsNameTheFailedStep) {
  Endpoint ep({400});
  struct Case {
    std::string url;
    std::string prefix;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/report", "create request: "},
      {"http://127.0.0.1:1/report", "send request: "},  // nothing listens on port 1
      {ep.url(), "server error: HTTP 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto s = make(c.url)->send(sample());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().substr(0, c.prefix.size()), c.prefix) << s.error().message();
  }
  EXPECT_EQ(sink_->messages(), std::vector<std::string>{});  // one attempt logs nothing itself
}

TEST_F(ReporterTest, ScheduleReportsAfterTenSecondsThenEveryInterval) {
  struct Case {
    std::chrono::nanoseconds configured;
    std::chrono::nanoseconds step;
  };
  // An interval of zero or below falls back to the default of 30 minutes, so the last two cases
  // must behave as if that had been configured.
  const Case cases[] = {{1h, 1h}, {0s, 30min}, {-5s, 30min}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.configured.count()) + "ns");
    // A fresh sink makes the counts start at zero for each case. The logger has to be rebuilt with
    // it, before make() hands it to the new reporter.
    sink_ = std::make_shared<CaptureSink>();
    logger_ =
        std::make_shared<log::Logger>(log::Level::Debug, std::vector<log::Output>{{sink_, log::Encoding::Json}}, sink_);
    FakeClock clock;
    auto r = make("", 3, 1min, c.configured, &clock);
    r->start();
    const auto started = sink_->with_msg("[Reporter] 已启动");
    ASSERT_EQ(started.size(), 1u);
    // The duration is logged as a number of seconds: 3600 for one hour, 1800 for the fallback.
    EXPECT_DOUBLE_EQ(started[0]["interval"].get<double>(), std::chrono::duration<double>(c.step).count());

    // Nine seconds and then one more put the first report at exactly ten. The same step of one
    // second before and at the due time checks the second report below.
    clock.advance(9s);
    settle();
    EXPECT_EQ(count(kCollected), 0u);
    clock.advance(1s);
    // Waits for the last entry of a cycle without endpoint, not the first, so the cycle has done
    // its logging before the clock moves on.
    ASSERT_TRUE(eventually([&] { return count(kSkipped) == 1; }));

    clock.advance(c.step - 1s);
    settle();
    EXPECT_EQ(count(kCollected), 1u);
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return count(kSkipped) == 2; }));

    r->stop();
    ASSERT_TRUE(eventually([&] { return count(kStopped) == 1; }));
    // A whole further interval passes after the stop and must not bring a third report.
    clock.advance(c.step);
    settle();
    EXPECT_EQ(count(kCollected), 2u);
  }
}

// The first cycle starts at 0:10, so ticks are due at 1:10, 2:10, 3:10 and 4:10. The clock is
// moved to 3:40 while the first request is held; on release one cycle makes up for the three
// missed ticks, and the next comes at 4:10 as if nothing had been late.
TEST_F(ReporterTest, OverrunCycleIsFollowedByOneCycleAndTheRestAreDropped) {
  FakeClock clock;
  Endpoint ep({204});
  ep.hold_first();
  auto r = make(ep.url(), 3, 1min, 1min, &clock);
  r->start();
  clock.advance(10s);
  ASSERT_TRUE(eventually([&] { return ep.count() == 1; }));

  // The first cycle spans the ticks at one, two and three minutes.
  clock.advance(3min + 30s);
  ep.release();
  ASSERT_TRUE(eventually([&] { return ep.count() == 2; }));
  settle();
  EXPECT_EQ(ep.count(), 2u);

  clock.advance(30s);  // the next tick on the original grid
  ASSERT_TRUE(eventually([&] { return ep.count() == 3; }));
  // An arrived request may not be answered yet, so this waits for the logged success of all three
  // before stopping.
  EXPECT_TRUE(eventually([&] { return count(kSent) == 3; }));
  r->stop();
  EXPECT_TRUE(eventually([&] { return count(kStopped) == 1; }));
}

// The stop comes before the first report is done, so end_if_stopped() leaves the schedule running.
// Once the ten seconds are over, tick() makes that report and then ends the schedule, which is why
// the stop message comes last.
TEST_F(ReporterTest, StopDuringTheFirstPauseStillReportsOnce) {
  FakeClock clock;
  auto r = make("", 3, 1min, 1h, &clock);
  r->start();
  r->stop();
  settle();
  EXPECT_EQ(count(kStopped), 0u);  // the first pause does not watch the signal
  clock.advance(10s);
  ASSERT_TRUE(eventually([&] { return count(kStopped) == 1; }));
  EXPECT_EQ(sink_->messages(), (std::vector<std::string>{"[Reporter] 已启动", kCollected, kSkipped, kStopped}));
}

// Neither the request's time-out nor a pause could end within the test, so only the cancelled
// life_ can free the destructor. stop() is never called: the stop message comes from tick(), which
// finds the signal raised through life_ once the cut-off cycle returns.
TEST_F(ReporterTest, DestroyingAbandonsARequestInFlight) {
  Endpoint ep({500});
  ep.hold_first();
  // Real clock, first report at once, a request held until the reporter is
  // gone (no time-out of its own to end it), hour-long pauses.
  Timing timing;
  timing.first_delay = 0s;
  timing.request_timeout = 1h;
  // Declared before the reporter, which keeps a reference to its clock and must be destroyed
  // first.
  TimerService timers;
  auto r = std::make_unique<Reporter>(Collector(*db_), Config{true, ep.url(), 1h, 3, 1h}, "v-test", timers, timing);
  r->set_logger(logger_);
  r->start();
  ASSERT_TRUE(eventually([&] { return ep.count() == 1; }));
  // Destroyed on another thread, so a destructor that hangs is reported after 30 seconds and does
  // not block the test at this point.
  auto destroyed = std::async(std::launch::async, [&] { r.reset(); });
  const bool gone = destroyed.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(gone) << "destroying the reporter waited for the held request";
  // Also needed when the check above fails: a destructor still waiting for the answer can then
  // finish, and get() returns.
  ep.release();
  destroyed.get();
  // The cut-off attempt is neither a failure nor retried.
  EXPECT_EQ(sink_->messages(), (std::vector<std::string>{"[Reporter] 已启动", kCollected, kStopped}));
}

// Sets or clears environment variables for one scope.
class ScopedEnv {
 public:
  // Only the first call for a name saves its value, so setting it twice still restores the
  // original. An unset variable is saved as nullopt and so stays distinct from an empty one; a
  // null value clears the variable.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // Copied into a string because the pointer from getenv() may not survive the setenv() that
      // follows.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// An empty variable counts as unset: with USER empty and USERNAME "bob" the result is "bob", and
// with both empty it is "unknown".
TEST(GetUsername, FallsBackFromUserToUsernameToUnknown) {
  struct Case {
    const char* user;
    const char* username;
    const char* want;
  };
  const Case cases[] = {
      {"alice", "bob", "alice"},     {"", "bob", "bob"},       {nullptr, "bob", "bob"}, {"", "", "unknown"},
      {nullptr, nullptr, "unknown"}, {nullptr, "", "unknown"},
  };
  for (const auto& c : cases) {
    // Made anew in each round, so the real environment is back before the next case and after the
    // last.
    ScopedEnv env;
    env.set("USER", c.user);
    env.set("USERNAME", c.username);
    EXPECT_EQ(get_username(), c.want) << (c.user ? c.user : "unset") << " / " << (c.username ? c.username : "unset");
  }
}

}  // namespace
}  // namespace orbana::reporter
