#pragma once
// The /sandbox routes: project previews started, listed, inspected, read,
// stopped, the Docker Engine asked after, and each preview reached through
// the server at /api/v1/sandbox/:id/proxy/*path.
//
// The forwarding route sends the request on to the preview's loopback port
// (method, the decoded path below the forwarding path escaped again, raw
// query, body bytes, headers but the hop-by-hop ones) and streams the
// preview's answer back as it is, redirects included: a Location on the
// preview's own origin is turned into the forwarding path, any other is
// left for the browser.
//
// What a preview serves is somebody else's code and never acts with the
// API's authority: every forwarded answer carries a sandbox policy, so a
// page opened through the server runs with an origin of its own ("null"),
// which the API refuses and only the forwarding route accepts.
//
// A preview cannot wedge the server: forwards hold a worker each, so only
// a few run at once per preview and in all (one more is answered 503 at
// once); an answer that has not begun within the head limit is answered
// 502; a browser that goes away ends its forward.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/router.h"
#include "service/sandbox/sandbox_service.h"

namespace orbana::api {

// The forwarding route's pattern, as the router names it.
inline constexpr std::string_view kSandboxProxyRoute = "/api/v1/sandbox/:id/proxy/*path";

// Every forwarded answer carries it: scripts, forms, pop-ups, dialogs and
// downloads work, but the document's origin is opaque.
inline constexpr std::string_view kPreviewSandboxPolicy =
    "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads";

struct ProxyOptions {
  // The preview's status and headers must arrive within this, or the
  // browser gets 502 "failed to connect to sandbox".
  std::chrono::milliseconds head_timeout{30000};
  // Forwards under way at once for one preview and for all of them. Each
  // holds an HTTP worker until its answer is through, so these stay well
  // below the workers; a browser opens at most 6 connections to a host.
  std::size_t per_preview = 8;
  std::size_t total = 16;
};

// Counts forwards under way, per preview and in all.
class ForwardSlots {
 public:
  ForwardSlots(std::size_t per_preview, std::size_t total) : per_preview_(per_preview), total_(total) {}

  // A slot held until the returned handle goes; null when the preview or
  // the whole proxy is at its limit. The handle may outlive this object.
  std::shared_ptr<void> take(const Uuid& preview);

 private:
  struct Counts {
    std::mutex mu;
    std::map<Uuid, std::size_t> per_preview;
    std::size_t total = 0;
  };
  std::size_t per_preview_;
  std::size_t total_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

class SandboxHandler {
 public:
  explicit SandboxHandler(sandbox::SandboxService& svc, ProxyOptions proxy = {})
      : svc_(svc), proxy_(proxy), slots_(proxy.per_preview, proxy.total) {}

  SandboxHandler(const SandboxHandler&) = delete;
  SandboxHandler& operator=(const SandboxHandler&) = delete;

  // Opens /sandbox on the /api/v1 group. The handler must outlive the router.
  void register_routes(http::RouteGroup& api);

  void list_servers(http::RequestContext& ctx);
  void run_project(http::RequestContext& ctx);
  void check_docker(http::RequestContext& ctx);
  void get_server(http::RequestContext& ctx);
  void get_logs(http::RequestContext& ctx);
  void stop_server(http::RequestContext& ctx);
  void get_preview_by_thread(http::RequestContext& ctx);
  void proxy_sandbox(http::RequestContext& ctx);

 private:
  sandbox::SandboxService& svc_;
  const ProxyOptions proxy_;
  ForwardSlots slots_;
  std::string prefix_;  // "/api/v1/sandbox"
};

// True for the headers that belong to one connection and are never
// forwarded: Connection and those it names, Keep-Alive, Transfer-Encoding,
// TE, Trailer, Upgrade and Proxy-*.
bool is_hop_by_hop(std::string_view name, const http::Headers& headers);

// A preview's Location as the browser should get it: one on the preview's
// own origin (an absolute path, or http to a loopback host at `port`) moves
// below `forward_base` ("/api/v1/sandbox/<id>/proxy"); a relative one, or
// one that leaves the preview, is kept.
std::string forward_location(std::string_view location, int port, std::string_view forward_base);

}  // namespace orbana::api
