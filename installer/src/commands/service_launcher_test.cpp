/*
 * Drives the service commands against a fake server that is copied into the test folder under the
 * real program's name. The fixture gives each test its own folder, port, config and launcher
 * state, and a script file beside the program steers what the server answers, even while it runs.
 * Tests start a server, wait for its health probe, then compare the replies with exact JSON text.
 * Process lookups by name and folder show which servers were started, left alone or ended,
 * including ones spawned outside the launcher.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "commands/commands.h"
#include "platform/processes.h"
#include "services/config_file.h"
#include "services/test_env.h"

namespace orbana::installer {
namespace {

using namespace std::chrono_literals;
using testing::write_file;
using testing::free_port;
namespace fs = std::filesystem;

class ServiceTest : public testing::Sandbox {
 protected:
  // The order matters: the base class comes first because root is used right after it, and the
  // port must be chosen before the config that names it is written.
  void SetUp() override {
    Sandbox::SetUp();
    inst = root / "in st";  // a blank in the path reaches the server whole
    port = free_port();
    fs::create_directories(inst);
    fs::copy_file(FAKE_SERVER_BIN, inst / "orbana-server.exe");
    ASSERT_TRUE(write_config(inst.string(), "server:\n  port: " + std::to_string(port) + "\n"));
    state = std::make_unique<AppState>(true);
    state->set_install_dir(inst.string());
  }
  // Ends servers that a failed assertion left running, searching from root so that copies outside
  // inst are found too.
  void TearDown() override {
    ignore_error(platform::kill_processes("orbana-server.exe", root.string(), 1s), "a test that passed left nothing to end");
    Sandbox::TearDown();
  }
  // Replaces the script of the fake server. A running server picks up the new text, so one server
  // can play several cases in a row.
  void script(const std::string& text) { write_file(inst / "fake-server.script", text); }
  std::string status() { return commands::get_service_status(*host, *state)->at("status").get<std::string>(); }
  // The server at the configured port answers its health probe.
  bool wait_listening() {
    // Sleeps at most 100 times 50 ms, about 5 s plus the time of the probes. Needed because
    // start_service may return before the server listens.
    for (int i = 0; i < 100; ++i) {
      if (ServiceManager(inst.string()).check_health(*host)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Folds both outcomes into one string, so that a case can compare a reply or an error in the
  // same way.
  std::string agents() {
    auto r = commands::get_running_agents(*host, *state);
    return r ? write_json(*r) : "error: " + r.error();
  }

  fs::path inst;
  std::uint16_t port = 0;
  std::unique_ptr<AppState> state;
};

// The folder and config are in place here, but no manager is kept. The status is then stopped, the
// agent list is empty and a stop succeeds. Only a state without an install folder makes
// start_service fail.
TEST_F(ServiceTest, NothingKeptMeansStoppedAndNoRequests) {
  EXPECT_EQ(status(), "stopped");
  EXPECT_EQ(agents(), R"({"instances":[]})");
  EXPECT_TRUE(commands::stop_service(*host, *state));
  AppState setup_mode(false);
  EXPECT_EQ(commands::start_service(*host, setup_mode).error(), "Install directory not set");
}

TEST_F(ServiceTest, StartProbeListAndStopTheServer) {
  ASSERT_EQ(write_json(*commands::start_service(*host, *state)), R"({"success":true})");
  EXPECT_EQ(status(), "running");  // the child lives, listening or not
  ASSERT_TRUE(wait_listening());
  // The server writes a line per request and per streamed chunk to its
  // standard output, and its own rotated log is the record: neither of its
  // output streams leads to a file that would grow with them.
  const auto server = platform::find_processes("orbana-server.exe", inst.string());
  // Exactly one process is required, since the descriptor checks below look only at the first one
  // found.
  ASSERT_TRUE(server && server->size() == 1u);
  for (const char* fd : {"1", "2"}) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server->front()) + "/fd/" + fd), "/dev/null") << fd;
  }
  const std::string two =
      R"({"instances":[{"invocationId":"1","agentName":"a","projectName":"p","threadTitle":"t","startedAt":"s","runningDurationSeconds":3,"x":1},)"
      R"({"invocationId":"2","agentName":"b","projectName":"","threadTitle":"","startedAt":"s2","runningDurationSeconds":0}]})";
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {"", R"({"instances":[]})"},  // instances: null
      {"running 200 0 0 " + two,
       R"({"instances":[{"agentName":"a","invocationId":"1","projectName":"p","runningDurationSeconds":3,"startedAt":"s","threadTitle":"t"},)"
       R"({"agentName":"b","invocationId":"2","projectName":"","runningDurationSeconds":0,"startedAt":"s2","threadTitle":""}]})"},
      {"running 500 0 0 {}", R"({"instances":[]})"},
      {"running 200 6000 0 " + two, R"({"instances":[]})"},  // no answer within 5 s
  };
  // All cases ask the same running server. The second shows that the unknown field "x" is dropped
  // and the keys come out in alphabetical order. A 500 status and a late answer both give an empty
  // list, not an error.
  for (const auto& c : cases) {
    script(c.script);
    EXPECT_EQ(agents(), c.want) << c.script;
  }
  // With a 200 status, a body that cannot be used is an error and not an empty list, whether it is
  // HTML, an array where an object is expected, or held back too long.
  for (const std::string bad : {"running 200 0 0 <html>index</html>", "running 200 0 0 [1,2]",
                                "running 200 0 6000 {\"instances\":null}"}) {
    script(bad);
    const std::string got = agents();
    EXPECT_EQ(got.rfind("error: Network error: ", 0), 0u) << bad << " -> " << got;
  }

  // A second start while the kept server runs starts nothing.
  const auto before = *platform::find_processes("orbana-server.exe", inst.string());
  ASSERT_TRUE(commands::start_service(*host, *state));
  // The process ids must be equal, not just their number, so a restart of the server would fail
  // the test as well.
  EXPECT_EQ(*platform::find_processes("orbana-server.exe", inst.string()), before);
  EXPECT_TRUE(shell.logged("Service already running, skipping"));

  // A server of the same name installed elsewhere is not the launcher's to stop.
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(FAKE_SERVER_BIN, elsewhere / "orbana-server.exe");
  // This copy listens on a port of its own, so it does not disturb the probes of the kept server.
  // Only its folder tells it apart from the one that is to be stopped.
  auto outside = orbana::platform::spawn_detached(
      {(elsewhere / "orbana-server.exe").string(), {"--port", std::to_string(free_port())}, elsewhere.string()},
      state->child_reaper);
  ASSERT_TRUE(outside);
  ASSERT_TRUE(commands::stop_service(*host, *state));
  EXPECT_TRUE(platform::find_processes("orbana-server.exe", inst.string())->empty());
  EXPECT_TRUE(outside->alive());
  ASSERT_TRUE(outside->terminate(1s));
  EXPECT_EQ(status(), "stopped");
  EXPECT_FALSE(state->service_manager);
}

// While the kept child lives, the status is running. Once it has ended, the manager is still kept
// and the health probe decides, which the test shows by changing what an outside server answers.
TEST_F(ServiceTest, AnEndedChildFallsBackToTheHealthProbe) {
  ASSERT_TRUE(commands::start_service(*host, *state));
  ASSERT_TRUE(wait_listening());
  // The kept child ends; an outside server on the same port still answers.
  ASSERT_TRUE(platform::kill_processes("orbana-server.exe", inst.string(), 1s));
  // Spawned after the child has been killed, so that the configured port is free to be taken
  // again.
  auto outside = orbana::platform::spawn_detached({(inst / "orbana-server.exe").string(), {"--port", std::to_string(port)}, inst.string()},
                                                     state->child_reaper);
  ASSERT_TRUE(outside);
  script("health 200\n");
  ASSERT_TRUE(wait_listening());
  EXPECT_EQ(status(), "running");
  // The process is still alive here, so "stopped" can only come from the 404 answer to the probe.
  script("health 404\n");
  EXPECT_EQ(status(), "stopped");
  ASSERT_TRUE(outside->terminate(1s));
  EXPECT_EQ(status(), "stopped");

  // start_service skips while a server answers, keeping a manager that can stop it.
  state->service_manager.reset();
  auto outside2 = orbana::platform::spawn_detached({(inst / "orbana-server.exe").string(), {"--port", std::to_string(port)}, inst.string()},
                                                     state->child_reaper);
  script("health 200\n");
  ASSERT_TRUE(wait_listening());
  ASSERT_TRUE(commands::start_service(*host, *state));
  EXPECT_TRUE(shell.logged("Service already running, skipping"));
  EXPECT_EQ(status(), "running");
  ASSERT_TRUE(commands::stop_service(*host, *state));
  // The launcher did not spawn this server, yet stop_service ends it, because it runs from the
  // install folder.
  EXPECT_FALSE(outside2->alive());
}

// Both files are missing at first, and the error names the program, so the program is checked
// before the config. With the program back in place, the config is the one reported.
TEST_F(ServiceTest, StartFailuresNameWhatIsMissing) {
  fs::remove(inst / "orbana-server.exe");
  fs::remove(config_path(inst.string()));
  EXPECT_EQ(commands::start_service(*host, *state).error(), "Process error: 服务程序不存在");
  fs::copy_file(FAKE_SERVER_BIN, inst / "orbana-server.exe");
  EXPECT_EQ(commands::start_service(*host, *state).error(), "Config error: 配置文件不存在");
  // Neither failed start may leave a manager behind, or later commands would take a server as
  // kept.
  EXPECT_FALSE(state->service_manager);
}

}  // namespace
}  // namespace orbana::installer
