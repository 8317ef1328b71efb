/*
 * Drives the logger from the logging call to the bytes its sinks receive, and compares those with
 * exact expected lines. The clock stands still and the time zone is fixed, so a line differs only
 * in its level, caller, message and fields. Tests that build a Logger without naming a delivery
 * write inline and can read a file at once. Those that go through init_logger get background
 * delivery, so they flush, log an error or destroy the logger before they read. The last tests
 * check the background writer itself: whole entries under concurrency, the limit on pending bytes,
 * and the wait after an error.
 */
#include "log/logger.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/rotating_file.h"
#include "log/test_log_files.h"
#include "log/test_memory_sink.h"

namespace orbana::log {
namespace {

using namespace std::chrono_literals;
using testing::file_sink;
using testing::read_file;
using testing::split_lines;

// The fixture's fixed time as the logger prints it in the fixture's zone. It is 28 bytes long, and
// the tests that cut lines by position count from its length.
constexpr const char* kTime = "2026-12-14T13:15:41.123+0800";

// The mask can only be read by setting it, so it is zero for a moment and then put back. It
// belongs to the whole process, so call this while no other thread creates files.
mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The caller column keeps only the last folder and the file name, so the prefix is the same
// wherever the tree was built.
std::string caller_of(const std::source_location& loc) {
  return "log/logger_test.cpp:" + std::to_string(loc.line());
}

// Loggers keep a reference to `clock_`. They are locals of the test bodies, so they are gone
// before the fixture's members are destroyed.
class LoggerTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedTz tz_{testing::shanghai()};
  FakeClock clock_{testing::reference_time()};
};

TEST_F(LoggerTest, WritesExactTextAndJsonLines) {
  Logger logger(Level::Debug,
                {Output{file_sink(dir_ / "plain"), Encoding::Text, false},
                 Output{file_sink(dir_ / "coloured"), Encoding::Text, true},
                 Output{file_sink(dir_ / "json"), Encoding::Json, false}},
                file_sink(dir_ / "errors"), clock_);

  // Each location is captured first and then passed in, so the expected line number follows the
  // code when lines move.
  const auto loc1 = std::source_location::current();
  logger.info("Server started", {}, loc1);
  const auto loc2 = std::source_location::current();
  logger.warn("Slow request",
              {str("path", "/api/v1"), i64("status", 200), dur("latency", 1500ms), err(Error(ErrorKind::Internal, "boom"))},
              loc2);

  const std::string c1 = caller_of(loc1), c2 = caller_of(loc2);
  const std::string fields = R"({"path": "/api/v1", "status": 200, "latency": 1.5, "error": "boom"})";
  // The text form puts a space after ":" and ","; the JSON form below has none and places the
  // fields beside "msg" instead of in an object of their own.
  EXPECT_EQ(read_file(dir_ / "plain"), std::string(kTime) + "\tINFO\t" + c1 + "\tServer started\n" + kTime +
                                           "\tWARN\t" + c2 + "\tSlow request\t" + fields + "\n");
  EXPECT_EQ(read_file(dir_ / "coloured"), std::string(kTime) + "\t\x1b[34mINFO\x1b[0m\t" + c1 + "\tServer started\n" +
                                              kTime + "\t\x1b[33mWARN\x1b[0m\t" + c2 + "\tSlow request\t" + fields +
                                              "\n");
  EXPECT_EQ(read_file(dir_ / "json"),
            std::string(R"({"level":"INFO","ts":")") + kTime + R"(","caller":")" + c1 +
                R"(","msg":"Server started"})" + "\n" + R"({"level":"WARN","ts":")" + kTime + R"(","caller":")" +
                c2 + R"(","msg":"Slow request","path":"/api/v1","status":200,"latency":1.5,"error":"boom"})" + "\n");
  EXPECT_EQ(read_file(dir_ / "errors"), "");
}

