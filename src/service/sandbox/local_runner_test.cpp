/*
 * Runs the local runner against temporary folders and real child processes. The detection cases
 * write a few project files and compare the type and start command reported for them. The process
 * cases start small shell scripts or tools, wait for the result, and check exit code, output and
 * environment. Those about ending a command have the script write the PID of a process it started
 * to a file, so the test can follow that process after a kill, a cancel or the runner's
 * destruction. Whatever settles on another thread or in another process is polled with
 * eventually().
 */
#include "service/sandbox/local_runner.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/test_env.h"
#include "base/test_wait.h"

namespace orbana::sandbox {
namespace {

using testing_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One row: file names mapped to their contents, then the expected type and start command. A start
// of {} expects an empty command, no arguments and port 0.
struct Case {
  const char* name;
  std::map<std::string, std::string> files;
  std::string type;
  StartCommand start;
};

// Several rows hold decoys that pin the matching rules. "react-dom" alone must not count as react,
// while a "vue" key outside any dependencies object still counts as vue. Where two markers meet,
// the expected type fixes which one wins.
TEST(LocalRunner, DetectsTypeAndStartCommand) {
  const std::vector<Case> cases = {
      {"react-dom only", {{"package.json", R"({"dependencies":{"react-dom":"18"}})"}}, "node",
       {"node", {"index.js"}, 3000}},
      {"react with npm", {{"package.json", R"({"dependencies":{"react":"18"}})"}}, "react",
       {"npm", {"run", "dev", "--", "--host", "127.0.0.1"}, 5173}},
      {"vue with yarn.lock", {{"package.json", R"({"vue":"3"})"}, {"yarn.lock", ""}}, "vue", {"yarn", {"dev", "--host", "127.0.0.1"}, 5173}},
      {"node with start script", {{"package.json", R"({"scripts":{"start":"node s.js"}})"}}, "node",
       {"npm", {"start"}, 3000}},
      {"package.json beats requirements.txt", {{"package.json", "{}"}, {"requirements.txt", "flask"}}, "node",
       {"node", {"index.js"}, 3000}},
      {"go.mod beats index.html", {{"go.mod", "module x"}, {"index.html", "<p>"}}, "go", {"go", {"run", "."}, 3001}},
      {"index.html only", {{"index.html", "<p>"}}, "static", {"python", {"-m", "http.server", "3002", "--bind", "127.0.0.1"}, 3002}},
      {"upper-case HTML is not static", {{"INDEX.HTML", "<p>"}}, "unknown", {}},
      {"first .py in name order decides",
       {{"requirements.txt", ""}, {"a.py", "from fastapi import FastAPI"}, {"b.py", "from flask import Flask"}},
       "python",
       {"uvicorn", {"a:app", "--reload", "--host", "127.0.0.1"}, 8000}},
      {"flask file", {{"pyproject.toml", ""}, {"server.py", "import flask"}}, "python", {"python", {"server.py"}, 5000}},
      {"python without a framework", {{"setup.py", "print(1)"}}, "python", {"python", {"app.py"}, 5000}},
      {"only .py files", {{"a.py", "import flask"}}, "unknown", {}},
      {"only .py files and html", {{"a.py", "import flask"}, {"p.html", ""}}, "static",
       {"python", {"-m", "http.server", "3002", "--bind", "127.0.0.1"}, 3002}},
      {"empty", {}, "unknown", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, text] : c.files) dir.write(name, text);
    LocalProcessRunner runner("./repos");
    EXPECT_EQ(runner.detect_project_type(dir.str()), c.type) << c.name;
    const auto start = runner.get_start_command(dir.str());
    EXPECT_EQ(start.command, c.start.command) << c.name;
    EXPECT_EQ(start.args, c.start.args) << c.name;
    EXPECT_EQ(start.port, c.start.port) << c.name;
  }
}

TEST(LocalRunner, ResolvesRelativePathsInsideItsWorkFolder) {
  TempDir work;
  work.write("app/go.mod", "module app");
  LocalProcessRunner runner(work.str());
  EXPECT_EQ(runner.resolve("app"), work.str() + "/app");
  // The folder x is never created, so this passes only if ".." is folded in the text of the path
  // and not looked up on disk.
  EXPECT_EQ(runner.resolve("./x/../app"), work.str() + "/app");
  EXPECT_EQ(runner.resolve("/elsewhere"), "/elsewhere");
  EXPECT_EQ(runner.detect_project_type("app"), "go");
}

TEST(LocalRunner, QuickExitDeliversOneResultWithAllOutput) {
  TempDir dir;
  // The script is started directly and not through a shell, hence the #! line and the last
  // argument, which makes it executable.
  dir.write("run.sh", "#!/bin/sh\necho out-line\necho err-line >&2\nexit 3\n", true);
  LocalProcessRunner runner(dir.str());
  // The output callback runs on the reader thread, while the test reads the collected text on its
  // own.
  std::mutex mu;
  std::string seen;
  auto cmd = runner.run_with_output(background(), ".", "./run.sh",
                                    [&](std::string_view c) {
                                      std::lock_guard lk(mu);
                                      seen.append(c);
                                    },
                                    {});
  ASSERT_TRUE(cmd) << cmd.error().message();
  // Atomic because the first callback may run on the reader thread and the second runs on this
  // one.
  std::atomic<int> calls{0};
  (*cmd)->on_result([&](const LocalRunResult&) { ++calls; });
  const LocalRunResult r = (*cmd)->wait();
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "out-line\n");
  EXPECT_EQ(r.error, "err-line\n");
  EXPECT_TRUE(r.wrote_stderr);
  EXPECT_THAT(r.id, ::testing::StartsWith("run_"));
  EXPECT_LE(r.started_at, r.ended_at);
  // wait() promises the result, not that a callback has already run, so the count is polled.
  EXPECT_TRUE(orbana::testing_support::eventually([&] { return calls == 1; }));
  (*cmd)->on_result([&](const LocalRunResult&) { ++calls; });  // after the end: at once
  // No polling here: on a finished run the callback has returned before on_result() does.
  EXPECT_EQ(calls, 2);
  std::lock_guard lk(mu);
  // The two streams are separate pipes whose pieces may arrive in either order, so only their
  // presence is checked.
  EXPECT_THAT(seen, HasSubstr("out-line"));
  EXPECT_THAT(seen, HasSubstr("err-line"));
}

