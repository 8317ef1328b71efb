/*
 * Runs the maintenance pass on real temporary folders and compares the JSON lines it logs with the
 * expected ones. File times are set relative to the fixture's fake clock, which is also the clock
 * passed to the pass, so ages are exact to the boundary. The log is captured in a separate scratch
 * folder, so it is neither counted nor deleted by the pass under test.
 */
#include "log/maintenance.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/test_log_files.h"

namespace orbana::log {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::split_lines;
using testing::write_file;

class MaintenanceTest : public ::testing::Test {
 protected:
  // Each entry as {"level", "msg", fields...}, without time and caller.
  std::vector<nlohmann::ordered_json> entries() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : split_lines(read_file(out_path_))) {
      auto j = nlohmann::ordered_json::parse(line);
      j.erase("ts");
      j.erase("caller");
      out.push_back(std::move(j));
    }
    return out;
  }

  void make_file(const std::string& path, std::size_t size, std::chrono::nanoseconds age) {
    write_file(path, std::string(size, 'x'));
    // Must follow the write, which itself updates the modification time.
    set_age(path, age);
  }

  void set_age(const std::string& path, std::chrono::nanoseconds age) {
    auto t = (clock_.now() - age).time_since_epoch();
    // Floor, not truncation, keeps tv_nsec in range before 1970 too: -0.25 s becomes -1 s plus
    // 750000000 ns.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = secs.count();
    times[0].tv_nsec = times[1].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
    // Sets the time of a link itself, the same one the pass reads through lstat.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  testing::TempDir scratch_;
  testing::TempDir logs_;
  // Declaration order matters from here: the path needs scratch_, and logger_ needs both the path
  // and clock_.
  std::string out_path_ = scratch_ / "captured";
  FakeClock clock_{testing::reference_time()};
  Logger logger_{Level::Debug, {Output{testing::file_sink(out_path_), Encoding::Json, false}}, nullptr, clock_};
};

TEST_F(MaintenanceTest, DeletesFilesOlderThan720HoursInNameOrder) {
  make_file(logs_ / "a.log", 3, 720h);               // exactly 720 hours: kept
  make_file(logs_ / "b.log", 5, 720h + 1min);        // deleted
  make_file(logs_ / "c.log.gz", 7, 2000h);           // deleted, whatever its name
  make_file(logs_ / "server.log", 11, 0h);
  std::filesystem::create_directory(logs_ / "old");  // folders and their contents stay
  make_file(logs_ / "old/x.log", 13, 5000h);
  // Comes after x.log is created, since adding a file renews the folder's own modification time.
  set_age(logs_ / "old", 5000h);

  // The trailing slash checks that the logged paths still equal logs_ / name.
  perform_log_maintenance(logger_, logs_.str() + "/", clock_);

  using J = nlohmann::ordered_json;
  // The total is 3 + 5 + 7 + 11 = 26; the 13 bytes in old/x.log are left out. ordered_json
  // compares fields in order, so these must follow the order the logger writes.
  const std::vector<J> want = {
      J{{"level", "INFO"}, {"msg", "Deleted old log file"}, {"file", logs_ / "b.log"}},
      J{{"level", "INFO"}, {"msg", "Deleted old log file"}, {"file", logs_ / "c.log.gz"}},
      J{{"level", "INFO"}, {"msg", "Log maintenance completed"}, {"files_cleaned", 2}, {"total_size_bytes", 26}},
  };
  EXPECT_EQ(entries(), want);
  EXPECT_EQ(testing::list_dir(logs_.path()), (std::vector<std::string>{"a.log", "old", "server.log"}));
  EXPECT_TRUE(std::filesystem::exists(logs_ / "old/x.log"));
}

TEST_F(MaintenanceTest, MissingFolderLogsNothing) {
  perform_log_maintenance(logger_, logs_ / "absent", clock_);
  perform_log_maintenance(logger_, "", clock_);
  EXPECT_EQ(read_file(out_path_), "");
}

TEST_F(MaintenanceTest, EmptyFolderReportsZeros) {
  perform_log_maintenance(logger_, logs_.path(), clock_);
  using J = nlohmann::ordered_json;
  EXPECT_EQ(entries(), (std::vector<J>{J{{"level", "INFO"},
                                         {"msg", "Log maintenance completed"},
                                         {"files_cleaned", 0},
                                         {"total_size_bytes", 0}}}));
}

TEST_F(MaintenanceTest, UnreadableFolderLogsTheErrorOnly) {
  // A plain file passes the stat check for a missing folder, so the failure comes from opendir.
  write_file(logs_ / "plain", "not a folder");
  perform_log_maintenance(logger_, logs_ / "plain", clock_);
  using J = nlohmann::ordered_json;
  // A single entry also shows that the pass returns before its summary line.
  EXPECT_EQ(entries(), (std::vector<J>{J{{"level", "ERROR"},
                                         {"msg", "Failed to read log directory"},
                                         {"error", "open " + logs_ / "plain" + ": Not a directory"}}}));
  EXPECT_TRUE(std::filesystem::exists(logs_ / "plain"));
}

}  // namespace
}  // namespace orbana::log