TEST_F(LoggerTest, ColoursEachLevelAndCallerIsShort) {
  // With no error sink a failed write would go unreported, so the checks on the output have to
  // catch it.
  Logger logger(Level::Debug, {Output{file_sink(dir_ / "out"), Encoding::Text, true}}, nullptr, clock_);
  logger.debug("d");
  logger.info("i");
  logger.warn("w");
  logger.error("e");
  auto lines = split_lines(read_file(dir_ / "out"));
  const char* want[] = {"\x1b[35mDEBUG\x1b[0m", "\x1b[34mINFO\x1b[0m", "\x1b[33mWARN\x1b[0m", "\x1b[31mERROR\x1b[0m"};
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Index 28 is the tab after the time, so the search starts at 29, the first byte of the colour
    // code, and finds the tab that ends the level. What is compared is time, tab and coloured
    // level.
    EXPECT_EQ(lines[i].substr(0, lines[i].find('\t', std::strlen(kTime) + 1)), std::string(kTime) + "\t" + want[i]);
    EXPECT_NE(lines[i].find("\tlog/logger_test.cpp:"), std::string::npos) << lines[i];
  }
}

TEST_F(LoggerTest, FieldValuesAreValidJsonWhateverTheyHold) {
  Logger logger(Level::Info,
                {Output{file_sink(dir_ / "json"), Encoding::Json, false},
                 Output{file_sink(dir_ / "text"), Encoding::Text, false}},
                nullptr, clock_);
  // After the controls come a stray byte, an overlong pair, a three-byte surrogate and a character
  // cut short, then valid text that must survive. The space after \x01 matters: without it the "d"
  // would be read as another hex digit of the escape.
  const std::string nasty = std::string("q\"b\\n\nt\tc\x01 d\x7f ") + "\xff|\xc0\xaf|\xed\xa0\x80|\xe4\xb8|日志";
  // Each byte that starts no valid character becomes one U+FFFD, not each bad sequence, so the
  // four broken groups give 1, 2, 3 and 2 of them. The 0x7f byte passes through unchanged.
  const std::string repaired =
      std::string("q\"b\\n\nt\tc\x01 d\x7f ") + "\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd|" +
      "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd|日志";
  logger.info(nasty, {str("k\"ey", nasty), err(std::string("failed: ") + nasty), dur("d0", 2s),
                      dur("d1", 1ms), dur("d2", 1ns), dur("d3", -250ms), dur("d4", 90min), dur("d5", 123456789ns),
                      i64("min", INT64_MIN)});

  const std::string line = read_file(dir_ / "json");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "raw newline inside a JSON line";
  EXPECT_NE(line.find(R"(c\u0001 d)"), std::string::npos) << line;

  auto j = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(j["msg"], repaired);
  EXPECT_EQ(j["k\"ey"], repaired);
  EXPECT_EQ(j["error"], "failed: " + repaired);
  EXPECT_EQ(j["min"].get<std::int64_t>(), INT64_MIN);
  // Durations are seconds, written in their shortest exact form, never with an exponent.
  for (auto [key, text] : {std::pair{"d0", ":2,"}, {"d1", ":0.001,"}, {"d2", ":0.000000001,"}, {"d3", ":-0.25,"},
                           {"d4", ":5400,"}, {"d5", ":0.123456789,"}}) {
    // The leading ":" and trailing "," pin the whole number, so 2 cannot match 2.0 or 25. The
    // comma is there even for d5 because "min" follows it.
    EXPECT_NE(line.find(std::string("\"") + key + "\"" + text), std::string::npos) << key << " in " << line;
  }

  // The text form's field object is the same JSON with spaces after ':' and ','.
  const std::string text = read_file(dir_ / "text");
  // The message is written raw in the text form, tabs and newline included, so the search runs
  // from the end. Inside the object tabs are escaped, so the last tab followed by "{" is where the
  // fields begin.
  auto tab = text.rfind("\t{");
  ASSERT_NE(tab, std::string::npos);
  auto fields = nlohmann::ordered_json::parse(text.substr(tab + 1));
  EXPECT_EQ(fields["k\"ey"], repaired);
  EXPECT_NE(text.find(R"("d0": 2, "d1": 0.001, )"), std::string::npos) << text;
}

