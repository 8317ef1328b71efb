#pragma once
// Outgoing HTTP over libcurl: TLS, time-outs, cancellation by context,
// streamed bodies and unix-socket peers (the Docker Engine API).

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/message.h"

namespace orbana::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http:// or https:// only, redirects included
  Headers headers;
  std::string body;

  std::chrono::milliseconds connect_timeout{30000};
  // The whole exchange, body included; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Ends the request early when it is done (cancelled or past its deadline).
  ContextPtr context;

  // Connect to this unix socket instead; the URL still gives the host
  // header and the path ("http://localhost/v1.41/containers/json").
  std::string unix_socket;
  bool follow_redirects = true;

  // TLS peers with certificates of their own (a Docker Engine over tcp):
  // the CA bundle that verifies the server, and the client certificate and
  // key that we present. Empty: the system's CAs, no client certificate.
  std::string ca_file;
  std::string client_cert_file;
  std::string client_key_file;
  // The answer's status and headers must be in within this from the start
  // (Deadline "timeout awaiting response headers"); zero means no limit.
  // The body may take longer.
  std::chrono::milliseconds head_timeout{0};
  // An answer that sends no byte for this long is ended (Deadline); zero
  // means no limit. Unlike `timeout`, a long but live transfer goes on.
  std::chrono::seconds idle_timeout{0};
  // The size of the pieces a streamed body is read in; zero keeps libcurl's
  // own (16 KiB). Larger pieces cost fewer hand-offs for big bodies.
  std::size_t read_buffer_size = 0;

  // Called once status and headers are in, before any body; false stops.
  std::function<bool(int status, const Headers& headers)> on_headers;
  // Receives the body chunk by chunk instead of collecting it; false stops.
  std::function<bool(std::string_view chunk)> on_body;
  // A collected body longer than this fails the request; zero means no limit.
  std::size_t max_body_size = 0;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;  // empty when on_body took it
};

// Performs the request on the calling thread. Failures read like
// `Get "http://host/x": <cause>`, with the kind telling them apart:
// Cancelled / Deadline when the context ended ("context canceled",
// "context deadline exceeded") or a callback stopped the transfer
// (Cancelled), Deadline for a time-out, Invalid for a body over the limit or
// a URL the client refuses, Unavailable for anything on the way (DNS,
// connection, TLS, a broken transfer). An HTTP error status is not a
// failure.
Result<ClientResponse> fetch(const ClientRequest& request);

}  // namespace orbana::http
