// Requests per second and 99th-percentile latency of the server's HTTP path
// under wrk on loopback: GET /health (answered on the I/O thread), a GET
// without a body and a JSON echo under /api/v1 (on the worker pool), all
// behind the real middleware (recovery, CORS, request logging) on the real
// transport and worker pool. Request log entries are encoded in full and
// written to /dev/null.
//
//   bench_http [seconds=5] [connections=64] [wrk threads=2] [only]
//
// With `only`, just the targets whose name contains it run (to count one
// route's instructions under callgrind: `callgrind_control -z` as its wrk
// starts, `-d` as it ends).
//
// Needs wrk on PATH (Debian package "wrk"). Prints figures only.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "db/store.h"
#include "http/server.h"
#include "log/logger.h"
#include "server/build_info.h"
#include "server/routes.h"
#include "common/http_fixture.h"
#include "common/wrk_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace orbana;
using bench::run_wrk;
using bench::WrkResult;

}  // namespace

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "5";
  const std::string connections = argc > 2 ? argv[2] : "64";
  const std::string threads = argc > 3 ? argv[3] : "2";
  const std::string only = argc > 4 ? argv[4] : "";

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

  auto logger = bench::discarding_logger();

  http::Router router;
  server::RouterSetup setup = bench::release_setup(dir / "web");
  setup.mount_api = [](http::RouteGroup& api) {
    api.post("/echo", [](http::RequestContext& ctx) {
      auto body = parse_json(ctx.request().body);
      if (!body) {
        ctx.response().set_json(400, Json{{"error", body.error().message()}});
        return;
      }
      ctx.response().set_json(200, *body);
    });
    // A read without a body, answered on the worker pool as a stored
    // record's read is.
    api.get("/echo", [](http::RequestContext& ctx) { ctx.response().set_json(200, Json{{"ok", true}}); });
  };
  if (auto st = server::setup_router(router, *logger, **db, setup); !st) {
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
      {"GET /api/v1/echo (worker)", {}, base + "/api/v1/echo"},
      {"POST /api/v1/echo (JSON)", {"-s", script.string()}, base + "/api/v1/echo"},
  };
  for (const auto& t : targets) {
    if (!only.empty() && std::string_view(t.name).find(only) == std::string_view::npos) continue;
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
