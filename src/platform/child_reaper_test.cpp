#include "platform/child_reaper.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/test_wait.h"
#include "platform/detached.h"

namespace orbana::platform {
namespace {

using namespace std::chrono_literals;

// Running, or a zombie nobody reaped yet: /proc still lists it.
bool listed(pid_t pid) { return std::ifstream("/proc/" + std::to_string(pid) + "/stat").good(); }

bool zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ChildReaper, ReapsADroppedChildWhenItExits) {
  ChildReaper reaper;
  pid_t pid = -1;
  {
    auto child = spawn_detached({"sleep", {"30"}, ""}, reaper);
    ASSERT_TRUE(child) << child.error().message();
    pid = child->pid();
  }
  ASSERT_FALSE(zombie(pid));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(testing_support::eventually([&] { return !listed(pid); })) << "left a zombie";
}

// The reaper's end neither waits for its children nor ends them: a program
// that exits may leave a server running on purpose.
TEST(ChildReaper, GoingAwayLeavesRunningChildrenAlone) {
  pid_t pid = -1;
  const auto t0 = std::chrono::steady_clock::now();
  {
    ChildReaper reaper;
    auto child = spawn_detached({"sleep", {"30"}, ""}, reaper);
    ASSERT_TRUE(child) << child.error().message();
    pid = child->pid();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(listed(pid) && !zombie(pid));
  ::kill(pid, SIGKILL);
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED), 0) << "still ours to reap";
}

}  // namespace
}  // namespace orbana::platform
