#include "base/fault_points.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace orbana {
namespace {

using namespace std::chrono_literals;

// Which points a list arms: names are exact, separated by commas only.
TEST(FaultPoints, AListArmsExactlyTheNamesItHolds) {
  struct Case {
    std::string list;
    std::vector<std::string> armed;
    std::vector<std::string> not_armed;
  };
  const Case cases[] = {
      {"", {}, {"", "run.start"}},
      {"run.start", {"run.start"}, {"run", "run.start.x", "RUN.START", ""}},
      {"a,b", {"a", "b"}, {"a,b", "ab"}},
      {",,a,,b,", {"a", "b"}, {""}},
      {" a ,b", {" a ", "b"}, {"a"}},  // blanks belong to the name
      {"a,a", {"a"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("list '" + c.list + "'");
    const FaultPoints points(c.list);
    for (const auto& name : c.armed) EXPECT_TRUE(points.armed(name)) << name;
    for (const auto& name : c.not_armed) EXPECT_FALSE(points.armed(name)) << name;
  }
}

// An armed point holds its thread until the context ends; any other point
// passes at once, even under a context that never ends.
TEST(FaultPoints, AnArmedPointHoldsUntilItsContextEnds) {
  const FaultPoints points("run.start");
  points.hold("run.finish", background());

  auto [ctx, cancel] = with_cancel(background());
  auto held = std::async(std::launch::async, [&, ctx = ctx] { points.hold("run.start", ctx); });
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
  cancel();
  EXPECT_EQ(held.wait_for(10s), std::future_status::ready);

  // A context already ended does not hold at all.
  points.hold("run.start", ctx);
}

// With a gates folder, a held point says so by its ".held" file and goes
// once its gate file is made, though its context never ends.
TEST(FaultPoints, AGateFileLetsAHeldPointGo) {
  const std::filesystem::path gates =
      std::filesystem::temp_directory_path() / ("fault-gates-" + std::to_string(::getpid()));
  std::filesystem::create_directories(gates);
  const FaultPoints points("post.joining", gates.string());
  auto held = std::async(std::launch::async, [&] { points.hold("post.joining", background()); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(gates / "post.joining.held") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(std::filesystem::exists(gates / "post.joining.held"));
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
  std::ofstream(gates / "post.joining") << "go";
  EXPECT_EQ(held.wait_for(10s), std::future_status::ready);
  std::filesystem::remove_all(gates);
}

// The list comes from ORBANA_FAULT_POINTS; without the variable nothing is
// armed.
TEST(FaultPoints, TheEnvironmentNamesThePoints) {
  ASSERT_EQ(::setenv("ORBANA_FAULT_POINTS", "clone.start,run.start", 1), 0);
  const FaultPoints listed = FaultPoints::from_environment();
  EXPECT_TRUE(listed.armed("clone.start"));
  EXPECT_TRUE(listed.armed("run.start"));
  EXPECT_FALSE(listed.armed("clone"));
  ASSERT_EQ(::unsetenv("ORBANA_FAULT_POINTS"), 0);
  EXPECT_FALSE(FaultPoints::from_environment().armed("clone.start"));
}

}  // namespace
}  // namespace orbana
