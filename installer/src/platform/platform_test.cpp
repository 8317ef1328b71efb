/*
 * Runs the platform and service layers against real resources: key files on disk, live helper
 * processes, detached children and desktop entries. The cases share a sandbox that supplies
 * `host`, `root`, `home` and `shell`, so paths and log lines can be checked directly. A case that
 * changes the registry's environment variables has to call `rebuild_host` before the change is
 * seen. Processes are started from copies of one helper binary, because the search under test goes
 * by where a program lies and what it is called.
 */
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/detached.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "services/file_utils.h"
#include "services/registry_entries.h"
#include "services/shortcuts.h"
#include "services/test_env.h"

namespace orbana::installer {
namespace {

using namespace std::chrono_literals;
using platform::Hive;
using platform::RegValue;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class PlatformTest : public testing::Sandbox {
 protected:
  // A copy of process_helper named `image` in `folder`, started with `args`.
  orbana::platform::Process start_copy(const fs::path& folder, const std::string& image,
                                       std::vector<std::string> args) {
    // A real copy is needed, not a link: /proc/<pid>/exe names the resolved file, so a symlink
    // would show the helper's own name and folder. `image` and `folder` therefore decide exactly
    // what the search sees.
    const fs::path exe = folder / image;
    fs::create_directories(exe.parent_path());
    fs::copy_file(PROCESS_HELPER_BIN, exe, fs::copy_options::overwrite_existing);
    orbana::platform::ProcessSpec launch;
    launch.program = exe.string();
    launch.args = std::move(args);
    // The pipe lets a test block until the helper has written something, which is how one case
    // learns that a signal handler is in place.
    launch.pipe_stdout = true;
    auto p = orbana::platform::spawn(launch);
    EXPECT_TRUE(p);
    return std::move(*p);
  }
};

TEST_F(PlatformTest, RegistryKeepsValuesInWriteOrderAndReplacesInPlace) {
  const platform::Registry& reg = host->registry;
  ASSERT_TRUE(reg.create(Hive::User, kUninstallKey));
  // This value exists only in the user hive, so finding it again further down shows that
  // registering in the machine hive left the other hive alone.
  ASSERT_TRUE(reg.set_value(Hive::User, kUninstallKey, "Custom", RegValue::sz("mine")));
  ASSERT_TRUE(register_installation(*host, "/opt/orbana/", "1.2.0"));
  // The second registration meets values that are already there. Were they appended instead of
  // replaced, the list below would hold fourteen names, not seven.
  ASSERT_TRUE(register_installation(*host, "/opt/orbana/", "1.3.0"));
  // The machine store is writable here, so it holds the key.
  auto machine = reg.open(Hive::Machine, kUninstallKey);
  ASSERT_TRUE(machine);
  std::vector<std::string> names;
  for (const auto& [n, v] : machine->values) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"DisplayName", "DisplayVersion", "Publisher", "InstallLocation",
                                             "DisplayIcon", "NoModify", "NoRepair"}));
  EXPECT_EQ(*machine->read_text("DisplayVersion"), "1.3.0");
  EXPECT_EQ(*machine->read_text("InstallLocation"), "/opt/orbana/");
  // The folder was passed with a trailing slash; InstallLocation keeps it, while the icon path
  // still has a single slash before the file name.
  EXPECT_EQ(*machine->read_text("DisplayIcon"), "/opt/orbana/Orbana.exe");
  EXPECT_EQ(machine->find("NoRepair")->dword, 1u);
  // The user key is untouched by the machine write.
  EXPECT_EQ(*reg.open(Hive::User, kUninstallKey)->read_text("Custom"), "mine");

  // Replacing values keeps foreign ones; typed reads follow the value type.
  ASSERT_TRUE(reg.set_value(Hive::Machine, kUninstallKey, "Multi", RegValue{RegValue::Type::MultiSz, std::string("a\0b\0", 4), 0}));
  ASSERT_TRUE(register_installation(*host, "/opt/orbana", "1.4.0"));
  auto again = reg.open(Hive::Machine, kUninstallKey);
  // Both NULs of the four bytes turn into line feeds, including the last, because only REG_SZ and
  // REG_EXPAND_SZ have trailing NULs cut.
  EXPECT_EQ(*again->read_text("Multi"), "a\nb\n");
  // NoModify exists but is a DWORD, and read_text answers EINVAL for that type instead of
  // formatting the number.
  EXPECT_FALSE(again->read_text("NoModify"));
  // The seven registered values plus "Multi", which the registration does not know and must carry
  // over.
  EXPECT_EQ(again->values.size(), 8u);

  delete_uninstall_key(*host);
  EXPECT_FALSE(reg.open(Hive::Machine, kUninstallKey));
  EXPECT_FALSE(reg.open(Hive::User, kUninstallKey));
  // A ".." component is refused while the path is being built, before the disk is touched, so a
  // key can't name a file outside its hive.
  EXPECT_EQ(reg.open(Hive::User, "Software\\..\\x").error(), EINVAL);
  // The parent keys made for it went with it; each hive's root stays.
  for (const auto& hive_root : {root / "machine-registry", root / "user-registry"}) {
    EXPECT_FALSE(fs::exists(hive_root / "Software")) << hive_root;
    EXPECT_TRUE(fs::is_directory(hive_root)) << hive_root;
  }
}

