#pragma once
// The /sandbox routes: project previews started, listed, inspected, read,
// stopped, the Docker Engine asked after, and each preview reached through
// the server at /api/v1/sandbox/:id/proxy/*path.
//
// The forwarding route sends the request on to the preview's loopback port
// as it came (method, raw path below the forwarding path, raw query, body
// bytes, headers but the hop-by-hop ones) and streams the preview's final
// answer back. Connecting has 5 seconds; an answer silent for 5 minutes is
// ended, so a dead preview cannot hold a worker for good.

#include <string>

#include "http/router.h"
#include "service/sandbox/sandbox_service.h"

namespace orbana::api {

class SandboxHandler {
 public:
  explicit SandboxHandler(sandbox::SandboxService& svc) : svc_(svc) {}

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
  std::string prefix_;  // "/api/v1/sandbox"
};

// True for the headers that belong to one connection and are never
// forwarded: Connection and those it names, Keep-Alive, Transfer-Encoding,
// TE, Trailer, Upgrade and Proxy-*.
bool is_hop_by_hop(std::string_view name, const http::Headers& headers);

}  // namespace orbana::api
