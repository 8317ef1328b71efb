#pragma once
// For the HTTP benchmarks: a router served on loopback by the real
// transport, its handlers on a worker pool of their own as the server runs
// them, and a client call that ends the run on anything but a 200.
// Header-only; each benchmark is its own small program.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/executor.h"
#include "http/client.h"
#include "http/router.h"
#include "http/server.h"

namespace orbana::bench {

struct Served {
  http::Router router;
  std::unique_ptr<TaskPool> pool;
  std::unique_ptr<http::Server> server;
  std::string base;  // "http://127.0.0.1:<port>"

  // Listens on an ephemeral loopback port with `workers` handler threads;
  // exits the program when it cannot.
  void start(std::size_t workers = 4) {
    pool = std::make_unique<TaskPool>(workers, "http");
    server = std::make_unique<http::Server>(
        router, http::ServerOptions{.dispatch = [p = pool.get()](std::function<void()> fn) {
          return p->submit(std::move(fn));
        }});
    if (auto listening = server->listen("127.0.0.1", 0); !listening) {
      std::fprintf(stderr, "listen: %s\n", listening.error().message().c_str());
      std::exit(1);
    }
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  void stop() {
    server->shutdown(std::chrono::seconds(5));
    pool->shutdown();
  }
  std::string url(std::string_view path) const { return base + std::string(path); }

  // The bare baseline: `method path` answers a fixed copy of `body`, with
  // no middleware and no handler work in between.
  void answer_fixed(std::string_view method, std::string_view path, std::string body,
                    std::string content_type = "application/json; charset=utf-8") {
    router.handle(method, path, [body = std::move(body), content_type = std::move(content_type)](http::RequestContext& c) {
      c.response().set_data(200, content_type, body);
    });
  }
};

// The body of a 200 answer to `method url` with a JSON `body`; anything
// else ends the program.
inline std::string fetch_ok(const std::string& url, const std::string& method = "GET", const std::string& body = {}) {
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  if (!body.empty()) req.headers.set("Content-Type", "application/json");
  req.timeout = std::chrono::seconds(120);
  auto r = http::fetch(req);
  if (!r || r->status != 200) {
    std::fprintf(stderr, "%s %s: %s\n", method.c_str(), url.c_str(),
                 r ? ("status " + std::to_string(r->status) + ": " + r->body).c_str() : r.error().message().c_str());
    std::exit(1);
  }
  return std::move(r->body);
}

}  // namespace orbana::bench
