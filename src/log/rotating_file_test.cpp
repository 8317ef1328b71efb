/*
 * Runs RotatingFile against a real temporary directory under a fake clock, then judges it only by
 * the files left behind: their names, their order and their contents. A test puts any existing
 * files in place before the first write, because that write is what opens the log. Tests that look
 * at copies call wait_idle first, so that the listing and gunzip see finished files. Most use an
 * 8-byte limit, which makes entries of a few bytes enough to force a rotation.
 */
#include "log/rotating_file.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "log/test_log_files.h"

namespace orbana::log {
namespace {

using namespace std::chrono_literals;
using testing::gunzip;
using testing::list_dir;
using testing::read_file;
using testing::write_file;

class RotatingFileTest : public ::testing::Test {
 protected:
  // Builds the name a copy rotated at t should have; pass gz as false for one not yet compressed.
  std::string backup(std::chrono::system_clock::time_point t, bool gz = true) const {
    return "server-" + format_rotation_stamp(t) + (gz ? ".log.gz" : ".log");
  }

  testing::TempDir dir_;
  // Stamps keep whole milliseconds; a clock on one keeps age checks exact.
  FakeClock clock_{std::chrono::floor<std::chrono::milliseconds>(testing::reference_time())};
};

TEST_F(RotatingFileTest, RotatesOnlyPastOneMebibyteAndCompressesTheCopy) {
  RotatingFile file(dir_.path(), clock_);
  EXPECT_TRUE(list_dir(dir_.path()).empty()) << "nothing is opened before the first write";

  // 1,048,566 bytes, so the ten bytes of the next write land exactly on the limit.
  std::string first(1024 * 1024 - 10, 'a');
  first.back() = '\n';
  ASSERT_TRUE(file.write(first));
  ASSERT_TRUE(file.write("123456789\n"));  // exactly 1,048,576 bytes: no rotation
  file.wait_idle();
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"server.log"});

  // Two bytes more would pass the limit, so the full file is moved aside first and this entry
  // starts a new one.
  ASSERT_TRUE(file.write("x\n"));
  file.wait_idle();
  EXPECT_EQ(list_dir(dir_.path()),
            (std::vector<std::string>{"server-2026-12-14T05-15-41.123.log.gz", "server.log"}));
  EXPECT_EQ(gunzip(dir_ / "server-2026-12-14T05-15-41.123.log.gz"), first + "123456789\n");
  EXPECT_EQ(read_file(dir_ / "server.log"), "x\n");
}

TEST_F(RotatingFileTest, KeepsTheNewestTenCopies) {
  RotatingFile file(dir_.path(), clock_, RotationPolicy{.max_bytes = 8});
  std::vector<std::string> names;
  for (int i = 0; i < 13; ++i) {
    ASSERT_TRUE(file.write("entry" + std::to_string(i % 10) + "\n"));  // 7 bytes: each write after the first rotates
    // A copy is stamped with the time of the write that pushed it out, so the name is taken before
    // the clock advances.
    if (i > 0) names.push_back(backup(clock_.now()));
    clock_.advance(1s);
  }
  file.wait_idle();
  // Thirteen writes make twelve copies, and names[k] holds the entry of write k. The last ten are
  // therefore writes 2 to 11: the oldest kept reads "entry2", the newest "entry1" (11 % 10), and
  // write 12 is still in server.log.
  std::vector<std::string> want(names.end() - 10, names.end());
  want.push_back("server.log");
  EXPECT_EQ(list_dir(dir_.path()), want);
  EXPECT_EQ(gunzip(dir_ / want.front()), "entry2\n");
  EXPECT_EQ(gunzip(dir_ / want[9]), "entry1\n");
  EXPECT_EQ(read_file(dir_ / "server.log"), "entry2\n");
}

