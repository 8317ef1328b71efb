// orbana-installer as packed, on a real X server (run under xvfb-run -a)
// with openbox as window manager: the embedded page and its policy, the
// bridge, both modes, the single instance, the window's geometry and drag,
// and a screenshot. Each start runs in a temp HOME with its own registry
// stores and runtime folder; every wait is on a condition, bounded.

#include <gtest/gtest.h>

#include "base/json.h"
#include "child.h"
#include "platform/registry.h"
#include "services/registry_entries.h"

namespace orbana::installer {
namespace {

using namespace xtest;
const fs::path kPackage = ORBANA_INSTALLER_PACKAGE_DIR;

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};

// xdotool's view of a window: "X=..", "Y=..", "WIDTH=..", "HEIGHT=..".
Geometry geometry(const std::string& window) {
  Geometry g;
  std::istringstream s(run("xdotool getwindowgeometry --shell " + window));
  for (std::string l; std::getline(s, l);) {
    auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = l.substr(0, eq);
    const int v = std::stoi(l.substr(eq + 1));
    if (k == "X") g.x = v;
    if (k == "Y") g.y = v;
    if (k == "WIDTH") g.w = v;
    if (k == "HEIGHT") g.h = v;
  }
  return g;
}

class InstallerOnX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a";
    // Window placement and dragging are the window manager's: the tests
    // start once it manages the screen, which it tells by its start-up
    // command.
    const std::string name = "openbox-" + std::to_string(::getpid());
    wm_ready_ = fs::temp_directory_path() / (name + ".ready");
    fs::remove(wm_ready_);
    wm_ = new Child("/usr/bin/openbox", {"--startup", "touch " + wm_ready_.string()}, {}, fs::temp_directory_path(),
                    name);
    ASSERT_TRUE(poll_until([] { return fs::exists(wm_ready_); })) << wm_->err();
  }
  static void TearDownTestSuite() {
    delete wm_;
    wm_ = nullptr;
    fs::remove(wm_ready_);
  }

  void SetUp() override {
    // Short: the single-instance socket's path must fit a sockaddr_un.
    static int n = 0;
    root_ = fs::temp_directory_path() / ("oxv-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", (root_ / "home").string()},
            {"XDG_DATA_HOME", (root_ / "home" / ".local" / "share").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"ORBANA_INSTALLER_MACHINE_REGISTRY", (root_ / "machine-registry").string()},
            {"ORBANA_INSTALLER_USER_REGISTRY", (root_ / "user-registry").string()},
            {"ORBANA_INSTALLER_RESOURCE_DIR", "<unset>"},
            {"ORBANA_INSTALLER_TEST_DIALOG", "ok"},
            {"NO_AT_BRIDGE", "1"}};
  }

  std::unique_ptr<Child> start(const fs::path& exe, std::map<std::string, std::string> extra = {},
                               const std::string& name = "installer") {
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    return std::make_unique<Child>(exe, std::vector<std::string>{}, e, root_, name);
  }

  // The page's report: the JSON after "RESULT " in the logged title.
  static Json result_of(Child& c, std::chrono::seconds cap = kWaitCap) {
    auto line = c.wait_for("Page title: RESULT ", cap);
    EXPECT_TRUE(line) << c.out() << c.err();
    if (!line) return Json();
    auto j = parse_json(line->substr(line->find("RESULT ") + 7));
    EXPECT_TRUE(j) << *line;
    return j ? *j : Json();
  }

  std::string app_window() {
    std::string id;
    poll_until([&] {
      id = run("xdotool search --onlyvisible --name '^Orbana Setup$' 2>/dev/null | head -1");
      return !id.empty();
    });
    return id;
  }

  fs::path root_;
  static inline Child* wm_ = nullptr;
  static inline fs::path wm_ready_;
};