TEST_F(PlatformTest, DeletingAKeyKeepsParentsThatHoldOtherKeysOrValues) {
  const platform::Registry& reg = host->registry;
  // "A" is never created as a key: it exists only as a folder, with no A.json. "A\B" is created
  // after its own subkey, so it has both a file and a folder.
  for (const char* key : {"A\\B\\C", "A\\D", "A\\B"}) ASSERT_TRUE(reg.create(Hive::User, key));
  ASSERT_TRUE(reg.set_value(Hive::User, "A\\B\\C", "v", RegValue::sz("1")));
  ASSERT_TRUE(reg.set_value(Hive::User, "A\\D", "v", RegValue::sz("2")));
  ASSERT_TRUE(reg.set_value(Hive::User, "A\\B", "own", RegValue::sz("3")));
  ASSERT_TRUE(reg.delete_tree(Hive::User, "A\\B\\C"));
  // A\B keeps its own file A/B.json, which stops the upward clean-up at that level.
  EXPECT_EQ(*reg.open(Hive::User, "A\\B")->read_text("own"), "3");
  ASSERT_TRUE(reg.delete_tree(Hive::User, "A\\B"));
  // A has no file of its own, but its folder still holds D.json, so removing it fails and the
  // climb ends there.
  EXPECT_EQ(*reg.open(Hive::User, "A\\D")->read_text("v"), "2");
  ASSERT_TRUE(reg.delete_tree(Hive::User, "A\\D"));
  // With the last key gone the folder A is empty and is removed too. Only the lock file is left in
  // the hive's root.
  EXPECT_EQ(testing::entries(root / "user-registry"), std::vector<std::string>{".lock"});
}

// Each set_value reads the whole key file and writes it back, so two writers that overlapped would
// drop each other's values. The exclusive lock has to cover both the read and the write.
TEST_F(PlatformTest, ConcurrentRegistryWritersLoseNothing) {
  const platform::Registry& reg = host->registry;
  ASSERT_TRUE(reg.create(Hive::User, kUninstallKey));
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&reg, t] {
      for (int i = 0; i < 5; ++i) {
        // The names differ for each thread and step, v0_0 to v7_4, so no write replaces another
        // and 8 times 5 gives the 40 values expected below.
        EXPECT_TRUE(reg.set_value(Hive::User, kUninstallKey, "v" + std::to_string(t) + "_" + std::to_string(i),
                                  RegValue::number(static_cast<std::uint32_t>(i))));
      }
    });
  }
  for (auto& w : writers) w.join();
  auto key = reg.open(Hive::User, kUninstallKey);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->values.size(), 40u);
}

TEST_F(PlatformTest, ReadOnlyMachineStoreFallsBackToTheUserStore) {
  setenv("ORBANA_INSTALLER_MACHINE_REGISTRY_READONLY", "1", 1);
  rebuild_host();
  // The "data" folder is what makes `has_data` come out true further down.
  fs::create_directories(root / "inst" / "data");
  ASSERT_TRUE(register_installation(*host, (root / "inst").string(), "2.0.0"));
  // A read-only hive is refused before folders are created, so the failed attempt leaves no trace
  // on disk.
  EXPECT_FALSE(fs::exists(root / "machine-registry"));
  auto info = find_installed_copy(*host);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->installed);
  EXPECT_EQ(info->install_dir, (root / "inst").string());
  EXPECT_EQ(info->version, "2.0.0");
  EXPECT_EQ(info->has_data, true);
  EXPECT_TRUE(shell.logged("Trying HKCU for Orbana uninstall key..."));
  EXPECT_TRUE(shell.logged("Found Orbana key in HKCU"));

  // A machine key without InstallLocation hides the complete user key.
  unsetenv("ORBANA_INSTALLER_MACHINE_REGISTRY_READONLY");
  rebuild_host();
  ASSERT_TRUE(host->registry.create(Hive::Machine, kUninstallKey));
  auto hidden = find_installed_copy(*host);
  // The key alone counts as installed; the folder, and whether it has data, stay unset because
  // there is no InstallLocation to derive them from.
  EXPECT_TRUE(hidden->installed);
  EXPECT_FALSE(hidden->install_dir);
  EXPECT_FALSE(hidden->has_data);
}

