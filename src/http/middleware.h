#pragma once
// The three middleware every request passes, in this order: crash recovery,
// CORS, request logging. Requests the router redirects for a trailing slash
// pass none of them.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "http/router.h"

namespace orbana::http {

// ---- crash recovery ---------------------------------------------------------

struct RecoveryOptions {
  // Also report the request line and headers (an "Authorization" value is
  // shown as "*").
  bool debug = false;
  // Receives each report; standard error when unset.
  std::function<void(std::string_view)> report;
  Clock* clock = &Clock::system();
};

// Catches an exception escaping any later middleware or handler, reports its
// text, the time and the call stack, and answers 500 with an empty body.
// Headers set before the crash (the CORS ones) stay on the answer.
Handler recovery(RecoveryOptions options = {});

// ---- CORS ---------------------------------------------------------------------

// Decides whether a request's "Origin" may use the API; gets the Origin and
// the request's "Host" header.
using OriginCheck = std::function<bool(std::string_view origin, std::string_view host)>;

// One request as the request logger reports it.
struct RequestLogEntry {
  std::string method;
  std::string path;   // as received, still percent-encoded
  std::string query;  // the raw query without "?"
  int status = 0;     // the final status
  std::chrono::nanoseconds latency{0};
  std::string client_ip;
};

struct CorsOptions {
  // Route patterns (as RequestContext::route() names them) that serve a
  // sandboxed document's own files: a preview's page, served under a
  // sandbox policy, asking for them through the server. They also take the
  // Origin "null" such a document sends, and the fetch metadata check below
  // leaves them alone. Every other route refuses "null", so such a page
  // cannot use the API.
  std::vector<std::string> sandboxed_routes{};
  // Requests under this path prefix ("/api/v1") are also refused when a
  // browser marks them "Sec-Fetch-Site: cross-site" or "same-site" (a page
  // on another port of this host is same-site): whatever a page of another
  // site makes the browser send there, a top-level navigation or an <img>
  // without any Origin included, does nothing. Requests without the header
  // (API clients, CLIs) and "same-origin" or "none" ones pass. Empty: no
  // such check.
  std::string guarded_prefix{};
  // Origins that may come from another site (`server.allowed_origins`,
  // such as a development server's); a request carrying one passes the
  // fetch metadata check.
  std::function<bool(std::string_view origin)> listed_origin{};
  // Receives an entry for each request refused here, as the request
  // logger would write it (the logger runs later in the chain and does not
  // see them).
  std::function<void(const RequestLogEntry&)> log_refusal{};
};

// Sets "Access-Control-Allow-Origin: *", "...-Methods" and "...-Headers" on
// every answer and ends an OPTIONS request at once with 204. A request whose
// Origin is present and refused by `allowed`, or that the fetch metadata
// check of `options` refuses, gets 403 {"error":"origin not allowed"}
// without those headers and goes no further: a browser page of another
// site can neither start work here nor read the refusal. Requests without
// an Origin are not checked against `allowed`; without a check every Origin
// is refused.
Handler cors_middleware(OriginCheck allowed, CorsOptions options = {});

// The refusal of cors_middleware (403 "origin not allowed") as a check of
// a request's head (Router::check_heads), for the transport to make before
// it reads a body: a page of another site cannot make the server hold its
// body either. The middleware stays: it answers requests whose body came
// with the head.
HeadCheck cors_head_check(OriginCheck allowed, CorsOptions options = {});

// ---- answers carrying somebody else's bytes -----------------------------------

// Runs `handler` and then makes whatever it answered inert (make_inert of
// message.h): for routes whose answers carry bytes from a file or an
// outside peer.
Handler inert(Handler handler);

// ---- request logging ----------------------------------------------------------

// Runs the rest of the chain and then hands `write` one entry for the request.
// For a streamed answer (Response::stream) the entry waits for its
// producer: it carries the status the producer answered (a forwarded
// redirect's 302, say) and the time to the end of the body, or 500 when the
// producer throws.
Handler request_logger(std::function<void(const RequestLogEntry&)> write, Clock& clock = Clock::system());

}  // namespace orbana::http
