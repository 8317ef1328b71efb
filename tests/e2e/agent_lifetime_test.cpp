// No agent tool outlives the server that started it: not when a stop is
// forced past its grace, not when the server is killed outright. Each case
// runs the built server with the fake Claude CLI in a mode that never ends
// by itself and has a child of its own.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

#include "agent_server.h"
#include "processes.h"
#include "platform/child_ledger.h"

namespace {

using namespace orbana::e2e;
using orbana::Json;

// The processes of one fake CLI run, as it wrote them down.
struct RunPids {
  pid_t cli = 0;
  pid_t group = 0;
  pid_t grandchild = 0;
};

bool running(pid_t pid) {
  auto st = orbana::platform::read_proc_stat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

// Processes of `group` that have not ended (zombies have).
std::vector<pid_t> running_members(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& p : live_processes()) {
    if (p.group == group) out.push_back(p.pid);
  }
  return out;
}

// Sends `request` and reads until the server closes the connection or
// `limit` passes.
void request_until_closed(std::uint16_t port, const std::string& request, std::chrono::seconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
}

template <typename F>
bool within(std::chrono::milliseconds limit, F&& done) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

class AgentLifetime : public AgentServer {
 protected:
  void TearDown() override {
    // A failed case must not leave its CLI behind on the machine.
    if (pids_.group > 1 && !running_members(pids_.group).empty()) ::kill(-pids_.group, SIGKILL);
    AgentServer::TearDown();
  }

  // A server whose agents run the fake CLI in `mode`, a thread, and a
  // person's message whose run has started its tool; fills pids_.
  std::string start_run(const std::string& mode) {
    env_.unset("FAKE_CLI_SCRIPT");
    env_.set("FAKE_CLI_MODE", mode);
    env_.set("FAKE_CLI_PID_FILE", (root_ / "cli.pids").string());
    migrate();
    start(config());
    use_cli("claude_code", FAKE_CLAUDE_BIN);
    const std::string thread = project_and_thread();
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", "work forever"}});
    EXPECT_TRUE(within(20s, [&] { return fs::exists(root_ / "cli.pids"); })) << "the CLI never started";
    std::istringstream in(slurp(root_ / "cli.pids"));
    in >> pids_.cli >> pids_.group >> pids_.grandchild;
    EXPECT_EQ(pids_.group, pids_.cli) << "the CLI leads a group of its own";
    EXPECT_TRUE(running(pids_.cli));
    EXPECT_TRUE(running(pids_.grandchild));
    return thread;
  }

  // The stored status of the thread's only run once a fresh start has
  // repaired it (the repair goes on while the server already answers).
  std::string status_after_restart(const std::string& thread) {
    start(config());
    std::string status;
    (void)within(10s, [&] {
      const Json runs = api("GET", "/threads/" + thread + "/invocations", 200);
      status = runs.size() == 1 ? runs[0].value("status", "") : runs.dump();
      return status != "running" && status != "pending";
    });
    return status;
  }

  RunPids pids_;
};

TEST_F(AgentLifetime, AStopEndsAWaitingRequestWithinItsGraceAndKillsTheRunsGroup) {
  const std::string thread = start_run("stubborn");
  ASSERT_FALSE(HasFailure());

  // A handler that would outlast the grace: the health probe of a CLI that
  // ignores SIGTERM and never answers. Its context ends within the grace.
  std::thread probe([this] {
    request_until_closed(port_,
                         "POST /api/v1/base-agents/" + base_agent_id_ +
                             "/test HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
                         60s);
  });
  ASSERT_TRUE(within(20s, [&] { return slurp(root_ / "stdout").find("CheckHealth args") != std::string::npos; }));

  // A second signal while the stop is under way must not cut it short.
  signal_child(pid_, SIGTERM);
  std::this_thread::sleep_for(200ms);
  signal_child(pid_, SIGTERM);
  const Exit e = wait_exit(pid_, 30s);
  probe.join();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
  EXPECT_EQ(e.out.find("Server forced to shutdown"), std::string::npos) << e.out;

  // Signalled before the exit; the kernel may take a moment to finish them.
  EXPECT_TRUE(within(2s, [&] { return running_members(pids_.group).empty(); }))
      << "the run's group outlived the server";
  EXPECT_EQ(status_after_restart(thread), "interrupted");
  const Exit clean = stop();
  EXPECT_EQ(clean.code, 0) << clean.out << clean.err;
}

TEST_F(AgentLifetime, KilledServerTakesTheCliAlongAndTheNextStartKillsTheRest) {
  const std::string thread = start_run("hang");
  ASSERT_FALSE(HasFailure());

  signal_child(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // The tool itself goes with the server at once.
  EXPECT_TRUE(within(5s, [&] { return !running(pids_.cli); })) << "the CLI outlived the server";

  // What it started is found through the record the server left and is
  // killed before the run is marked interrupted.
  EXPECT_EQ(status_after_restart(thread), "interrupted");
  EXPECT_TRUE(within(2s, [&] { return running_members(pids_.group).empty(); }))
      << "the CLI's child outlived the next start";
  EXPECT_NE(slurp(root_ / "stdout").find("StartupReconciler: killed leftover agent processes"), std::string::npos);
  const Exit clean = stop();
  EXPECT_EQ(clean.code, 0) << clean.out << clean.err;
  // A clean stop leaves no record for the start after it.
  EXPECT_TRUE(!fs::exists(data() / "run" / "agents") || fs::is_empty(data() / "run" / "agents"));
}

// A base agent switched to OpenCode while its CLI does not speak ACP (the
// Claude stand-in waits for its input to end, so it never answers): the run
// fails once the start bound passes, saying why, and its CLI is gone. A
// type no plug-in has is refused when saved.
TEST_F(AgentLifetime, OpenCodeOverACliThatDoesNotSpeakAcpFailsAtTheStartBound) {
  env_.unset("FAKE_CLI_SCRIPT");
  env_.unset("FAKE_CLI_MODE");
  migrate();
  start(config() + "agent:\n  acp_start_timeout: 2s\n");
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  EXPECT_EQ(api("PUT", "/base-agents/" + base_agent_id_, 400, Json{{"type", "open_code_acp"}})["error"],
            "unsupported agent type: open_code_acp");
  EXPECT_EQ(api("PUT", "/base-agents/" + base_agent_id_, 200, Json{{"type", "open_code"}})["cliPath"],
            FAKE_CLAUDE_BIN);

  const std::string thread = project_and_thread();
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "hello"}});
  Json runs;
  const bool ended = within(60s, [&] {
    runs = api("GET", "/threads/" + thread + "/invocations", 200);
    return runs.size() == 1 && runs[0].value("status", "") == "failed";
  });
  ASSERT_TRUE(ended) << runs;
  EXPECT_NE(runs[0].dump().find(std::string(FAKE_CLAUDE_BIN) + " did not answer as OpenCode (ACP) within 2s"),
            std::string::npos)
      << runs;
  EXPECT_TRUE(within(10s, [&] {
    for (const auto& p : live_processes()) {
      if (p.parent == pid_) return false;
    }
    return true;
  })) << "the CLI outlived its run";
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.err;
}

}  // namespace