TEST_F(LoggerTest, APreviewCarriesTheHeadOfAClientsTextAndHowMuchWasLeftOut) {
  Logger logger(Level::Info, {Output{file_sink(dir_ / "json"), Encoding::Json, false}}, nullptr, clock_);
  const std::string at_bound(kPreviewBytes, 'a');
  // A three-byte character across the bound is left out whole.
  const std::string across = std::string(kPreviewBytes - 1, 'b') + "日" + std::string(1 << 20, 'c');
  struct Case {
    std::string text;
    std::string logged;
  };
  // A text of exactly 200 bytes is kept whole, and one more byte brings the suffix. In the last
  // case the cut falls back to 199 bytes, so the count of what is left out is 3 + 1,048,576 =
  // 1,048,579.
  const Case cases[] = {
      {"short", "short"},
      {at_bound, at_bound},
      {at_bound + "z", at_bound + "…(+1 bytes)"},
      {across, std::string(kPreviewBytes - 1, 'b') + "…(+" + std::to_string(3 + (1 << 20)) + " bytes)"},
  };
  for (const auto& c : cases) logger.info("posted", {preview("text", c.text)});
  const auto lines = split_lines(read_file(dir_ / "json"));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(nlohmann::ordered_json::parse(lines[i])["text"], cases[i].logged) << i;
  }
}

TEST_F(LoggerTest, LevelTextSelectsTheMinimum) {
  struct Case {
    const char* text;
    const char* written;  // first letters of the levels that reach the outputs
  };
  // Matching is exact and lower case. Even "fatal" is not a recognised name and selects info.
  const Case cases[] = {{"debug", "DIWE"}, {"info", "IWE"},   {"warn", "WE"}, {"error", "E"},
                        {"WARN", "IWE"},   {"warning", "IWE"}, {"", "IWE"},   {"fatal", "IWE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::TempDir dir;
    auto logger = init_logger(c.text, "json", dir.path(), clock_, {file_sink(dir / "out"), file_sink(dir / "err")});
    ASSERT_TRUE(logger) << logger.error().message();
    (*logger)->debug("m");
    (*logger)->info("m");
    (*logger)->warn("m");
    (*logger)->error("m");
    // No flush is needed: the last call is an error, which passes every minimum listed here and
    // returns only once it and the entries before it are written.
    std::string seen_file, seen_out;
    for (const auto& line : split_lines(read_file(dir / "server.log"))) seen_file += nlohmann::json::parse(line)["level"].get<std::string>()[0];
    // With format "json" standard output gets plain text without colour, so the byte after the
    // time and its tab is the level's first letter.
    for (const auto& line : split_lines(read_file(dir / "out"))) seen_out += line[std::strlen(kTime) + 1];
    EXPECT_EQ(seen_file, c.written);
    EXPECT_EQ(seen_out, c.written);
  }
}

TEST_F(LoggerTest, FormatChoosesEachOutputsEncoding) {
  struct Case {
    const char* format;
    bool json_file;
  };
  for (const auto& c : {Case{"json", true}, Case{"JSON", false}, Case{"text", false}, Case{"", false}}) {
    SCOPED_TRACE(c.format);
    testing::TempDir dir;
    auto logger = init_logger("info", c.format, dir.path(), clock_, {file_sink(dir / "out"), file_sink(dir / "err")});
    ASSERT_TRUE(logger) << logger.error().message();
    const auto loc = std::source_location::current();
    (*logger)->info("hello", {i64("n", 1)}, loc);
    (*logger)->flush();
    // %s stands for the level, the one part that differs between plain and coloured lines;
    // with_level fills it in on a copy.
    const std::string text_line = std::string(kTime) + "\t%s\t" + caller_of(loc) + "\thello\t{\"n\": 1}\n";
    auto with_level = [&](const char* level) {
      std::string s = text_line;
      return s.replace(s.find("%s"), 2, level);
    };
    if (c.json_file) {
      EXPECT_EQ(read_file(dir / "server.log"), std::string(R"({"level":"INFO","ts":")") + kTime +
                                                  R"(","caller":")" + caller_of(loc) + R"(","msg":"hello","n":1})" +
                                                  "\n");
      EXPECT_EQ(read_file(dir / "out"), with_level("INFO"));
    } else {
      EXPECT_EQ(read_file(dir / "server.log"), with_level("\x1b[34mINFO\x1b[0m"));
      EXPECT_EQ(read_file(dir / "out"), with_level("\x1b[34mINFO\x1b[0m"));
    }
  }
}