TEST_F(RotatingFileTest, FirstOpenAppendsAndDropsCopiesOlderThanThirtyDays) {
  const auto now = clock_.now();
  // One millisecond past the age limit, the smallest step a stamp can show.
  const std::string old_gz = backup(now - 24h * 30 - 1ms);
  const std::string young_gz = backup(now - 24h * 29);
  const std::string edge_plain = backup(now - 24h * 30, false);  // exactly 30 days: kept, and compressed
  write_file(dir_ / old_gz, "");
  write_file(dir_ / young_gz, "");
  write_file(dir_ / edge_plain, "edge\n");
  // Neither this name nor other.txt carries a valid stamp, so both must survive the clean-up.
  write_file(dir_ / "server-notastamp.log", "");
  write_file(dir_ / "other.txt", "");
  write_file(dir_ / "server.log", "before\n");

  RotatingFile file(dir_.path(), clock_);
  ASSERT_TRUE(file.write("after\n"));
  file.wait_idle();

  // Sorted by bytes: the 30-day copy comes before the 29-day one, and '-' sorts before '.', which
  // puts server.log last.
  EXPECT_EQ(list_dir(dir_.path()),
            (std::vector<std::string>{"other.txt", edge_plain + ".gz", young_gz, "server-notastamp.log", "server.log"}));
  EXPECT_EQ(gunzip(dir_ / (edge_plain + ".gz")), "edge\n");
  EXPECT_EQ(read_file(dir_ / "server.log"), "before\nafter\n");
}

TEST_F(RotatingFileTest, FullFileFoundAtFirstOpenIsRotatedFirst) {
  // The 6 bytes already there count towards the limit: 6 + 4 is over 8.
  write_file(dir_ / "server.log", "12345\n");
  RotatingFile file(dir_.path(), clock_, RotationPolicy{.max_bytes = 8});
  ASSERT_TRUE(file.write("abc\n"));
  file.wait_idle();
  EXPECT_EQ(gunzip(dir_ / backup(clock_.now())), "12345\n");
  EXPECT_EQ(read_file(dir_ / "server.log"), "abc\n");
}

// With the clock standing still, each rotation needs its own name; an
// entry longer than the limit is written whole into a file of its own.
TEST_F(RotatingFileTest, NoCopyIsOverwrittenAndNoEntryDropped) {
  RotatingFile file(dir_.path(), clock_, RotationPolicy{.max_bytes = 8});
  const std::string big(20, 'b');
  for (const std::string& entry : {std::string("one\n"), big, std::string("two\n"), std::string("three\n")}) {
    ASSERT_TRUE(file.write(entry));
  }
  file.wait_idle();
  const auto t = clock_.now();
  // Four entries cause three rotations, because each new entry would take the current file past 8
  // bytes. The taken stamp moves on by 1 ms each time.
  EXPECT_EQ(list_dir(dir_.path()),
            (std::vector<std::string>{backup(t), backup(t + 1ms), backup(t + 2ms), "server.log"}));
  EXPECT_EQ(gunzip(dir_ / backup(t)), "one\n");
  EXPECT_EQ(gunzip(dir_ / backup(t + 1ms)), big);
  EXPECT_EQ(gunzip(dir_ / backup(t + 2ms)), "two\n");
  EXPECT_EQ(read_file(dir_ / "server.log"), "three\n");
}

TEST_F(RotatingFileTest, FailedOpenIsReportedAndRetried) {
  // A directory under the log's name makes opening it for writing fail whatever the user's
  // permissions.
  std::filesystem::create_directory(dir_ / "server.log");
  RotatingFile file(dir_.path(), clock_);
  auto st = file.write("lost\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dir_ / "server.log" + ": Is a directory");

  // The same object must recover once the obstacle is gone, and the entry that failed must not
  // reappear.
  std::filesystem::remove(dir_ / "server.log");
  ASSERT_TRUE(file.write("kept\n"));
  EXPECT_EQ(read_file(dir_ / "server.log"), "kept\n");
}

}  // namespace
}  // namespace orbana::log