TEST_F(PlatformTest, OldProductLookupAndUninstaller) {
  auto none = find_old_vexil_copy(*host);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->installed);

  ASSERT_TRUE(host->registry.create(Hive::Machine, kVexilKey));
  auto no_location = find_old_vexil_copy(*host);
  // A key without its location is an error, whereas a key that is absent, as above, is a plain
  // "not installed".
  ASSERT_FALSE(no_location);
  EXPECT_EQ(to_string(no_location.error()), "Registry error: No such file or directory (os error 2)");

  const fs::path old = root / "vexil";
  ASSERT_TRUE(host->registry.set_value(Hive::Machine, kVexilKey, "InstallLocation", RegValue::sz(old.string())));
  run_old_uninstaller(*host, old.string());  // no uninstall.exe: the key stays
  EXPECT_TRUE(host->registry.open(Hive::Machine, kVexilKey));

  // The fake uninstaller fails on purpose. Its stderr has to reach the log, and the key has to go
  // even so.
  const fs::path un = fake_tool("uninstall.exe", "stderr boom\nexit 2\n", old);
  run_old_uninstaller(*host, old.string());
  EXPECT_EQ(calls(un), "/S\n");
  EXPECT_TRUE(shell.logged("Old VEXIL uninstall failed: boom"));
  EXPECT_FALSE(host->registry.open(Hive::Machine, kVexilKey));
}