TEST_F(InstallerOnX, SetupModeServesThePageUnderItsPolicyAndAnswersTheBridge) {
  // The desktop's opener is a recording fake.
  fs::create_directories(root_ / "bin");
  fs::copy_file(FAKE_TOOL_BIN, root_ / "bin" / "xdg-open");
  const std::string path = (root_ / "bin").string() + ":" + std::getenv("PATH");
  auto app = start(kPackage / "orbana-installer",
                   {{"ORBANA_INSTALLER_TEST_PAGE_QUERY", "boxes=1&leave=https://example.invalid/docs"}, {"PATH", path}});
  Json r = result_of(*app);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["bridge"], true);
  EXPECT_EQ(r["platform"]["os"], "linux");
  EXPECT_EQ(r["platform"]["sep"], "/");
  EXPECT_EQ(r["launcher"]["value"], false);
  EXPECT_EQ(write_json(r["installed"]["value"]), R"({"installed":false,"installDir":null,"version":null,"hasData":null})");
  EXPECT_EQ(r["unknown"]["ok"], false);
  EXPECT_EQ(r["unknown"]["value"], "Command checkInstalled not found");
  EXPECT_EQ(r["badArgs"]["ok"], false);
  EXPECT_NE(r["badArgs"]["value"].get<std::string>().find("`path`"), std::string::npos);
  EXPECT_EQ(r["refusedPlugin"]["ok"], false);
  EXPECT_EQ(r["confirm"], true);
  EXPECT_NE(app->out().find("Dialog shown: page|继续安装？"), std::string::npos);
  EXPECT_NE(app->out().find("Dialog shown: page|已完成"), std::string::npos);
  // The document's inline script has no hash in the policy header: blocked.
  EXPECT_EQ(app->out().find("INLINE SCRIPT RAN"), std::string::npos);
  EXPECT_TRUE(app->wait_for("[orbana_installer][INFO] Running in Setup mode"));
  const std::string log = read_file(root_ / "home/.local/share/com.orbana.installer/logs/orbana-installer.log");
  EXPECT_NE(log.find("][orbana_installer][INFO] Running in Setup mode"), std::string::npos);

  // The page tried to leave for a web address: the opener got it, the
  // window kept the page.
  EXPECT_TRUE(app->wait_for("Opening outside the window: https://example.invalid/docs"));
  // The opener is a process of its own: its line may land a while later
  // on a loaded machine, and the file exists before the line is in it.
  const fs::path calls = root_ / "bin" / "xdg-open.calls";
  for (int i = 0; i < 400 && !read_file(calls).ends_with('\n'); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_file(calls), "https://example.invalid/docs\n");

  // A second start hands over and ends at once, without a window.
  auto second = start(kPackage / "orbana-installer", {}, "second");
  EXPECT_EQ(second->wait_exit(), 0) << second->err();
  EXPECT_TRUE(app->wait_for("Another start was handed over to this one"));
  EXPECT_EQ(run("xdotool search --onlyvisible --name '^Orbana Setup$' | wc -l"), "1");
}

TEST_F(InstallerOnX, WindowGeometryMinimumDragAndScreenshot) {
  auto app = start(kPackage / "orbana-installer");
  ASSERT_TRUE(result_of(*app).is_object());
  const std::string win = app_window();
  ASSERT_FALSE(win.empty());
  const std::string screen = run("xdotool getdisplaygeometry");
  const int sw = std::stoi(screen.substr(0, screen.find(' '))), sh = std::stoi(screen.substr(screen.find(' ') + 1));
  Geometry g = geometry(win);
  EXPECT_EQ(g.w, 900);
  EXPECT_EQ(g.h, 650);
  EXPECT_NEAR(g.x, (sw - 900) / 2, 2);
  EXPECT_NEAR(g.y, (sh - 650) / 2, 2);

  // The page paints: the fixture's title bar colour at its place.
  const fs::path shot = root_ / "shot.png";
  const std::string probe = "convert " + shot.string() + " -format '%[pixel:p{" + std::to_string(g.x + 300) + "," +
                            std::to_string(g.y + 20) + "}]' info:";
  std::string pixel;
  poll_until([&] {
    run("import -window root " + shot.string());
    pixel = run(probe);
    return pixel == "srgb(30,58,138)";
  });
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_EQ(read_file(shot).substr(1, 3), "PNG");
  EXPECT_EQ(pixel, "srgb(30,58,138)") << "title bar of the page";

  // Drag by the page's drag region: the button held, the pointer moves on
  // in small steps until the window manager, once the page has handed it
  // the drag, moves the window along.
  run("xdotool mousemove " + std::to_string(g.x + 300) + " " + std::to_string(g.y + 20) + " mousedown 1");
  Geometry moved;
  poll_until([&] {
    run("xdotool mousemove_relative -- 8 4");
    moved = geometry(win);
    return moved.x > g.x + 50 && moved.y > g.y + 25;
  });
  run("xdotool mouseup 1");
  EXPECT_GT(moved.x, g.x + 50) << "the window follows the pointer";
  EXPECT_GT(moved.y, g.y + 25);

  // Shrinking stops at the minimum size.
  run("xdotool windowsize " + win + " 400 300");
  Geometry small;
  poll_until([&] {
    small = geometry(win);
    return small.w < 900 && small.h < 650;
  });
  EXPECT_EQ(small.w, 800);
  EXPECT_EQ(small.h, 550);
}

