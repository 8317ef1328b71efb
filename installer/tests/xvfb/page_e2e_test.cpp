// The packed installer with its real page, end to end on a real X server
// (run under xvfb-run -a): a test-build script drives the page by its
// visible texts along the whole road a person takes with the package: a
// fresh installation of the real orbana-server and migrate into a folder
// with a blank in its name, the installed launcher starting the server
// (its /health and the web client answering at its address) and stopping
// it, an upgrade, an uninstall that keeps the data, a fresh installation
// over that data, a reinstall into another folder keeping the data, and
// the uninstall of everything, after which only the data the user kept and
// the installer's log remain. Then the failure views, with real folders and
// programs: an installation into a folder that cannot be made (and its
// retry), an offline tool install, a rejected port, a launcher whose start
// is refused and an uninstall of a folder that is gone. Everything runs in
// a temp HOME with its own XDG folders and registry stores. The package is
// the build's installer-package, or the one ORBANA_INSTALLER_PACKAGE_DIR
// names.

#include <gtest/gtest.h>

#include "base/json.h"
#include "child.h"
#include "page_assets.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "services/http_get.h"
#include "services/registry_entries.h"
#include "services/test_env.h"

namespace orbana::installer {
namespace {

using namespace xtest;
fs::path package_dir() {
  const char* chosen = std::getenv("ORBANA_INSTALLER_PACKAGE_DIR");
  return chosen && *chosen ? fs::path(chosen) : fs::path(ORBANA_INSTALLER_PACKAGE_DIR);
}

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
    // A step that failed half-way may leave the installed server running;
    // only this test's folder is searched.
    ignore_error(platform::kill_processes("orbana-server.exe", root_.string(), std::chrono::seconds(2)), "a test that passed left nothing to end");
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