TEST_F(PlatformTest, FindsAndEndsOnlyCopiesOfTheExactNameInsideTheFolder) {
  const fs::path mine = root / "in st";
  // The two targets lie in different subfolders, so the search must take in everything below the
  // folder and not just its top level. The second ignores SIGTERM and can only be ended by
  // SIGKILL.
  auto a = start_copy(mine / "a", "orbana-server.exe", {"sleep", "60000"});
  auto b = start_copy(mine / "backup", "orbana-server.exe", {"ignore-term"});
  auto other_name = start_copy(mine / "c", "Orbana-Server.exe", {"sleep", "60000"});
  // The same name in a sibling folder whose name begins like ours, and in a
  // folder elsewhere: another installation, or another user's.
  auto sibling = start_copy(root / "in st2", "orbana-server.exe", {"sleep", "60000"});
  auto elsewhere = start_copy(root / "elsewhere", "orbana-server.exe", {"sleep", "60000"});
  // Wait until the SIGTERM-ignoring one has set up its handler.
  char buf[16];
  orbana::platform::UniqueFd out = b.take_stdout();
  ASSERT_GT(::read(out.get(), buf, sizeof buf), 0);

  // Reached through a link, the folder is the same folder.
  fs::create_directory_symlink(mine, root / "link");
  // The last form ends in a slash. All three must resolve to the same prefix with exactly one
  // slash at its end.
  for (const fs::path& folder : {mine, root / "link", root / "link" / ""}) {
    auto found = platform::find_processes("orbana-server.exe", folder.string());
    ASSERT_TRUE(found);
    std::vector<pid_t> pids = *found;
    // The order in which /proc lists processes is not part of the contract, so both sides are
    // sorted before comparing.
    std::sort(pids.begin(), pids.end());
    std::vector<pid_t> want = {a.pid(), b.pid()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(pids, want) << folder;
  }
  EXPECT_TRUE(*is_process_running("Orbana-Server.exe", mine.string()));
  EXPECT_FALSE(*is_process_running("orbana-server.ex", mine.string()));
  EXPECT_FALSE(*is_process_running("orbana-server.exe", (root / "missing").string()));
  // An empty folder can't be resolved and so matches nothing. Taken as an empty prefix it would
  // match programs anywhere.
  EXPECT_FALSE(*is_process_running("orbana-server.exe", ""));

  const auto t0 = std::chrono::steady_clock::now();
  // The call must last about as long as the grace period, since one target ignores SIGTERM; the
  // bound below is 100 ms looser than the 500 ms given.
  ASSERT_TRUE(platform::kill_processes("orbana-server.exe", mine.string(), 500ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);  // the stubborn one needed SIGKILL
  // The exit signals tell the two paths apart: the first process went on the polite request, the
  // second only after the deadline.
  EXPECT_EQ(a.wait()->signal, SIGTERM);
  EXPECT_EQ(b.wait()->signal, SIGKILL);
  // Exited but not yet reaped (zombies) no longer count.
  EXPECT_FALSE(*is_process_running("orbana-server.exe", mine.string()));
  EXPECT_TRUE(other_name.alive());
  EXPECT_TRUE(sibling.alive());
  EXPECT_TRUE(elsewhere.alive());
  ASSERT_TRUE(kill_process(*host, "Orbana-Server.exe", mine.string()));
  // This can be checked at once, without waiting, because the kill returns only after its targets
  // have exited.
  EXPECT_FALSE(other_name.alive());
  // Finding nothing to end is success, both for an unknown name and for a folder that doesn't
  // exist.
  ASSERT_TRUE(kill_process(*host, "nothing-runs-by-this-name", mine.string()));
  ASSERT_TRUE(kill_process(*host, "orbana-server.exe", (root / "missing").string()));
  EXPECT_TRUE(sibling.alive());
  EXPECT_TRUE(elsewhere.alive());
}

TEST_F(PlatformTest, DetachedChildOutlivesItsHandleAndStopsInOrder) {
  const fs::path helper = root / "images" / "sleeper";
  fs::create_directories(helper.parent_path());
  fs::copy_file(PROCESS_HELPER_BIN, helper);
  orbana::platform::ChildReaper reaper;
  pid_t pid = 0;
  {
    // The inner scope destroys the handle while the child runs; the PID is saved outside it so
    // that the child can still be probed and ended.
    auto p = orbana::platform::spawn_detached({helper.string(), {"sleep", "60000"}, root.string()}, reaper);
    ASSERT_TRUE(p);
    pid = p->pid();
    EXPECT_TRUE(p->alive());
    EXPECT_EQ(::getsid(pid), pid);  // a session of its own
  }
  // Dropped, not killed.
  std::this_thread::sleep_for(50ms);
  // Signal 0 delivers nothing and only asks whether the PID exists. The pause before it gives an
  // unwanted kill time to show.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);

  auto stubborn = orbana::platform::spawn_detached({PROCESS_HELPER_BIN, {"ignore-term"}, ""}, reaper);
  ASSERT_TRUE(stubborn);
  // Gives the helper time to start ignoring SIGTERM. Signalled earlier, it would die at once and
  // the escalation would go untested.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(stubborn->terminate(300ms));
  EXPECT_FALSE(stubborn->alive());

  auto missing = orbana::platform::spawn_detached_errno({(root / "nope").string(), {}, ""}, reaper);
  // A program that can't be started is reported by the spawn call itself, with the errno of the
  // failure.
  EXPECT_EQ(missing.error, ENOENT);
}

TEST_F(PlatformTest, DiskSpaceOfTheNearestExistingFolder) {
  // None of these three folders exists, so the figures must come from an ancestor that does.
  const auto here = platform::disk_space((root / "not" / "yet" / "there").string());
  EXPECT_GT(here.total, 0u);
  EXPECT_LE(here.free, here.total);
  EXPECT_EQ(platform::disk_space("").total, 0u);
  EXPECT_EQ(platform::disk_space("relative/path").total, 0u);
}

TEST_F(PlatformTest, ShortcutsAreValidDesktopEntries) {
  // The name gathers characters that need care in an Exec line: a dollar sign, double quotes, a
  // space, a percent sign and a backslash.
  const std::string dir = (root / "Or$bana \"x\" 100%\\").string();
  ASSERT_TRUE(create_desktop_shortcut(*host, dir));
  ASSERT_TRUE(create_start_menu_shortcut(*host, dir));
  const fs::path desktop = home / "Desktop" / "Orbana.desktop";
  const fs::path menu = home / ".local" / "share" / "applications" / "Orbana.desktop";
  ASSERT_TRUE(fs::exists(desktop));
  ASSERT_TRUE(fs::exists(menu));
  // Single quotes keep the shell from splitting or expanding the path, and stderr is merged so
  // that the validator's complaints end up in `report`.
  const std::string cmd = "desktop-file-validate '" + desktop.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string report;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) report += buf;
  EXPECT_EQ(WEXITSTATUS(::pclose(p)), 0) << report;
  // The validator can print warnings and still exit with 0, so the output has to be empty as well.
  EXPECT_EQ(report, "") << read_file(desktop);
  EXPECT_NE(read_file(desktop).find("Exec=\"" + (root).string() + "/Or\\\\$bana \\\\\"x\\\\\" 100%%\\\\\\\\/Orbana.exe\""),
            std::string::npos)
      << read_file(desktop);

  ASSERT_TRUE(delete_shortcuts());
  EXPECT_FALSE(fs::exists(desktop));
  EXPECT_FALSE(fs::exists(menu));
  ASSERT_TRUE(delete_shortcuts());  // repeatable

  fs::remove_all(home / "Desktop");
  ASSERT_TRUE(create_desktop_shortcut(*host, dir));  // skipped with a warning
  unsetenv("HOME");
  // Without HOME there is no folder to look in, so this must be an error and not the harmless
  // "nothing to delete" seen above.
  auto no_home = delete_shortcuts();
  ASSERT_FALSE(no_home);
  EXPECT_EQ(to_string(no_home.error()), "Process error: environment variable not found");
}

}  // namespace
}  // namespace orbana::installer
