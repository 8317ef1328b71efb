/*
 * Starts, lists and stops preview servers through the sandbox service and forwards browser traffic
 * to them. A client runs a project, gets back a url under this server's own /sandbox group, and
 * later requests to that url reach proxy_sandbox, which looks the server up by id and passes the
 * request to its local port. register_routes must run before any request is served, because it
 * sets prefix_, from which those urls are built.
 */
#include "api/sandbox_handler.h"

#include <cstdio>

#include "api/api_common.h"
#include "api/outside_slot.h"
#include "base/time.h"
#include "http/forward.h"
#include "http/middleware.h"

namespace orbana::api {
namespace {

struct RunRequest {
  std::string thread_id;
  std::string project_path;
  std::string mode;
};
// No field is required, so {} binds; run_project fills in the defaults.
const http::Binding<RunRequest> kRunBinding{"RunProjectRequest",
                                            {
                                                {"ThreadID", "threadId", &RunRequest::thread_id},
                                                {"ProjectPath", "projectPath", &RunRequest::project_path},
                                                {"Mode", "mode", &RunRequest::mode},
                                            }};

// Has no trailing slash, as it is the base onto which redirect locations are rewritten.
std::string forward_base(const std::string& prefix, const Uuid& id) { return prefix + "/" + id.to_string() + "/proxy"; }

// The slash matters to browsers: from .../proxy/ the relative link a.js resolves to
// .../proxy/a.js, while from .../proxy it would become .../a.js and miss the route.
std::string forward_path(const std::string& prefix, const Uuid& id) { return forward_base(prefix, id) + "/"; }

Json run_answer(const std::string& prefix, const sandbox::ProjectServer& s) {
  Json j = Json::object();
  j["id"] = s.id.to_string();
  j["threadId"] = s.thread_id.to_string();
  j["projectPath"] = s.project_path;
  j["mode"] = s.mode;
  j["port"] = s.port;
  // url goes through the proxy route, localUrl is the address the service reports for the server
  // itself.
  j["url"] = forward_path(prefix, s.id);
  j["localUrl"] = s.url;
  j["status"] = s.status;
  return j;
}

Json full_object(const std::string& prefix, const sandbox::ProjectServer& s) {
  Json j = run_answer(prefix, s);
  j["startedAt"] = format_rfc3339_nano(s.started_at);
  j["containerId"] = s.container_id;
  return j;
}

// Holds the same fields as run_answer except mode; a field added to one does not appear in the
// other.
Json thread_preview(const std::string& prefix, const sandbox::ProjectServer& s) {
  Json j = Json::object();
  j["id"] = s.id.to_string();
  j["threadId"] = s.thread_id.to_string();
  j["projectPath"] = s.project_path;
  j["port"] = s.port;
  j["url"] = forward_path(prefix, s.id);
  j["localUrl"] = s.url;
  j["status"] = s.status;
  return j;
}

}  // namespace

void SandboxHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/sandbox");
  prefix_ = g.prefix();
  g.get("", [this](http::RequestContext& c) { list_servers(c); });
  g.post("/run", [this](http::RequestContext& c) { run_project(c); });
  g.get("/docker/status", [this](http::RequestContext& c) { check_docker(c); });
  g.get("/:id", [this](http::RequestContext& c) { get_server(c); });
  g.get("/:id/logs", http::inert([this](http::RequestContext& c) { get_logs(c); }));
  g.post("/:id/stop", [this](http::RequestContext& c) { stop_server(c); });
  g.get("/preview/:threadId", [this](http::RequestContext& c) { get_preview_by_thread(c); });
  // The method is passed on to the preview, so each one a project may use needs its own route.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    g.handle(method, "/:id/proxy/*path", [this](http::RequestContext& c) { proxy_sandbox(c); });
  }
}

void SandboxHandler::list_servers(http::RequestContext& ctx) {
  Json out = Json::array();
  for (const auto& s : svc_.list_project_servers()) out.push_back(full_object(prefix_, s));
  reply_ok(ctx, out);
}

