/*
 * Fills a router with the server's middleware, built-in routes, web client pages and body limits,
 * and writes the request log entries. A request passes crash recovery first, then the origin
 * check, then the request logger, and last its handler. Both log paths, the logger middleware and
 * the origin check's refusals, end in log_request, so their entries look the same. The middleware
 * keeps a reference to the logger, which must therefore outlive the router.
 */
#include "server/routes.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "api/sandbox_handler.h"
#include "api/web_routes.h"
#include "http/origin.h"

namespace orbana::server {

namespace {

void write_stdout(std::string_view text) {
  // A write may take only part of the text, so the loop goes on with the rest; an error or a zero
  // count gives the rest up.
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Must equal the number of router.use calls in setup_router; the route's own handler is added for
// the printed count, 3 + 1 = 4.
constexpr std::size_t kMiddlewareCount = 3;

// What a built-in route's handler may do while it answers.
enum class Work : std::uint8_t { MayBlock, FromMemory };

// The web client's files: no page of another site may frame them and have
// the user click through them.
http::Handler own_page(http::Handler handler) {
  return [handler = std::move(handler)](http::RequestContext& ctx) {
    // Set before the wrapped handler runs, so its error answers carry the header too, such as the
    // 404 for a missing favicon.
    ctx.response().headers.set("Content-Security-Policy", "frame-ancestors 'self'");
    handler(ctx);
  };
}

}  // namespace

void log_request(log::Logger& logger, const http::RequestLogEntry& e) {
  const std::string query = http::redact_secret_query(e.query);
  const log::Field fields[] = {
      log::str("method", e.method),  log::str("path", e.path),         log::str("query", query),
      log::i64("status", e.status), log::dur("latency", e.latency), log::str("client_ip", e.client_ip),
  };
  logger.log(e.status < 400 ? log::Level::Info : log::Level::Error, "HTTP Request", fields,
             std::source_location::current());
}

Status setup_router(http::Router& router, log::Logger& logger, db::Database& db, const RouterSetup& s) {
  const bool debug = s.mode == RouterMode::Debug;
  const auto print = s.print ? s.print : std::function<void(std::string_view)>(write_stdout);
  const auto add = [&](const char* method, const char* path, const char* name, http::Handler h,
                       Work work = Work::MayBlock) {
    if (work == Work::FromMemory) {
      router.handle_nonblocking(method, path, std::move(h));
    } else {
      router.handle(method, path, std::move(h));
    }
    if (!debug) return;
    char line[256];
    std::snprintf(line, sizeof line, "[ORBANA-debug] %-6s %-25s --> %s (%zu handlers)\n", method, path, name,
                  kMiddlewareCount + 1);
    print(line);
  };

  // Mounted first so that it encloses the rest, and a throw from later middleware or a handler
  // ends here.
  router.use(http::recovery({.debug = debug, .report = s.crash_report}));
  auto access = s.access ? s.access
                         : std::make_shared<const http::AccessPolicy>(
                               http::AccessSettings{.server_host = "127.0.0.1", .allowed_origins = s.allowed_origins});
  const http::OriginCheck origin_allowed = [access](std::string_view origin, std::string_view host) {
    return access->origin_allowed(origin, host);
  };
  // A preview's page runs sandboxed (no origin of its own) and still loads
  // its own files through the forwarding route.
  const http::CorsOptions cors{
      .sandboxed_routes = {std::string(api::kSandboxProxyRoute)},
      .guarded_prefix = "/api/v1",
      .listed_origin = [access](std::string_view origin) { return access->origin_listed(origin); },
      .log_refusal = [&logger](const http::RequestLogEntry& e) { log_request(logger, e); }};
  // This runs ahead of the request logger, so a refused request never gets there; log_refusal
  // writes its entry instead.
  router.use(http::cors_middleware(origin_allowed, cors));
  router.check_heads(http::cors_head_check(origin_allowed, cors));
  router.use(http::request_logger([&logger](const http::RequestLogEntry& e) { log_request(logger, e); }));

  // The transport need not hand these to a worker.
  add("GET", "/health", "api.health", api::health_handler(s.build), Work::FromMemory);
  add("GET", "/api/v1/system/version", "api.version", api::version_handler(s.build), Work::FromMemory);
  add("GET", "/ready", "api.ready", api::ready_handler(db));

  http::RouteGroup v1 = router.group("/api/v1");
  // These routes bypass add, so the debug listing leaves them out.
  if (s.mount_api) s.mount_api(v1);

  const http::Handler index = own_page(api::index_fallback(s.web_root / "index.html"));
  for (const char* method : {"GET", "HEAD"}) {
    add(method, "/assets/*filepath", "api.assets", own_page(api::assets_handler(s.web_root / "assets", index)));
    add(method, "/favicon.svg", "api.favicon", own_page(api::file_handler(s.web_root / "favicon.svg")));
    add(method, "/favicon.ico", "api.favicon", own_page(api::file_handler(s.web_root / "favicon.ico")));
  }
  router.no_route(index);

  router.set_default_body_limit(s.body_limit);
  for (const auto& limit : s.body_limits) router.limit_body(limit.method, limit.pattern, limit.bytes, limit.too_large);
  // No mount call above is checked; a clash of routes shows up only here.
  return router.status();
}

}  // namespace orbana::server
