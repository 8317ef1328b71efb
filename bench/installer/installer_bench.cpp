// Figures of the installer's heavy steps, each with a baseline from the same
// run on the same machine:
//   full installation   vs  a plain recursive copy of the resource folder
//   /proc scan by name  vs  listing /proc alone
//   status probe        vs  a bare TCP connect to the same port
// Build the release preset (the resource folder then holds release programs).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_state.h"
#include "commands/commands.h"
#include "platform/child_reaper.h"
#include "platform/detached.h"
#include "platform/processes.h"
#include "services/config_file.h"
#include "services/install.h"
#include "services/registry_entries.h"
#include "services/shell_port.h"

namespace fs = std::filesystem;
using namespace orbana::installer;
using Clock = std::chrono::steady_clock;

namespace {

// Lets the installer's services run with no window or user: events and log lines are dropped,
// window requests succeed without doing anything, and a message box is answered with yes at once,
// so no wait for a person enters the timings.
class QuietShell : public ShellPort {
 public:
  // Set by main before any command runs; resource_dir returns whatever it holds then.
  std::string res;
  ShellResult<std::string> resource_dir() override { return res; }
  ShellResult<std::string> app_data_dir() override { return std::string("/tmp"); }
  void emit(std::string_view, const orbana::Json&) override {}
  void log(LogLevel, std::string_view, std::string_view) override {}
  bool message_box(std::string_view, std::string_view, MessageKind) override { return true; }
  // Success with an empty optional means that no folder was picked, which a caller can tell apart
  // from an error.
  ShellResult<std::optional<std::string>> pick_folder(const std::optional<std::string>&) override {
    return std::optional<std::string>();
  }
  bool has_main_window() override { return false; }
  ShellResult<void> minimize_main() override { return {}; }
  ShellResult<bool> is_main_maximized() override { return false; }
  ShellResult<void> maximize_main() override { return {}; }
  ShellResult<void> unmaximize_main() override { return {}; }
  ShellResult<void> close_main() override { return {}; }
  ShellResult<void> focus_main() override { return {}; }
  void exit_process(int) override {}
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Adds up regular files only; directories count nothing. The iterator throws if `dir` does not
// exist, so main checks the folder first.
std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

// Times each call on its own and takes the middle sample, so a few slow runs do not move the
// figure. `runs` must be at least 1; with an odd count such as 51, t[25] has 25 samples on either
// side.
template <class Fn>
double median_us(int runs, Fn fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    t.push_back(seconds_since(t0) * 1e6);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Binding with port 0 lets the kernel choose a port, which getsockname then reads back. The socket
// is closed before returning, so nothing listens on the port: the closed-port measurement relies
// on that.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the buffer's size and writes back the address's size, so it must be
  // set before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The result of connect is dropped on purpose: a refusal is the expected outcome on the closed
// port, and its time is the baseline there.
void tcp_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

}  // namespace

int main() {
  const fs::path res = INSTALLER_RESOURCES_DIR;
  // One program stands for the whole folder: without it the resources were not built and the sizes
  // would mean nothing.
  if (!fs::exists(res / "orbana-server.exe")) {
    std::fprintf(stderr, "missing %s: build the installer-resources target\n", res.c_str());
    return 1;
  }
  const fs::path root = fs::temp_directory_path() / ("orbana-inst-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "home" / "Desktop");
  // These must be set before the Host below is built, because its registry paths are read from the
  // environment. They keep the benchmark's files under `root` and out of the user's own home.
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "home" / "share").c_str(), 1);
  setenv("ORBANA_INSTALLER_MACHINE_REGISTRY", (root / "mreg").c_str(), 1);
  setenv("ORBANA_INSTALLER_USER_REGISTRY", (root / "ureg").c_str(), 1);

  QuietShell shell;
  shell.res = res.string();
  Host host(shell, platform::Registry(platform::Registry::paths_from_env()));
  // Fixed figures of 1 TiB and 2 TiB, so the machine's real free space cannot decide whether the
  // installation goes ahead.
  host.disk_space = [](std::string_view) { return DiskSpaceInfo{1ull << 40, 1ull << 41}; };

  const double mb = static_cast<double>(tree_bytes(res)) / (1024.0 * 1024.0);
  std::printf("resource folder: %.1f MB\n", mb);