  // Starts `exe` with the page driver in `phase`, working on `dir`;
  // `extra` adds to the environment.
  std::unique_ptr<Child> start(const fs::path& exe, const std::string& phase, const fs::path& dir = {},
                               bool keep = false, const std::map<std::string, std::string>& extra = {}) {
    script_ = root_ / (phase + std::to_string(++runs_) + ".js");
    const Json e2e = {{"phase", phase}, {"dir", (dir.empty() ? dir_ : dir).string()}, {"port", port_}, {"keep", keep}};
    std::ofstream(script_) << "const E2E = " << e2e.dump()
                           << ";\n"
                           << read_file(PAGE_DRIVER_JS);
    std::map<std::string, std::string> env = {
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
    for (const auto& [k, v] : extra) env[k] = v;
    return std::make_unique<Child>(exe, std::vector<std::string>{}, env, root_, phase + std::to_string(runs_));
  }

  // One run of the setup program through a phase that ends in an
  // installation or an uninstall.
  void setup_run(const std::string& phase, const std::string& end, const fs::path& dir = {}, bool keep = false) {
    SCOPED_TRACE(phase);
    auto setup = start(package_ / "orbana-installer", phase, dir, keep);
    ASSERT_TRUE(milestone(*setup, end, 3 * kWaitCap));
    EXPECT_EQ(setup->wait_exit(), 0) << setup->out() << setup->err();
  }

  std::string config_text(const fs::path& dir) const { return read_file(dir / "data" / "configs" / "config.yaml"); }
  bool has_port(const fs::path& dir) const {
    return config_text(dir).find("port: " + std::to_string(port_)) != std::string::npos;
  }

  // The text after "TEST-SCRIPT <milestone>", failing on the driver's report
  // of a failed step.
  std::optional<std::string> milestone(Child& c, const std::string& name, std::chrono::seconds cap = kWaitCap) {
    auto line = c.wait_for("TEST-SCRIPT " + name, cap);
    EXPECT_TRUE(line) << "no " << name << "\n" << c.out() << c.err();
    EXPECT_EQ(c.out().find("TEST-SCRIPT FAILED"), std::string::npos) << c.out();
    if (!line) return std::nullopt;
    return line->substr(line->find(name) + name.size());
  }

  Json reported(Child& c, const std::string& name, std::chrono::seconds cap = kWaitCap) {
    auto text = milestone(c, name + " ", cap);
    if (!text) return Json();
    auto j = parse_json(*text);
    EXPECT_TRUE(j) << *text;
    return j ? *j : Json();
  }

  HttpGetResult get(const std::string& path) const {
    return http_get("http://127.0.0.1:" + std::to_string(port_) + path, std::chrono::seconds(3));
  }
  int health() const { return get("/health").status; }

  // Every path under `dir`, relative, sorted; folders end in '/'.
  static std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
      out.push_back(fs::relative(it->path(), dir).string() + (it->is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path package_ = package_dir();
  fs::path root_;
  // Neither "My Apps" nor "Other Apps" exists before the installer makes it.
  fs::path dir_ = fs::temp_directory_path() / ("oe2e-" + std::to_string(::getpid())) / "home" / "My Apps" / "Orbana";
  fs::path dir2_ = dir_.parent_path().parent_path() / "Other Apps" / "Orbana 2";
  std::uint16_t port_ = testing::free_port();
  fs::path script_;
  int runs_ = 0;
};

TEST_F(PageEndToEnd, TheWholeRoadThroughThePage) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a";
  ASSERT_TRUE(fs::exists(package_ / "resources" / "web" / "index.html")) << package_;
  const std::string web_index = read_file(package_ / "resources" / "web" / "index.html");

  // Setup mode, no installed copy: the wizard into a new folder and port.
  ASSERT_NO_FATAL_FAILURE(setup_run("install", "installed"));
  ASSERT_TRUE(fs::exists(dir_ / "Orbana.exe"));
  ASSERT_TRUE(fs::exists(dir_ / "orbana-server.exe"));
  EXPECT_TRUE(has_port(dir_)) << config_text(dir_);
  EXPECT_TRUE(registered());

  // The installed launcher: its mode, the registered copy and the page's
  // policy as delivered, then the real server started, answering /health
  // and serving the web client at its address, and stopped.
  {
    auto launcher = start(dir_ / "Orbana.exe", "launcher");
    EXPECT_EQ(reported(*launcher, "launcher-mode"), true);
    Json info = reported(*launcher, "check-installed");
    EXPECT_EQ(info["installed"], true) << info.dump();
    EXPECT_EQ(info["installDir"], dir_.string()) << info.dump();
    const auto document = shell::serve_asset(shell::page_assets(), shell::kContentSecurityPolicy, "/index.html");
    ASSERT_TRUE(document.content_security_policy);
    EXPECT_EQ(reported(*launcher, "policy"), *document.content_security_policy);

    // "运行中" means the server process lives; it answers once it is up.
    ASSERT_TRUE(milestone(*launcher, "running"));
    int status = 0;
    poll_until([&] { return (status = health()) == 200; });
    EXPECT_EQ(status, 200) << launcher->out();
    const auto root_page = get("/");
    EXPECT_EQ(root_page.status, 200);
    EXPECT_EQ(root_page.body, web_index) << "the web client is what the package holds";
    std::ofstream(script_.string() + ".checked") << "go";
    ASSERT_TRUE(milestone(*launcher, "stopped"));
    EXPECT_EQ(health(), 0) << "nothing answers on the port once stopped";
    EXPECT_EQ(launcher->wait_exit(), 0) << launcher->out() << launcher->err();
  }

  // An upgrade in place keeps the data and the configuration.
  std::ofstream(dir_ / "data" / "repos" / "mine.txt") << "the user's";
  ASSERT_NO_FATAL_FAILURE(setup_run("upgrade", "installed"));
  EXPECT_TRUE(has_port(dir_)) << config_text(dir_);
  EXPECT_EQ(read_file(dir_ / "data" / "repos" / "mine.txt"), "the user's");
  EXPECT_TRUE(registered());

  // An uninstall that keeps the data leaves the data only.
  ASSERT_NO_FATAL_FAILURE(setup_run("uninstall", "uninstalled", {}, true));
  EXPECT_EQ(fs::directory_iterator(dir_)->path().filename(), "data");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_FALSE(registered());

  // A fresh installation over that data, then a reinstall into another
  // folder that keeps the data: the configuration, port included, moves.
  ASSERT_NO_FATAL_FAILURE(setup_run("install", "installed"));
  EXPECT_TRUE(has_port(dir_)) << config_text(dir_);
  ASSERT_NO_FATAL_FAILURE(setup_run("reinstall", "installed", dir2_));
  EXPECT_TRUE(has_port(dir2_)) << config_text(dir2_);
  EXPECT_EQ(read_file(dir2_ / "data" / "repos" / "mine.txt"), "the user's");
  EXPECT_TRUE(fs::exists(dir2_ / "orbana-server.exe"));
  EXPECT_FALSE(fs::exists(dir_ / "orbana-server.exe")) << "the old folder's programs went";

  // The uninstall of everything: the new folder and the folder made for it
  // go; the old folder's data, kept by the reinstall, stays.
  ASSERT_NO_FATAL_FAILURE(setup_run("uninstall", "uninstalled", dir2_, false));
  EXPECT_FALSE(fs::exists(dir2_.parent_path())) << "the installer made " << dir2_.parent_path();
  EXPECT_FALSE(registered());

  // What remains of it all on disk: nothing of WebKit's, no registry keys,
  // no shortcuts; the installer's own data folder holds only its log.
  const fs::path home = root_ / "home";
  for (const fs::path& p : {home / "Desktop", root_ / "data" / "applications", root_ / "data" / "orbana-installer",
                            root_ / "data" / "Orbana.exe", root_ / "cache" / "orbana-installer",
                            root_ / "cache" / "Orbana.exe"}) {
    EXPECT_TRUE(!fs::exists(p) || fs::is_empty(p)) << p;
  }
  for (const char* hive : {"machine-registry", "user-registry"}) {
    for (const auto& entry : tree(root_ / hive)) EXPECT_EQ(entry, ".lock") << hive;
  }
  // Beside the log, the note of the folders made for the copy whose data
  // was kept, so that uninstalling it in full later removes them too.
  const fs::path app_data = root_ / "data" / "com.orbana.installer";
  for (const auto& entry : tree(app_data)) {
    EXPECT_TRUE(entry.starts_with("logs") || entry == "created-folders.json") << entry;
  }
  EXPECT_EQ(read_file(app_data / "created-folders.json").find(dir2_.parent_path().string()), std::string::npos);
  for (const auto& entry : tree(home)) {
    EXPECT_TRUE(entry.starts_with("My Apps/") || entry == "Desktop/") << entry;
  }
  EXPECT_EQ(tree(dir_).front(), "data/");
  EXPECT_EQ(read_file(dir_ / "data" / "repos" / "mine.txt"), "the user's");
}

TEST_F(PageEndToEnd, TheFailureViewsThroughThePage) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a";

  // An installation into a folder that cannot be made (a file stands where
  // its parent should be; permission bits would not stop a root user), on
  // a machine whose npm registry is out of reach (a closed loopback port).
  const fs::path blocked = root_ / "home" / "Blocked";
  std::ofstream(blocked) << "a file";
  const std::map<std::string, std::string> offline = {
      {"npm_config_registry", "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/"},
      {"npm_config_fetch_retries", "0"},
      {"npm_config_update_notifier", "false"},
      {"npm_config_prefix", (root_ / "npm-prefix").string()},
      {"npm_config_cache", (root_ / "npm-cache").string()}};
  {
    auto setup = start(package_ / "orbana-installer", "installFails", blocked / "Orbana", false, offline);
    EXPECT_EQ(reported(*setup, "dependency"), "claude 安装失败");
    EXPECT_EQ(reported(*setup, "preview"), "# 配置加载失败\n# 错误: 未知错误");
    const Json failed = reported(*setup, "install-failed");
    EXPECT_EQ(failed["title"], "安装失败") << failed.dump();
    EXPECT_EQ(failed["intro"], "安装过程中遇到错误，请检查后重试");
    EXPECT_EQ(failed["notice"], "安装失败");
    EXPECT_EQ(failed["lines"], Json({"IO error: create install dir: Not a directory (os error 20)",
                                     "处理完成后，点击\"重试\"按钮继续安装"}));
    EXPECT_EQ(failed["overall"], false) << "the overall progress is hidden";
    EXPECT_EQ(failed["copy"], "running") << "the step under way keeps its spinner";
    EXPECT_EQ(failed["buttons"], Json({"关闭", "重试"}));
    const Json again = reported(*setup, "retry-failed");
    EXPECT_EQ(again["lines"], Json({"安装过程出错", "处理完成后，点击\"重试\"按钮继续安装"})) << again.dump();
    EXPECT_EQ(again["title"], "安装失败");
    EXPECT_EQ(setup->wait_exit(), 0) << setup->out() << setup->err();
  }
  EXPECT_FALSE(registered());
  EXPECT_TRUE(fs::is_regular_file(blocked));
  EXPECT_FALSE(fs::exists(root_ / "npm-prefix" / "lib" / "node_modules" / "@anthropic-ai")) << "nothing was installed";
  // The tool install's command and outcome are in the installer's log.
  const std::string log = read_file(root_ / "data" / "com.orbana.installer" / "logs" / "orbana-installer.log");
  EXPECT_NE(log.find("Running npm install -g @anthropic-ai/claude-code"), std::string::npos) << log;
  EXPECT_NE(log.find("npm install -g @anthropic-ai/claude-code failed: Process error: "), std::string::npos) << log;

  // A copy whose configuration file is gone: the launcher's start is refused.
  ASSERT_NO_FATAL_FAILURE(setup_run("install", "installed"));
  ASSERT_TRUE(fs::remove(dir_ / "data" / "configs" / "config.yaml"));
  {
    auto launcher = start(dir_ / "Orbana.exe", "startFails");
    const Json r = reported(*launcher, "start-failed");
    EXPECT_EQ(r["notification"], "启动服务失败") << r.dump();
    EXPECT_EQ(r["status"], "已停止");
    EXPECT_EQ(launcher->wait_exit(), 0) << launcher->out() << launcher->err();
  }
  EXPECT_EQ(health(), 0) << "no server was started";

  // The registered folder is gone: the uninstall fails at removing the
  // files and leads back to the choice.
  fs::remove_all(dir_);
  {
    auto setup = start(package_ / "orbana-installer", "uninstallFails");
    const Json r = reported(*setup, "uninstall-failed");
    EXPECT_EQ(r["title"], "卸载失败") << r.dump();
    EXPECT_EQ(r["description"], "卸载失败");
    EXPECT_EQ(r["rows"], Json({{"stop", "success", "服务已停止"},
                               {"files", "failed", "正在删除程序文件..."},
                               {"registry", "pending", "清理注册表"},
                               {"shortcut", "pending", "删除快捷方式"}}));
    EXPECT_EQ(r["buttons"], Json({"取消", "关闭"}));
    EXPECT_TRUE(milestone(*setup, "back"));
    EXPECT_EQ(setup->wait_exit(), 0) << setup->out() << setup->err();
  }
  EXPECT_TRUE(registered()) << "a failed uninstall leaves the registration";
}

}  // namespace
}  // namespace orbana::installer
