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
#include <string>
#include <string_view>

#include "base/outside_slots.h"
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
};

class SandboxHandler {
 public:
  // Each forward holds an HTTP worker until its answer is through, so it
  // takes a slot of `waits` first: every preview shares the one key
  // "preview", each with the preview's id as its peer. Past the preview's
  // own share: 503 "too many requests to this preview"; past the share of
  // all previews: "too many requests to previews"; past the total of every
  // kind: the total's text (outside_slot.h). `waits` must outlive the
  // handler.
  SandboxHandler(sandbox::SandboxService& svc, OutsideSlots& waits, ProxyOptions proxy = {})
      : svc_(svc), waits_(waits), proxy_(proxy) {}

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
  OutsideSlots& waits_;
  const ProxyOptions proxy_;
  std::string prefix_;  // "/api/v1/sandbox"
};

}  // namespace orbana::api