  // Baseline: a plain recursive copy of the same folder.
  double copy_s = 1e9, install_s = 1e9;
  // Each round times a copy and then an installation, and the fastest of three is kept for both.
  // The start value of 1e9 s is larger than any real time, so the first round replaces it.
  for (int i = 0; i < 3; ++i) {
    fs::remove_all(root / "copy");
    auto t0 = Clock::now();
    fs::copy(res, root / "copy", fs::copy_options::recursive);
    copy_s = std::min(copy_s, seconds_since(t0));

    // The last round's folder and uninstall key go before the clock is read again, so the cleanup
    // is not timed and the installation does not meet its predecessor's traces.
    fs::remove_all(root / "inst");
    delete_uninstall_key(host);
    InstallConfig cfg;
    cfg.install_dir = (root / "inst").string();
    cfg.install_mode = "default";
    cfg.database.type = "sqlite";
    cfg.new_version = "1.0.0";
    t0 = Clock::now();
    auto r = run_install(host, cfg, res.string());
    install_s = std::min(install_s, seconds_since(t0));
    if (!r) {
      std::fprintf(stderr, "installation failed: %s\n", to_string(r.error()).c_str());
      return 1;
    }
  }
  // For a 60 MB folder, an installation of 0.3 s and a copy of 0.2 s print 200 MB/s, 300 MB/s and
  // a ratio of 1.50x.
  std::printf("full installation: %.3f s (%.0f MB/s); plain copy %.3f s (%.0f MB/s); ratio %.2fx\n", install_s,
              mb / install_s, copy_s, mb / copy_s, install_s / copy_s);

  const double scan = median_us(51, [] { (void)platform::find_processes("orbana-server.exe", "/"); });
  // Reads the same directory without opening any process entry, so the ratio shows what matching
  // by name adds.
  const double list = median_us(51, [] {
    DIR* d = ::opendir("/proc");
    while (::readdir(d)) {
    }
    ::closedir(d);
  });
  std::printf("/proc scan by name: %.0f us; listing /proc alone %.0f us; ratio %.1fx\n", scan, list, scan / list);

  // Status: closed port, then a live server.
  const std::uint16_t port = free_port();
  // The last round's installation is still in place; this points its configuration at the free
  // port, where the status probe is to look.
  if (!write_config((root / "inst").string(), "server:\n  port: " + std::to_string(port) + "\n")) {
    std::fprintf(stderr, "writing the configuration failed\n");
    return 1;
  }
  AppState state(true);
  state.set_install_dir((root / "inst").string());
  state.service_manager.emplace((root / "inst").string());
  // Both closed-port figures must be taken before the server starts on this same port.
  const double closed = median_us(21, [&] { (void)commands::get_service_status(host, state); });
  const double connect_closed = median_us(21, [&] { tcp_connect(port); });
  // Declared before `server`, so it is destroyed after it; the spawned process is handed a
  // reference to it.
  orbana::platform::ChildReaper reaper;
  auto server =
      orbana::platform::spawn_detached({FAKE_SERVER_BIN, {"--port", std::to_string(port)}, root.string()}, reaper);
  // Waits for the first successful health check, at most 100 tries with 20 ms between them, about
  // 2 s plus the checks themselves.
  for (int i = 0; i < 100 && !ServiceManager((root / "inst").string()).check_health(host); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double live = median_us(21, [&] { (void)commands::get_service_status(host, state); });
  const double connect_live = median_us(21, [&] { tcp_connect(port); });
  if (server) orbana::ignore_error(server->terminate(std::chrono::milliseconds(1000)), "cleanup after the measurements");
  // Samples are in microseconds, so they are divided by 1000 for display, while the ratio needs no
  // conversion: 500 us against 50 us prints 0.50 ms, 0.050 ms and 10x.
  std::printf("get_service_status, closed port: %.2f ms; bare connect %.3f ms; ratio %.0fx\n", closed / 1000,
              connect_closed / 1000, closed / connect_closed);
  std::printf("get_service_status, live server: %.2f ms; bare connect %.3f ms; ratio %.0fx\n", live / 1000,
              connect_live / 1000, live / connect_live);
  fs::remove_all(root);
  return 0;
}
