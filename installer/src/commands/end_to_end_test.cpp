// The whole road through the real programs: install from the resource folder
// built from orbana-server and migrate, start and probe the installed
// server, stop it, uninstall with and without the data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/setup.h"
#include "commands/commands.h"
#include "platform/processes.h"
#include "services/config_file.h"
#include "services/registry_entries.h"
#include "services/test_env.h"

namespace orbana::installer {
namespace {

using namespace std::chrono_literals;
using testing::entries;
using testing::read_file;
using testing::free_port;
namespace fs = std::filesystem;

class EndToEnd : public testing::Sandbox {
 protected:
  // A failed ASSERT leaves the test body before stop_service is reached, so a started server may
  // still be alive here. It is ended first, while the base class still has its folder to tear
  // down.
  void TearDown() override {
    // Only what this test installed: the test's own folder.
    ignore_error(platform::kill_processes("orbana-server.exe", root.string(), 2s), "a test that passed left nothing to end");
    Sandbox::TearDown();
  }
};

TEST_F(EndToEnd, InstallRunStopUninstall) {
  const fs::path res = INSTALLER_RESOURCES_DIR;
  ASSERT_TRUE(fs::exists(res / "orbana-server.exe")) << "build the installer-resources target";
  shell.resources = res.string();
  const fs::path inst = root / "Orbana";
  const std::uint16_t port = free_port();

  auto version = commands::get_version(*host);
  ASSERT_TRUE(version) << version.error();
  // The preview gets the same port as serverPort in the request below, so the yaml and the request
  // agree. The later read_server_port check relies on that.
  auto preview = commands::generate_config_preview(*host, std::nullopt, std::nullopt, port);
  ASSERT_TRUE(preview && (*preview)["success"] == true) << write_json(*preview);
  Json request = {{"installDir", inst.string()},
                  {"installMode", "default"},
                  {"database", {{"type", "sqlite"}}},
                  {"serverPort", port},
                  {"webPort", 3000},
                  {"configYaml", (*preview)["yaml"]},
                  {"newVersion", *version}};
  // The request is built as JSON and parsed, not filled in as a struct, so reading the request is
  // part of the tested road.
  auto config = read_install_config(request);
  ASSERT_TRUE(config) << config.error();

  auto installed = commands::start_installation(*host, *config);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["success"], true);
  // The folder is new and holds no database yet, so an installation that reports no database
  // changes cannot have created one.
  ASSERT_FALSE((*installed)["dbChanges"].empty());
  EXPECT_TRUE(fs::exists(inst / "data" / "sqlite" / "orbana.db"));
  EXPECT_EQ(shell.progress().back(), "complete success 100");
  EXPECT_EQ(read_server_port(inst.string())->first, port);

  // The new state is not told the folder. setup has to find it from what the installation left
  // behind, and the comparison with inst proves that it did.
  AppState state(true);
  setup(*host, state);
  ASSERT_EQ(state.get_install_dir(), inst.string());
  ASSERT_TRUE(commands::start_service(*host, state));
  bool up = false;
  // A started process is not yet a listening one. The loop sleeps at most 300 times 100 ms, so
  // about 30 s plus the time of the probes, and ends at the first healthy answer.
  for (int i = 0; i < 300 && !up; ++i) {
    up = ServiceManager(inst.string()).check_health(*host);
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << "the installed server never answered /health on port " << port;
  EXPECT_EQ(write_json(*commands::get_service_status(*host, state)), R"({"status":"running"})");
  EXPECT_EQ(write_json(*commands::get_running_agents(*host, state)), R"({"instances":[]})");

  ASSERT_TRUE(commands::stop_service(*host, state));
  // Stopping is checked from three sides: no process of that name runs from the folder, the status
  // says stopped, and the port no longer answers the probe.
  EXPECT_TRUE(platform::find_processes("orbana-server.exe", inst.string())->empty());
  EXPECT_EQ(write_json(*commands::get_service_status(*host, state)), R"({"status":"stopped"})");
  EXPECT_FALSE(ServiceManager(inst.string()).check_health(*host));

  ASSERT_TRUE(commands::run_uninstall(*host, inst.string(), true));
  EXPECT_EQ(entries(inst), std::vector<std::string>{"data"});
  // run_uninstall is given the folder directly, so this second pass over the remaining data does
  // not depend on an installed copy still being found.
  ASSERT_TRUE(commands::run_uninstall(*host, inst.string(), false));
  EXPECT_FALSE(fs::exists(inst));
  EXPECT_FALSE(find_installed_copy(*host)->installed);
}

}  // namespace
}  // namespace orbana::installer