void SandboxHandler::run_project(http::RequestContext& ctx) {
  auto body = bind_body(ctx, kRunBinding);
  if (!body) return;
  std::printf("[RunProject] Request: threadId=%s, projectPath=%s, mode=%s\n", body->thread_id.c_str(),
              body->project_path.c_str(), body->mode.c_str());
  // Stdout is usually block-buffered when it is not a terminal; the flush makes the line appear
  // before a start that may take long.
  std::fflush(stdout);
  sandbox::RunProjectRequest req;
  // An absent or empty threadId gets a random id, while text that is not a UUID is a 400, not a
  // new thread.
  if (body->thread_id.empty()) {
    req.thread_id = Uuid::random();
  } else {
    auto parsed = Uuid::parse(body->thread_id);
    if (!parsed) return reply_error(ctx, 400, kInvalidThreadId);
    req.thread_id = *parsed;
  }
  // Needs req.thread_id to be set above: for {} the project path becomes the text of the random id
  // and the mode kModeLocal.
  req.project_path = body->project_path.empty() ? req.thread_id.to_string() : body->project_path;
  req.mode = body->mode.empty() ? std::string(sandbox::kModeLocal) : body->mode;
  auto server = svc_.run_project(ctx.context(), req);
  if (!server) {
    std::printf("[RunProject] Error: %s\n", server.error().message().c_str());
    std::fflush(stdout);
    // The caps are the server's state, not its failure: the caller can stop
    // a preview or wait for the other start.
    if (sandbox::is_preview_limit(server.error())) return reply_error(ctx, 503, server.error().message());
    // Recognised by its whole text, so a message with anything added to it would fall through to
    // the general service error.
    if (server.error().message() == sandbox::kThreadStartingText) {
      return reply_error(ctx, 409, server.error().message());
    }
    return reply_service_error(ctx, server.error());
  }
  reply_ok(ctx, run_answer(prefix_, *server));
}

void SandboxHandler::check_docker(http::RequestContext& ctx) {
  reply_ok(ctx, Json{{"available", svc_.is_docker_available()}});
}

void SandboxHandler::get_server(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto server = svc_.get_project_server(ctx.context(), *id);
  if (!server) return reply_error(ctx, 404, "server not found");
  reply_ok(ctx, full_object(prefix_, *server));
}

void SandboxHandler::get_logs(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto logs = svc_.get_server_logs(ctx.context(), *id);
  // Carries the service's own text, where get_server answers with a fixed one.
  if (!logs) return reply_error(ctx, 404, logs.error().message());
  reply_ok(ctx, Json{{"logs", *logs}});
}

void SandboxHandler::stop_server(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  if (auto st = svc_.stop_project(ctx.context(), *id); !st) return reply_error(ctx, 404, st.error().message());
  reply_no_content(ctx);
}

void SandboxHandler::get_preview_by_thread(http::RequestContext& ctx) {
  auto thread_id = path_uuid(ctx, "threadId", kInvalidThreadId);
  if (!thread_id) return;
  auto server = svc_.get_project_server_by_thread(ctx.context(), *thread_id);
  if (!server) return reply_error(ctx, 404, "no active server for this thread");
  reply_ok(ctx, thread_preview(prefix_, *server));
}

void SandboxHandler::proxy_sandbox(http::RequestContext& ctx) {
  auto id = path_uuid(ctx, "id");
  if (!id) return;
  auto server = svc_.get_project_server(ctx.context(), *id);
  if (!server) return reply_error(ctx, 404, "server not found");
  // Keyed by preview id, so requests are limited per preview as well as over all previews. The id
  // has been looked up by now, so unknown ones take no slot.
  auto slot = waits_.take("preview", id->to_string());
  if (!slot) {
    // Peer means that this preview's own limit was hit; otherwise the shared limit for previews
    // was.
    const bool this_one = slot.refusal() == OutsideSlot::Refusal::Peer;
    return reply_error(ctx, 503,
                       outside_refusal_text(slot, this_one ? "too many requests to this preview"
                                                           : "too many requests to previews"));
  }

  http::ForwardOptions options;
  options.head_timeout = proxy_.head_timeout;
  // Port and base are captured by value, so the callback does not depend on this function's
  // locals. It maps a redirect by the preview back under its proxy path.
  options.rewrite_location = [port = server->port, base = forward_base(prefix_, *id)](std::string_view location) {
    return http::forward_location(location, port, base);
  };
  // Preview pages reach the browser under this server's own origin, so the policy has to travel
  // with the forwarded reply.
  options.added_headers.add("Content-Security-Policy", std::string(kPreviewSandboxPolicy));
  options.unreachable_error = "failed to connect to sandbox";
  // Ties the slot to the forwarding rather than to this function: it is given back when the last
  // copy of hold goes. The refusal must be read before this move.
  options.hold = std::make_shared<OutsideSlot>(std::move(slot));
  // The host is fixed and the port comes from the service's record, so the request chooses just
  // the path behind /proxy.
  http::forward(ctx, "http://localhost:" + std::to_string(server->port), ctx.request().param("path"),
                std::move(options));
}

}  // namespace orbana::api
