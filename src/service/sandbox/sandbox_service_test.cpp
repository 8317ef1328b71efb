/*
 * Drives the preview service end to end: local runs start real child processes through stub tools
 * placed first on PATH, while Docker runs talk to a fake Engine living in the test process. A run
 * picks its tool and port from the files written into a project folder, and the checks then read
 * the service's table, its printed lines, the pid a stub left behind or the calls the Engine
 * received. Local previews use the real ports 3000 and 3001, and PATH and standard output belong
 * to the whole process, so two of these tests cannot run at the same time on one machine. What a
 * background thread brings about is polled with eventually; what a call promises on return is
 * checked at once.
 */
#include "service/sandbox/sandbox_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/test_env.h"
#include "base/test_wait.h"
#include "service/sandbox/test_fake_engine.h"

namespace orbana::sandbox {
namespace {

using testing::FakeEngine;
using testing_support::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using orbana::testing_support::eventually;

// A work folder "repos" and a folder of fake tools first on PATH: `go`
// serves the folder on 3001 with python3, `node` never listens.
class SandboxServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() / "repos");
    // The shell writes its own pid and then execs python, which keeps that pid, so server.pid
    // names the server itself. The relative path puts the file in the folder the tool was started
    // in, where tests look for it.
    root_.write("bin/go", "#!/bin/sh\necho $$ > server.pid\nexec /usr/bin/python3 -m http.server 3001 --bind 127.0.0.1\n", true);
    // Staying alive without listening makes a run fail by running out of time, not because the
    // process ended.
    root_.write("bin/node", "#!/bin/sh\necho $$ > server.pid\nexec sleep 300\n", true);
    const char* path = std::getenv("PATH");
    // Copied before the setenv below, which may invalidate the pointer getenv returned.
    old_path_ = path ? path : "";
    ::setenv("PATH", (root_.str() + "/bin:" + old_path_).c_str(), 1);
  }
  // Runs after a fatal assertion too, so a failed test does not pass its stub tools on to the
  // next. The service is a local of the test body and is gone by then.
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  std::string repos() const { return root_.str() + "/repos"; }

  // Shortens the polling, and cuts the Docker wait from 30 seconds to one, so a container that
  // never answers costs a test about a second. Tests that expect a local timeout lower local_wait
  // themselves.
  SandboxOptions fast(std::function<std::vector<std::string>()> roots = nullptr) const {
    SandboxOptions o;
    o.wait_interval = 50ms;
    o.connect_limit = 200ms;
    o.local_wait = 10000ms;  // python takes its time on a busy machine
    o.docker_wait = 1000ms;
    o.extra_roots = std::move(roots);
    return o;
  }

  TempDir root_;
  std::string old_path_;
};

