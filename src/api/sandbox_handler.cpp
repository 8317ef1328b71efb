#include "api/sandbox_handler.h"

#include <cstdio>

#include "api/api_common.h"
#include "base/ascii.h"
#include "base/time.h"
#include "http/client.h"

namespace orbana::api {
namespace {

struct RunRequest {
  std::string thread_id;
  std::string project_path;
  std::string mode;
};
const http::Binding<RunRequest> kRunBinding{"RunProjectRequest",
                                            {
                                                {"ThreadID", "threadId", &RunRequest::thread_id},
                                                {"ProjectPath", "projectPath", &RunRequest::project_path},
                                                {"Mode", "mode", &RunRequest::mode},
                                            }};

constexpr std::chrono::seconds kProxyConnectLimit{5};
constexpr std::chrono::seconds kProxySilenceLimit{300};

std::string forward_path(const std::string& prefix, const Uuid& id) {
  return prefix + "/" + id.to_string() + "/proxy/";
}

Json run_answer(const std::string& prefix, const sandbox::ProjectServer& s) {
  Json j = Json::object();
  j["id"] = s.id.to_string();
  j["threadId"] = s.thread_id.to_string();
  j["projectPath"] = s.project_path;
  j["mode"] = s.mode;
  j["port"] = s.port;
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

bool listed_in_connection(std::string_view name, const http::Headers& headers) {
  for (auto value : headers.get_all("Connection")) {
    std::size_t i = 0;
    while (i <= value.size()) {
      std::size_t j = value.find(',', i);
      if (j == std::string_view::npos) j = value.size();
      std::string_view token = value.substr(i, j - i);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty() && iequals(token, name)) return true;
      i = j + 1;
    }
  }
  return false;
}

// Copies the headers that pass a proxy, every value in order.
void copy_end_to_end(const http::Headers& from, http::Headers& to, bool drop_length) {
  for (const auto& [name, value] : from) {
    if (is_hop_by_hop(name, from)) continue;
    if (drop_length && iequals(name, "Content-Length")) continue;
    to.add(name, value);
  }
}

}  // namespace

bool is_hop_by_hop(std::string_view name, const http::Headers& headers) {
  static constexpr std::string_view kFixed[] = {"Connection", "Keep-Alive", "Transfer-Encoding", "TE", "Trailer",
                                                "Upgrade"};
  for (auto f : kFixed) {
    if (iequals(name, f)) return true;
  }
  if (name.size() >= 6 && iequals(name.substr(0, 6), "Proxy-")) return true;
  return listed_in_connection(name, headers);
}

void SandboxHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/sandbox");
  prefix_ = g.prefix();
  g.get("", [this](http::RequestContext& c) { list_servers(c); });
  g.post("/run", [this](http::RequestContext& c) { run_project(c); });
  g.get("/docker/status", [this](http::RequestContext& c) { check_docker(c); });
  g.get("/:id", [this](http::RequestContext& c) { get_server(c); });
  g.get("/:id/logs", [this](http::RequestContext& c) { get_logs(c); });
  g.post("/:id/stop", [this](http::RequestContext& c) { stop_server(c); });
  g.get("/preview/:threadId", [this](http::RequestContext& c) { get_preview_by_thread(c); });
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
  std::fflush(stdout);
  sandbox::RunProjectRequest req;
  if (body->thread_id.empty()) {
    req.thread_id = Uuid::random();
  } else {
    auto parsed = Uuid::parse(body->thread_id);
    if (!parsed) return reply_error(ctx, 400, kInvalidThreadId);
    req.thread_id = *parsed;
  }
  req.project_path = body->project_path.empty() ? req.thread_id.to_string() : body->project_path;
  req.mode = body->mode.empty() ? std::string(sandbox::kModeLocal) : body->mode;
  auto server = svc_.run_project(ctx.context(), req);
  if (!server) {
    std::printf("[RunProject] Error: %s\n", server.error().message().c_str());
    std::fflush(stdout);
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

  // The path below the forwarding path exactly as the browser sent it
  // (the router's wildcard value is already decoded).
  http::Request& in = ctx.request();
  const std::string marker = "/proxy";
  const std::size_t id_start = prefix_.size() + 1;
  const std::size_t id_end = in.path.find('/', id_start);
  std::string rest = id_end == std::string::npos ? std::string() : in.path.substr(id_end + marker.size());

  auto out = std::make_shared<http::ClientRequest>();
  out->method = in.method;
  out->url = "http://localhost:" + std::to_string(server->port) + rest;
  if (!in.raw_query.empty()) out->url += "?" + in.raw_query;
  // The host header comes from the target, and the length from the body.
  for (const auto& [name, value] : in.headers) {
    if (is_hop_by_hop(name, in.headers) || iequals(name, "Host") || iequals(name, "Content-Length") ||
        iequals(name, "Expect")) {
      continue;
    }
    out->headers.add(name, value);
  }
  out->body = std::move(in.body);
  out->connect_timeout = kProxyConnectLimit;
  out->idle_timeout = kProxySilenceLimit;
  out->read_buffer_size = 256 * 1024;
  out->follow_redirects = true;

  // Runs as the answer goes out, so the preview's body streams through.
  ctx.response().stream = [out](http::Response& head, http::BodyWriter& body) {
    bool started = false;
    out->on_headers = [&](int status, const http::Headers& headers) {
      head.status = status;
      head.headers = http::Headers();
      copy_end_to_end(headers, head.headers, false);
      started = true;
      return body.write("");  // the head goes out now
    };
    out->on_body = [&](std::string_view chunk) { return body.write(chunk); };
    auto r = http::fetch(*out);
    if (!r && !started) {
      head = http::Response();
      if (is_invalid(r.error())) return http::write_error(head, 500, "failed to create proxy request");
      http::write_error(head, 502, "failed to connect to sandbox");
    }
  };
}

}  // namespace orbana::api