TEST(LocalRunner, KeepsOnlyTheTailOfLongOutput) {
  TempDir dir;
  LocalProcessRunner runner(dir.str());
  // 200 KiB of "a" then a marker: the marker must survive, the head must not.
  auto cmd = runner.run_with_output(background(), ".", "sh",
                                    nullptr, {"-c", "head -c 204800 /dev/zero | tr '\\0' a; printf END"});
  ASSERT_TRUE(cmd);
  const auto r = (*cmd)->wait();
  // The command writes 204800 + 3 = 204803 bytes. The last 65536 are kept, which is 65533 times
  // "a" and then END.
  EXPECT_EQ(r.output.size(), kOutputTailBytes);
  EXPECT_THAT(r.output, ::testing::EndsWith("aEND"));
  EXPECT_FALSE(r.wrote_stderr);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(LocalRunner, ChildDoesNotInheritConfigOverrides) {
  TempDir dir;
  ::setenv("FEISHU.APP_SECRET", "s3cret", 1);
  ::setenv("SANDBOX_PLAIN_VAR", "kept", 1);
  LocalProcessRunner runner(dir.str());
  // The variables are needed only until this call returns, since a child's environment is fixed
  // when it starts.
  auto cmd = runner.run_with_output(background(), ".", "env", nullptr, {});
  ::unsetenv("FEISHU.APP_SECRET");
  ::unsetenv("SANDBOX_PLAIN_VAR");
  ASSERT_TRUE(cmd);
  const auto r = (*cmd)->wait();
  EXPECT_THAT(r.output, HasSubstr("SANDBOX_PLAIN_VAR=kept"));
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("s3cret")));
}

TEST(LocalRunner, MissingFolderStartsNothing) {
  TempDir work;
  LocalProcessRunner runner(work.str());
  auto cmd = runner.run_with_output(background(), "absent", "sh", nullptr, {"-c", "true"});
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().message(), "project path not found: " + work.str() + "/absent");
}