TEST_F(LoggerTest, InitCreatesTheFolderButNotTheFile) {
  const std::string logs = dir_ / "a/b/logs";
  auto logger = init_logger("info", "", logs, clock_, {file_sink(dir_ / "out"), file_sink(dir_ / "err")});
  ASSERT_TRUE(logger) << logger.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The process's mask also applies to the folder's mode: 022 leaves 0755, while 077 would leave
  // 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~current_umask());
  EXPECT_FALSE(std::filesystem::exists(logs + "/server.log"));

  (*logger)->info("first");
  (*logger)->flush();
  EXPECT_NE(read_file(logs + "/server.log").find("\tfirst\n"), std::string::npos);
}

TEST_F(LoggerTest, LogsPathThatIsAFileIsTheOneError) {
  testing::write_file(dir_ / "plain", "x");
  // The second path lies below the plain file, yet both fail on the same component, so one message
  // fits both.
  for (const std::string& path : {dir_ / "plain", dir_ / "plain/logs"}) {
    auto logger = init_logger("info", "", path, clock_, {file_sink(dir_ / "out"), file_sink(dir_ / "err")});
    ASSERT_FALSE(logger) << path;
    EXPECT_EQ(logger.error().message(), "failed to create log directory: mkdir " + dir_ / "plain" + ": Not a directory");
  }
}

TEST_F(LoggerTest, FailedOutputDoesNotStopTheOther) {
  // The file output fails: server.log is a folder.
  {
    testing::TempDir dir;
    // A folder already holding the file's name makes opening it for writing fail.
    std::filesystem::create_directory(dir / "server.log");
    auto logger = init_logger("info", "", dir.path(), clock_, {file_sink(dir / "out"), file_sink(dir / "err")});
    ASSERT_TRUE(logger);
    (*logger)->info("still here");
    (*logger)->flush();
    EXPECT_NE(read_file(dir / "out").find("\tstill here\n"), std::string::npos);
    // Comparing the whole text also shows that the failure was reported once, with the entry's own
    // time.
    EXPECT_EQ(read_file(dir / "err"),
              std::string(kTime) + " write error: open " + dir / "server.log" + ": Is a directory\n");
  }
  // Standard output fails: its descriptor is read-only.
  {
    testing::TempDir dir;
    testing::write_file(dir / "ro", "");
    // The open succeeds, so the failure comes only when the sink writes. The path given to the
    // sink is just the label seen in the message.
    int ro = ::open((dir / "ro").c_str(), O_RDONLY | O_CLOEXEC);
    auto logger = init_logger("info", "", dir.path(), clock_,
                              {std::make_shared<FdSink>(ro, "/dev/stdout", true), file_sink(dir / "err")});
    ASSERT_TRUE(logger);
    (*logger)->info("still here");
    (*logger)->flush();
    EXPECT_NE(read_file(dir / "server.log").find("\tstill here\n"), std::string::npos);
    EXPECT_EQ(read_file(dir / "err"), std::string(kTime) + " write error: write /dev/stdout: Bad file descriptor\n");
  }
}

