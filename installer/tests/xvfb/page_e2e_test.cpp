// The packed installer with its real page, end to end on a real X server
// (run under xvfb-run -a): a test-build script drives the page by its
// visible texts through a fresh installation of the real orbana-server and
// migrate, the installed launcher starting and stopping that server, and
// the uninstall. Everything runs in a temp HOME with its own XDG folders
// and registry stores.

#include <gtest/gtest.h>

#include "base/json.h"
#include "child.h"
#include "page_assets.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "services/http_get.h"
#include "services/registry_entries.h"
#include "test_env.h"

namespace orbana::installer {
namespace {

using namespace xtest;
const fs::path kPackage = ORBANA_INSTALLER_PACKAGE_DIR;

class PageEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the single-instance socket's path must fit a sockaddr_un.
    root_ = fs::temp_directory_path() / ("oe2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"home", "run", "data", "config", "cache"}) fs::create_directories(root_ / d);
    ::chmod((root_ / "run").c_str(), 0700);
  }
  void TearDown() override {
    // A step that failed half-way may leave the installed server running.
    (void)platform::kill_processes("orbana-server.exe", std::chrono::seconds(2));
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  platform::Registry registry() const {
    return platform::Registry({(root_ / "machine-registry").string(), (root_ / "user-registry").string(), false});
  }
  bool registered() const {
    auto reg = registry();
    return reg.open(platform::Hive::Machine, kUninstallKey).has_value() ||
           reg.open(platform::Hive::User, kUninstallKey).has_value();
  }

  // Starts `exe` with the page driver in `phase`.
  std::unique_ptr<Child> start(const fs::path& exe, const std::string& phase) {
    script_ = root_ / (phase + ".js");
    std::ofstream(script_) << "const E2E = " << Json{{"phase", phase}, {"dir", dir_.string()}, {"port", port_}}.dump()
                           << ";\n"
                           << read_file(PAGE_DRIVER_JS);
    const std::map<std::string, std::string> env = {
        {"HOME", (root_ / "home").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_CACHE_HOME", (root_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        {"ORBANA_INSTALLER_MACHINE_REGISTRY", (root_ / "machine-registry").string()},
        {"ORBANA_INSTALLER_USER_REGISTRY", (root_ / "user-registry").string()},
        {"ORBANA_INSTALLER_RESOURCE_DIR", "<unset>"},
        {"ORBANA_INSTALLER_TEST_SCRIPT", script_.string()},
        {"ORBANA_INSTALLER_TEST_DIALOG", "ok"},
        {"NO_AT_BRIDGE", "1"}};
    return std::make_unique<Child>(exe, std::vector<std::string>{}, env, root_, phase);
  }

  // The text after "TEST-SCRIPT <milestone>", failing on the driver's report
  // of a failed step.
  std::optional<std::string> milestone(Child& c, const std::string& name, std::chrono::seconds cap = kStartCap) {
    auto line = c.wait_for("TEST-SCRIPT " + name, cap);
    EXPECT_TRUE(line) << "no " << name << "\n" << c.out() << c.err();
    EXPECT_EQ(c.out().find("TEST-SCRIPT FAILED"), std::string::npos) << c.out();
    if (!line) return std::nullopt;
    return line->substr(line->find(name) + name.size());
  }

  Json reported(Child& c, const std::string& name, std::chrono::seconds cap = kStartCap) {
    auto text = milestone(c, name + " ", cap);
    if (!text) return Json();
    auto j = parse_json(*text);
    EXPECT_TRUE(j) << *text;
    return j ? *j : Json();
  }

  int health() const {
    return http_get("http://127.0.0.1:" + std::to_string(port_) + "/health", std::chrono::seconds(3)).status;
  }

  fs::path root_;
  fs::path dir_ = fs::temp_directory_path() / ("oe2e-" + std::to_string(::getpid())) / "home" / "Apps" / "Orbana";
  std::uint16_t port_ = testing::free_port();
  fs::path script_;
};

TEST_F(PageEndToEnd, InstallLaunchStopAndUninstallThroughThePage) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a";

  // Setup mode, no installed copy: the wizard into a new folder and port.
  {
    auto setup = start(kPackage / "orbana-installer", "install");
    ASSERT_TRUE(milestone(*setup, "installing", std::chrono::seconds(45)));
    ASSERT_TRUE(milestone(*setup, "installed", std::chrono::seconds(60)));
    EXPECT_EQ(setup->wait_exit(), 0) << setup->out() << setup->err();
  }
  ASSERT_TRUE(fs::exists(dir_ / "Orbana.exe"));
  ASSERT_TRUE(fs::exists(dir_ / "orbana-server.exe"));
  EXPECT_NE(read_file(dir_ / "data" / "configs" / "config.yaml").find("port: " + std::to_string(port_)), std::string::npos);
  EXPECT_TRUE(registered());

  // The installed launcher: its mode, the registered copy and the page's
  // policy as delivered, then the real server started and stopped.
  {
    auto launcher = start(dir_ / "Orbana.exe", "launcher");
    EXPECT_EQ(reported(*launcher, "launcher-mode", std::chrono::seconds(30)), true);
    Json info = reported(*launcher, "check-installed");
    EXPECT_EQ(info["installed"], true) << info.dump();
    EXPECT_EQ(info["installDir"], dir_.string()) << info.dump();
    const auto document = shell::serve_asset(shell::page_assets(), shell::kContentSecurityPolicy, "/index.html");
    ASSERT_TRUE(document.content_security_policy);
    EXPECT_EQ(reported(*launcher, "policy"), *document.content_security_policy);

    // "运行中" means the server process lives; it answers once it is up.
    ASSERT_TRUE(milestone(*launcher, "running", std::chrono::seconds(40)));
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + kStartCap;
         status != 200 && std::chrono::steady_clock::now() < until;) {
      status = health();
      if (status != 200) std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(status, 200) << launcher->out();
    std::ofstream(script_.string() + ".checked") << "go";
    ASSERT_TRUE(milestone(*launcher, "stopped"));
    EXPECT_EQ(health(), 0) << "nothing answers on the port once stopped";
    EXPECT_EQ(launcher->wait_exit(), 0) << launcher->out() << launcher->err();
  }

  // The setup program again: the choice view, then the uninstall without
  // keeping the data.
  {
    auto again = start(kPackage / "orbana-installer", "uninstall");
    Json info = reported(*again, "check-installed", std::chrono::seconds(30));
    EXPECT_EQ(info["installDir"], dir_.string()) << info.dump();
    ASSERT_TRUE(milestone(*again, "uninstalled", std::chrono::seconds(40)));
    EXPECT_EQ(again->wait_exit(), 0) << again->out() << again->err();
  }
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(registered());
}

}  // namespace
}  // namespace orbana::installer