TEST_F(InstallerOnX, ProgressEventsReachThePageBeforeTheInstallationReply) {
  const fs::path target = root_ / "home" / "Orbana";
  auto app = start(kPackage / "orbana-installer", {{"ORBANA_INSTALLER_TEST_PAGE_QUERY", "install=" + target.string()}});
  Json r = result_of(*app);
  ASSERT_TRUE(r["install"].is_array()) << r.dump();
  const auto& order = r["install"];
  ASSERT_GE(order.size(), 2u) << order.dump();
  const std::string last = order.back().get<std::string>();
  EXPECT_EQ(last.rfind("reply:", 0), 0u) << order.dump();
  EXPECT_EQ(last, "reply:success=true") << order.dump();
  EXPECT_EQ(order[order.size() - 2], "complete:success") << order.dump();
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_EQ(order[i].get<std::string>().rfind("reply:", 0), std::string::npos) << order.dump();
  }
  EXPECT_TRUE(fs::exists(target / "Orbana.exe"));
}

TEST_F(InstallerOnX, LauncherWithoutAnInstalledCopyExitsOneAfterItsBox) {
  auto app = start(kPackage / "resources" / "launcher" / "Orbana.exe");
  EXPECT_EQ(app->wait_exit(), 1) << app->out() << app->err();
  EXPECT_NE(app->out().find("Dialog shown: 错误|Orbana 未安装，请先运行安装程序"), std::string::npos) << app->out();
  EXPECT_NE(app->out().find("Running in Launcher mode"), std::string::npos);
}

TEST_F(InstallerOnX, LauncherAnswersFromTheRegisteredCopy) {
  const fs::path dir = root_ / "home" / "Orbana";
  fs::create_directories(dir / "data");
  platform::Registry reg({(root_ / "machine-registry").string(), (root_ / "user-registry").string(), false});
  ASSERT_TRUE(reg.create(platform::Hive::User, kUninstallKey));
  ASSERT_TRUE(reg.set_value(platform::Hive::User, kUninstallKey, "InstallLocation", platform::RegValue::sz(dir.string())));
  ASSERT_TRUE(reg.set_value(platform::Hive::User, kUninstallKey, "DisplayVersion", platform::RegValue::sz("1.0.0")));

  auto app = start(kPackage / "resources" / "launcher" / "Orbana.exe");
  Json r = result_of(*app);
  EXPECT_EQ(r["launcher"]["value"], true);
  EXPECT_EQ(r["installed"]["value"]["installed"], true);
  EXPECT_EQ(r["installed"]["value"]["installDir"], dir.string());
  EXPECT_TRUE(app->wait_for("Setting install_dir to: " + dir.string()));
}

TEST_F(InstallerOnX, StoreKeepsValuesAcrossARestartAndExitEndsWithTheCode) {
  auto app = start(kPackage / "orbana-installer", {{"ORBANA_INSTALLER_TEST_PAGE_QUERY", "plugins=1&exit=7"}});
  Json r = result_of(*app, 2 * kWaitCap);  // two starts
  EXPECT_FALSE(r.contains("restart")) << "the first start was replaced, so only the second reports: " << r.dump();
  EXPECT_EQ(r["store"].dump(), R"([["starts",2]])");
  EXPECT_EQ(app->wait_exit(), 7) << app->out() << app->err();
  const std::string out = app->out();
  const auto first = out.find("Running in Setup mode");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("Running in Setup mode", first + 1), std::string::npos) << "started twice";
  const fs::path file = root_ / "home/.local/share/com.orbana.installer/fixture.json";
  EXPECT_EQ(parse_json(read_file(file))->dump(), R"({"starts":2})");
}

TEST_F(InstallerOnX, NoDisplayEndsWith101) {
  auto app = start(kPackage / "orbana-installer", {{"DISPLAY", "<unset>"}, {"WAYLAND_DISPLAY", "<unset>"}});
  EXPECT_EQ(app->wait_exit(), 101);
  EXPECT_NE(app->err().find("error while running the application: "), std::string::npos) << app->err();
}

}  // namespace
}  // namespace orbana::installer
