/*
 * Runs the command bodies and the start-up step against a sandbox: a shell that records calls, a
 * registry and scripted tools in a temporary folder. A command can fail in two ways, and the tests
 * keep them apart: a rejected result is read with error(), while some failures arrive as a normal
 * value with "success":false. Results are compared as written JSON, so the order of the keys
 * counts as well.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/setup.h"
#include "commands/commands.h"
#include "platform/registry.h"
#include "services/config_file.h"
#include "services/dependency.h"
#include "services/registry_entries.h"
#include "services/test_env.h"

namespace orbana::installer {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// Adds nothing of its own; the folders, the recording shell and the host come from the base.
class CommandsTest : public testing::Sandbox {};

// A tool counts as installed only if it starts, ends with 0 and prints something other than blanks
// on standard output.
TEST_F(CommandsTest, DependencyProbes) {
  // Only bin/ on PATH, so the real tools of this machine stay out.
  setenv("PATH", (root / "bin").c_str(), 1);
  // The doubled backslash leaves "\n" in the script for the tool to print, while the last newline
  // ends the script line.
  fake_tool("node", "stdout v20.11.1\\n\n");
  fake_tool("git", "stdout git version 2.39.2\\nsecond line\\n\n");
  fake_tool("claude", "stdout   \\n\\n\n");
  // Text on the error stream is not taken as a version, so this tool is reported as not installed.
  fake_tool("opencode", "stderr 0.3.1\\n\n");
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"node", R"({"key":"node","name":"Node.js","installed":true,"version":"v20.11.1"})"},
      {"git", R"({"key":"git","name":"Git","installed":true,"version":"git version 2.39.2\nsecond line"})"},
      {"claude", R"({"key":"claude","name":"Claude CLI","installed":false,"version":null})"},
      {"opencode", R"({"key":"opencode","name":"OpenCode","installed":false,"version":null})"},
      {"Node", R"({"key":"Node","name":"Unknown","installed":false,"version":null})"},
  };
  // Even an unknown key gives a value and not an error. Keys are case-sensitive: "Node" comes back
  // as "Unknown".
  for (const auto& c : cases) EXPECT_EQ(write_json(*commands::check_dependency(c.key)), c.want) << c.key;
  EXPECT_EQ(calls(root / "bin" / "node"), "--version\n");
  // The version text is the same as before, so only the exit code 3 can make the probe fail.
  fake_tool("node", "stdout v20.11.1\\n\nexit 3\n");
  EXPECT_FALSE(probe_dependency("node").installed);
  fs::remove(root / "bin" / "git");
  EXPECT_FALSE(probe_dependency("git").installed);
}

TEST_F(CommandsTest, NpmInstallOnlyForAgentTools) {
  setenv("PATH", (root / "bin").c_str(), 1);
  // No npm exists on the PATH yet, so this shows the error of a program that cannot be started.
  EXPECT_EQ(commands::install_dependency(*host, "opencode").error(),
            "Process error: No such file or directory (os error 2)");
  const fs::path npm = fake_tool("npm", "");
  for (const std::string key : {"node", "git", ""}) {
    EXPECT_EQ(commands::install_dependency(*host, key).error(), "Dependency not found: " + key);
  }
  // The fake tool writes this file when it is run, so its absence proves the three keys were
  // refused before npm was started.
  EXPECT_FALSE(fs::exists(npm.string() + ".calls"));
  EXPECT_EQ(write_json(*commands::install_dependency(*host, "claude")), R"({"success":true})");
  // The key "claude" is turned into its package name; the log separates the arguments with tabs.
  EXPECT_EQ(calls(npm), "install\t-g\t@anthropic-ai/claude-code\n");
  fake_tool("npm", "stderr npm ERR! 404\\n\nexit 1\n");
  // The error is npm's own error output, with its final newline kept.
  EXPECT_EQ(commands::install_dependency(*host, "opencode").error(), "Process error: npm ERR! 404\n");
  EXPECT_TRUE(shell.logged("Running npm install -g opencode"));
  EXPECT_TRUE(shell.logged("npm install -g opencode failed: Process error: npm ERR! 404\n"));
  EXPECT_TRUE(shell.logged("npm install -g @anthropic-ai/claude-code succeeded"));
}

TEST_F(CommandsTest, AnNpmInstallThatDoesNotEndIsEndedAtTheLimit) {
  // npm offline retries its registry for minutes.
  fake_tool("npm", "sleep 60000\n");
  // Shortened for this host only; the last check makes a fresh Host to see that the default is
  // still 30 s.
  host->npm_install_limit = std::chrono::seconds(1);
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = commands::install_dependency(*host, "opencode");
  ASSERT_FALSE(r) << "an npm that never ends counts as a failure";
  EXPECT_EQ(r.error(), "Process error: npm install -g opencode did not finish within 1 s");
  // Ten seconds leaves room for a slow machine and still shows that the command did not wait for
  // npm to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(shell.logged("npm install -g opencode failed: Process error: npm install -g opencode did not finish within 1 s"));
  EXPECT_EQ(Host(shell, host->registry).npm_install_limit, std::chrono::seconds(30));
}

// Checks what is handed to the desktop's opener: a folder path or the console's address.
TEST_F(CommandsTest, LauncherOpensFoldersAndTheConsole) {
  AppState setup_mode(false);
  for (auto* cmd : {&commands::open_logs, &commands::open_data_dir, &commands::open_config, &commands::open_console}) {
    EXPECT_EQ((*cmd)(setup_mode).error(), "Install directory not set");
  }
  AppState state(true);
  const fs::path inst = root / "inst";
  state.set_install_dir(inst.string());
  const fs::path opener = fake_tool("xdg-open", "");
  // The opener runs on its own after the command returns, so this looks for the wanted number of
  // lines up to 100 times, 20 ms apart, about two seconds. On a timeout it returns what is there,
  // and the comparison shows the difference.
  auto opened = [&](std::size_t lines) {
    for (int i = 0; i < 100; ++i) {
      const std::string c = read_file(opener.string() + ".calls");
      if (static_cast<std::size_t>(std::count(c.begin(), c.end(), '\n')) >= lines) return c;
      std::this_thread::sleep_for(20ms);
    }
    return read_file(opener.string() + ".calls");
  };
  // The data folder does not exist yet and this command does not create it; open_logs below does
  // create its own.
  EXPECT_EQ(commands::open_data_dir(state).error(), "No such file or directory (os error 2)");
  ASSERT_TRUE(commands::open_logs(state));
  EXPECT_TRUE(fs::is_directory(inst / "data" / "logs"));
  EXPECT_EQ(opened(1), (inst / "data" / "logs").string() + "\n");
  ASSERT_TRUE(commands::open_console(state));  // no config: the default port
  // Waits for the second line before the next opener starts, or the two could write their lines in
  // the wrong order.
  opened(2);
  ASSERT_TRUE(write_config(inst.string(), "server:\n  port: 8080\n"));
  ASSERT_TRUE(commands::open_config(state));
  opened(3);
  ASSERT_TRUE(commands::open_console(state));
  EXPECT_EQ(opened(4), (inst / "data" / "logs").string() + "\nhttp://127.0.0.1:26305\n" +
                           (inst / "data" / "configs").string() + "\nhttp://127.0.0.1:8080\n");
  // With no opener to be found, the failure to start it reaches the caller.
  setenv("PATH", (root / "empty").c_str(), 1);
  EXPECT_EQ(commands::open_console(state).error(), "No such file or directory (os error 2)");
}

// Takes the set-up step through its outcomes by building up the registry: no key, a key without a
// folder, then a full entry.
TEST_F(CommandsTest, SetupTiesTheLauncherToItsCopy) {
  for (const char* name : {"Orbana.exe", "Launcher.exe", "OrbanaLauncher.exe", "Setup-Launcher-2.exe"}) {
    EXPECT_TRUE(is_launcher_name(name)) << name;
  }
  for (const char* name : {"orbana.exe", "Orbana.EXE", "launcher.exe", "Orbana (1).exe", "Orbana Setup.exe", ""}) {
    EXPECT_FALSE(is_launcher_name(name)) << name;
  }

  AppState setup_mode(false);
  setup(*host, setup_mode);
  EXPECT_TRUE(shell.logged("Running in Setup mode"));
  EXPECT_EQ(*commands::get_install_dir(setup_mode), Json(nullptr));

  AppState unregistered(true);
  setup(*host, unregistered);
  EXPECT_EQ(shell.boxes, std::vector<std::string>{"错误|Orbana 未安装，请先运行安装程序"});
  // The recording shell notes the exit code and returns, so setup() must stop by itself after
  // asking for the exit.
  EXPECT_EQ(shell.exit_code, 1);

  // The bare key is enough to count as installed, but it holds no folder, so the install folder
  // stays unset.
  ASSERT_TRUE(host->registry.create(platform::Hive::Machine, kUninstallKey));
  AppState no_location(true);
  setup(*host, no_location);
  EXPECT_TRUE(shell.logged("No install_dir found in registry"));
  EXPECT_EQ(*commands::get_install_dir(no_location), Json(nullptr));

  ASSERT_TRUE(register_installation(*host, "C:\\Orbana", "1.0.0"));
  AppState launcher(true);
  setup(*host, launcher);
  // The folder has one backslash; the log shows two because the debug form escapes it.
  EXPECT_TRUE(shell.logged(R"(Registry check result: installed=true, install_dir=Some("C:\\Orbana"))"));
  EXPECT_EQ(*commands::get_install_dir(launcher), Json("C:\\Orbana"));
  EXPECT_EQ(*commands::is_launcher_mode(launcher), Json(true));
  // The action follows the registry at the time of the call: "upgrade" while the key exists and
  // "install" once it is deleted.
  EXPECT_EQ(*commands::get_startup_action(*host), Json("upgrade"));
  delete_uninstall_key(*host);
  EXPECT_EQ(*commands::get_startup_action(*host), Json("install"));
}

TEST_F(CommandsTest, VersionFileAndConfigPreview) {
  shell.resources = (root / "res").string();
  write_file(root / "res" / "VERSION", "1.2.0\r\n");
  EXPECT_EQ(*commands::get_version(*host), Json("1.2.0"));
  // The file under resources/ wins over the one beside it, and the blanks around the version are
  // trimmed.
  write_file(root / "res" / "resources" / "VERSION", "  2.0.0\n");
  EXPECT_EQ(*commands::get_version(*host), Json("2.0.0"));
  // The byte 0xff is not valid UTF-8. The outer file still holds 1.2.0, so the error also shows
  // that an unreadable inner file does not lead back to it.
  write_file(root / "res" / "resources" / "VERSION", "\xff");
  EXPECT_EQ(commands::get_version(*host).error(), "Invalid or incomplete multibyte or wide character (os error 84)");

  // A missing template resolves with "success":false, whereas the unknown resource path further
  // down rejects the call.
  auto missing = commands::generate_config_preview(*host, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(write_json(*missing),
            R"x({"error":"IO error: read template: No such file or directory (os error 2)","success":false})x");
  write_file(root / "res" / "config.yaml.example", "# c\nserver:\n  port: 1\ndatabase:\n  type: x\n  path: y\n");
  // Port and type are replaced, the path y stays, and the template's comment is dropped from the
  // result.
  auto preview = commands::generate_config_preview(*host, "/ignored", DatabaseConfig{"mysql"}, 9000);
  EXPECT_EQ(write_json(*preview), R"({"success":true,"yaml":"server:\n  port: 9000\ndatabase:\n  type: mysql\n  path: y"})");
  shell.resources.clear();
  EXPECT_EQ(commands::generate_config_preview(*host, std::nullopt, std::nullopt, std::nullopt).error(), "unknown path");

  AppState state(true);
  EXPECT_EQ(commands::save_config(state, "x").error(), "Install directory not set");
  state.set_install_dir((root / "inst").string());
  EXPECT_EQ(write_json(*commands::read_config_file(state)), R"({"error":"Config error: 配置文件不存在","success":false})");
  ASSERT_TRUE(commands::save_config(state, "server:\n  port: 7000\n"));
  // The single port 7000 fills both numbers of the result.
  EXPECT_EQ(write_json(*commands::get_existing_config(state)), R"({"config":[7000,7000],"success":true})");
  EXPECT_EQ(write_json(*commands::read_config_file(state)), R"({"content":"server:\n  port: 7000\n","success":true})");
}

TEST_F(CommandsTest, WindowDialogsAndShortcuts) {
  ASSERT_TRUE(commands::window_maximize(shell));
  // The command is a toggle: the second call on a maximized window restores it.
  ASSERT_TRUE(commands::window_maximize(shell));
  ASSERT_TRUE(commands::window_minimize(shell));
  ASSERT_TRUE(commands::window_close(shell));
  EXPECT_EQ(shell.window_calls, (std::vector<std::string>{"maximize", "unmaximize", "minimize", "close"}));
  // Without a window, closing still resolves with null and focusing does nothing, so the count of
  // calls stays at four.
  shell.window = false;
  EXPECT_EQ(*commands::window_close(shell), Json(nullptr));
  focus_main_window(shell, {}, "/");
  EXPECT_EQ(shell.window_calls.size(), 4u);

  shell.box_answer = false;
  EXPECT_EQ(write_json(*commands::confirm_uninstall(*host)), R"({"confirmed":false,"keepData":false})");

  shell.picked = "/chosen";
  EXPECT_EQ(*commands::select_directory(*host, "/opt/Orbana/"), Json("/chosen"));
  // The picker starts in the parent of the given path, and the closing slash does not count as a
  // level: "/opt/Orbana/" gives "/opt".
  EXPECT_EQ(*shell.pick_start, std::optional<std::string>("/opt"));
  shell.picked.reset();
  EXPECT_EQ(*commands::select_directory(*host, "/"), Json(nullptr));
  // "/" has no parent, so no start folder is passed; the null result above is that of a picker
  // closed without a choice.
  EXPECT_EQ(*shell.pick_start, std::nullopt);

  EXPECT_EQ(write_json(*commands::create_shortcut(*host, "/opt/o")), R"({"success":true})");
  EXPECT_TRUE(fs::exists(home / "Desktop" / "Orbana.desktop"));
  // This command makes the desktop shortcut only, not the entry in the applications menu.
  EXPECT_FALSE(fs::exists(home / ".local" / "share" / "applications" / "Orbana.desktop"));
  EXPECT_TRUE(commands::remove_shortcuts());
  EXPECT_FALSE(fs::exists(home / "Desktop" / "Orbana.desktop"));

  // The sizes are in bytes: 10 times 2^30 free and 100 times 2^30 in total.
  EXPECT_EQ(write_json(*commands::get_disk_space(*host, "/x")), R"({"free":10737418240,"total":107374182400})");
  EXPECT_EQ(write_json(*commands::check_installed(*host)), R"({"installed":false,"installDir":null,"version":null,"hasData":null})");
  // Cleaning succeeds although the check above found nothing installed.
  EXPECT_EQ(write_json(*commands::clean_registry(*host)), R"({"success":true})");
  EXPECT_EQ(write_json(*commands::uninstall_old_vexil(*host)), R"({"success":true})");
}

}  // namespace
}  // namespace orbana::installer
