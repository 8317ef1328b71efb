#pragma once
// Our router: a segment tree per method with the rules the built-in routes
// rely on.
//
//   - A static segment beats a parameter (":id"), which beats a trailing
//     wildcard ("*path"); when the preferred branch fails further down, the
//     next one is tried.
//   - A request that matches only a route of another method has no route.
//   - No route, but the same path with a trailing slash added or removed has
//     one (same method): 301 for GET, 307 otherwise, before any middleware.
//   - Otherwise the no-route handler answers, behind the global middleware.
//   - Paths match exactly: no case folding, no cleaning of repeated slashes.
//
// Matching splits the path as received at "/" and then percent-decodes each
// segment, so "%41" matches "A" and "%2F" stays inside its segment (an
// encoded slash in an id can never select another route). Parameter values
// are the decoded segments; the wildcard value is the decoded rest of the
// path with its leading "/" ("/assets/*filepath" on "/assets/js/a.js" gives
// "/js/a.js"). A broken escape is answered 400 before routing.
//
// Routes and middleware are set up before the server starts; dispatch then
// runs concurrently without locks.
//
// A route added with handle_nonblocking() promises that its handler answers
// from memory at once: no database, file, process, lock held for long or
// outside call. The transport may run such a route's requests, global
// middleware included, on its I/O thread rather than its worker pool, so
// the global middleware must keep to the same (a request log hands its
// lines to a writer of its own).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/message.h"
#include "http/websocket.h"

namespace orbana::http {

class RequestContext;
using Handler = std::function<void(RequestContext&)>;

// A request refused from its head alone, before its body is read.
struct HeadRefusal {
  int status = 0;
  std::string error;  // answered as {"error": ...}
};

// Decides from a request's head (its body not read yet) and the pattern of
// the route it reaches ("" for none) whether it is refused.
using HeadCheck = std::function<std::optional<HeadRefusal>(const Request& head, const std::string& route)>;

// What a request's head alone decides: how large its body may be and the
// answer past that, and whether it is refused before any of the body is
// read.
struct HeadScreening {
  std::uint64_t body_limit = 0;
  HeadRefusal too_large{413, "request body too large"};
  std::optional<HeadRefusal> refusal;
};

namespace detail {
// Implemented by the transport: hands the request's connection to a
// WebSocket session.
class Upgrader {
 public:
  virtual ~Upgrader() = default;
  virtual Result<std::shared_ptr<WsConnection>> upgrade(RequestContext& ctx, const WsOptions& options) = 0;
};
}  // namespace detail

class RequestContext {
 public:
  explicit RequestContext(Request request, ContextPtr context = background())
      : request_(std::move(request)), context_(std::move(context)) {}

  // The request's lifetime: ends when the client goes away, when shutdown
  // passes its grace, and once the handler chain has returned. Handlers hand
  // it to every service call they make. Work that must outlive the request
  // (an agent run, a save finished in the background) takes its own
  // context instead.
  const ContextPtr& context() const { return context_; }

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  Response& response() { return response_; }
  const Response& response() const { return response_; }

  // Runs the rest of the chain. When it returns, every later handler has
  // finished, so a middleware can read the final response.
  void next();
  // Later handlers do not run; the current one carries on.
  void abort();
  bool aborted() const { return aborted_; }

  // The pattern of the matched route ("/api/v1/agents/:id"); "" when the
  // no-route handler answers.
  const std::string& route() const;

  // Turns the connection into a WebSocket. On failure the response already
  // holds the refusal (400, or 426 for a wrong protocol version) and the
  // handler just returns. After success the response is not sent.
  Result<std::shared_ptr<WsConnection>> upgrade_websocket(const WsOptions& options = {});
  bool upgraded() const { return upgraded_; }

  // For the transport.
  void set_upgrader(detail::Upgrader* upgrader) { upgrader_ = upgrader; }
  void mark_upgraded() { upgraded_ = true; }

 private:
  friend class Router;
  void start(const std::vector<Handler>* global, const std::vector<Handler>* chain, const std::string* route);

  Request request_;
  Response response_;
  ContextPtr context_;
  const std::vector<Handler>* global_ = nullptr;
  const std::vector<Handler>* chain_ = nullptr;
  const std::string* route_ = nullptr;
  std::ptrdiff_t index_ = -1;  // position in global_ followed by chain_
  bool aborted_ = false;
  bool upgraded_ = false;
  detail::Upgrader* upgrader_ = nullptr;
};

class Router;

// A path prefix with middleware of its own, run for its routes only. A
// group made from another starts with that group's middleware; middleware
// added later applies to routes added later.
class RouteGroup {
 public:
  RouteGroup group(std::string_view prefix) const;
  RouteGroup& use(Handler middleware);

