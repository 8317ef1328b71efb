// The installer shell's costs, each beside a baseline measured in the same
// run: Brotli decoding of the embedded page script (vs copying the same
// bytes), one dispatch with argument reading and reply (vs a bare hop to a
// worker thread and back), and, when a display is there (run under
// xvfb-run -a), page-to-C++ round trips sync and async (vs a promise that
// stays inside the page), the cold start until the page's script has run,
// and the start until the real page's first paint.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "base/executor.h"
#include "dispatcher.h"
#include "page_assets.h"

namespace {

using namespace orbana;
using namespace orbana::installer;
using namespace orbana::installer::shell;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Reads the clock once around the whole loop, so its cost does not weigh on short calls. The
// result is a mean: 5000 calls in 50 ms give 10 us. `n` must not be 0.
template <class F>
double per_call_us(int n, F fn) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

// Gives the dispatcher a shell that does nothing, so no window work enters its timing. Both
// folders are paths that should not exist, as the command measured here only asks for disk space.
class QuietShell : public ShellPort {
 public:
  ShellResult<std::string> resource_dir() override { return std::string("/nonexistent"); }
  ShellResult<std::string> app_data_dir() override { return std::string("/nonexistent"); }
  void emit(std::string_view, const Json&) override {}
  void log(LogLevel, std::string_view, std::string_view) override {}
  bool message_box(std::string_view, std::string_view, MessageKind) override { return true; }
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

void bench_decode() {
  const PageAssets& assets = page_assets();
  std::string key;
  for (const auto& e : assets.entries()) {
    // The loop does not stop at a match, so with several scripts the last one listed is measured.
    if (e.key.ends_with(".js")) key = e.key;
  }
  const std::string plain = *assets.get(key);
  const int n = 50;
  // Collects the sizes so that the results count as used; the check at the end of the function
  // keeps the compiler from dropping the work as dead.
  std::size_t sink = 0;
  const double decode = per_call_us(n, [&] { sink += assets.get(key)->size(); });
  const double copy = per_call_us(n, [&] {
    std::string c(plain);
    sink += c.size();
  });
  std::printf("page script %s: %zu bytes plain, %zu stored\n", key.c_str(), plain.size(),
              [&] {
                // Finds the compressed size of the same entry. The fallback is spelled as
                // std::size_t because both returns must have one type for the lambda's return type
                // to be deduced.
                for (const auto& e : assets.entries()) {
                  if (e.key == key) return e.brotli.size();
                }
                return std::size_t{0};
              }());
  std::printf("  brotli decode      %8.3f ms   (copy of the plain bytes %.3f ms, ratio %.1fx)\n", decode / 1000,
              copy / 1000, decode / copy);
  if (sink == 0) std::puts("");
}

void bench_dispatch() {
  QuietShell port;
  Host host(port, installer::platform::Registry({"/nonexistent/m", "/nonexistent/u", true}));
  // A constant answer, so the figure holds the dispatch itself and not a query to the file system.
  host.disk_space = [](std::string_view) { return DiskSpaceInfo{1, 2}; };
  AppState state(false);
  Dispatcher dispatcher(host, state);
  const Json payload = {{"path", "/"}};
  const int n = 5000;
  // Each call waits for its reply before the next one starts, so this is latency and not
  // throughput. The promise is made anew each time because it can be fulfilled only once.
  const double dispatch = per_call_us(n, [&] {
    std::promise<void> done;
    dispatcher.dispatch({"get_disk_space", payload, Reply([&](bool, Json) { done.set_value(); })});
    done.get_future().wait();
  });
  // A single worker with the same promise and wait as above, so the difference between the two
  // figures is what the dispatcher adds to a thread hop.
  TaskPool pool(1, "bench-hop");
  const double hop = per_call_us(n, [&] {
    std::promise<void> done;
    pool.submit([&] { done.set_value(); });
    done.get_future().wait();
  });
  std::printf("dispatch get_disk_space {path} with reply  %8.2f us   (bare worker hop %.2f us, ratio %.1fx)\n",
              dispatch, hop, dispatch / hop);
}

// A file that does not exist yet gives an empty string, which run_page relies on while the child
// has not created its output.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the packed program in `package` with the page query and, when
// given, a test script; the text after the first output line holding
// `marker` and the milliseconds until that line appeared.
std::pair<std::string, double> run_page(const std::string& query, const std::string& package = ORBANA_INSTALLER_PACKAGE_DIR,
                                        const std::string& script = "",
                                        const std::string& marker = "Page title: RESULT ") {
  // The name is the same for every call in this process and the folder is wiped first, so each
  // start gets a fresh home, and two calls must not overlap.
  const fs::path root = fs::temp_directory_path() / ("orbana-shell-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "run");
  const fs::path out = root / "out.txt";
  // Text still buffered here would be copied into the child by fork and written a second time when
  // the child reopens stdout.
  std::fflush(nullptr);
  // Taken before fork, so creating the process and loading the program count towards the start.
  const auto start = Clock::now();
  pid_t pid = ::fork();
  // The child leads a process group of its own, so the kill below, aimed at the negative pid, also
  // reaches helper processes that stay in that group.
  if (pid == 0) {
    ::setpgid(0, 0);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("ORBANA_INSTALLER_MACHINE_REGISTRY", (root / "m").c_str(), 1);
    setenv("ORBANA_INSTALLER_USER_REGISTRY", (root / "u").c_str(), 1);
    setenv("ORBANA_INSTALLER_TEST_PAGE_QUERY", query.c_str(), 1);
    if (!script.empty()) setenv("ORBANA_INSTALLER_TEST_SCRIPT", script.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // _exit ends the child without running the exit handlers it inherited from the benchmark.
    if (!std::freopen(out.c_str(), "w", stdout)) ::_exit(127);
    if (!std::freopen("/dev/null", "w", stderr)) ::_exit(127);
    const std::string exe = package + "/orbana-installer";
    ::execl(exe.c_str(), exe.c_str(), nullptr);
    ::_exit(127);
  }
  std::string line;
  double ms = -1;
  // Rereads the whole output every 5 ms for up to 60 s, so the reported time can be late by about
  // one pause plus a read.
  while (Clock::now() - start < std::chrono::seconds(60)) {
    std::istringstream s(read_file(out));
    for (std::string l; std::getline(s, l);) {
      // Only the first match is kept. The added space makes a marker with no text after it still
      // count as found, and ends the first word for callers that cut there: "TEST-SCRIPT
      // first-paint 812.3" becomes "812.3 ".
      if (auto at = l.find(marker); at != std::string::npos && line.empty()) line = l.substr(at + marker.size()) + " ";
    }
    if (!line.empty()) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Comes after the program is killed and reaped, since its home and output lie in this folder.
  fs::remove_all(root);
  // Without a report in time this is an empty text and -1, which callers must check before using
  // the figure.
  return {line, ms};
}

// First paint of the real page: the page's first animation frame after
// React's first render into #root (the "checking" view), reported by a
// test-build script. Its baseline is the scripted fixture page's report,
// a page with no framework, measured in the same run.
void bench_first_paint(double fixture_ms) {
  // Kept beside run_page's folder and not in it, because run_page wipes that folder at the start
  // of each call.
  const fs::path script = fs::temp_directory_path() / ("orbana-first-paint-" + std::to_string(::getpid()) + ".js");
  // If the root already has a child, the next frame is reported straight away; otherwise an
  // observer waits for the first child and disconnects, so there is one report per start.
  std::ofstream(script) << R"JS((() => {
  const root = document.getElementById("root");
  const say = (t) => window.webkit.messageHandlers.orbanaTest.postMessage("say:" + t);
  const painted = () => requestAnimationFrame(() => say("first-paint " + performance.now().toFixed(1)));
  if (root.childElementCount) return painted();
  new MutationObserver((_, o) => { if (root.childElementCount) { o.disconnect(); painted(); } })
    .observe(root, { childList: true });
})();)JS";
  double best = 0, sum = 0;
  std::string in_page;
  const int runs = 3;
  for (int i = 0; i < runs; ++i) {
    auto [text, ms] = run_page("", ORBANA_INSTALLER_REAL_PACKAGE_DIR, script.string(), "TEST-SCRIPT first-paint ");
    if (ms < 0) {
      std::puts("first paint: no report");
      fs::remove(script);
      return;
    }
    // The first run sets the value outright, as a minimum against the initial 0 would stay 0.
    best = i == 0 ? ms : std::min(best, ms);
    sum += ms;
    // Takes the text up to the first space and joins the runs, giving for example "812.3, 790.1,
    // 801.5".
    in_page += (in_page.empty() ? "" : ", ") + text.substr(0, text.find(' '));
  }
  fs::remove(script);
  std::printf("start to first paint of the real page     %8.1f ms mean of %d, best %.1f   (page clock at that frame:"
              " %s ms; fixture page report %.1f ms, ratio %.2fx)\n",
              sum / runs, runs, best, in_page.c_str(), fixture_ms, fixture_ms > 0 ? (sum / runs) / fixture_ms : 0.0);
}

void bench_page() {
  if (!std::getenv("DISPLAY")) {
    std::puts("page round trips and cold start: skipped (no DISPLAY; run under xvfb-run -a)");
    return;
  }
  // The order matters: the first start may have to read the program from disk, while the second
  // finds it cached. The second is the fairer baseline for first paint, whose runs also come after
  // earlier starts.
  auto [cold_line, cold_ms] = run_page("");
  auto [warm_line, warm_ms] = run_page("");
  std::printf("cold start to the page script's report   %8.1f ms   (second start %.1f ms)\n", cold_ms, warm_ms);
  bench_first_paint(warm_ms);
  auto [line, ms] = run_page("bench=300");
  // A run that timed out leaves an empty text, which is not JSON, so it ends here as "no report".
  auto j = parse_json(line);
  if (!j || !j->contains("bench")) {
    std::puts("page round trips: no report");
    return;
  }
  const Json& b = (*j)["bench"];
  const double base = b["baseline"]["mean"].get<double>();
  for (const char* k : {"sync", "async"}) {
    const double mean = b[k]["mean"].get<double>();
    // The page clock counts whole milliseconds, so the baseline mean of very quick promises can
    // come out as 0; the ratio is then printed as 0 to avoid a division by zero.
    std::printf("page -> C++ -> page round trip (%-5s)   mean %6.3f ms  p50 %g ms  p99 %g ms (page clock: whole ms)"
                "   (in-page promise mean %.4f ms, ratio %.0fx)\n",
                k, mean, b[k]["p50"].get<double>(), b[k]["p99"].get<double>(), base, base > 0 ? mean / base : 0.0);
  }
}

}  // namespace

// The first two parts need no display, so their figures are printed even where the page part is
// skipped.
int main() {
  bench_decode();
  bench_dispatch();
  bench_page();
}
