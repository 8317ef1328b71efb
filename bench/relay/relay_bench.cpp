// Chunk latency from an agent CLI to a browser: the real orbana-server
// running the timestamped producer as its Claude CLI, beside bare relays on
// the same transport (the producer's stdout line -> one WebSocket frame,
// nothing in between), in the same run. One measuring client process per
// stream, with the kernel's default socket buffers; 1 stream, then 20 and
// 50 at once, relay and server taking turns for a few rounds so a change in
// the machine's load falls on both. Prints p50/p99 per side (the median
// stream's p50, the worst stream's p99), their ratios, the CPU each side
// spent per chunk, chunks lost, clients whose connection was ended before
// their last chunk, and the server's threads (/proc/<pid>/task) idle and at
// their peak while the runs stream.
//
//   bench_relay [chunks per stream = 1000] [rounds = 3] [stream counts = 1,20,50]
//   BENCH_SERVER_BIN=<path> bench_relay ...   measures another server build
//   bench_relay client <port> <target> <chunks> <out file>   (internal)

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "base/json.h"
#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
#include "platform/child_session.h"
#include "platform/process.h"
#include "ws/test_ws_client.h"

namespace fs = std::filesystem;
using namespace orbana;
using namespace std::chrono_literals;

namespace {

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The producers' stamps in a frame, "@<ns>;" each: one per chunk, or
// several when the server merged the text of chunks that waited for a
// slow client.
std::vector<long long> stamps(const std::string& frame) {
  std::vector<long long> out;
  for (auto at = frame.find('@'); at != std::string::npos; at = frame.find('@', at + 1)) {
    char* end = nullptr;
    const long long v = std::strtoll(frame.c_str() + at + 1, &end, 10);
    if (end != nullptr && *end == ';') out.push_back(v);
  }
  return out;
}

// Exit status of a client whose connection the server ended before every
// chunk arrived.
constexpr int kCutOff = 3;

// Client mode: reads frames until `chunks` stamps arrived, the server ends
// the connection, or 10 s of silence, and writes each latency in
// microseconds to `out`.
int client_main(std::uint16_t port, const std::string& target, long chunks, const std::string& out) {
  ws::testing::WsTestClient::Options options;
  options.timeout = 10000ms;
  ws::testing::WsTestClient c(port, target, options);
  if (c.status() != 101) return 2;
  std::ofstream f(out);
  for (long got = 0; got < chunks;) {
    auto m = c.next();
    if (!m) return c.ended() ? kCutOff : 0;
    const bool relevant = target.starts_with("/relay") || m->find("\"agent_output_chunk\"") != std::string::npos;
    if (!relevant) continue;
    const long long now = now_ns();
    for (long long ts : stamps(*m)) {
      f << (now - ts) / 1000.0 << "\n";
      ++got;
    }
  }
  return 0;
}

pid_t spawn_self(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  static std::string self = fs::read_symlink("/proc/self/exe").string();
  argv.push_back(self.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(self.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

struct Figures {
  std::vector<double> p50, p99;
  long received = 0;
  int cut_off = 0;  // clients whose connection ended early
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Threads of process `pid` now; 0 when it is gone.
int thread_count(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// The most threads `pid` had while this object lived, sampled every 10 ms.
class ThreadPeak {
 public:
  explicit ThreadPeak(pid_t pid)
      : sampler_([this, pid] {
          while (!stop_.load()) {
            peak_.store(std::max(peak_.load(), thread_count(pid)));
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~ThreadPeak() { stop(); }
  int stop() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread sampler_;
};

// Starts one client process per target; `go` starts the streams once every
// client is connected; gathers what they measured.
template <typename Go>
Figures measure(std::uint16_t port, const std::vector<std::string>& targets, long chunks, const fs::path& dir, Go go) {
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    pids.push_back(spawn_self({"client", std::to_string(port), targets[i], std::to_string(chunks),
                               (dir / ("lat" + std::to_string(i))).string()}));
  }
  std::this_thread::sleep_for(500ms);  // every client connected
  go();
  Figures f;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCutOff) ++f.cut_off;
    std::ifstream in(dir / ("lat" + std::to_string(i)));
    std::vector<double> lat;
    for (double v; in >> v;) lat.push_back(v);
    f.received += static_cast<long>(lat.size());
    f.p50.push_back(pct(lat, 0.50));
    f.p99.push_back(pct(lat, 0.99));
  }
  return f;
}

// Streams one run may measure at once: each relay stream holds a worker for
// its whole length.
constexpr int kMaxStreams = 100;

// The bare relay: each connection to /relay runs one producer, once go()
// is called (as the server's runs start only when their messages are
// posted, after every client connected), and sends each of its lines as
// one frame.
class Relay {
 public:
  Relay() : pool_(static_cast<std::size_t>(kMaxStreams), "relay") {
    router_.get("/relay", [this](http::RequestContext& ctx) {
      auto ws = ctx.upgrade_websocket();
      if (!ws) return;
      auto conn = *ws;
      conn->start([](std::string) {}, [] {});
      {
        std::unique_lock lk(mu_);
        const int seen = generation_;
        ++waiting_;
        arrived_.notify_all();
        const bool started = go_.wait_for(lk, 30s, [&] { return generation_ != seen; });
        --waiting_;
        if (!started) return;
      }
      platform::ProcessSpec launch;
      launch.program = PRODUCER_BIN;
      launch.pipe_stdout = true;
      auto p = platform::spawn(launch);
      if (!p) return;
      platform::ChildSession session(*p, {});
      platform::ChildSession::Handlers handlers;
      handlers.on_stdout = [&](std::string_view line) {
        return conn->send_text(std::make_shared<const std::string>(line));
      };
      ignore_error(session.run(handlers), "the client side counts what arrived");
    });
    http::ServerOptions so;
    so.dispatch = [this](std::function<void()> fn) { return pool_.submit(std::move(fn)); };
    server_ = std::make_unique<http::Server>(router_, so);
    if (auto st = server_->listen("127.0.0.1", 0); !st) {
      std::fprintf(stderr, "listen: %s\n", st.error().message().c_str());
    }
  }
  std::uint16_t port() const { return server_->port(); }
  // Starts the producers of every connection waiting, once `streams` of
  // them are (or 10 s have passed), so a client that connected late under
  // load still gets its whole stream.
  void go(int streams) {
    std::unique_lock lk(mu_);
    arrived_.wait_for(lk, 10s, [&] { return waiting_ >= streams; });
    ++generation_;
    go_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable go_;
  std::condition_variable arrived_;
  int generation_ = 0;
  int waiting_ = 0;  // connections waiting for go()
  TaskPool pool_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

// The real server on a migrated SQLite file, the producer as the Claude CLI
// of every agent role.
class RealServer {
 public:
  explicit RealServer(fs::path root) : root_(std::move(root)) {
    const fs::path data = root_ / "data";
    fs::create_directories(data / "sqlite");
    fs::create_directories(root_ / "web");
    std::ofstream(root_ / "web" / "index.html") << "<html></html>";
    const std::string db = (data / "sqlite" / "orbana.db").string();
    const std::string migrate = std::string(MIGRATE_BIN) + " up --db " + db + " --dir " + ORBANA_SOURCE_DIR +
                                "/sql-change/v1.0.0/sqlite >/dev/null 2>&1";
    if (std::system(migrate.c_str()) != 0) std::fprintf(stderr, "migrate failed\n");
    std::ofstream(root_ / "config.yaml") << "server:\n  port: 0\n  mode: release\ndata:\n  base_path: " << data.string()
                                         << "\ndatabase:\n  type: sqlite\n  path: " << db
                                         << "\nredis:\n  addr: 127.0.0.1:1\nagent_assets:\n  base_path: "
                                         << (data / "assets").string()
                                         << "\nagent_config:\n  data_dir: " << (data / "configs").string()
                                         << "\nreporter:\n  enabled: false\nlogging:\n  level: info\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(root_.c_str());
      std::freopen((root_ / "stdout").c_str(), "w", stdout);
      std::freopen((root_ / "stderr").c_str(), "w", stderr);
      const char* bin = std::getenv("BENCH_SERVER_BIN");  // another build of the server, for a before/after
      if (bin == nullptr) bin = SERVER_BIN;
      ::execl(bin, bin, "-config", (root_ / "config.yaml").c_str(), nullptr);
      _exit(127);
    }
    const std::regex listening(R"(Starting server[^\n]*"port": (\d+))");
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      std::ifstream in(root_ / "stdout");
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string out = ss.str();
      std::smatch m;
      if (std::regex_search(out, m, listening)) {
        port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    const Json base = api("POST", "/base-agents",
                          Json{{"name", "producer"}, {"type", "claude_code"}, {"cliPath", PRODUCER_BIN}, {"apiToken", "sk-bench"}});
    const std::string base_id = base.value("id", "");
    api("PUT", "/base-agents/" + base_id + "/default");
    Json ids = Json::array();
    for (const auto& role : api("GET", "/agents")) ids.push_back(role["id"]);
    api("POST", "/agents/batch-update-base-agent", Json{{"agentIds", ids}, {"baseAgentId", base_id}});
    fs::create_directories(root_ / "project");
    project_ = api("POST", "/projects", Json{{"name", "Bench"}, {"localPath", (root_ / "project").string()}})
                   .value("id", "");
  }
  ~RealServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string new_thread(int i) {
    return api("POST", "/threads/project/" + project_, Json{{"name", "t" + std::to_string(i)}}).value("id", "");
  }
  void post(const std::string& thread) { api("POST", "/messages/thread/" + thread, Json{{"content", "go"}}); }
  // Lines of the server's standard output that hold `text`.
  std::size_t count_logged(const std::string& text) const {
    std::ifstream in(root_ / "stdout");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  Json api(const std::string& method, const std::string& path, const Json& body = Json()) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path;
    req.headers.add("Content-Type", "application/json");
    if (!body.is_null()) req.body = dump_json(body);
    req.timeout = 10s;
    auto r = http::fetch(req);
    if (!r || r->status >= 300) {
      std::fprintf(stderr, "%s %s failed\n", method.c_str(), path.c_str());
      return Json::object();
    }
    auto j = parse_json(r->body);
    return j ? *j : Json::object();
  }

  fs::path root_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string project_;
};

// CPU seconds (user + system) process `pid` has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One side of a round: what its clients measured and the CPU its process
// spent meanwhile.
struct Side {
  Figures figures;
  double cpu = 0;
};

// The figures the targets name: the median of the streams' p50 and the
// worst stream's p99.
double median_p50(const Figures& f) { return pct(f.p50, 0.5); }
double worst_p99(const Figures& f) { return f.p99.empty() ? 0 : *std::max_element(f.p99.begin(), f.p99.end()); }

void report_round(int round, int streams, long chunks, const Side& relay, const Side& server) {
  const double rp50 = median_p50(relay.figures), sp50 = median_p50(server.figures);
  const double rp99 = worst_p99(relay.figures), sp99 = worst_p99(server.figures);
  const double sent = static_cast<double>(streams * chunks);
  std::printf("  round %d  relay p50 %8.1f us p99 %9.1f us | server p50 %8.1f us p99 %9.1f us | ratio p50 %5.2fx "
              "p99 %5.2fx | cpu/chunk relay %5.1f us server %5.1f us | lost relay %ld server %ld | cut off relay %d "
              "server %d\n",
              round, rp50, rp99, sp50, sp99, rp50 > 0 ? sp50 / rp50 : 0, rp99 > 0 ? sp99 / rp99 : 0,
              relay.cpu / sent * 1e6, server.cpu / sent * 1e6, streams * chunks - relay.figures.received,
              streams * chunks - server.figures.received, relay.figures.cut_off, server.figures.cut_off);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string(argv[1]) == "client") {
    if (argc < 6) return 2;
    return client_main(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], std::atol(argv[4]), argv[5]);
  }
  const long chunks = argc > 1 ? std::atol(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<int> stream_counts;
  for (std::stringstream list(argc > 3 ? argv[3] : "1,20,50"); list.good();) {
    std::string item;
    std::getline(list, item, ',');
    if (const int n = std::atoi(item.c_str()); n > 0) stream_counts.push_back(std::min(n, kMaxStreams));
  }
  ::setenv("RELAY_CHUNKS", std::to_string(chunks).c_str(), 1);
  char tmpl[] = "/tmp/orbana-relay-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);

  Relay relay;
  RealServer server(dir / "server");
  std::printf("%ld chunks per stream, 1 ms apart; relay and server take turns, %d rounds; %u hardware threads\n",
              chunks, rounds, std::thread::hardware_concurrency());
  std::this_thread::sleep_for(1s);  // start-up work settles
  const int idle_threads = thread_count(server.pid());
  int threads_made = 0;
  for (int streams : stream_counts) {
    std::printf("%d stream%s\n", streams, streams == 1 ? "" : "s at once");
    std::vector<double> p50_ratios, p99_ratios;
    long lost = 0;
    int cut_off = 0;
    int peak_threads = 0;
    for (int round = 1; round <= rounds; ++round) {
      Side r, s;
      std::vector<std::string> relay_targets(static_cast<std::size_t>(streams), "/relay");
      const double relay_cpu = cpu_seconds(::getpid());
      r.figures = measure(relay.port(), relay_targets, chunks, dir, [&] { relay.go(streams); });
      r.cpu = cpu_seconds(::getpid()) - relay_cpu;

      std::vector<std::string> threads, server_targets;
      for (int i = 0; i < streams; ++i) {
        threads.push_back(server.new_thread(threads_made++));
        server_targets.push_back("/api/v1/ws?threadId=" + threads.back());
      }
      ThreadPeak peak(server.pid());
      const double server_cpu = cpu_seconds(server.pid());
      s.figures = measure(server.port(), server_targets, chunks, dir, [&] {
        for (const auto& t : threads) server.post(t);
      });
      s.cpu = cpu_seconds(server.pid()) - server_cpu;
      peak_threads = std::max(peak_threads, peak.stop());

      report_round(round, streams, chunks, r, s);
      p50_ratios.push_back(median_p50(s.figures) / std::max(1e-9, median_p50(r.figures)));
      p99_ratios.push_back(worst_p99(s.figures) / std::max(1e-9, worst_p99(r.figures)));
      lost += streams * chunks - s.figures.received;
      cut_off += s.figures.cut_off;
    }
    std::sort(p50_ratios.begin(), p50_ratios.end());
    std::sort(p99_ratios.begin(), p99_ratios.end());
    std::printf("  ratios over the rounds (min/median/max): p50 %.2f/%.2f/%.2fx  p99 %.2f/%.2f/%.2fx; server lost %ld, "
                "cut off %d clients\n",
                p50_ratios.front(), pct(p50_ratios, 0.5), p50_ratios.back(), p99_ratios.front(), pct(p99_ratios, 0.5),
                p99_ratios.back(), lost, cut_off);
    std::printf("  server threads idle %d, peak while streaming %d (+%d)\n", idle_threads, peak_threads,
                peak_threads - idle_threads);
  }
  std::printf("server log lines \"WebSocket client cut off\": %zu\n", server.count_logged("WebSocket client cut off"));
  fs::remove_all(dir);
  return 0;
}