// Each request must fail with its exact message and leave no record. The service has no Docker
// client, so the last case also shows that the project type is looked at before a client is
// needed.
TEST_F(SandboxServiceTest, RefusesBadRequestsBeforeStartingAnything) {
  TempDir elsewhere;
  // A page makes this folder a runnable project, so its refusal below can only come from where it
  // lies.
  elsewhere.write("index.html", "<p>");
  root_.write("repos/app/index.html", "<p>");
  std::filesystem::create_directory_symlink(elsewhere.path(), root_.path() / "repos" / "escape");
  SandboxService svc(nullptr, LocalProcessRunner(repos()), fast());
  struct Case {
    RunProjectRequest req;
    std::string error;
  };
  // Modes match by exact case. "app/../app" leads back to an allowed folder and is still refused,
  // so ".." is rejected as written; "escape" lies inside the work folder but its target does not.
  // "missing" passes the folder check and fails only when no project type is found.
  const std::vector<Case> cases = {
      {{Uuid::nil(), "", "local"}, "project path is required"},
      {{Uuid::nil(), "app", "Docker"}, "unsupported run mode: Docker"},
      {{Uuid::nil(), "app", "LOCAL"}, "unsupported run mode: LOCAL"},
      {{Uuid::nil(), "../app", ""}, "project path not allowed: ../app"},
      {{Uuid::nil(), "app/../app", ""}, "project path not allowed: app/../app"},
      {{Uuid::nil(), elsewhere.str(), ""}, "project path not allowed: " + elsewhere.str()},
      {{Uuid::nil(), "escape", ""}, "project path not allowed: escape"},
      {{Uuid::nil(), "missing", ""},
       "unable to determine start command for project (detected type: unknown, path: missing). Please ensure the "
       "project has package.json, requirements.txt, go.mod, or .html files"},
      {{Uuid::nil(), "missing", "docker"}, "unable to detect project type for path: missing"},
  };
  for (const auto& c : cases) {
    auto r = svc.run_project(background(), c.req);
    ASSERT_FALSE(r) << c.req.project_path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(svc.list_project_servers().empty());
}

// Follows the fixed port 3001 through its owners: one thread's preview, another thread's that
// takes the port over, a stop, and then two runs of the same thread. The steps build on each
// other, so their order matters.
TEST_F(SandboxServiceTest, LocalPreviewRunsIsFoundAndStops) {
  root_.write("repos/app/go.mod", "module app");
  SandboxService svc(nullptr, LocalProcessRunner(repos()), fast());
  const Uuid thread = Uuid::random();
  ::testing::internal::CaptureStdout();
  auto first = svc.run_project(background(), {thread, "app", ""});
  // Collected before any assertion: a fatal one returns from the test, and googletest allows only
  // one open capture of standard output at a time.
  std::string printed = ::testing::internal::GetCapturedStdout();
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(first) << first.error().message() << printed;
  EXPECT_EQ(first->mode, "local");
  EXPECT_EQ(first->status, "running");
  EXPECT_EQ(first->port, 3001);
  EXPECT_EQ(first->url, "http://localhost:3001");
  EXPECT_EQ(first->project_path, "app");
  EXPECT_TRUE(dial_localhost(3001, 500ms));

  // A second run on the same port, for another thread, ends the first
  // one's process tree; the first record then leaves the table by itself.
  const Uuid other = Uuid::random();
  ::testing::internal::CaptureStdout();
  auto second = svc.run_project(background(), {other, "app", "local"});
  printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_THAT(printed, HasSubstr("[killProcessOnPort] Port 3001 is in use, attempting to kill the process\n"));
  // Polled because the displaced preview's record goes when its process is seen to end, which may
  // be after the second run has returned.
  EXPECT_TRUE(eventually([&] { return svc.list_project_servers().size() == 1; }));
  EXPECT_FALSE(svc.get_project_server(background(), first->id));
  EXPECT_FALSE(svc.get_project_server_by_thread(background(), thread));
  auto by_thread = svc.get_project_server_by_thread(background(), other);
  ASSERT_TRUE(by_thread);
  EXPECT_EQ(by_thread->id, second->id);
  auto logs = svc.get_server_logs(background(), second->id);
  ASSERT_TRUE(logs);
  // A local preview has no container log, so the result is a success with empty text, not an
  // error.
  EXPECT_EQ(*logs, "");

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(svc.stop_project(background(), second->id));
  printed = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, HasSubstr("[StopProject] Stopping server " + second->id.to_string() + ", mode: local\n"));
  EXPECT_THAT(printed, HasSubstr("[StopProject] Calling KillFunc\n"));
  // The port is polled since the listening socket may close a moment after the stop returns.
  EXPECT_TRUE(eventually([&] { return !dial_localhost(3001, 200ms); }));
  // The first stop took the record out of the table, so repeating it with the same id is an error
  // and not a silent success.
  auto again = svc.stop_project(background(), second->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "project server not found");
  EXPECT_FALSE(svc.get_project_server_by_thread(background(), other));

  // A thread's new run replaces its preview on the same fixed port: the old
  // one is stopped and its port awaited, not taken for a stranger's.
  auto third = svc.run_project(background(), {thread, "app", ""});
  ASSERT_TRUE(third) << third.error().message();
  ::testing::internal::CaptureStdout();
  auto fourth = svc.run_project(background(), {thread, "app", ""});
  printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(fourth) << fourth.error().message() << printed;
  EXPECT_THAT(printed, HasSubstr("[StopProject] Stopping server " + third->id.to_string()));
  // This line is printed when a run finds its port taken, as in the second run above. Its absence
  // shows that the thread's old preview was stopped, and the port free, before the port was
  // claimed.
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("[killProcessOnPort]")));
  // No polling here: replacing a thread's own preview removes the old record before the new run
  // returns.
  ASSERT_EQ(svc.list_project_servers().size(), 1u);
  EXPECT_EQ(svc.list_project_servers()[0].id, fourth->id);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(svc.stop_project(background(), fourth->id));
  ::testing::internal::GetCapturedStdout();
}

