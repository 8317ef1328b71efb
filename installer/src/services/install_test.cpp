/*
 * Runs installations, reinstalls and uninstalls against a sandbox folder tree with small fake
 * programs, and checks the files left behind, the progress events and the error texts. The fixture
 * fills a resource folder and names the target; `config` turns JSON snippets into a configuration,
 * and `install` performs one run with a fresh event list. Expected event lists are put together
 * from a common pipeline plus the lines peculiar to each route. Some tests call the commands,
 * which return errors as text, others the services beneath, which return typed errors. Real child
 * processes play the server and the launcher where ending them matters.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/commands.h"
#include "platform/process.h"
#include "services/config_file.h"
#include "services/install.h"
#include "services/registry_entries.h"
#include "services/uninstall.h"
#include "services/test_env.h"

namespace orbana::installer {
namespace {

using testing::entries;
using testing::read_file;
using testing::tree;
using testing::write_file;
namespace fs = std::filesystem;
using Events = std::vector<std::string>;

// Each text is step, status and percentage. A step starts at the figure where the one before it
// succeeded, as with copy ending at 50 and launcher starting there; only the last two successes,
// 98 and 100, follow one another directly. This is the run in which migrations are pending.
const Events kPipeline = {"copy running 30",      "copy success 50",      "launcher running 50",
                          "launcher success 60",  "dbcheck running 60",   "dbcheck success 65",
                          "migration running 65", "migration success 75", "config running 75",
                          "config success 85",    "shortcut running 85",  "shortcut success 95",
                          "registry running 95",  "registry success 98",  "complete success 100"};

Events concat(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The pipeline without migrations: one migration/success at 70.
Events no_migration(bool shortcut = true) {
  Events out;
  for (const auto& e : kPipeline) {
    if (e == "migration running 65") continue;
    if (e == "migration success 75") {
      out.push_back("migration success 70");
      continue;
    }
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    if (!shortcut && e.rfind("shortcut", 0) == 0) continue;
    out.push_back(e);
  }
  return out;
}

// Fixture: `res` is the resource folder an installation copies from, `inst` the folder it installs
// into. Tests may point `inst` elsewhere before calling the helpers, which read it afresh each
// time.
class InstallTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    res = root / "res";
    fake_tool("orbana-server.exe", "", res);
    // The doubled backslash leaves an escape for the script to turn into a line break, while the
    // real newline ends the script line. The printed text reappears without its break in the
    // migration event's details.
    fake_tool("migrate.exe", "stdout ✓ initialized database with 3 tables (version 1)\\n\n", res / "bin");
    fake_tool("Orbana.exe", "", res / "launcher");
    // One version folder with one sqlite script, which is what makes v1.0.0 pending and later
    // appears in dbChanges.
    write_file(res / "sql-change" / "v1.0.0" / "sqlite" / "001_init.sql", "create table t(x);");
    write_file(res / "web" / "index.html", "<html></html>");
    fs::copy_file(fs::path(ORBANA_SOURCE_DIR) / "configs" / "config.yaml.example", res / "config.yaml.example");
    shell.resources = res.string();
    inst = root / "inst";
  }

  // `extra` is raw JSON members without the leading comma: `"serverPort":18090` makes the text end
  // in `"newVersion":"1.0.0","serverPort":18090}`. The path goes in unescaped and must not contain
  // quotes or backslashes.
  InstallConfig config(const std::string& extra = "") {
    auto c = read_install_config_text(R"({"installDir":")" + inst.string() +
                                      R"(","installMode":"custom","database":{"type":"sqlite"},"newVersion":"1.0.0")" +
                                      (extra.empty() ? "" : "," + extra) + "}");
    EXPECT_TRUE(c) << c.error();
    return *c;
  }
  // Clearing the events first makes shell.progress() cover this run alone, even after earlier
  // installations in the same test.
  IResult<InstallResult> install(const std::string& extra = "") {
    shell.events.clear();
    return run_install(*host, config(extra), res.string());
  }

  // A long-running program named `image` in `folder` (replacing what is there).
  orbana::platform::Process run_copy(const fs::path& folder, const std::string& image) {
    fs::create_directories(folder);
    // A real copy, not a link: processes are picked by the folder their program lies in. An
    // installed file of that name is overwritten.
    fs::copy_file(PROCESS_HELPER_BIN, folder / image, fs::copy_options::overwrite_existing);
    orbana::platform::ProcessSpec launch;
    launch.program = (folder / image).string();
    launch.args = {"sleep", "60000"};
    auto p = orbana::platform::spawn(launch);
    EXPECT_TRUE(p);
    return std::move(*p);
  }

  fs::path res, inst;
};

TEST_F(InstallTest, FreshInstallationLaysOutTheFolderAndReportsEveryStep) {
  auto reply = commands::start_installation(*host, config(R"("serverPort":18090)"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(write_json(*reply), R"({"success":true,"dbChanges":[{"version":"v1.0.0","files":["001_init.sql"]}]})");
  EXPECT_EQ(shell.progress(), concat({"prepare running 0", "prepare success 20"}, kPipeline));
  // Index 9 is "migration success 75": two prepare events come first, then it is the eighth of the
  // pipeline.
  EXPECT_EQ(shell.events[9].second["details"], "版本 1.0.0 迁移成功: ✓ initialized database with 3 tables (version 1)");
  EXPECT_EQ(entries(inst), (std::vector<std::string>{"Orbana.exe", "bin", "data", "orbana-server.exe", "sql-change", "web"}));
  EXPECT_EQ(entries(inst / "data"),
            (std::vector<std::string>{"agent-assets", "agent-configs", "configs", "logs", "repos", "sqlite"}));
  EXPECT_EQ(read_server_port(inst.string())->first, 18090);
  EXPECT_EQ(read_file(inst / "web" / "index.html"), "<html></html>");
  EXPECT_TRUE(fs::exists(home / "Desktop" / "Orbana.desktop"));
  auto info = find_installed_copy(*host);
  EXPECT_EQ(info->install_dir, inst.string());
  EXPECT_EQ(info->version, "1.0.0");
  // No staging folder is left next to the installation.
  EXPECT_EQ(entries(root), (std::vector<std::string>{"bin", "home", "inst", "machine-registry", "res"}));
  EXPECT_TRUE(shell.logged("Running database migration for versions: [\"v1.0.0\"]"));
}

TEST_F(InstallTest, UpgradeMovesOnlyTheLayoutIntoBackupAndKeepsDataAndConfig) {
  ASSERT_TRUE(install());
  // A missing database file would make every version pending again; with it in place and
  // currentVersion equal to newVersion, the run reports no migration.
  write_file(inst / "data" / "sqlite" / "orbana.db", "db");
  write_file(inst / "notes.txt", "mine");
  ASSERT_TRUE(write_config(inst.string(), "# edited\nserver:\n  port: 9999\n  mode: debug\n"));
  auto r = install(R"("currentVersion":"1.0.0","serverPort":18091)");
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(shell.progress(), concat({"prepare running 0", "prepare running 10", "prepare success 20"}, no_migration()));
  EXPECT_EQ(entries(inst / "backup"), (std::vector<std::string>{"Orbana.exe", "bin", "orbana-server.exe", "sql-change", "web"}));
  EXPECT_EQ(read_file(inst / "notes.txt"), "mine");
  EXPECT_EQ(read_file(inst / "data" / "sqlite" / "orbana.db"), "db");
  // Only the port is rewritten; the comment and the debug mode survive, and the .bak holds the
  // text from before.
  EXPECT_EQ(*read_config(inst.string()), "# edited\nserver:\n  port: 18091\n  mode: debug\n");
  EXPECT_EQ(read_file(inst / "data" / "configs" / "config.yaml.bak"), "# edited\nserver:\n  port: 9999\n  mode: debug\n");

  // A text of the page's own replaces the file; the untouched preview keeps it.
  auto preview = render_config((res / "config.yaml.example").string(), 18092, "sqlite");
  // write_json turns the YAML text into a quoted JSON string. It matches the preview for port
  // 18092, so it counts as untouched and the edited file gets only the new port.
  ASSERT_TRUE(install(R"("serverPort":18092,"configYaml":)" + write_json(Json(*preview))));
  EXPECT_EQ(*read_config(inst.string()), "# edited\nserver:\n  port: 18092\n  mode: debug\n");
  ASSERT_TRUE(install(R"("configYaml":"server:\n  port: 1\n")"));
  EXPECT_EQ(*read_config(inst.string()), "server:\n  port: 1\n");
}

TEST_F(InstallTest, ABackupOfAnUnfinishedRunIsKept) {
  write_file(inst / "backup" / "orbana-server.exe", "the good old copy");
  // The interrupted file must not overwrite the good one in the backup, yet has to be replaced by
  // the resource's copy in the folder itself.
  write_file(inst / "orbana-server.exe", "half copied");
  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(inst / "backup" / "orbana-server.exe"), "the good old copy");
  EXPECT_EQ(read_file(inst / "orbana-server.exe"), read_file(res / "orbana-server.exe"));
}

TEST_F(InstallTest, WithoutShortcutsNoShortcutStep) {
  ASSERT_TRUE(install(R"("createShortcut":false)"));
  const auto events = shell.progress();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("shortcut", 0) == 0; }), 0);
  // Counted from the end: registry success and complete are the last two, so the figures jump from
  // 85 to 95 with no step between.
  EXPECT_EQ(events[events.size() - 4], "config success 85");
  EXPECT_EQ(events[events.size() - 3], "registry running 95");
  EXPECT_FALSE(fs::exists(home / "Desktop" / "Orbana.desktop"));
}

TEST_F(InstallTest, FailingMigrationStopsBeforeTheConfig) {
  write_file(res / "bin" / "migrate.exe.script", "stderr Error: 迁移失败: near \"x\": syntax error\\n\nexit 1\n");
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "Process error: 版本 1.0.0 迁移失败: Error: 迁移失败: near \"x\": syntax error\n");
  const auto events = shell.progress();
  // The failure has no event of its own, so the last one is the step that was under way.
  EXPECT_EQ(events.back(), "migration running 65");
  EXPECT_FALSE(fs::exists(config_path(inst.string())));
  EXPECT_FALSE(find_installed_copy(*host)->installed);
}

TEST_F(InstallTest, FreeSpaceThreshold) {
  // The check reads only the first figure, the free bytes; the total does not matter. The limit
  // itself passes and one byte less fails.
  host->disk_space = [](std::string_view) { return DiskSpaceInfo{524288000, 1ull << 40}; };
  EXPECT_TRUE(install());
  host->disk_space = [](std::string_view) { return DiskSpaceInfo{524287999, 1ull << 40}; };
  auto r = commands::start_installation(*host, config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Disk space insufficient: required 524288000, available 524287999");
  // An installation exists by now, yet "prepare running 10" is missing: the refusal comes before
  // the old copy is touched.
  EXPECT_EQ(shell.progress().back(), "prepare running 0");
}

TEST_F(InstallTest, RefusedFoldersLeaveEverythingAsItWas) {
  write_file(home / "keep.txt", "x");
  ASSERT_TRUE(install());
  // Taken after the good installation, so the final comparison covers the installed copy, the home
  // folder and the registry alike.
  const auto before = tree(root);
  for (const std::string& dir : {std::string("relative/inst"), std::string("/"), home.string(), home.string() + "/"}) {
    shell.events.clear();
    auto c = config();
    c.install_dir = dir;
    auto r = run_install(*host, c, res.string());
    ASSERT_FALSE(r) << dir;
    EXPECT_EQ(r.error().kind(), InstallerError::Kind::InvalidPath) << dir;
    EXPECT_TRUE(shell.progress().empty());
    auto u = commands::run_uninstall(*host, dir, false);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().rfind("Invalid path: ", 0), 0u) << u.error();
  }
  auto re = config(R"("installType":"reinstall")");
  re.old_install_dir = "/";
  EXPECT_FALSE(run_install(*host, re, res.string()));
  re.old_install_dir = inst.string();
  // Refused whatever keep_data says, since the check looks only at the two paths.
  re.install_dir = (inst / "data" / "new").string();
  re.keep_data = true;
  EXPECT_FALSE(run_install(*host, re, res.string()));
  EXPECT_EQ(tree(root), before);
  EXPECT_EQ(commands::run_uninstall(*host, "", false).error(), "Not installed");
  EXPECT_EQ(commands::run_uninstall(*host, (root / "missing").string(), false).error(), "Not installed");
}

TEST_F(InstallTest, ReinstallByKeepDataAndChangedFolder) {
  // `head` holds the migratedata events between the uninstall and the pipeline; `old_left` is what
  // remains in the old folder and is compared only when the folder changed. Only keeping data
  // across a change does real copying, hence the extra "running 20".
  struct Case {
    bool keep;
    bool changed;
    Events head;
    std::vector<std::string> old_left;
  } cases[] = {
      {true, true,
       {"migratedata running 20", "migratedata success 30"},
       {"data"}},
      {true, false, {"migratedata success 30"}, {}},
      {false, true, {"migratedata success 30"}, {}},
      {false, false, {"migratedata success 30"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("keep=") + (c.keep ? "1" : "0") + " changed=" + (c.changed ? "1" : "0"));
    fs::remove_all(root / "inst");
    fs::remove_all(root / "new");
    ASSERT_TRUE(install());
    write_file(inst / "data" / "repos" / "r.txt", "repo");
    write_file(inst / "backup" / "old.exe", "x");
    auto cfg = config(std::string(R"("installType":"reinstall","keepData":)") + (c.keep ? "true" : "false"));
    if (c.changed) {
      // The odd spellings, a trailing slash here and "//." below, test that folders are compared
      // and not texts. In the unchanged case a mistake would show as a "migratedata running 20"
      // event.
      cfg.old_install_dir = inst.string() + "/";
      cfg.install_dir = (root / "new").string();
    } else {
      cfg.old_install_dir = inst.string() + "//.";
    }
    shell.events.clear();
    auto r = run_install(*host, cfg, res.string());
    ASSERT_TRUE(r) << to_string(r.error());
    Events want = {"prepare running 0", "prepare success 10", "uninstall running 10", "uninstall success 20"};
    want = concat(want, c.head);
    want = concat(want, kPipeline);
    // The database file is missing, so every version is pending again.
    EXPECT_EQ(shell.progress(), want);
    const fs::path now = c.changed ? root / "new" : inst;
    EXPECT_EQ(fs::exists(now / "data" / "repos" / "r.txt"), c.keep);
    // A reinstall deletes the old programs instead of moving them aside, and the leftover backup
    // goes as well.
    EXPECT_FALSE(fs::exists(now / "backup"));
    if (c.changed) {
      EXPECT_EQ(entries(inst), c.old_left);
      if (!c.keep) {
        EXPECT_FALSE(fs::exists(inst));
      }
    }
    EXPECT_EQ(find_installed_copy(*host)->install_dir, cfg.install_dir);
  }
}

TEST_F(InstallTest, UninstallKeepsDataThenRemovesTheFolder) {
  ASSERT_TRUE(install());
  write_file(inst / "backup" / "old.exe", "x");
  write_file(inst / "data" / "sqlite" / "orbana.db", "db");
  ASSERT_EQ(write_json(*commands::run_uninstall(*host, inst.string(), true)), R"({"success":true})");
  EXPECT_EQ(entries(inst), std::vector<std::string>{"data"});
  EXPECT_FALSE(fs::exists(home / "Desktop" / "Orbana.desktop"));
  EXPECT_FALSE(find_installed_copy(*host)->installed);
  // uninstall looks up the registered copy. With none registered, the call itself succeeds and the
  // reply carries the failure.
  EXPECT_EQ(write_json(*commands::uninstall(*host, false)), R"({"error":"未安装","success":false})");

  ASSERT_TRUE(install());
  write_file(inst / "mine.txt", "not ours");
  ASSERT_TRUE(commands::uninstall(*host, false));
  EXPECT_EQ(entries(inst), std::vector<std::string>{"mine.txt"});
  fs::remove(inst / "mine.txt");
  ASSERT_TRUE(install());
  ASSERT_TRUE(commands::run_uninstall(*host, inst.string(), false));
  EXPECT_FALSE(fs::exists(inst));
}

TEST_F(InstallTest, AFullUninstallRemovesTheFoldersTheInstallationCreatedAboveIt) {
  write_file(root / "mine" / "keep.txt", "the user's");
  // `mine` exists beforehand while `sub` and `Orbana` are made by the installation, so only those
  // two may go.
  inst = root / "mine" / "sub" / "Orbana";
  ASSERT_TRUE(install());
  ASSERT_TRUE(commands::run_uninstall(*host, inst.string(), false));
  EXPECT_FALSE(fs::exists(root / "mine" / "sub"));
  EXPECT_EQ(read_file(root / "mine" / "keep.txt"), "the user's") << "a folder that was there stays";

  inst = root / "Apps" / "My Tools" / "Orbana";
  ASSERT_TRUE(install());
  ASSERT_TRUE(install());  // an upgrade in place creates nothing new
  // Keeping the data keeps the folders above it, and their note: a later
  // full uninstall of that folder still removes them.
  ASSERT_TRUE(commands::run_uninstall(*host, inst.string(), true));
  EXPECT_EQ(entries(inst), std::vector<std::string>{"data"});
  ASSERT_TRUE(install());
  ASSERT_TRUE(commands::run_uninstall(*host, inst.string(), false));
  EXPECT_FALSE(fs::exists(root / "Apps"));

  // A reinstall elsewhere without the data removes the old folders too.
  inst = root / "Apps" / "Old" / "Orbana";
  ASSERT_TRUE(install());
  auto cfg = config(R"("installType":"reinstall","keepData":false)");
  cfg.old_install_dir = inst.string();
  cfg.install_dir = (root / "New" / "Orbana").string();
  ASSERT_TRUE(run_install(*host, cfg, res.string()));
  EXPECT_FALSE(fs::exists(root / "Apps"));
  ASSERT_TRUE(commands::run_uninstall(*host, cfg.install_dir, false));
  EXPECT_FALSE(fs::exists(root / "New"));
  // A reinstall elsewhere keeping the data makes the new folder when it
  // carries the data over, and notes what it made all the same.
  inst = root / "Apps" / "Kept" / "Orbana";
  ASSERT_TRUE(install());
  cfg = config(R"("installType":"reinstall","keepData":true)");
  cfg.old_install_dir = inst.string();
  cfg.install_dir = (root / "Moved" / "Orbana").string();
  ASSERT_TRUE(run_install(*host, cfg, res.string()));
  ASSERT_TRUE(commands::run_uninstall(*host, cfg.install_dir, false));
  EXPECT_FALSE(fs::exists(root / "Moved"));
  // No copy is registered any more, but the old folder still has its data, and its recorded
  // parents go with it.
  ASSERT_TRUE(commands::run_uninstall(*host, inst.string(), false));
  EXPECT_FALSE(fs::exists(root / "Apps"));
  EXPECT_FALSE(fs::exists(fs::path(shell.app_data) / "created-folders.json")) << "nothing is left to note";
}

TEST_F(InstallTest, OneInstallationOrUninstallAtATime) {
  // Another run holds the lock, on a thread of its own.
  std::promise<void> held, done;
  // `held` tells the main thread that the lock is taken, `done` lets this one release it. A second
  // thread is needed because a try_lock by the mutex's own holder is undefined.
  std::thread other([&] {
    std::lock_guard busy(host->install_lock);
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  auto r = commands::start_installation(*host, config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Another installation or uninstall is running");
  EXPECT_EQ(commands::run_uninstall(*host, inst.string(), true).error(), "Another installation or uninstall is running");
  EXPECT_FALSE(fs::exists(inst));
  done.set_value();
  // After the join the lock is certainly free, so the last installation must succeed.
  other.join();
  EXPECT_TRUE(commands::start_installation(*host, config()));
}

TEST_F(InstallTest, UpgradeRefusesWhileTheLauncherRuns) {
  ASSERT_TRUE(install());
  auto launcher = run_copy(inst, "Orbana.exe");
  // Taken after the helper replaced the launcher, otherwise the comparison would differ by that
  // file.
  const auto with_helper = tree(inst);
  // Called directly, because run_install would end the launcher before getting here.
  auto r = uninstall_old_version(*host, inst.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "Process already running: Orbana.exe");
  EXPECT_EQ(tree(inst), with_helper);
  EXPECT_TRUE(find_installed_copy(*host)->installed);
  // The installation itself stops it first, then goes on.
  ASSERT_TRUE(install());
  EXPECT_FALSE(launcher.alive());
}

TEST_F(InstallTest, EachRunEndsOnlyTheProgramsOfTheFoldersItWorksOn) {
  // Another installation's programs, of the same names, in a folder whose
  // name begins like ours.
  const fs::path other = root / "inst2";
  auto other_server = run_copy(other, "orbana-server.exe");
  auto other_launcher = run_copy(other, "Orbana.exe");
  // Asked again after each kind of run, so a program ended wrongly shows at the run that did it.
  const auto others_live = [&] { return other_server.alive() && other_launcher.alive(); };

  ASSERT_TRUE(install());
  auto server = run_copy(inst, "orbana-server.exe");
  auto launcher = run_copy(inst, "Orbana.exe");
  ASSERT_TRUE(install());  // an upgrade in place
  EXPECT_FALSE(server.alive());
  EXPECT_FALSE(launcher.alive());
  EXPECT_TRUE(others_live());

  // A reinstall into a new folder ends the programs of both folders.
  auto old_server = run_copy(inst, "orbana-server.exe");
  // Creates root/new before the reinstall, so the target is a folder that already holds a running
  // program.
  auto new_server = run_copy(root / "new", "orbana-server.exe");
  auto cfg = config(R"("installType":"reinstall","keepData":true)");
  cfg.old_install_dir = inst.string();
  cfg.install_dir = (root / "new").string();
  ASSERT_TRUE(run_install(*host, cfg, res.string()));
  EXPECT_FALSE(old_server.alive());
  EXPECT_FALSE(new_server.alive());
  EXPECT_TRUE(others_live());

  auto last = run_copy(root / "new", "Orbana.exe");
  ASSERT_TRUE(commands::run_uninstall(*host, (root / "new").string(), false));
  EXPECT_FALSE(last.alive());
  EXPECT_TRUE(others_live());
}

}  // namespace
}  // namespace orbana::installer