TEST_F(LoggerTest, FatalWritesBothOutputsThenExitsWithOne) {
  const std::string logs = dir_ / "logs";
  // The block runs in a child process, so the exit does not end the test run. The logger is made
  // inside it because its writer thread has to live in that child; the parent then reads the files
  // left behind.
  EXPECT_EXIT(
      {
        auto logger = init_logger("error", "json", logs, clock_, {file_sink(dir_ / "out"), file_sink(dir_ / "err")});
        (*logger)->fatal("Failed to connect to database", {str("error", "refused")});
      },
      ::testing::ExitedWithCode(1), "");
  auto file = split_lines(read_file(logs + "/server.log"));
  ASSERT_EQ(file.size(), 1u);
  auto j = nlohmann::json::parse(file[0]);
  EXPECT_EQ(j["level"], "FATAL");
  EXPECT_EQ(j["msg"], "Failed to connect to database");
  EXPECT_EQ(j["error"], "refused");
  auto out = split_lines(read_file(dir_ / "out"));
  ASSERT_EQ(out.size(), 1u);
  // The 7 covers a tab, the five letters of FATAL and another tab.
  EXPECT_EQ(out[0].substr(0, std::strlen(kTime) + 7), std::string(kTime) + "\tFATAL\t");
  EXPECT_TRUE(out[0].ends_with("\tFailed to connect to database\t{\"error\": \"refused\"}")) << out[0];
}

// Eight threads log across several rotations; every entry must arrive
// exactly once, whole, in both outputs.
TEST_F(LoggerTest, ConcurrentEntriesStayWholeAcrossRotations) {
  const std::string logs = dir_ / "logs";
  constexpr int kThreads = 8, kPerThread = 3000;
  // The padding brings a line to about 195 bytes, so 24,000 entries make over 4.5 MB, enough to
  // force the rotations counted below.
  const std::string padding(90, 'p');
  {
    auto logger = init_logger("info", "", logs, clock_, {file_sink(dir_ / "out"), file_sink(dir_ / "err")});
    ASSERT_TRUE(logger);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          (*logger)->info("entry", {i64("t", t), i64("i", i), str("pad", padding)});
        }
      });
    }
    // The callers must finish before the logger is released. Its destructor then writes what is
    // still pending, so no flush is needed.
    for (auto& th : threads) th.join();
  }  // the last owner is gone: the compression worker has finished

  // A failed ASSERT leaves only this lambda, so the other output is still checked.
  auto check = [&](const std::string& all, const char* where) {
    std::set<std::pair<int, int>> seen;
    for (const auto& line : split_lines(all)) {
      auto tab = line.rfind("\t{");
      ASSERT_NE(tab, std::string::npos) << where << ": " << line;
      ASSERT_TRUE(line.starts_with(std::string(kTime) + "\t\x1b[34mINFO\x1b[0m\tlog/logger_test.cpp:")) << line;
      auto j = nlohmann::json::parse(line.substr(tab + 1));
      ASSERT_EQ(j["pad"], padding) << where;
      // A repeated pair fails to insert and a lost one leaves the set short of 8 * 3000, so
      // together the two checks prove that each entry arrived exactly once.
      EXPECT_TRUE(seen.emplace(j["t"].get<int>(), j["i"].get<int>()).second) << where << " duplicate " << line;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread)) << where;
  };

  // The pieces are joined in whatever order the folder lists them, which is fine because the check
  // looks at pairs and not at their order.
  std::string file_text = read_file(logs + "/server.log");
  int rotated = 0;
  for (const auto& name : testing::list_dir(logs)) {
    if (name == "server.log") continue;
    ASSERT_TRUE(name.starts_with("server-") && name.ends_with(".log.gz")) << name;
    file_text += testing::gunzip(logs + "/" + name);
    ++rotated;
  }
  EXPECT_GE(rotated, 3);
  check(file_text, "server.log");
  check(read_file(dir_ / "out"), "stdout");
  EXPECT_EQ(read_file(dir_ / "err"), "");
}