// An absolute path outside the work folder is accepted once extra_roots names it; the same kind of
// path is refused above, where no roots are given.
TEST_F(SandboxServiceTest, RegisteredProjectFolderIsAllowed) {
  TempDir project;
  project.write("go.mod", "module p");
  // The callback holds a reference to the folder object and is called at each run, so the folder
  // is declared before the service and outlives it.
  SandboxService svc(nullptr, LocalProcessRunner(repos()), fast([&] { return std::vector{project.str()}; }));
  auto r = svc.run_project(background(), {Uuid::random(), project.str(), ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(svc.stop_project(background(), r->id));
}

// A process that starts but never listens must cost no more than local_wait, and must leave
// neither a record nor a running process.
TEST_F(SandboxServiceTest, SilentServerFailsInTimeAndIsEnded) {
  root_.write("repos/api/package.json", "{}");
  SandboxOptions o = fast();
  o.local_wait = 1500ms;
  SandboxService svc(nullptr, LocalProcessRunner(repos()), o);
  auto r = svc.run_project(background(), {Uuid::random(), "api", ""});
  ASSERT_FALSE(r);
  // The 1500 ms limit is printed in seconds, as "1.5s".
  EXPECT_EQ(r.error().message(), "server not ready on port 3000 within 1.5s");
  EXPECT_TRUE(svc.list_project_servers().empty());
  pid_t pid = 0;
  std::ifstream(root_.path() / "repos" / "api" / "server.pid") >> pid;
  // A missing or empty file leaves pid at 0, and kill(0, 0) would ask about the test's own process
  // group, so the poll below would never see it end.
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and only asks whether the pid exists. An ended child that has not been
  // reaped still counts as existing, so this waits for the reaping too.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
}

// While a start waits for its server, its thread's next start is refused
// and the start holds its place under the cap; both are free once it ends.
TEST_F(SandboxServiceTest, AStartUnderWayHoldsItsThreadAndItsPlace) {
  root_.write("repos/api/package.json", "{}");
  SandboxOptions o = fast();
  o.local_wait = 1500ms;
  o.max_previews = 1;
  SandboxService svc(nullptr, LocalProcessRunner(repos()), o);
  const Uuid thread = Uuid::random();
  // Written by the starter thread and read only after join, so it needs no lock.
  Result<ProjectServer> first = fail("not run");
  std::thread starter([&] { first = svc.run_project(background(), {thread, "api", ""}); });
  // Once the record shows, the first start holds its thread and its place. Without this wait the
  // next call could get there first and become the start under way.
  ASSERT_TRUE(eventually([&] { return svc.list_project_servers().size() == 1; }));
  EXPECT_EQ(svc.list_project_servers()[0].status, "starting");

  // The cap of one is full as well, yet the answer is Conflict: the check for the same thread
  // comes before the cap.
  auto again = svc.run_project(background(), {thread, "api", ""});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(again.error().message(), kThreadStartingText);
  // A different thread passes the first check and meets the cap, which counts a preview that is
  // still starting.
  auto other = svc.run_project(background(), {Uuid::random(), "api", ""});
  ASSERT_FALSE(other);
  EXPECT_TRUE(is_preview_limit(other.error()));
  EXPECT_EQ(other.error().message(), "preview limit reached: at most 1 previews run at once; stop one first");
  starter.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "server not ready on port 3000 within 1.5s");

  // Reaching the timeout again proves the start was let in; a leftover hold would have returned
  // one of the two refusals at once.
  auto after = svc.run_project(background(), {thread, "api", ""});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "server not ready on port 3000 within 1.5s") << "neither refusal holds on";
}

