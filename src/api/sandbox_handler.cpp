#include "api/sandbox_handler.h"

#include <algorithm>
#include <cstdio>

#include "api/api_common.h"
#include "base/ascii.h"
#include "base/time.h"
#include "http/client.h"
#include "http/middleware.h"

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

std::string forward_base(const std::string& prefix, const Uuid& id) { return prefix + "/" + id.to_string() + "/proxy"; }

std::string forward_path(const std::string& prefix, const Uuid& id) { return forward_base(prefix, id) + "/"; }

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

bool is_cors_header(std::string_view name) {
  constexpr std::string_view kPrefix = "Access-Control-";
  return name.size() > kPrefix.size() && iequals(name.substr(0, kPrefix.size()), kPrefix);
}

// "localhost", an address in 127.0.0.0/8 or [::1]; lower case expected.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  return host.rfind("127.", 0) == 0 && http::is_ip_address(host) && host.find(':') == std::string_view::npos;
}

// The preview's answer head as the browser gets it: the preview's
// end-to-end headers, a Location on its own origin moved below the
// forwarding path, the CORS headers of our own answer instead of the
// preview's (so the sandboxed page may read its own files, and only
// without credentials), and the sandbox policy.
http::Headers browser_headers(const http::Headers& preview, const http::Headers& ours, int port,
                              std::string_view base) {
  http::Headers out;
  for (const auto& [name, value] : preview) {
    if (is_hop_by_hop(name, preview)) continue;
    if (iequals(name, "Access-Control-Allow-Origin") || iequals(name, "Access-Control-Allow-Credentials")) continue;
    out.add(name, iequals(name, "Location") ? forward_location(value, port, base) : value);
  }
  for (const auto& [name, value] : ours) {
    if (is_cors_header(name)) out.set(name, value);
  }
  out.add("Content-Security-Policy", std::string(kPreviewSandboxPolicy));
  return out;
}

}  // namespace

std::shared_ptr<void> ForwardSlots::take(const Uuid& preview) {
  std::lock_guard lk(counts_->mu);
  std::size_t& mine = counts_->per_preview[preview];
  if (mine >= per_preview_ || counts_->total >= total_) {
    if (mine == 0) counts_->per_preview.erase(preview);
    return nullptr;
  }
  ++mine;
  ++counts_->total;
  // Points at the counts it frees its place in, which it keeps alive.
  return std::shared_ptr<void>(counts_.get(), [counts = counts_, preview](void*) {
    std::lock_guard lk(counts->mu);
    auto it = counts->per_preview.find(preview);
    if (it != counts->per_preview.end() && --it->second == 0) counts->per_preview.erase(it);
    --counts->total;
  });
}

std::string forward_location(std::string_view location, int port, std::string_view forward_base) {
  std::string_view rest;  // from the path on, on the preview's origin
  const bool scheme_relative = location.rfind("//", 0) == 0;
  if (!location.empty() && location.front() == '/' && !scheme_relative) {
    rest = location;
  } else {
    std::string_view after;
    if (scheme_relative) {
      after = location.substr(2);
    } else if (location.size() > 7 && iequals(location.substr(0, 7), "http://")) {
      after = location.substr(7);
    } else {
      return std::string(location);
    }
    const std::size_t end = std::min(after.find_first_of("/?#"), after.size());
    const std::string authority = ascii_lower(after.substr(0, end));
    const std::size_t colon = authority.rfind(':');
    const bool has_port = colon != std::string::npos && authority.find(']', colon) == std::string::npos;
    const std::string host = has_port ? authority.substr(0, colon) : authority;
    const std::string port_text = has_port ? authority.substr(colon + 1) : "80";
    if (!is_loopback_host(host) || port_text != std::to_string(port)) return std::string(location);
    rest = after.substr(end);
  }
  std::string out(forward_base);
  if (rest.empty() || rest.front() != '/') out += '/';
  out += rest;
  return out;
}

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
  g.get("/:id/logs", http::inert([this](http::RequestContext& c) { get_logs(c); }));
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
  auto slot = slots_.take(*id);
  if (!slot) return reply_error(ctx, 503, "too many requests to this preview");

  http::Request& in = ctx.request();
  const std::string path = in.param("path");
  auto out = std::make_shared<http::ClientRequest>();
  out->method = in.method;
  out->url = "http://localhost:" + std::to_string(server->port) + http::escape_path(path.empty() ? "/" : path);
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
  out->context = ctx.context();  // a browser that leaves ends the forward
  out->connect_timeout = kProxyConnectLimit;
  out->head_timeout = proxy_.head_timeout;
  out->idle_timeout = kProxySilenceLimit;
  out->read_buffer_size = 256 * 1024;
  out->follow_redirects = false;

  // Runs as the answer goes out, so the preview's body streams through.
  ctx.response().stream = [out, slot, port = server->port, base = forward_base(prefix_, *id)](
                              http::Response& head, http::BodyWriter& body) {
    bool started = false;
    out->on_headers = [&](int status, const http::Headers& headers) {
      head.status = status;
      head.headers = browser_headers(headers, head.headers, port, base);
      started = true;
      return body.write("");  // the head goes out now
    };
    out->on_body = [&](std::string_view chunk) { return body.write(chunk); };
    auto r = http::fetch(*out);
    if (!r && !started) {
      // Nothing of the preview's reached `head`: it still holds our own
      // answer's headers (CORS).
      if (is_invalid(r.error())) return http::write_error(head, 500, "failed to create proxy request");
      http::write_error(head, 502, "failed to connect to sandbox");
    }
  };
}

}  // namespace orbana::api