bool process_exists(pid_t pid) {
  // A zombie counts as gone: it no longer runs.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The process name stands in parentheses and may itself hold spaces or a ")", so the last ")" is
  // the one that closes it. In "42 (a) b) S 1" the state letter S is two characters after that.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// The script starts a grandchild and writes its PID; both must be gone.
TEST(LocalRunner, KillEndsTheScriptAndItsGrandchildThenFailsOnceOver) {
  TempDir dir;
  dir.write("serve.sh", "#!/bin/sh\nsleep 300 &\necho $! > grandchild.pid\nwait\n", true);
  LocalProcessRunner runner(dir.str());
  auto cmd = runner.run_with_output(background(), ".", "./serve.sh", nullptr, {});
  ASSERT_TRUE(cmd);
  pid_t grandchild = 0;
  // The file can be seen before its number is written. Reading then fails and the poll goes on.
  ASSERT_TRUE(orbana::testing_support::eventually([&] {
    std::ifstream in(dir.path() / "grandchild.pid");
    return static_cast<bool>(in >> grandchild) && grandchild > 0;
  }));
  // Without this check, a grandchild that never ran would pass the later test for being gone.
  ASSERT_TRUE(process_exists(grandchild));

  ::testing::internal::CaptureStdout();
  Status st = (*cmd)->kill();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(st);
  EXPECT_THAT(printed, HasSubstr("[Kill] Attempting to kill process tree with PID: " + std::to_string((*cmd)->pid())));
  EXPECT_THAT(printed, HasSubstr("[Kill] taskkill output: , err: <nil>\n"));
  EXPECT_THAT(printed, HasSubstr("[Kill] Successfully killed process "));
  const auto r = (*cmd)->wait();
  EXPECT_EQ(r.exit_code, -1);
  // The grandchild is not a child of this process, so wait() says nothing about when it ends.
  EXPECT_TRUE(orbana::testing_support::eventually([&] { return !process_exists(grandchild); }));

  ::testing::internal::CaptureStdout();
  // The run is over, so both the group kill and the direct kill must now fail, and the status
  // carries the error of the direct one.
  st = (*cmd)->kill();
  const std::string again = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "os: process already finished");
  EXPECT_THAT(again, HasSubstr("[Kill] taskkill failed, trying direct kill\n"));
  EXPECT_THAT(again, HasSubstr("[Kill] direct kill error: os: process already finished\n"));
  EXPECT_THAT(again, ::testing::Not(HasSubstr("Successfully")));
}

TEST(LocalRunner, CancellingTheContextEndsTheWholeGroup) {
  TempDir dir;
  dir.write("serve.sh", "#!/bin/sh\nsleep 300 &\necho $! > grandchild.pid\nwait\n", true);
  LocalProcessRunner runner(dir.str());
  auto [ctx, cancel] = with_cancel(background());
  auto cmd = runner.run_with_output(ctx, ".", "./serve.sh", nullptr, {});
  ASSERT_TRUE(cmd);
  pid_t grandchild = 0;
  ASSERT_TRUE(orbana::testing_support::eventually([&] {
    std::ifstream in(dir.path() / "grandchild.pid");
    return static_cast<bool>(in >> grandchild) && grandchild > 0;
  }));
  // kill() is never called here: the context alone must reach the grandchild too.
  cancel();
  (*cmd)->wait();
  EXPECT_TRUE(orbana::testing_support::eventually([&] { return !process_exists(grandchild); }));
}

// The script leaves a process in a session of its own, out of reach of the
// group kill, holding the output pipes. Destroying the runner still ends
// the command and its reader, which publishes the result before the
// destructor returns.
TEST(LocalRunner, DestroyingTheRunnerEndsItsCommandsAndTheirReaders) {
  TempDir dir;
  dir.write("serve.sh", "#!/bin/sh\nsetsid sleep 300 &\necho $! > stray.pid\nexec sleep 300\n", true);
  pid_t stray = 0;
  // Holds a reference, so it sees the PID read later and not the initial 0. It also cleans up when
  // an ASSERT leaves the test early. The check for a positive PID matters because kill(0, ...)
  // would signal the test's own process group.
  struct KillStray {
    pid_t& pid;
    ~KillStray() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } kill_stray{stray};
  // Declared outside the block so the result can still be read once the runner is gone.
  std::shared_ptr<LocalProcessCmd> cmd;
  {
    LocalProcessRunner runner(dir.str());
    auto started = runner.run_with_output(background(), ".", "./serve.sh", nullptr, {});
    ASSERT_TRUE(started) << started.error().message();
    cmd = *started;
    ASSERT_TRUE(orbana::testing_support::eventually([&] {
      std::ifstream in(dir.path() / "stray.pid");
      return static_cast<bool>(in >> stray) && stray > 0;
    }));
  }
  // wait() would block until a late reader finished and so hide the failure; try_result() shows
  // whether the result was there already.
  const auto r = cmd->try_result();
  ASSERT_TRUE(r) << "the reader outlived the runner";
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_FALSE(process_exists(cmd->pid()));
}

}  // namespace
}  // namespace orbana::sandbox
