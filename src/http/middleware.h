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

// Sets "Access-Control-Allow-Origin: *", "...-Methods" and "...-Headers" on
// every answer and ends an OPTIONS request at once with 204. A request whose
// Origin is present and refused by `allowed` gets 403 {"error":"origin not
// allowed"} without those headers and goes no further: a browser page of
// another site can neither start work here nor read the refusal. Requests
// without an Origin are not checked; without a check every Origin is refused.
//
// The routes in `sandboxed_routes` (patterns as RequestContext::route()
// names them) also take the Origin "null" of a sandboxed document: a
// preview's page, served under a sandbox policy, asking for its own files.
// Every other route refuses it, so such a page cannot use the API.
Handler cors_middleware(OriginCheck allowed, std::vector<std::string> sandboxed_routes = {});

// ---- request logging ----------------------------------------------------------

struct RequestLogEntry {
  std::string method;
  std::string path;   // as received, still percent-encoded
  std::string query;  // the raw query without "?"
  int status = 0;     // the final status
  std::chrono::nanoseconds latency{0};
  std::string client_ip;
};

// Runs the rest of the chain and then hands `write` one entry for the request.
Handler request_logger(std::function<void(const RequestLogEntry&)> write, Clock& clock = Clock::system());

}  // namespace orbana::http