  void handle(std::string_view method, std::string_view path, Handler handler);
  void get(std::string_view path, Handler h) { handle("GET", path, std::move(h)); }
  void post(std::string_view path, Handler h) { handle("POST", path, std::move(h)); }
  void put(std::string_view path, Handler h) { handle("PUT", path, std::move(h)); }
  void del(std::string_view path, Handler h) { handle("DELETE", path, std::move(h)); }
  void patch(std::string_view path, Handler h) { handle("PATCH", path, std::move(h)); }
  void head(std::string_view path, Handler h) { handle("HEAD", path, std::move(h)); }
  void options(std::string_view path, Handler h) { handle("OPTIONS", path, std::move(h)); }

  const std::string& prefix() const { return prefix_; }

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, std::vector<Handler> middleware)
      : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

  Router* router_;
  std::string prefix_;
  std::vector<Handler> middleware_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middleware for every request that reaches a route or the no-route
  // handler, ahead of any group middleware, in the order added.
  void use(Handler middleware);
  // Answers requests without a route; the default writes 404 "404 page not found".
  void no_route(Handler handler);

  RouteGroup group(std::string_view prefix);
  void handle(std::string_view method, std::string_view path, Handler handler);
  void get(std::string_view path, Handler h) { handle("GET", path, std::move(h)); }
  void post(std::string_view path, Handler h) { handle("POST", path, std::move(h)); }
  void put(std::string_view path, Handler h) { handle("PUT", path, std::move(h)); }
  void del(std::string_view path, Handler h) { handle("DELETE", path, std::move(h)); }
  void head(std::string_view path, Handler h) { handle("HEAD", path, std::move(h)); }
  // A route of a fixed path (no parameter or wildcard) whose handler never
  // blocks (see above).
  void handle_nonblocking(std::string_view method, std::string_view path, Handler handler);
  // True when a request for this method and path, as received, reaches a
  // route added with handle_nonblocking(): no escapes, no redirect, no
  // no-route answer.
  bool nonblocking(std::string_view method, std::string_view path) const;

  // Request bodies: a route given a limit of its own takes bodies of up to
  // that many bytes, every other request (a route without one, a
  // redirect, no route) up to the default (unlimited until set). A larger
  // body is answered `too_large` when given (a route whose own texts say
  // so), else 413 {"error":"request body too large"}. Naming a route that
  // was not added is a mistake status() reports.
  void limit_body(std::string_view method, std::string_view pattern, std::uint64_t bytes,
                  std::optional<HeadRefusal> too_large = std::nullopt);
  void set_default_body_limit(std::uint64_t bytes);
  // The largest body any request may carry.
  std::uint64_t largest_body_limit() const;
  // A check every request's head passes before its body is read (in the
  // order added), so that a request refused anyway is refused without its
  // body being held. The checks must also be made by middleware: the
  // transport screens only heads whose body is still to come.
  void check_heads(HeadCheck check);
  // The head's body limit and the first refusal of the head checks, for a
  // request whose method, path and headers are set. Thread-safe once set up.
  HeadScreening screen(const Request& head) const;

  // The first mistake found while adding routes (a malformed pattern, a
  // route added twice, two names for one parameter place); start-up checks
  // it once.
  Status status() const;

  // Routes the request and runs its chain. Thread-safe once set up.
  void dispatch(RequestContext& ctx) const;

 private:
  friend class RouteGroup;
  struct Node;
  struct Route;

  void add(std::string_view method, std::string path, std::vector<Handler> chain);
  const Route* match(std::string_view method, const std::vector<std::string>& segments, PathParams& params) const;
  static const Route* walk(const Node& node, const std::vector<std::string>& segments, std::size_t i,
                           PathParams& params);

  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;  // one per method
  std::vector<Handler> global_;
  std::vector<Handler> no_route_;
  std::vector<std::pair<std::string, std::string>> nonblocking_;  // method, path
  std::uint64_t default_body_limit_ = UINT64_MAX;
  std::vector<HeadCheck> head_checks_;
  std::string empty_route_;
  std::vector<std::string> errors_;
};

}  // namespace orbana::http
