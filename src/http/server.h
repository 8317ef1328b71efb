#pragma once
// The HTTP/1.1 listener. Sockets live on a few I/O threads; every handler
// runs on the worker pool given in the options, so a handler may block for
// minutes (git, database) without holding up other requests, and its answer
// goes back to the I/O side when it returns. The one exception are the
// routes the router holds as never blocking (Router::handle_nonblocking):
// their requests are answered on the I/O thread that read them, sparing
// the two hops to a worker and back.
//
// Some requests the transport answers itself, before any routing, each
// answer closing the connection: an HTTP major version other than 1 gets
// 505 {"error":"HTTP version not supported"}; more than one Host field
// gets 400 {"error":"more than one Host header"}; and a request whose body
// is still to come when its head is in is screened before a byte of the
// body is read: the Host checks below, the router's head checks
// (Router::check_heads), its route's body limit and the body budget, a
// refusal there being its answer. A client that sent "Expect:
// 100-continue" gets "100 Continue" once its head has passed. Such an
// answer, like any refusal of a body, follows the answers owed to the
// requests before it on the connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/middleware.h"
#include "http/origin.h"
#include "http/router.h"

namespace orbana::http {

// Queues a task on the worker pool; false when the pool takes no more tasks
// (TaskPool::submit fits).
using Dispatcher = std::function<bool(std::function<void()>)>;

struct ServerOptions {
  // Where handlers and WebSocket callbacks run. Required. A pool with N
  // threads serves N blocking handlers at once.
  Dispatcher dispatch;
  std::size_t io_threads = 2;
  // When set, a request (WebSocket upgrades included) whose Host it refuses
  // is answered 403 {"error":"host not allowed"} before any routing.
  std::shared_ptr<const AccessPolicy> access{};
  // Receives the request log entry of each request refused above (Host,
  // HTTP version), as the request logger would write it: the router's
  // logger never sees them. May be empty.
  std::function<void(const RequestLogEntry&)> log_refusal{};
  // A request over these limits is answered and its connection closed: 413
  // {"error":"request body too large"} for the body (refused from its
  // Content-Length before the body is read, or once a chunked body passes
  // the limit), 414 for the target, 431 for the header fields. A route's
  // own body limit (Router::limit_body) applies the same way, below this
  // one.
  std::uint64_t max_body_size = 256ull << 20;
  // Where a body is kept: one of at most body_in_memory bytes (never less
  // than slow_body_floor) in memory; a larger one, declared or chunked, is
  // written to an unnamed file in body_file_dir ("": the system's temporary
  // folder; a tmpfs there is memory again) from the read that takes it past
  // that, one read at a time, and its handler reads it mapped from there
  // (Request::body). So a body in a file holds about one read of memory,
  // whatever its size.
  std::uint64_t body_in_memory = 64 * 1024;
  std::string body_file_dir{};
  // Request body bytes held in memory at once across every connection (0:
  // no cap), each body charged for the room its bytes take. A body that
  // does not fit what is left first makes the bodies that have waited a
  // second under slow_body_floor give their shares back (their connections
  // close); if it still does not fit it is answered 503 {"error":"server
  // busy: too many request bodies in progress, try again later"} and its
  // connection closed: from its head when its Content-Length does not fit,
  // else once it passes what is left. A body is held until its handler
  // returns.
  std::uint64_t max_body_bytes_held = 0;
  // Of those, the bytes only bodies of at most small_body_size may use, so
  // that uploads cannot take the room of a person's small requests.
  std::uint64_t small_body_reserve = 0;
  std::uint64_t small_body_size = 0;
  // Of those, the most the bodies of one client (a peer's IPv4 address, or
  // its IPv6 /64) hold at once (0: no share of its own). At most
  // max_body_bytes_held less small_body_reserve, it leaves every other
  // client the reserve, whatever one sends over however many connections.
  std::uint64_t max_body_bytes_per_client = 0;
  // The same bounds for the bytes of bodies in files (0: no cap), refused
  // the same way (from the head when a declared length does not fit), with
  // their own reserve for bodies of at most small_body_size. Bodies in
  // files are past the slow floor, so they do not give way: they keep the
  // rate below.
  std::uint64_t max_body_file_bytes = 0;
  std::uint64_t small_body_file_reserve = 0;
  std::uint64_t max_body_file_bytes_per_client = 0;
  // A body holding more than slow_body_floor bytes must bring
  // min_body_rate bytes a second (0: no floor) over each body_rate_window:
  // one slower is answered 408 {"error":"request body arrives too slowly"}
  // when its next bytes come, and its connection closed when none come.
  std::uint64_t min_body_rate = 64 * 1024;
  std::chrono::milliseconds body_rate_window{10000};
  std::uint64_t slow_body_floor = 64 * 1024;
  std::size_t max_url_size = 64 * 1024;
  std::size_t max_header_value_size = 64 * 1024;
  std::size_t max_header_count = 256;
  // An idle keep-alive connection is closed after read_timeout; a request
  // must also arrive in full within it.
  std::chrono::milliseconds read_timeout{60000};
  // One write of an answer to the socket.
  std::chrono::milliseconds write_timeout{60000};
  // Open connections at most (0: no cap), so that clients cannot use up
  // the process's descriptors. Past it a new connection makes the oldest
  // idle one (no request in progress) close; with none idle the new one is
  // closed at once. WebSocket sessions count too, and take at most half of
  // it: an upgrade past that is answered 503 "websocket: too many
  // connections". Accepting goes on after a failed accept (out of
  // descriptors, for one), retried shortly after.
  std::size_t max_connections = 0;
  // Requests waiting for a worker at most (0: no bound). Past it a request
  // is answered at once 503 {"error":"server busy: too many requests
  // waiting, try again later"} rather than queued behind handlers that may
  // run for minutes. Never-blocking routes do not wait for a worker and
  // answer whatever the queue.
  std::size_t max_waiting_requests = 0;
  // A handler still running after this loses its connection.
  std::chrono::milliseconds handler_timeout{std::chrono::hours(24)};
};

class Server {
 public:
  // The router must outlive the server and stay unchanged while it runs.
  Server(const Router& router, ServerOptions options);
  ~Server();  // shuts down at once if still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving. Host "" means every IPv4 interface,
  // "localhost" the IPv4 loopback; port 0 picks a free port (see port()).
  // A bind failure ("listen tcp 127.0.0.1:80: bind: Address already in
  // use") is Unavailable.
  Status listen(std::string_view host, std::uint16_t port);
  std::uint16_t port() const;

  // Stops accepting, lets requests in progress finish for up to `grace`
  // (new requests on kept-alive connections get 503 and every answer now
  // closes its connection), closes WebSocket connections without waiting for
  // them, then stops the I/O threads. The contexts of the requests still in
  // progress end a little before the grace does (a fifth of it, at most a
  // second), so those that honour them finish in time. True when every
  // request in progress finished in time. A handler still running afterwards completes on its
  // worker, but its answer is dropped.
  bool shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orbana::http