// A preview that ends by itself must leave the table without any call to stop_project.
TEST_F(SandboxServiceTest, PreviewThatExitsLeavesTheTable) {
  // Answers one connection, complains on standard error and exits.
  root_.write("bin/go",
              "#!/bin/sh\nexec /usr/bin/python3 -c \"import socket,sys\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,"
              "socket.SO_REUSEADDR,1)\ns.bind(('127.0.0.1',3001))\ns.listen()\nc,_=s.accept()\n"
              "sys.stderr.write('boom')\"\n",
              true);
  root_.write("repos/app/go.mod", "module app");
  SandboxService svc(nullptr, LocalProcessRunner(repos()), fast());
  // The one connection the tool accepts is the readiness probe, so the run succeeds and the
  // process exits right after.
  auto r = svc.run_project(background(), {Uuid::random(), "app", ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(eventually([&] { return svc.list_project_servers().empty(); }));
}

// Opens a listener on `port` of 127.0.0.1 (0: any free one) for as long as
// it lives.
class Listener {
 public:
  // Nothing here calls accept: the kernel completes connections into the listen queue, which is
  // enough for a dial to succeed.
  explicit Listener(int port) {
    // Close-on-exec keeps child processes from inheriting the socket, which would hold the port
    // open after the destructor closes it here.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // Reads the bound address back: with port 0 the kernel chose the number, and only the socket
    // knows it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A full Docker run: install script, start script, readiness, logs and stop, checked against what
// the Engine was asked to do.
TEST_F(SandboxServiceTest, DockerPreviewAgainstTheFakeEngine) {
  root_.write("repos/py/requirements.txt", "");
  root_.write("repos/py/app.py", "print('hi')");
  FakeEngine engine;
  engine.logs_stream = testing::frame(1, "started\n");
  std::mutex mu;
  std::unique_ptr<Listener> preview;
  engine.exec_stream = [&](const std::vector<std::string>& cmd) {
    // The start command makes the published host port answer.
    if (cmd.size() == 3 && cmd[2].find("http.server") != std::string::npos) {
      // The service chooses the host port during the run, so it is read from the create request:
      // the binding of container port 5000.
      const Json created = engine.created();
      const int host = std::stoi(created["HostConfig"]["PortBindings"]["5000/tcp"][0]["HostPort"].get<std::string>());
      // The callback runs on a thread of the Engine, not the test's.
      std::lock_guard lk(mu);
      preview = std::make_unique<Listener>(host);
    }
    // Stream 2 is standard error in Docker's framing; the text turning up in the printed install
    // output shows that this stream is reported too.
    return std::vector<std::string>{testing::frame(2, "pip: nothing to do\n")};
  };
  auto docker = DockerClient::make(DockerSettings::at(engine.docker_host(), "1.45"));
  ASSERT_TRUE(docker);
  SandboxService svc(std::shared_ptr<DockerClient>(std::move(*docker)), LocalProcessRunner(repos()), fast());
  EXPECT_TRUE(svc.is_docker_available());

  ::testing::internal::CaptureStdout();
  auto r = svc.run_project(background(), {Uuid::random(), "py", "docker"});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().message() << printed;
  EXPECT_EQ(r->status, "running");
  EXPECT_EQ(r->mode, "docker");
  // A full Docker container id is 64 hexadecimal digits.
  EXPECT_EQ(r->container_id.size(), 64u);
  EXPECT_THAT(printed, HasSubstr("[runProjectInDocker] Using image: python:3.11-slim\n"));
  EXPECT_THAT(printed, HasSubstr("Install output: pip: nothing to do\n"));

  const Json created = engine.created();
  // The mount source is the folder with links followed, so the expected path is made canonical;
  // the temporary folder may itself lie behind a link.
  EXPECT_EQ(created["HostConfig"]["Mounts"][0]["Source"],
            std::filesystem::canonical(root_.path() / "repos" / "py").string());
  EXPECT_EQ(created["HostConfig"]["PortBindings"]["5000/tcp"][0]["HostPort"], std::to_string(r->port));
  const auto reqs = engine.requests();
  const auto create = std::find_if(reqs.begin(), reqs.end(), [](const auto& q) { return q.path == "/containers/create"; });
  ASSERT_NE(create, reqs.end());
  EXPECT_THAT(create->query, ::testing::MatchesRegex("name=vexil-project-[0-9a-f]{8}"));
  // "name=vexil-project-" is 5 + 14 = 19 characters, so the rest is the suffix: the first eight
  // characters of the preview's id.
  EXPECT_EQ(create->query.substr(19), r->id.to_string().substr(0, 8));
  // The start script runs on a thread of the service, so its command is waited for. The install
  // command has to come first, as the server may need what it installs.
  ASSERT_TRUE(eventually([&] { return engine.exec_commands().size() == 2; }));
  const auto cmds = engine.exec_commands();
  EXPECT_EQ(cmds[0][2], "cd /workspace && pip install -r requirements.txt");
  EXPECT_EQ(cmds[1][2], "cd /workspace && python -m http.server 5000");

  auto logs = svc.get_server_logs(background(), r->id);
  ASSERT_TRUE(logs);
  // The frame header around the log text has been stripped.
  EXPECT_EQ(*logs, "started\n");
  ASSERT_TRUE(svc.stop_project(background(), r->id));
  const auto calls = engine.calls();
  // The container is stopped before it is deleted, and these are the last two calls the Engine
  // saw.
  EXPECT_EQ(calls[calls.size() - 2], "POST /containers/" + r->container_id + "/stop");
  EXPECT_EQ(calls.back(), "DELETE /containers/" + r->container_id);
}

// Nothing opens the published port, so the run ends after the one-second docker_wait, and the
// container already started must be cleaned up.
TEST_F(SandboxServiceTest, DockerPreviewThatNeverAnswersIsStoppedAndRemoved) {
  root_.write("repos/site/index.html", "<p>");
  FakeEngine engine(FakeEngine::Tcp{});
  engine.images = {"python:3.11-slim"};
  auto docker = DockerClient::make(DockerSettings::at(engine.docker_host(), "1.45"));
  ASSERT_TRUE(docker);
  SandboxService svc(std::shared_ptr<DockerClient>(std::move(*docker)), LocalProcessRunner(repos()), fast());
  ::testing::internal::CaptureStdout();
  auto r = svc.run_project(background(), {Uuid::random(), "site", "docker"});
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  // The port is matched by pattern since it is picked at run time. Unlike the local timeout, this
  // error carries a "failed to start project server" prefix.
  EXPECT_THAT(r.error().message(), ::testing::MatchesRegex("failed to start project server: server not ready on "
                                                           "port [0-9]+ within 1s"));
  EXPECT_TRUE(svc.list_project_servers().empty());
  const auto calls = engine.calls();
  // Keeps size() - 2 below from wrapping around on a short list.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_THAT(calls[calls.size() - 2], ::testing::EndsWith("/stop"));
  EXPECT_EQ(calls.back().rfind("DELETE /containers/", 0), 0u);
}

// A port held by a program this server did not start is left alone: the
// run fails and the program goes on.
TEST_F(SandboxServiceTest, PortHeldByAnotherProgramFailsTheRunAndSparesIt) {
  root_.write("repos/app/go.mod", "module app");
  SandboxService svc(nullptr, LocalProcessRunner(repos()), fast());
  // The listener belongs to the test process itself. What counts is that it is no preview in the
  // service's table, so the run may not end its holder.
  Listener other(3001);
  auto r = svc.run_project(background(), {Uuid::random(), "app", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "port 3001 is in use by a program this server did not start");
  EXPECT_TRUE(svc.list_project_servers().empty());
  // The stub writes this file before anything else, so its absence means the tool was never
  // launched.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "repos" / "app" / "server.pid")) << "nothing was started";
  EXPECT_TRUE(dial_localhost(3001, 500ms));
}

// Going away ends every preview: the local process group, and the
// container, which is stopped and removed; the records go with them.
TEST_F(SandboxServiceTest, ServiceTakesItsPreviewsWithIt) {
  root_.write("repos/app/go.mod", "module app");
  root_.write("repos/site/index.html", "<p>");
  FakeEngine engine;
  engine.images = {"python:3.11-slim"};
  Listener published(0);
  // The Engine reports container port 3002 as published on the listener's port, so the readiness
  // probe gets an answer with no real container behind it.
  engine.port_map = {{"3002/tcp", std::to_string(published.port())}};
  auto docker = DockerClient::make(DockerSettings::at(engine.docker_host(), "1.45"));
  ASSERT_TRUE(docker);
  SandboxOptions o = fast();
  o.record_dir = root_.str() + "/run";
  // Held by pointer so that the destructor can run in mid-test, while the Engine is still there to
  // record the calls.
  auto svc = std::make_unique<SandboxService>(std::shared_ptr<DockerClient>(std::move(*docker)),
                                              LocalProcessRunner(repos()), o);
  ::testing::internal::CaptureStdout();
  auto local = svc->run_project(background(), {Uuid::random(), "app", ""});
  auto boxed = svc->run_project(background(), {Uuid::random(), "site", "docker"});
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_TRUE(boxed) << boxed.error().message();
  pid_t pid = 0;
  std::ifstream(root_.path() / "repos" / "app" / "server.pid") >> pid;
  ASSERT_GT(pid, 0);
  // One record, since only the local preview has a process group on this machine; the container is
  // recorded in a folder of its own.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(o.record_dir + "/processes"), {}), 1);
  EXPECT_TRUE(std::filesystem::exists(o.record_dir + "/containers/" + boxed->container_id));

  ::testing::internal::CaptureStdout();
  svc.reset();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
  // Checked without polling: the port must be closed by the time the destructor has returned.
  EXPECT_FALSE(dial_localhost(3001, 200ms));
  const auto calls = engine.calls();
  EXPECT_EQ(calls[calls.size() - 2], "POST /containers/" + boxed->container_id + "/stop");
  EXPECT_EQ(calls.back(), "DELETE /containers/" + boxed->container_id);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(o.record_dir + "/processes"), {}), 0);
  EXPECT_FALSE(std::filesystem::exists(o.record_dir + "/containers/" + boxed->container_id));
}

// A container recorded by a server that was killed is stopped and removed
// at the next start; its record goes once the Engine has removed it or
// does not know it, and stays while the Engine cannot be asked.
TEST_F(SandboxServiceTest, LeftoverContainersAreRemovedAtStart) {
  // Both names have the length and digits of a container id, so they are taken for real records,
  // unlike "not-an-id".
  const std::string id(64, 'a');
  const std::string gone(64, 'b');
  root_.write("run/containers/" + id, "");
  root_.write("run/containers/" + gone, "");
  root_.write("run/containers/not-an-id", "");
  SandboxOptions o = fast();
  o.record_dir = root_.str() + "/run";

  // Nothing listens at this socket path. The client can still be made; the Engine's absence shows
  // only when it is called.
  auto absent = DockerClient::make(DockerSettings::at("unix://" + root_.str() + "/none.sock"));
  SandboxService down(std::shared_ptr<DockerClient>(std::move(*absent)), LocalProcessRunner(repos()), o);
  EXPECT_EQ(down.remove_leftovers().containers, 0u);
  EXPECT_TRUE(std::filesystem::exists(o.record_dir + "/containers/" + id));
  // A file name that cannot be a container id is dropped without an answer from the Engine.
  EXPECT_FALSE(std::filesystem::exists(o.record_dir + "/containers/not-an-id"));

  FakeEngine engine;
  engine.missing_containers = {gone};
  auto docker = DockerClient::make(DockerSettings::at(engine.docker_host(), "1.45"));
  SandboxService svc(std::shared_ptr<DockerClient>(std::move(*docker)), LocalProcessRunner(repos()), o);
  // Two records are handled but only one counts: the Engine does not know the other container, so
  // its record goes without anything having been removed.
  EXPECT_EQ(svc.remove_leftovers().containers, 1u);
  EXPECT_THAT(engine.calls(), ::testing::IsSupersetOf({"POST /containers/" + id + "/stop", "DELETE /containers/" + id}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(o.record_dir + "/containers"), {}), 0);
}

// A container's start script runs as long as the container, and the Engine
// keeps its attached output open until then. Stopping the preview, or the
// service going, ends the read: no thread of the service is left holding
// the client.
TEST_F(SandboxServiceTest, StartScriptsEndWithTheirPreviewAndTheService) {
  root_.write("repos/site/index.html", "<p>");
  FakeEngine engine;
  engine.images = {"python:3.11-slim"};
  Listener published(0);
  engine.port_map = {{"3002/tcp", std::to_string(published.port())}};
  // Shared with the Engine's threads, which outlive this test's locals.
  std::promise<void> release;
  auto attached = std::make_shared<std::atomic<int>>(0);
  // Blocks like an attached script. The future is shared because std::function needs a copyable
  // callable. The 30 seconds bound the wait, and a test that returns early also ends it, as
  // destroying the promise makes the future ready.
  engine.exec_stream = [attached, container_ends = release.get_future().share()](const std::vector<std::string>&) {
    ++*attached;
    container_ends.wait_for(30s);
    return std::vector<std::string>{};
  };
  auto made = DockerClient::make(DockerSettings::at(engine.docker_host(), "1.45"));
  ASSERT_TRUE(made);
  std::shared_ptr<DockerClient> docker(std::move(*made));
  auto svc = std::make_unique<SandboxService>(docker, LocalProcessRunner(repos()), fast());
  auto run = [&] {
    ::testing::internal::CaptureStdout();
    auto r = svc->run_project(background(), {Uuid::random(), "site", "docker"});
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r) << r.error().message() << printed;
    return r;
  };
  auto first = run();
  ASSERT_TRUE(first);
  // One attachment per run: this project type runs a start script and no install script, which
  // would block here as well.
  ASSERT_TRUE(eventually([&] { return *attached == 1; }));
  ASSERT_TRUE(svc->stop_project(background(), first->id));
  // The two owners left are this test's pointer and the service's. The script's thread lets go a
  // moment after the stop, hence the polling.
  EXPECT_TRUE(eventually([&] { return docker.use_count() == 2; })) << "the script's thread holds the client";

  ASSERT_TRUE(run());
  ASSERT_TRUE(eventually([&] { return *attached == 2; }));
  ::testing::internal::CaptureStdout();
  svc.reset();
  ::testing::internal::GetCapturedStdout();
  // Exact at once, because the destructor waits for the script threads before it returns.
  EXPECT_EQ(docker.use_count(), 1);
  // Released only after the checks, so the reads above were ended by the service and not by the
  // script finishing.
  release.set_value();
}

// Three ways to be unavailable, each answered with false and not an error: no client, an Engine
// that fails the container list, and a socket with no Engine behind it.
TEST_F(SandboxServiceTest, EngineAvailability) {
  SandboxService none(nullptr, LocalProcessRunner(repos()), fast());
  EXPECT_FALSE(none.is_docker_available());
  FakeEngine engine;
  engine.fail_list = true;
  auto docker = DockerClient::make(DockerSettings::at(engine.docker_host()));
  SandboxService down(std::shared_ptr<DockerClient>(std::move(*docker)), LocalProcessRunner(repos()), fast());
  EXPECT_FALSE(down.is_docker_available());
  auto absent = DockerClient::make(DockerSettings::at("unix://" + root_.str() + "/none.sock"));
  SandboxService gone(std::shared_ptr<DockerClient>(std::move(*absent)), LocalProcessRunner(repos()), fast());
  EXPECT_FALSE(gone.is_docker_available());
}

}  // namespace
}  // namespace orbana::sandbox