// A sink whose writes wait until the test opens it.
class GateSink final : public Sink {
 public:
  // Reports its arrival before it blocks, so a test can tell that the writer is stuck inside a
  // write. The gate never closes again, so later writes pass straight through. The entry is copied
  // because the view points into a buffer the logger reuses.
  Status write(std::string_view entry) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    lines_.emplace_back(entry);
    return {};
  }
  void wait_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  // Serves both the test waiting for a write and the write waiting for the gate, hence notify_all.
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, BackgroundCallersWaitOnASlowOutputOnlyPastTheLimit) {
  auto gate = std::make_shared<GateSink>();
  Logger logger(Level::Info, {Output{gate, Encoding::Text, false}}, nullptr, clock_, Delivery::Background);
  constexpr int kEntries = 10'000;  // about 10 MiB, beyond the 4 MiB a caller may run ahead
  const std::string padding(1000, 'p');
  std::atomic<int> logged{0};
  std::thread caller([&] {
    for (int i = 0; i < kEntries; ++i) {
      logger.info("entry", {i64("i", i), str("pad", padding)});
      logged.store(i + 1);
    }
  });
  gate->wait_entered();
  // With the output stuck on the first entry the caller runs ahead until it
  // has about 4 MiB pending, then stops.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Ends when the count has not moved for 200 ms, when all entries are in, or after ten seconds.
  // Starting at -1 ensures a first pass.
  for (int seen = -1; seen != logged.load() && logged.load() < kEntries &&
                      std::chrono::steady_clock::now() < until;) {
    seen = logged.load();
    std::this_thread::sleep_for(200ms);
  }
  // An entry takes about 1,120 bytes with its time and length prefixes, so 4 MiB holds some 3,700,
  // plus the batch the writer has already taken. These are EXPECTs because returning here would
  // destroy a joinable thread and end the process.
  EXPECT_GE(logged.load(), 3000);
  EXPECT_LT(logged.load(), kEntries);
  // Must come before the join: the caller is blocked waiting for space, which appears only once
  // the writer can move on.
  gate->open();
  caller.join();
  // The join proves only that the entries were queued; the flush waits until they are written.
  logger.flush();
  const auto lines = gate->lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kEntries));
  // Looks at every 997th line, from 0 to 9970, which is enough to notice lost order without
  // searching all 10 MiB.
  for (int i = 0; i < kEntries; i += 997) {
    EXPECT_NE(lines[static_cast<std::size_t>(i)].find("{\"i\": " + std::to_string(i) + ","), std::string::npos) << i;
  }
}

TEST_F(LoggerTest, BackgroundErrorsAreWrittenBeforeLogReturns) {
  auto sink = std::make_shared<testing::MemorySink>();
  auto errors = std::make_shared<testing::MemorySink>();
  Logger logger(Level::Info, {Output{sink, Encoding::Json, false}}, errors, clock_, Delivery::Background);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 50; ++i) logger.info("step", {i64("i", i)});
    // The info calls return without waiting. The writer keeps queue order, so waiting for the
    // error's number also covers the 50 entries before it.
    logger.error("failed", {i64("round", round)});
    // Everything logged so far is out, in order, the error last.
    const auto lines = sink->lines();
    // Each round adds 50 steps and one error, so there are 51 lines after the first round and 102
    // after the second; round r starts at index 51 * r.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(51 * (round + 1))) << round;
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(lines[static_cast<std::size_t>(51 * round + i)].ends_with("\"i\":" + std::to_string(i) + "}\n"));
    }
    EXPECT_TRUE(lines.back().ends_with("\"msg\":\"failed\",\"round\":" + std::to_string(round) + "}\n"))
        << lines.back();
  }
  EXPECT_EQ(errors->text(), "");
}

}  // namespace
}  // namespace orbana::log
