// The shell's small runtime parts: the page queue, the log and the single
// instance.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "event_queue.h"
#include "logger.h"
#include "single_instance.h"
#include "services/test_env.h"

namespace orbana::installer::shell {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Four producers post 500 tasks each before anything is drained, so the 2000 posts make up one
// idle spell and may wake the page only once.
TEST(UiQueueTest, KeepsEachProducersOrderAndWakesOncePerIdleSpell) {
  std::atomic<int> wakes{0};
  UiQueue q([&] { ++wakes; });
  std::vector<std::pair<int, int>> seen;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      // The tasks append without a lock, which relies on them running in drain() on this thread,
      // after the producers are joined.
      for (int i = 0; i < 500; ++i) q.post([&seen, t, i] { seen.emplace_back(t, i); });
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(wakes.load(), 1);
  q.drain();
  ASSERT_EQ(seen.size(), 2000u);
  std::map<int, int> last;
  for (auto [t, i] : seen) {
    auto it = last.find(t);
    // Producers may interleave freely, but each one's numbers must rise by one. Its first task has
    // i = 0 and no entry yet, so -1 is compared with 0 - 1.
    EXPECT_EQ(it == last.end() ? -1 : it->second, i - 1) << "producer " << t;
    last[t] = i;
  }
  // The drain emptied the queue, so this post starts a new spell and wakes again.
  q.post([] {});
  EXPECT_EQ(wakes.load(), 2);
}

TEST(LoggerTest, LinesHaveTheirFormAndTheFileStaysBounded) {
  // The date "[YYYY-MM-DD]" takes 12 characters and the time "[HH:MM:SS]" 10, so cutting 22 leaves
  // the part that does not depend on the clock.
  EXPECT_EQ(format_log_line(0, LogLevel::Warn, "orbana_installer", "x").substr(22),
            "[orbana_installer][WARN] x");
  const std::string line = format_log_line(1700000000, LogLevel::Info, "t", "m");
  // Only the length and the bracket places are compared, so the test does not depend on the
  // machine's time zone.
  EXPECT_EQ(line.size(), std::string("[2023-11-14][22:13:20][t][INFO] m").size());
  EXPECT_EQ(line[0], '[');
  EXPECT_EQ(line[11], ']');

  const TempDir folder("orbana-installer-log");
  const fs::path& dir = folder.path();
  {
    Logger log(dir.string(), false);
    for (int i = 0; i < 2000; ++i) log.write(LogLevel::Info, "orbana_installer", "line " + std::to_string(i));
  }
  const fs::path file = dir / "orbana-installer.log";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_LE(fs::file_size(file), kLogFileBound);
  // file_size throws for a missing file, so this also demands that the 2000 lines caused a change
  // to a second file.
  EXPECT_LE(fs::file_size(dir / "orbana-installer.log.old"), kLogFileBound);
  std::ifstream in(file);
  std::string last, l;
  while (std::getline(in, l)) last = l;
  EXPECT_NE(last.find("[orbana_installer][INFO] line 1999"), std::string::npos) << last;
}

// Both starts live in one process. That works because an flock belongs to the open file, and the
// second acquire opens the lock file anew.
TEST(SingleInstanceTest, ASecondStartHandsItsArgumentsOver) {
  const TempDir folder("orbana-installer-single");
  const fs::path& dir = folder.path();
  auto first = SingleInstance::acquire(dir.string(), {"first"});
  ASSERT_TRUE(first);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Handover> got;
  first->serve([&](Handover h) {
    std::lock_guard lock(mu);
    got.push_back(std::move(h));
    cv.notify_all();
  });
  EXPECT_FALSE(SingleInstance::acquire(dir.string(), {"orbana-installer", "--again"}));
  {
    std::unique_lock lock(mu);
    // The predicate also covers a handover that arrived before the wait began.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"orbana-installer", "--again"}));
    EXPECT_EQ(got[0].cwd, fs::current_path().string());
  }
  // The lock and socket are close-on-exec: no child of ours keeps them.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(e.path(), ec).string();
    // The lock file's link shows its path in the folder, while a socket's link reads "socket:" and
    // a number, so both forms are looked for.
    if (target.find(dir.string()) == std::string::npos && target.find("socket:") == std::string::npos) continue;
    const int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
  }
  first.reset();
  // Released: the next start becomes the instance.
  EXPECT_TRUE(SingleInstance::acquire(dir.string(), {}));
}

}  // namespace
}  // namespace orbana::installer::shell
