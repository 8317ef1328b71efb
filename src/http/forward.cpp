#include "http/forward.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "http/binding.h"
#include "http/client.h"

namespace orbana::http {
namespace {

bool listed_in_connection(std::string_view name, const Headers& headers) {
  for (auto value : headers.get_all("Connection")) {
    if (lists_token(value, name)) return true;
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
  return host.rfind("127.", 0) == 0 && is_ip_address(host) && host.find(':') == std::string_view::npos;
}

// The outgoing request: the incoming one below `origin`, without what
// belongs to this hop.
std::shared_ptr<ClientRequest> outgoing(RequestContext& ctx, std::string_view origin, std::string_view path,
                                        const ForwardOptions& options) {
  Request& in = ctx.request();
  auto out = std::make_shared<ClientRequest>();
  out->method = in.method;
  out->url = std::string(origin) + escape_path(path.empty() ? "/" : path);
  if (!in.raw_query.empty()) out->url += "?" + in.raw_query;
  // The host header comes from the target, and the length from the body.
  for (const auto& [name, value] : in.headers) {
    if (is_hop_by_hop(name, in.headers) || iequals(name, "Host") || iequals(name, "Content-Length") ||
        iequals(name, "Expect")) {
      continue;
    }
    out->headers.add(name, value);
  }
  out->body = in.body.release();
  out->context = ctx.context();  // a client that leaves ends the forward
  out->connect_timeout = options.connect_timeout;
  out->head_timeout = options.head_timeout;
  out->idle_timeout = options.idle_timeout;
  out->read_buffer_size = options.read_buffer_size;
  out->follow_redirects = false;
  return out;
}

// The upstream's answer head as the client gets it: its end-to-end
// headers with each Location rewritten, the CORS headers of our own answer
// instead of the upstream's, then the added ones.
Headers client_headers(const Headers& upstream, const Headers& ours, const ForwardOptions& options) {
  Headers out;
  for (const auto& [name, value] : upstream) {
    if (is_hop_by_hop(name, upstream)) continue;
    if (iequals(name, "Access-Control-Allow-Origin") || iequals(name, "Access-Control-Allow-Credentials")) continue;
    const bool rewrite = options.rewrite_location && iequals(name, "Location");
    out.add(name, rewrite ? options.rewrite_location(value) : value);
  }
  for (const auto& [name, value] : ours) {
    if (is_cors_header(name)) out.set(name, value);
  }
  for (const auto& [name, value] : options.added_headers) out.add(name, value);
  return out;
}

}  // namespace

void forward(RequestContext& ctx, std::string_view origin, std::string_view path, ForwardOptions options) {
  auto out = outgoing(ctx, origin, path, options);
  auto opts = std::make_shared<const ForwardOptions>(std::move(options));
  // Runs as the answer goes out, so the upstream's body streams through.
  ctx.response().stream = [out, opts](Response& head, BodyWriter& body) {
    bool started = false;
    out->on_headers = [&](int status, const Headers& headers) {
      head.status = status;
      head.headers = client_headers(headers, head.headers, *opts);
      started = true;
      return body.write("");  // the head goes out now
    };
    out->on_body = [&](std::string_view chunk) { return body.write(chunk); };
    auto r = fetch(*out);
    if (!r && !started) {
      // Nothing of the upstream's reached `head`: it still holds our own
      // answer's headers (CORS).
      if (is_invalid(r.error())) return write_error(head, 500, "failed to create proxy request");
      write_error(head, 502, opts->unreachable_error);
    }
  };
}

bool is_hop_by_hop(std::string_view name, const Headers& headers) {
  static constexpr std::string_view kFixed[] = {"Connection", "Keep-Alive", "Transfer-Encoding", "TE", "Trailer",
                                                "Upgrade"};
  for (auto f : kFixed) {
    if (iequals(name, f)) return true;
  }
  if (name.size() >= 6 && iequals(name.substr(0, 6), "Proxy-")) return true;
  return listed_in_connection(name, headers);
}

std::string forward_location(std::string_view location, int port, std::string_view forward_base) {
  std::string_view rest;  // from the path on, on the upstream's origin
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

}  // namespace orbana::http
