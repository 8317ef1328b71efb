/*
 * Lets tests run the installer's services on a throwaway folder tree and look at the traces
 * afterwards. SetUp changes the environment first and builds the Host last, because the registry
 * paths are taken from the environment at that moment. The Host is built on the fixture's
 * RecordingShell: a test sets the shell's answer fields, acts through the host, then checks what
 * the shell recorded and what the file helpers find on disk.
 */
#pragma once
// What the installer tests share: a recording ShellPort, and a sandbox that
// points HOME, XDG_DATA_HOME, both registry stores and PATH into a temp
// folder for the length of one test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_env.h"
#include "services/host.h"
#include "services/shell_port.h"

namespace orbana::installer::testing {

namespace fs = std::filesystem;

// A loopback port nobody listens on at the moment of asking.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port makes bind choose a free port, and getsockname writes that choice back
  // into this struct in network byte order. The socket is closed before returning, so the caller
  // can bind the port itself.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Owns its strings, because the views passed to log need not outlive the call.
struct LogLine {
  LogLevel level;
  std::string target;
  std::string text;
};

// The public fields are of two kinds: answers that a test sets beforehand, and records that the
// overrides fill in. Nothing here opens a window or ends the process.
class RecordingShell : public ShellPort {
 public:
  // While empty, resource_dir fails with "unknown path".
  std::string resources;
  std::string app_data = "/tmp/app-data/com.orbana.installer";
  bool box_answer = true;
  // Left at nullopt, the picker behaves as if it was cancelled.
  std::optional<std::string> picked;
  bool window = true;
  bool maximized = false;
  std::vector<std::string> window_calls;
  std::vector<std::string> boxes;
  // The outer optional tells whether pick_folder was called at all, the inner one whether it was
  // given a start folder.
  std::optional<std::optional<std::string>> pick_start;
  // Stays at -1 until exit_process is called. That call returns here, so the code after it goes on
  // running in a test.
  int exit_code = -1;

  ShellResult<std::string> resource_dir() override {
    if (resources.empty()) return tl::unexpected(std::string("unknown path"));
    return resources;
  }
  ShellResult<std::string> app_data_dir() override { return app_data; }
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    events.push_back({std::string(event), payload});
  }
  void log(LogLevel level, std::string_view target, std::string_view text) override {
    std::lock_guard lock(mu_);
    logs.push_back({level, std::string(target), std::string(text)});
  }
  bool message_box(std::string_view title, std::string_view text, MessageKind) override {
    boxes.push_back(std::string(title) + "|" + std::string(text));
    return box_answer;
  }
  ShellResult<std::optional<std::string>> pick_folder(const std::optional<std::string>& start) override {
    pick_start = start;
    return picked;
  }
  bool has_main_window() override { return window; }
  ShellResult<void> minimize_main() override { return record("minimize"); }
  ShellResult<bool> is_main_maximized() override { return maximized; }
  ShellResult<void> maximize_main() override {
    // The flag is kept up to date so that a later is_main_maximized agrees with the recorded call.
    maximized = true;
    return record("maximize");
  }
  ShellResult<void> unmaximize_main() override {
    maximized = false;
    return record("unmaximize");
  }
  ShellResult<void> close_main() override { return record("close"); }
  ShellResult<void> focus_main() override { return record("focus"); }
  void exit_process(int code) override { exit_code = code; }

  // "step status progress" of each install-progress event.
  std::vector<std::string> progress() const {
    // Events must carry step and status as strings, while a missing progress counts as 0. A
    // payload with step "copy", status "running" and progress 40 gives "copy running 40".
    std::vector<std::string> out;
    for (const auto& [name, p] : events) {
      if (name != "install-progress") continue;
      out.push_back(p["step"].get<std::string>() + " " + p["status"].get<std::string>() + " " +
                    std::to_string(p.value("progress", 0u)));
    }
    return out;
  }
  // Compares the whole text, so a part of a line does not match; level and target are ignored.
  bool logged(std::string_view text) const {
    for (const auto& l : logs) {
      if (l.text == text) return true;
    }
    return false;
  }
  std::size_t count_logged(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : logs) n += l.text == text;
    return n;
  }

  std::vector<std::pair<std::string, Json>> events;
  std::vector<LogLine> logs;

 private:
  ShellResult<void> record(const char* what) {
    window_calls.push_back(what);
    return {};
  }
  // Guards the appends in emit and log, which may come from different threads.
  std::mutex mu_;
};

using ::orbana::testing_support::TempDir;

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The unnamed stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before a caller reads it. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted names of a folder's entries.
inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  // With an error code a missing folder gives an end iterator, and so an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every path under `dir`, relative, sorted: a picture of a tree.
inline std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A temp sandbox with HOME (holding Desktop/), XDG_DATA_HOME, both
// registry stores and a bin/ folder in front of PATH; a Host on top.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run in parallel processes apart.
    // Leftovers under the same name are removed next.
    root = fs::temp_directory_path() / ("orbana-inst-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    home = root / "home";
    fs::create_directories(home / "Desktop");
    fs::create_directories(root / "bin");
    // Copied into a string before setenv replaces the variable. The null check matters, since a
    // string cannot be built from a null pointer.
    old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    setenv("ORBANA_INSTALLER_MACHINE_REGISTRY", (root / "machine-registry").c_str(), 1);
    setenv("ORBANA_INSTALLER_USER_REGISTRY", (root / "user-registry").c_str(), 1);
    // Clears a value inherited from the caller's environment, so each test starts without it.
    unsetenv("ORBANA_INSTALLER_MACHINE_REGISTRY_READONLY");
    // The sandbox's bin comes first, so a fake tool hides a real one of the same name, while other
    // programs are still found on the old PATH.
    setenv("PATH", ((root / "bin").string() + ":" + old_path).c_str(), 1);
    shell.app_data = (root / "app-data" / "com.orbana.installer").string();
    host = std::make_unique<Host>(shell, platform::Registry(platform::Registry::paths_from_env()));
    // Fixed figures of 10 GiB and 100 GiB make the tests independent of the machine's real disk.
    host->disk_space = [](std::string_view) { return DiskSpaceInfo{10ull << 30, 100ull << 30}; };
    host->kill_grace = std::chrono::milliseconds(2000);
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // For tests that change the registry variables after SetUp: the paths are read anew. The
  // disk_space function is carried over, kill_grace goes back to 2000 ms, and the shell keeps its
  // records.
  void rebuild_host() {
    auto disk = host->disk_space;
    host = std::make_unique<Host>(shell, platform::Registry(platform::Registry::paths_from_env()));
    host->disk_space = disk;
    host->kill_grace = std::chrono::milliseconds(2000);
  }

  // Puts the fake tool on PATH as `name`, following `script`.
  fs::path fake_tool(const std::string& name, const std::string& script, const fs::path& dir = {}) {
    const fs::path folder = dir.empty() ? root / "bin" : dir;
    fs::create_directories(folder);
    // Overwriting lets a test install the same tool again with another script. The script lies
    // beside the copy under the tool's name plus ".script".
    fs::copy_file(FAKE_TOOL_BIN, folder / name, fs::copy_options::overwrite_existing);
    write_file(folder / (name + ".script"), script);
    return folder / name;
  }
  // Empty when the tool has left no calls file.
  std::string calls(const fs::path& tool) { return read_file(tool.string() + ".calls"); }

  fs::path root, home;
  std::string old_path;
  RecordingShell shell;
  // Declared after shell so that it is destroyed first; the shell's mutex makes it uncopyable, so
  // the Host has to work with this very object.
  std::unique_ptr<Host> host;
};

}  // namespace orbana::installer::testing
