#pragma once
// A reverse-proxy step: a request this server received, sent on to another
// HTTP origin, and that origin's answer streamed back through as it comes.
//
//   ForwardOptions o;
//   o.rewrite_location = [](std::string_view l) { return forward_location(l, 5173, "/p"); };
//   o.hold = std::make_shared<OutsideSlot>(std::move(slot));  // freed once the answer is through
//   forward(ctx, "http://localhost:5173", ctx.request().param("path"), std::move(o));
//
// What goes out: the method, the decoded path escaped again below the
// origin, the raw query, the body, and every header but the hop-by-hop ones
// (is_hop_by_hop), Host (the origin's), Content-Length (the body's) and
// Expect. Redirects are not followed: they reach the client as given.
//
// What comes back: the upstream's status and end-to-end headers, each
// Location through `rewrite_location`, then `added_headers`, and its body
// in pieces as they arrive, at the pace the client reads. The CORS answer
// is this server's own: the upstream's Access-Control-Allow-Origin and
// -Allow-Credentials are dropped, and the Access-Control-* headers the
// response already holds (the CORS middleware's) win over the upstream's.
//
// Failures before anything of the upstream's answer arrived are answered
// as JSON errors: 500 "failed to create proxy request" for a target the
// client refuses, 502 with `unreachable_error` for everything else (no
// connection, no head within `head_timeout`). Once the head went out, a
// failure just ends the body. A client that goes away ends the forward.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/router.h"

namespace orbana::http {

struct ForwardOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // The upstream's status and headers must arrive within this.
  std::chrono::milliseconds head_timeout{30000};
  // An answer that sends no byte for this long is ended.
  std::chrono::seconds idle_timeout{300};
  // The pieces the body is read and passed on in.
  std::size_t read_buffer_size = 256 * 1024;
  // Turns each Location of the upstream's answer into the client's; unset
  // keeps them as they are.
  std::function<std::string(std::string_view location)> rewrite_location;
  // Added after the upstream's own headers to every forwarded answer.
  Headers added_headers;
  // The 502 answer's error text.
  std::string unreachable_error = "failed to connect to upstream";
  // Kept alive until the answer is through (an outside slot).
  std::shared_ptr<void> hold;
};

// Sets `ctx.response().stream` to the forward to `origin` ("http://host:port",
// no trailing slash) at the decoded `path` (empty means "/"). Takes the
// request's body. The forward runs when the transport sends the answer,
// on its worker, and holds that worker until the answer is through.
void forward(RequestContext& ctx, std::string_view origin, std::string_view path, ForwardOptions options);

// True for the headers that belong to one connection and are never
// forwarded: Connection and those it names, Keep-Alive, Transfer-Encoding,
// TE, Trailer, Upgrade and Proxy-*.
bool is_hop_by_hop(std::string_view name, const Headers& headers);

// An upstream's Location as the client should get it: one on the
// upstream's own origin (an absolute path, or http to a loopback host at
// `port`) moves below `forward_base` (the path the client forwards
// through, "/p/<id>"); a relative one, or one that leaves the upstream, is
// kept.
std::string forward_location(std::string_view location, int port, std::string_view forward_base);

}  // namespace orbana::http
