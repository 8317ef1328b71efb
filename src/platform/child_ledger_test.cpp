/*
 * Runs the ledger against real processes: a helper that leads its own group, with a grandchild in
 * it. The tests check that a record lives as long as its child, that a sweep kills a group whose
 * record survived, and that records which do not match kill nothing. Each test works in its own
 * temporary folder, and process states are read back through read_proc_stat().
 */
#include "platform/child_ledger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/line_reader.h"
#include "platform/process.h"

namespace orbana::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLedgerHelper = std::string(ORBANA_TEST_BIN_DIR) + "/helpers/process_helper";

class ChildLedgerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orbana-ledger-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so tmpl holds the real path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::size_t records() const {
    // The folder does not exist until note() makes it, which counts as no records.
    if (!fs::exists(dir())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()));
  }
  std::string dir() const { return (root_ / "agents").string(); }

  // A helper leading its own group with a grandchild in it; gives the
  // grandchild's pid.
  Process start_family(pid_t& grandchild, const ChildLedger* ledger = nullptr) {
    ProcessSpec launch;
    launch.program = kLedgerHelper;
    launch.args = {"grandchild", "stay"};
    launch.pipe_stdout = true;
    launch.ledger = ledger;
    auto p = spawn(launch);
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return Process();
    }
    // Waiting for the helper's line also ensures that the grandchild exists before a test looks at
    // the group.
    LineReader r(p->take_stdout(), 64);
    auto line = r.next();
    if (!line || !*line) {
      ADD_FAILURE() << "no grandchild pid";
      return std::move(*p);
    }
    grandchild = std::stoi(std::string(**line));
    return std::move(*p);
  }

  // A killed grandchild may stay a zombie until its new parent reaps it, so a zombie counts as
  // stopped.
  static bool running(pid_t pid) {
    auto st = read_proc_stat(pid);
    return st && st->state != 'Z' && st->state != 'X';
  }
  // Polls every 10 ms for up to 5 s, since a process ends some time after the signal is sent.
  static bool stops_running(pid_t pid) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      if (!running(pid)) return true;
    }
    return false;
  }

  fs::path root_;
};

TEST_F(ChildLedgerTest, ARecordLastsWhileTheChildRuns) {
  ChildLedger ledger(dir());
  pid_t grandchild = 0;
  {
    Process p = start_family(grandchild, &ledger);
    EXPECT_EQ(records(), 1u);
    const auto self = read_proc_stat(p.pid());
    ASSERT_TRUE(self);
    // The records depend on this: the child's pid is also its group id.
    EXPECT_EQ(self->pgrp, p.pid());
  }
  EXPECT_EQ(records(), 0u);
  EXPECT_TRUE(stops_running(grandchild));
}

// What a killed server leaves: a record whose group still runs.
TEST_F(ChildLedgerTest, LeftoversOfARecordedGroupAreKilled) {
  ChildLedger ledger(dir());
  pid_t grandchild = 0;
  // Spawned without a ledger, so the only record is the one noted by hand below.
  Process p = start_family(grandchild);
  {
    auto entry = ledger.note(p.pid());
    ASSERT_TRUE(entry) << entry.error().message();
    // Kept as if the server had died holding it.
    for (const auto& f : fs::directory_iterator(dir())) fs::copy_file(f.path(), root_ / "kept");
  }
  // The entry's destructor has removed its file by now. The copy was put outside dir() and is
  // moved in next, under a name that shows the sweep goes by content alone.
  ASSERT_EQ(records(), 0u);
  fs::rename(root_ / "kept", dir() + "/kept");

  const auto sweep = ChildLedger(dir()).kill_leftovers();
  EXPECT_EQ(sweep.groups, 1u);
  // The leader and its grandchild.
  EXPECT_EQ(sweep.processes, 2u);
  EXPECT_TRUE(stops_running(grandchild));
  // The leader is this process's own child, so its status can still be collected, and it shows
  // which signal ended it.
  auto st = p.wait_for(5s);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->signal, SIGKILL);
  EXPECT_EQ(records(), 0u);
}

// Records that do not name this group as it is now kill nothing, and are
// removed all the same.
TEST_F(ChildLedgerTest, ARecordThatNoLongerMatchesKillsNothing) {
  pid_t grandchild = 0;
  Process p = start_family(grandchild);
  const auto st = read_proc_stat(p.pid());
  ASSERT_TRUE(st);
  std::string boot;
  std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;
  const std::string pid = std::to_string(p.pid());
  struct Case {
    const char* name;
    std::string text;
  };
  // The first record is one tick off: with a leader started at 5000 it says 4999, so the scan
  // finds the id held by a different leader. The second fails the boot comparison, and
  // parse_record() refuses the last two.
  const Case cases[] = {
      {"the id now leads a later group", pid + " " + std::to_string(st->start_time - 1) + " " + boot + "\n"},
      {"another boot", pid + " " + std::to_string(st->start_time) + " 00000000-0000-0000-0000-000000000000\n"},
      {"unreadable", "not a record\n"},
      {"no group", "1 0 " + boot + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir());
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // sweep reads it.
    std::ofstream(dir() + "/record") << c.text;
    (void)ChildLedger(dir()).kill_leftovers();
    EXPECT_TRUE(running(p.pid()));
    EXPECT_TRUE(running(grandchild));
    EXPECT_EQ(records(), 0u);
  }
}

TEST(ReadProcStat, ReadsThisProcess) {
  const auto st = read_proc_stat(::getpid());
  ASSERT_TRUE(st);
  // The process is running while it reads its own state.
  EXPECT_EQ(st->state, 'R');
  EXPECT_EQ(st->pgrp, ::getpgrp());
  EXPECT_GT(st->start_time, 0u);
  // /proc has no entry for pid 0, so this takes the path of a missing process.
  EXPECT_FALSE(read_proc_stat(0));
}

}  // namespace
}  // namespace orbana::platform
