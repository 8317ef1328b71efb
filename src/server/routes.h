#pragma once
// The router as the server mounts it:
//   1. middleware: crash recovery, CORS, request logging;
//   2. GET "/health", GET "/api/v1/system/version", GET "/ready";
//   3. the "/api/v1" group, filled by the API handlers in their order;
//   4. the web client: "/assets/*filepath", "/favicon.svg", "/favicon.ico"
//      (GET and HEAD), and "web/index.html" for every request without a route;
//   5. the body limits, and the CORS refusal made from a request's head too
//      (before its body is read).

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/system_routes.h"
#include "base/error.h"
#include "db/database.h"
#include "http/middleware.h"
#include "http/origin.h"
#include "http/router.h"
#include "log/logger.h"
#include "server/router_mode.h"

namespace orbana::server {

struct RouterSetup {
  RouterMode mode = RouterMode::Debug;
  api::BuildInfo build;
  // `server.allowed_origins`: browser origins accepted besides the server's
  // own and loopback ones.
  std::vector<std::string> allowed_origins;
  // The Host and Origin rules of `server.*`; when unset, one listening on
  // loopback with allowed_origins above.
  std::shared_ptr<const http::AccessPolicy> access{};
  // The web client's folder, relative to the working folder.
  std::filesystem::path web_root = "web";
  // Adds every API handler's routes to the "/api/v1" group, in order.
  std::function<void(http::RouteGroup&)> mount_api;
  // Debug mode lists each route mounted here; standard output when unset.
  std::function<void(std::string_view)> print;
  // Crash reports; standard error when unset.
  std::function<void(std::string_view)> crash_report;
  // The body every request may carry (unlimited when unset), and the
  // routes whose content needs another limit.
  std::uint64_t body_limit = UINT64_MAX;
  struct BodyLimit {
    const char* method;
    const char* pattern;  // as mounted, "/api/v1/..."
    std::uint64_t bytes;
    // The route's own answer for a larger body; 413 when unset.
    std::optional<http::HeadRefusal> too_large{};
  };
  std::vector<BodyLimit> body_limits{};
};

// Mounts everything in the order above. Fails when the routes clash.
Status setup_router(http::Router& router, log::Logger& logger, db::Database& db, const RouterSetup& setup);

// The request log entry: "HTTP Request" with method, path, query (secrets
// redacted), status, latency and client_ip; info below status 400, error
// from 400 up.
void log_request(log::Logger& logger, const http::RequestLogEntry& entry);

}  // namespace orbana::server
