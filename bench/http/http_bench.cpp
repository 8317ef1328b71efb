// Requests per second and 99th-percentile latency of the server's HTTP path
// under wrk on loopback: GET /health and a JSON echo under /api/v1, both
// behind the real middleware (recovery, CORS, request logging) on the real
// transport and worker pool. Request log entries are encoded in full and
// written to /dev/null.
//
//   bench_http [seconds=5] [connections=64] [wrk threads=2]
//
// Needs wrk on PATH (Debian package "wrk"). Prints figures only.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "db/store.h"
#include "http/server.h"
#include "log/logger.h"
#include "server/build_info.h"
#include "server/routes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace orbana;

struct WrkResult {
  double requests_per_sec = 0;
  std::string p50, p99;
  std::string errors;  // non-2xx and socket errors as wrk reports them
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

WrkResult run_wrk(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<char*> argv{const_cast<char*>("wrk")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "wrk", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  WrkResult r;
  if (rc != 0) {
    std::fprintf(stderr, "cannot start wrk (install the Debian package \"wrk\")\n");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string text = slurp(out);
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.requests_per_sec = std::stod(m[1]);
  if (std::regex_search(text, m, std::regex(R"(\n\s+50%\s+(\S+))"))) r.p50 = m[1];
  if (std::regex_search(text, m, std::regex(R"(\n\s+99%\s+(\S+))"))) r.p99 = m[1];
  if (std::regex_search(text, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) r.errors += "non-2xx " + m[1].str();
  if (std::regex_search(text, m, std::regex(R"(Socket errors: ([^\n]+))"))) r.errors += " socket " + m[1].str();
  if (r.requests_per_sec == 0) std::fprintf(stderr, "wrk said:\n%s\n", text.c_str());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "5";
  const std::string connections = argc > 2 ? argv[2] : "64";
  const std::string threads = argc > 3 ? argv[3] : "2";

  char tmpl[] = "/tmp/orbana-http-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;

  config::DatabaseConfig dbc;
  dbc.type = "sqlite";
  dbc.path = (dir / "orbana.db").string();
  auto db = db::new_db(dbc);
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().message().c_str());
    return 1;
  }

  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto sink = std::make_shared<log::FdSink>(null_fd, "/dev/null", true);
  log::Logger logger(log::Level::Info, {{sink, log::Encoding::Text, true}}, sink);

  http::Router router;
  server::RouterSetup setup;
  setup.mode = server::RouterMode::Release;
  setup.build = server::build_info();
  setup.web_root = dir / "web";
  setup.mount_api = [](http::RouteGroup& api) {
    api.post("/echo", [](http::RequestContext& ctx) {
      auto body = parse_json(ctx.request().body);
      if (!body) {
        ctx.response().set_json(400, Json{{"error", body.error().message()}});
        return;
      }
      ctx.response().set_json(200, *body);
    });
  };
  if (auto st = server::setup_router(router, logger, **db, setup); !st) {
    std::fprintf(stderr, "routes: %s\n", st.error().message().c_str());
    return 1;
  }

  const std::size_t workers = 64;
  TaskPool pool(workers, "http");
  http::Server server(router, {.dispatch = [&pool](std::function<void()> fn) { return pool.submit(std::move(fn)); }});
  if (auto st = server.listen("127.0.0.1", 0); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().message().c_str());
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  const fs::path script = dir / "echo.lua";
  std::ofstream(script) << "wrk.method = \"POST\"\n"
                           "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                           "wrk.body = '{\"threadId\":\"0b6f3c2e-8a51-4d0e-9a63-5b1f0e7d2c41\","
                           "\"content\":\"@reviewer please check the <diff> & reply\",\"tags\":[\"a\",\"b\",3,true,null]}'\n";

  std::printf("wrk %ss, %s connections, %s threads; server: 2 I/O threads, %zu workers, %u cores\n", seconds.c_str(),
              connections.c_str(), threads.c_str(), workers, std::thread::hardware_concurrency());
  struct Target {
    const char* name;
    std::vector<std::string> extra;
    std::string url;
  };
  const Target targets[] = {
      {"GET /health", {}, base + "/health"},
      {"POST /api/v1/echo (JSON)", {"-s", script.string()}, base + "/api/v1/echo"},
  };
  for (const auto& t : targets) {
    std::vector<std::string> args{"-t", threads, "-c", connections, "-d", seconds + "s", "--latency"};
    args.insert(args.end(), t.extra.begin(), t.extra.end());
    args.push_back(t.url);
    const WrkResult r = run_wrk(args, dir / "wrk.out");
    std::printf("%-26s %10.0f req/s   p50 %-9s p99 %-9s %s\n", t.name, r.requests_per_sec, r.p50.c_str(),
                r.p99.c_str(), r.errors.c_str());
  }

  server.shutdown(std::chrono::seconds(5));
  pool.shutdown();
  (*db)->close();
  fs::remove_all(dir);
  return 0;
}
