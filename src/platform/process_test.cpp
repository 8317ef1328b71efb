/*
 * Starts real child processes through a helper binary and checks what comes back over their pipes,
 * in their exit status and in /proc. A request is built by helper() or launch(), turned into a
 * running Process by start(), read with read_lines() or a LineReader, and finished with wait_ok().
 * StartPath cases run once for each way of starting a child, while the plain cases look at
 * waiting, killing, contexts and run_capture. The shared functions record a failed step and return
 * a fallback value, so one cause can show up as several failures in the same test.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/line_reader.h"

namespace orbana::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::HasSubstr;

// The build must supply ORBANA_TEST_BIN_DIR as a string. The helper's first argument selects what
// it does, such as "echo", "exit" or "grandchild".
const std::string kHelper = std::string(ORBANA_TEST_BIN_DIR) + "/helpers/process_helper";

// Stdout is piped in each request made here; a test that needs a stdin or stderr pipe sets that
// flag itself before starting the child.
ProcessSpec helper(std::vector<std::string> args, bool die_with_spawner = false) {
  ProcessSpec request;
  request.program = kHelper;
  request.args = std::move(args);
  request.pipe_stdout = true;
  request.die_with_spawner = die_with_spawner;
  return request;
}

// The cases that hold whichever way the child is started: posix_spawn, or
// vfork and exec with the parent-death signal armed in between.
class StartPath : public testing::TestWithParam<bool> {
 protected:
  // GetParam() has a value only while a parameterised test is running, so this cannot be used to
  // build requests in static data.
  ProcessSpec launch(std::vector<std::string> args) const { return helper(std::move(args), GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(Process, StartPath, testing::Bool(),
                         [](const auto& info) { return info.param ? "dying_with_spawner" : "plain"; });

// Records a failed spawn without stopping the test, because the ASSERT macros cannot be used in a
// function that returns a value. The caller then gets a default-constructed Process.
Process start(const ProcessSpec& request, const ContextPtr& ctx = nullptr) {
  auto p = spawn(request, ctx);
  if (!p) ADD_FAILURE() << "spawn: " << p.error().message();
  return p ? std::move(*p) : Process();
}

// Reads to the end of the output, so it returns only when the last holder of the write end has
// closed it. It uses up the child's stdout; a test that must act between two lines builds its own
// LineReader.
std::vector<std::string> read_lines(Process& p, std::size_t max_line = 1 << 20) {
  LineReader r(p.take_stdout(), max_line);
  std::vector<std::string> lines;
  for (;;) {
    auto line = r.next();
    // next() has three outcomes: an error, an empty optional at the end of the output, or a line.
    // After an error the lines read so far are still returned, so the test's comparison shows how
    // far reading got.
    if (!line) {
      ADD_FAILURE() << line.error().message();
      return lines;
    }
    if (!*line) return lines;
    lines.emplace_back(**line);
  }
}

ExitStatus wait_ok(Process& p) {
  auto st = p.wait();
  if (!st) ADD_FAILURE() << "wait: " << st.error().message();
  // The fallback {-1, -1} equals none of the statuses the tests expect, so a failed wait also
  // fails the comparison that follows.
  return st ? *st : ExitStatus{-1, -1};
}

// Gone, or a zombie waiting for a parent that is not us.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  // The program name stands in parentheses and may itself contain spaces or ')', so the last ')'
  // is the one to search from. In "4242 (process_helper) Z 1" it is at index 20, and the state
  // letter follows at index 22.
  auto paren = content.rfind(')');
  // A process that vanishes between open and read can leave the content empty. That counts as not
  // gone yet, and the next poll in becomes_gone() finds the file missing.
  return paren != std::string::npos && content.size() > paren + 2 && content[paren + 2] == 'Z';
}

// Polls because a grandchild is not our child and cannot be waited for. It returns at the first
// sight of the process being gone and gives up after 5 s.
bool becomes_gone(pid_t pid) {
  for (auto until = steady_clock::now() + 5s; steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (process_gone(pid)) return true;
  }
  return false;
}

TEST_P(StartPath, StdinToStdoutRoundTrip) {
  auto request = launch({"echo"});
  request.pipe_stdin = true;
  auto p = start(request);
  // Far more than a pipe holds, so writing and reading must overlap.
  std::string payload;
  // The dots vary from 0 to 299 per line, so line ends fall at irregular offsets. The whole
  // payload is 3,268,890 bytes.
  for (int i = 0; i < 20000; ++i) payload += "message " + std::to_string(i) + " " + std::string(i % 300, '.') + "\n";
  auto writer = p.stdin_pipe();
  // Checked before the thread exists: a fatal return while a std::thread is still joinable would
  // end the whole test program.
  ASSERT_TRUE(writer);
  std::thread t([&] {
    EXPECT_TRUE(writer->write_all(payload).has_value());
    // Closing gives the child its end of input. Without it the child would go on waiting for more
    // and read_lines() below would not return.
    EXPECT_TRUE(writer->close().has_value());
  });
  auto lines = read_lines(p);
  t.join();
  std::string echoed;
  for (const auto& l : lines) echoed += l + "\n";
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of text.
  EXPECT_TRUE(echoed == payload) << "echoed " << echoed.size() << " of " << payload.size() << " bytes";
  EXPECT_EQ(wait_ok(p), (ExitStatus{0, 0}));
}

TEST_P(StartPath, EnvironmentAndWorkingFolder) {
  ::setenv("ORBANA_PROCESS_TEST_VAR", "inherited", 1);
  // Symlinks are resolved first, because the folder is compared as text with the one the child
  // reports.
  auto tmp = std::filesystem::canonical(std::filesystem::temp_directory_path());
  auto here = std::filesystem::current_path();
  struct Case {
    const char* name;
    // No value means the child inherits our environment; a vector replaces the whole block, so a
    // variable it does not list is unset in the child.
    std::optional<std::vector<std::string>> env;
    std::string dir;
    std::string want_dir;
    std::string want_value;
  };
  const Case cases[] = {
      {"inherits our environment and folder", std::nullopt, "", here.string(), "inherited"},
      {"replaced environment block", std::vector<std::string>{"ORBANA_PROCESS_TEST_VAR=replaced", "OTHER=1"},
       tmp.string(), tmp.string(), "replaced"},
      {"replaced block without the variable", std::vector<std::string>{"OTHER=1"}, "", here.string(), "<unset>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = launch({"cwd-env", "ORBANA_PROCESS_TEST_VAR"});
    request.env = c.env;
    request.working_dir = c.dir;
    auto p = start(request);
    // The helper prints its folder first and then the variable's value, or "<unset>".
    EXPECT_EQ(read_lines(p), (std::vector<std::string>{c.want_dir, c.want_value}));
    EXPECT_TRUE(wait_ok(p).success());
  }
  ::unsetenv("ORBANA_PROCESS_TEST_VAR");
}

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> args;
    // The fields are exit code, then signal. A child ended by SIGTERM is {0, 15}, so a code of 0
    // alone does not mean success.
    ExitStatus want;
    std::string text;
  };
  const Case cases[] = {
      {{"exit", "0"}, {0, 0}, "exit status 0"},
      {{"exit", "3"}, {3, 0}, "exit status 3"},
      {{"raise", std::to_string(SIGTERM)}, {0, SIGTERM}, "signal: terminated"},
      {{"raise", std::to_string(SIGKILL)}, {0, SIGKILL}, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = start(helper(c.args));
    auto st = wait_ok(p);
    EXPECT_EQ(st, c.want);
    EXPECT_EQ(st.to_string(), c.text);
    EXPECT_EQ(st.success(), c.text == "exit status 0");
    EXPECT_FALSE(p.alive());
    // Waiting again gives the same answer: the status is kept, not consumed.
    EXPECT_EQ(wait_ok(p), c.want);
  }
}

// A program that cannot be executed or a folder that cannot be entered must fail spawn() itself,
// not show up later as the exit status of a child.
TEST_P(StartPath, StartFailuresAreErrorsOfSpawn) {
  struct Case {
    ProcessSpec request;
    std::string message;
  };
  // A name without a slash is searched for on PATH, while one with a slash is used as it stands.
  // The two give different messages.
  ProcessSpec on_path;
  on_path.program = "orbana-no-such-program";
  ProcessSpec by_path;
  by_path.program = "/nonexistent/orbana-no-such-program";
  ProcessSpec bad_dir = launch({"exit", "0"});
  bad_dir.working_dir = "/nonexistent/folder";
  ProcessSpec not_executable;
  not_executable.program = "/etc/hostname";
  // These three requests were not built by launch(), so the start path under test has to be set by
  // hand.
  for (auto* r : {&on_path, &by_path, &not_executable}) r->die_with_spawner = GetParam();
  const Case cases[] = {
      {on_path, "exec: \"orbana-no-such-program\": executable file not found in $PATH"},
      {by_path, "/nonexistent/orbana-no-such-program"},
      {bad_dir, "chdir /nonexistent/folder"},
      {not_executable, "/etc/hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto p = spawn(c.request);
    ASSERT_FALSE(p.has_value());
    EXPECT_THAT(p.error().message(), HasSubstr(c.message));
  }
  auto missing = spawn(on_path);
  // Callers can tell a missing program by the kind of error, without matching its text.
  EXPECT_TRUE(is_not_found(missing.error()));
}

TEST(Process, ProgramIsFoundOnPath) {
  ProcessSpec request;
  request.program = "true";  // from the system folders on PATH
  auto p = start(request);
  EXPECT_TRUE(wait_ok(p).success());
}

TEST(Process, LineOverTheLimitIsItsOwnError) {
  // The limit itself is already too long: with 4096, a line of 4095 bytes comes through and one of
  // 4096 is refused.
  for (std::size_t len : {std::size_t{4095}, std::size_t{4096}}) {
    SCOPED_TRACE(len);
    auto p = start(helper({"bigline", std::to_string(len)}));
    LineReader r(p.take_stdout(), 4096);
    auto line = r.next();
    if (len < 4096) {
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ((*line)->size(), len);
    } else {
      ASSERT_FALSE(line.has_value());
      EXPECT_TRUE(is_line_too_long(line.error()));
      // The rest of the output stays unread, so the child may be blocked on a full pipe. Killing
      // the group lets the wait below finish.
      EXPECT_TRUE(p.kill_group(SIGKILL).has_value());
    }
    EXPECT_TRUE(p.wait().has_value());
  }
}

TEST(Process, StderrFloodDoesNotStallAStdoutReader) {
  auto request = helper({"stderr-flood", std::to_string(8 << 20)});
  request.pipe_stderr = true;
  auto p = start(request);
  // The child writes 8,388,608 bytes to stderr. The drain keeps the first 1,048,576 and must go on
  // reading past them, or the pipe would fill again.
  auto drain = OutputDrain::collect(p.take_stderr(), 1 << 20);
  // Without the drain the child blocks on its full stderr pipe and "done"
  // never comes.
  EXPECT_EQ(read_lines(p), std::vector<std::string>{"done"});
  EXPECT_TRUE(wait_ok(p).success());
  // The child's exit does not mean the drain has read everything, so wait for it before looking at
  // its text.
  ASSERT_TRUE(drain.wait_for(5s));
  EXPECT_EQ(drain.text().size(), std::size_t{1} << 20);
  EXPECT_TRUE(drain.truncated());
}

TEST_P(StartPath, KillGroupReachesAGrandchildHoldingThePipe) {
  for (bool leader_stays : {false, true}) {
    SCOPED_TRACE(leader_stays ? "leader running" : "leader exited");
    std::vector<std::string> args{"grandchild"};
    if (leader_stays) args.push_back("stay");
    auto p = start(launch(args));
    LineReader r(p.take_stdout(), 1024);
    auto first = r.next();
    ASSERT_TRUE(first.has_value() && first->has_value());
    pid_t grandchild = std::stoi(std::string(**first));
    // Taking the leader's status first is the harder case: kill_group() must still reach the group
    // after its leader has finished.
    if (!leader_stays) {
      EXPECT_TRUE(wait_ok(p).success());
    }
    EXPECT_FALSE(process_gone(grandchild));
    ASSERT_TRUE(p.kill_group(SIGKILL).has_value());
    // The grandchild held the last write end: EOF means it is dead.
    auto eof = r.next();
    ASSERT_TRUE(eof.has_value());
    EXPECT_FALSE(eof->has_value());
    EXPECT_TRUE(becomes_gone(grandchild));
    if (leader_stays) {
      EXPECT_EQ(wait_ok(p).signal, SIGKILL);
    }
  }
}

TEST(Process, TerminateEscalatesOnlyWhenSigtermIsIgnored) {
  // A child that dies on SIGTERM gets a grace far beyond anything a busy
  // machine takes: dying of SIGTERM and returning well inside the grace
  // say terminate went on as soon as it died. The one that ignores it
  // dies of SIGKILL, and not before the grace (terminate's own wait).
  struct Case {
    std::vector<std::string> args;
    std::chrono::milliseconds grace;
    int want_signal;
    bool waits_grace;
  };
  const Case cases[] = {
      {{"sleep", "60000"}, 60s, SIGTERM, false},
      {{"ignore-term"}, 300ms, SIGKILL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto p = start(helper(c.args));
    LineReader r(p.take_stdout(), 1024);
    // Without waiting for this line, SIGTERM could arrive before it is ignored and end the child
    // at once, with the wrong signal.
    if (c.args[0] == "ignore-term") {
      auto ready = r.next();  // the handler is in place
      ASSERT_TRUE(ready.has_value() && ready->has_value());
    }
    // Taken after the helper is ready; otherwise its start-up time would count towards the grace
    // and hide a SIGKILL sent too early.
    auto t0 = steady_clock::now();
    auto st = p.terminate(c.grace);
    auto took = steady_clock::now() - t0;
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(st->signal, c.want_signal);
    if (c.waits_grace) {
      EXPECT_GE(took, c.grace);
    } else {
      EXPECT_LT(took, c.grace / 2) << "terminate waited out the grace of a child already gone";
    }
  }
}

TEST(Process, WaitForGivesUpAtTheTimeout) {
  auto p = start(helper({"sleep", "60000"}));
  auto t0 = steady_clock::now();
  auto st = p.wait_for(150ms);
  ASSERT_TRUE(st.has_value());
  // Running out of time is not an error: the result is a success holding an empty optional, and
  // the child is left running.
  EXPECT_FALSE(st->has_value());
  EXPECT_GE(steady_clock::now() - t0, 150ms);
  EXPECT_TRUE(p.alive());
  ASSERT_TRUE(p.kill_group(SIGKILL).has_value());
  auto done = p.wait_for(5s);
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->signal, SIGKILL);
  EXPECT_FALSE(p.alive());
}

TEST(Process, ContextEndKillsTheGroup) {
  auto [ctx, cancel] = with_cancel(background());
  auto p = start(helper({"grandchild", "stay"}), ctx);
  LineReader r(p.take_stdout(), 1024);
  auto first = r.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  pid_t grandchild = std::stoi(std::string(**first));
  // Nothing here calls kill_group(); ending the context given to spawn() has to kill the leader
  // and the grandchild by itself.
  cancel();
  EXPECT_EQ(wait_ok(p).signal, SIGKILL);
  EXPECT_TRUE(becomes_gone(grandchild));

  // A context already over starts nothing.
  auto again = spawn(helper({"exit", "0"}), ctx);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(is_cancelled(again.error()));
}

TEST(Process, WaitWithContext) {
  auto p = start(helper({"sleep", "60000"}));
  auto [ctx, cancel] = with_timeout(background(), 100ms);
  // This context was given to the wait and not to spawn(), so its deadline ends the wait and
  // leaves the child alive.
  auto st = p.wait(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is_deadline(st.error())) << st.error().message();
  EXPECT_TRUE(p.alive());
}

TEST(Process, DestructorKillsAndReaps) {
  // Declared outside the block because the PIDs are checked in /proc after both Process objects
  // have been destroyed.
  pid_t running = -1, finished = -1;
  auto t0 = steady_clock::now();
  {
    auto a = start(helper({"sleep", "60000"}));
    auto b = start(helper({"exit", "0"}));
    running = a.pid();
    finished = b.pid();
    ASSERT_TRUE(b.wait().has_value());
    // Still ours, unreaped: the PID (and so the group id) stays reserved.
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(finished)));
  }
  // The sleeper was killed, not waited for its minute...
  EXPECT_LT(steady_clock::now() - t0, 30s) << "the destructor waited for the sleeper";
  // ...and both were reaped by us, so not even a zombie is left.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(running)));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(finished)));
}

TEST_P(StartPath, ChildStartsCleanAndAlone) {
  // What a server thread looks like: SIGINT/SIGTERM blocked, SIGPIPE ignored,
  // and descriptors around, one of them without close-on-exec.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // A child inherits the blocked mask and ignored signals across exec. Unless they are reset, it
  // would not react to the SIGTERM that terminate() relies on.
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto other_launch = launch({"echo"});
  other_launch.pipe_stdin = true;
  auto other = start(other_launch);  // its pipes must not reach the next child

  auto sigs = start(launch({"signals"}));
  auto sig_lines = read_lines(sigs);
  auto fds = start(launch({"fds"}));
  auto fd_lines = read_lines(fds);
  auto group = start(launch({"pgid"}));
  auto group_lines = read_lines(group);

  ::close(leaky);
  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  // The checks on the children come after the mask, handler and descriptor are restored, so a
  // fatal failure here does not affect later tests.
  ASSERT_EQ(sig_lines.size(), 2u);
  EXPECT_EQ(sig_lines[0], "SigBlk:\t0000000000000000");
  // Bit n-1 is signal n. Glibc's posix_spawn leaves its two internal
  // real-time signals (32, 33) ignored, and every glibc program resets
  // them at start; the standard signals must all be at their defaults.
  ASSERT_THAT(sig_lines[1], testing::StartsWith("SigIgn:\t"));
  // "SigIgn:\t" is 8 characters long, and the hexadecimal mask follows it.
  auto ignored = std::stoull(sig_lines[1].substr(8), nullptr, 16);
  // The constant covers bits 0 to 30, signals 1 to 31. An inherited ignored SIGPIPE, signal 13,
  // would show as 0x1000.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << sig_lines[1];
  EXPECT_EQ(fd_lines, (std::vector<std::string>{"0", "1", "2"}));
  auto pid = std::to_string(group.pid());
  // Equal numbers show that the child leads a group of its own, which is what lets kill_group()
  // spare the test program.
  EXPECT_EQ(group_lines, std::vector<std::string>{pid + " " + pid});
  EXPECT_TRUE(other.close_stdin().has_value());
  EXPECT_TRUE(wait_ok(other).success());
}

TEST(Process, WriteToAChildThatIsGoneFails) {
  auto request = helper({"exit", "0"});
  request.pipe_stdin = true;
  auto p = start(request);
  // Waiting first makes sure the read end of the pipe is closed; a write before that could still
  // succeed into the buffer.
  EXPECT_TRUE(wait_ok(p).success());
  auto st = p.write_stdin("too late\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("Broken pipe"));
}

TEST(Process, DieWithSpawnerEndsTheChildWithItsSpawningThread) {
  for (bool die : {true, false}) {
    SCOPED_TRACE(die ? "armed" : "not armed");
    Process p;
    // The spawning thread ends at once; the child is handed to this one.
    std::thread([&] { p = start(helper({"sleep", "60000"}, die)); }).join();
    // The armed child has up to 5 s to die. The other must still be running after a full 300 ms,
    // shown by the empty optional.
    auto st = p.wait_for(die ? 5s : 300ms);
    ASSERT_TRUE(st.has_value());
    if (die) {
      ASSERT_TRUE(st->has_value()) << "the child outlived its spawning thread";
      EXPECT_EQ((*st)->signal, SIGKILL);
    } else {
      EXPECT_FALSE(st->has_value());
    }
  }
}

TEST(RunCapture, CollectsOutputAndStatus) {
  auto request = helper({"echo"});
  CaptureOptions opts;
  opts.input = "to stdout\n";
  auto cap = run_capture(request, background(), 10s, opts);
  ASSERT_TRUE(cap.has_value()) << cap.error().message();
  EXPECT_EQ(cap->out, "to stdout\n");
  EXPECT_TRUE(cap->status.success());
  EXPECT_FALSE(cap->interrupted.has_value());

  // A timeout of 0 ms sets no limit, and the context may be null. A non-zero exit code is a normal
  // result of run_capture(), while a program that cannot be started is an error.
  auto failing = run_capture(helper({"exit", "7"}), nullptr, 0ms);
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(failing->status.code, 7);

  auto missing = helper({});
  missing.program = "orbana-no-such-program";
  EXPECT_FALSE(run_capture(missing, nullptr, 0ms).has_value());
}

TEST(RunCapture, BoundsEachStreamAndCombinesWhenAsked) {
  auto flood = helper({"stderr-flood", std::to_string(3 << 20)});
  CaptureOptions opts;
  opts.max_output = 1000;
  auto cap = run_capture(flood, nullptr, 30s, opts);
  ASSERT_TRUE(cap.has_value());
  EXPECT_EQ(cap->out, "done\n");
  // Of the 3,145,728 bytes written to stderr the first 1000 are kept. The limit applies to each
  // stream, so "done" on stdout is not cut.
  EXPECT_EQ(cap->err, std::string(1000, 'e'));
  EXPECT_TRUE(cap->err_truncated);
  EXPECT_FALSE(cap->out_truncated);

  auto combined = helper({"stderr-flood", "10"});
  combined.stderr_to_stdout = true;
  auto both = run_capture(combined, nullptr, 30s);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->out, std::string(10, 'e') + "done\n");
  EXPECT_EQ(both->err, "");
}

TEST(RunCapture, TimeoutAndCancelKillTheGroup) {
  auto t0 = steady_clock::now();
  // Long enough for a loaded machine to start the helper and let it print
  // its grandchild's pid; the group must still be killed at the deadline.
  auto timed = run_capture(helper({"grandchild", "stay"}), nullptr, 2s);
  ASSERT_TRUE(timed.has_value());
  ASSERT_TRUE(timed->interrupted.has_value());
  EXPECT_TRUE(is_deadline(*timed->interrupted));
  EXPECT_EQ(timed->status.signal, SIGKILL);
  // Output read before the kill is still returned with the interrupted run, which is how the
  // grandchild's PID gets here.
  ASSERT_FALSE(timed->out.empty());
  pid_t grandchild = std::stoi(timed->out);
  EXPECT_TRUE(becomes_gone(grandchild));
  EXPECT_LT(steady_clock::now() - t0, 30s) << "the run was waited for past its deadline";

  auto [ctx, cancel] = with_cancel(background());
  // The init-capture copies cancel, since a structured binding cannot be captured by plain name
  // before C++20.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = run_capture(helper({"sleep", "60000"}), ctx, 0ms);
  // Joined before the assertions, as a fatal return must not leave the thread joinable.
  canceller.join();
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_TRUE(cancelled->interrupted.has_value());
  EXPECT_TRUE(is_cancelled(*cancelled->interrupted));
  EXPECT_EQ(cancelled->status.signal, SIGKILL);
}

TEST(RunCapture, DescendantHoldingThePipeDoesNotHoldTheCaller) {
  CaptureOptions opts;
  // Bounds how long the pipes are still read after the child itself has exited; after that the
  // remaining descendant is killed.
  opts.linger = 200ms;
  auto t0 = steady_clock::now();
  auto cap = run_capture(helper({"grandchild"}), nullptr, 0ms, opts);
  ASSERT_TRUE(cap.has_value());
  // The grandchild holds the pipe for a minute.
  EXPECT_LT(steady_clock::now() - t0, 30s) << "the caller waited for the grandchild";
  EXPECT_TRUE(cap->status.success());
  EXPECT_FALSE(cap->interrupted.has_value());
  EXPECT_TRUE(becomes_gone(std::stoi(cap->out)));
}

}  // namespace
}  // namespace orbana::platform
