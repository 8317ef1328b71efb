/*
 * Keeps one tree of path segments per HTTP method and runs the handler chain stored at the place a
 * request's path leads to. Routes arrive directly or through groups, which prepend their prefix
 * and middleware, and setup mistakes are collected in a list instead of thrown. Body limits are
 * attached to routes already in the tree, so they have to be set after the route is added.
 * Dispatch splits the path, decodes the segments, walks the tree, and then runs a chain, redirects
 * or falls back to the no-route handler. Head screening uses the same split, decoding and walk to
 * pick a limit before the body is read.
 */
#include "http/router.h"

#include <algorithm>
#include <functional>
#include <map>

namespace orbana::http {

struct Router::Route {
  std::string pattern;
  std::vector<Handler> chain;
  // Unset means the router's default limit applies when a head is screened.
  std::optional<std::uint64_t> body_limit{};
  std::optional<HeadRefusal> too_large{};
};

// One place in the tree. A place that only lies on the way to longer patterns has a null route, so
// a path ending there finds nothing.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  // Shared by every pattern that passes through this place, which is why add() refuses a second
  // name here.
  std::string param_name;
  std::unique_ptr<Route> wildcard;
  std::string wildcard_name;
  std::unique_ptr<Route> route;
};

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}. The leading "/" is required.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// False on a broken escape.
bool decode_segments(std::vector<std::string>& segs) {
  // Works in place and stops at the first broken escape, leaving earlier segments already decoded,
  // so callers must not match with the segments after a false result.
  for (auto& s : segs) {
    if (s.find('%') == std::string::npos) continue;
    auto d = percent_decode(s);
    if (!d) return false;
    s = std::move(*d);
  }
  return true;
}

// Leaves exactly one slash at the seam when the path has at most one in front: "/api/" with "/v1"
// and "/api" with "v1" both give "/api/v1". An empty path returns the prefix untouched, trailing
// slashes included.
std::string join_paths(std::string_view prefix, std::string_view path) {
  if (path.empty()) return std::string(prefix);
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

}  // namespace

const Router::Route* Router::walk(const Node& node, const std::vector<std::string>& segs, std::size_t i,
                                  PathParams& params) {
  if (i == segs.size()) return node.route.get();
  if (auto it = node.statics.find(segs[i]); it != node.statics.end()) {
    if (const auto* r = walk(*it->second, segs, i + 1, params)) return r;
  }
  // An empty segment never fills a parameter, so "/users/" does not reach "/users/:id".
  if (node.param && !segs[i].empty()) {
    params.add(node.param_name, segs[i]);
    if (const auto* r = walk(*node.param, segs, i + 1, params)) return r;
    // Undo the value before trying the wildcard, or a failed branch would leave its parameter in
    // the final result.
    params.pop();
  }
  if (node.wildcard) {
    std::string rest;
    for (std::size_t k = i; k < segs.size(); ++k) {
      rest.push_back('/');
      rest.append(segs[k]);
    }
    params.add(node.wildcard_name, std::move(rest));
    return node.wildcard.get();
  }
  return nullptr;
}

// Keeps pointers, not copies: the handler lists and the pattern must stay alive and unchanged
// until the chain has returned.
void RequestContext::start(const std::vector<Handler>* global, const std::vector<Handler>* chain,
                           const std::string* route) {
  global_ = global;
  chain_ = chain;
  route_ = route;
  index_ = -1;
  aborted_ = false;
  next();
}

// The index is shared by nested calls, so each handler runs at most once. With one global and two
// chain handlers, start() moves the index from -1 to 0; if handler 0 calls next(), the inner loop
// runs 1 and 2 and leaves 3, and the outer loop then steps to 4 and ends. A handler that returns
// without calling next() does not stop the chain; only abort() does.
void RequestContext::next() {
  ++index_;
  const std::size_t globals = global_ ? global_->size() : 0;
  const std::size_t total = globals + (chain_ ? chain_->size() : 0);
  while (!aborted_ && static_cast<std::size_t>(index_) < total) {
    const auto i = static_cast<std::size_t>(index_);
    const Handler& h = i < globals ? (*global_)[i] : (*chain_)[i - globals];
    if (h) h(*this);
    ++index_;
  }
}

void RequestContext::abort() { aborted_ = true; }

const std::string& RequestContext::route() const {
  static const std::string empty;
  return route_ ? *route_ : empty;
}

Result<std::shared_ptr<WsConnection>> RequestContext::upgrade_websocket(const WsOptions& options) {
  if (!upgrader_) {
    response_.set_text(500, "websocket: connection cannot be upgraded");
    return fail(ErrorKind::Unavailable, "websocket: connection cannot be upgraded");
  }
  return upgrader_->upgrade(*this, options);
}

RouteGroup RouteGroup::group(std::string_view prefix) const {
  return RouteGroup(router_, join_paths(prefix_, prefix), middleware_);
}

RouteGroup& RouteGroup::use(Handler middleware) {
  middleware_.push_back(std::move(middleware));
  return *this;
}

void RouteGroup::handle(std::string_view method, std::string_view path, Handler handler) {
  // A copy taken now, so middleware added to the group afterwards does not reach this route.
  std::vector<Handler> chain = middleware_;
  chain.push_back(std::move(handler));
  router_->add(method, join_paths(prefix_, path), std::move(chain));
}

Router::Router() {
  no_route_.push_back([](RequestContext& ctx) { ctx.response().set_text(404, "404 page not found"); });
}

Router::~Router() = default;

void Router::use(Handler middleware) { global_.push_back(std::move(middleware)); }

// Replaces the whole list, so the default 404 handler no longer runs.
void Router::no_route(Handler handler) { no_route_ = {std::move(handler)}; }

RouteGroup Router::group(std::string_view prefix) { return RouteGroup(this, std::string(prefix), {}); }

void Router::handle(std::string_view method, std::string_view path, Handler handler) {
  std::vector<Handler> chain;
  chain.push_back(std::move(handler));
  add(method, std::string(path), std::move(chain));
}

void Router::handle_nonblocking(std::string_view method, std::string_view path, Handler handler) {
  // nonblocking() compares the path as received with the stored text, without decoding or walking
  // the tree, so only literal paths can be recorded.
  if (path.find_first_of(":*%") != std::string_view::npos) {
    errors_.push_back(std::string(method) + " " + std::string(path) + ": a route that never blocks needs a fixed path");
    return;
  }
  handle(method, path, std::move(handler));
  nonblocking_.emplace_back(method, path);
}

bool Router::nonblocking(std::string_view method, std::string_view path) const {
  for (const auto& [m, p] : nonblocking_) {
    if (m == method && p == path) return true;
  }
  return false;
}

void Router::limit_body(std::string_view method, std::string_view pattern, std::uint64_t bytes,
                        std::optional<HeadRefusal> too_large) {
  PathParams ignored;
  // The pattern's own segments walk the tree to the route it names: ":id"
  // takes the parameter branch, "*path" the wildcard.
  const Route* route = match(method, split_path(pattern), ignored);
  // The walk may land on a broader route: "/a/b" reaches "/a/:id" if only that was added.
  // Comparing the patterns keeps the limit from going to the wrong route.
  if (route == nullptr || route->pattern != pattern) {
    errors_.push_back(std::string(method) + " " + std::string(pattern) + ": a body limit for a route never added");
    return;
  }
  auto* mine = const_cast<Route*>(route);  // the tree is ours, and still being set up
  mine->body_limit = bytes;
  mine->too_large = std::move(too_large);
}

void Router::set_default_body_limit(std::uint64_t bytes) { default_body_limit_ = bytes; }

std::uint64_t Router::largest_body_limit() const {
  std::uint64_t largest = default_body_limit_;
  // A std::function because the lambda has to call itself for the child nodes.
  const std::function<void(const Node&)> visit = [&](const Node& n) {
    for (const Route* r : {n.route.get(), n.wildcard.get()}) {
      if (r != nullptr && r->body_limit) largest = std::max(largest, *r->body_limit);
    }
    for (const auto& [name, child] : n.statics) visit(*child);
    if (n.param) visit(*n.param);
  };
  for (const auto& [method, tree] : trees_) visit(*tree);
  return largest;
}

void Router::check_heads(HeadCheck check) { head_checks_.push_back(std::move(check)); }

HeadScreening Router::screen(const Request& head) const {
  HeadScreening out;
  out.body_limit = default_body_limit_;
  const std::string* route = &empty_route_;
  std::vector<std::string> segs = split_path(head.path);
  PathParams ignored;
  if (!head.path.empty() && head.path.front() == '/' && decode_segments(segs)) {
    // A request that dispatch would redirect or send to the no-route handler finds no route here,
    // so it keeps the default limit and the checks see an empty pattern.
    if (const Route* r = match(head.method, segs, ignored)) {
      route = &r->pattern;
      if (r->body_limit) out.body_limit = *r->body_limit;
      if (r->too_large) out.too_large = *r->too_large;
    }
  }
  for (const auto& check : head_checks_) {
    // The assignment is intended: the first check that returns a refusal is kept and the later
    // ones are not asked.
    if ((out.refusal = check(head, *route))) break;
  }
  return out;
}

Status Router::status() const {
  if (errors_.empty()) return {};
  return fail(ErrorKind::Invalid, errors_.front());
}

void Router::add(std::string_view method, std::string path, std::vector<Handler> chain) {
  const std::string where = std::string(method) + " " + path;
  if (path.empty() || path.front() != '/') {
    errors_.push_back(where + ": path must begin with '/'");
    return;
  }
  Node* root = nullptr;
  for (auto& [m, tree] : trees_) {
    if (m == method) root = tree.get();
  }
  if (!root) {
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    root = trees_.back().second.get();
  }

  const std::vector<std::string> segs = split_path(path);
  Node* node = root;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = segs[i];
    // The parameter and wildcard marks count only at the start of a segment; "a:b" is stored as a
    // static one.
    if (!seg.empty() && seg.front() == ':') {
      std::string name = seg.substr(1);
      if (name.empty()) {
        errors_.push_back(where + ": parameter without a name");
        return;
      }
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        errors_.push_back(where + ": ':" + name + "' conflicts with ':" + node->param_name + "' at the same place");
        return;
      }
      node = node->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      std::string name = seg.substr(1);
      if (name.empty() || i + 1 != segs.size()) {
        errors_.push_back(where + ": a wildcard needs a name and must be the last segment");
        return;
      }
      if (node->wildcard) {
        errors_.push_back(where + ": route added twice");
        return;
      }
      node->wildcard = std::make_unique<Route>(Route{path, std::move(chain)});
      node->wildcard_name = std::move(name);
      return;
    } else {
      // Empty segments are stored too, so "/a" and "/a/" end at different nodes and can be
      // separate routes.
      auto& child = node->statics[seg];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  if (node->route) {
    errors_.push_back(where + ": route added twice");
    return;
  }
  node->route = std::make_unique<Route>(Route{path, std::move(chain)});
}

const Router::Route* Router::match(std::string_view method, const std::vector<std::string>& segments,
                                   PathParams& params) const {
  for (const auto& [m, tree] : trees_) {
    if (m == method) return walk(*tree, segments, 0, params);
  }
  return nullptr;
}

void Router::dispatch(RequestContext& ctx) const {
  Request& req = ctx.request();
  if (req.path.empty() || req.path.front() != '/') {
    ctx.start(&global_, &no_route_, &empty_route_);
    return;
  }
  std::vector<std::string> segs = split_path(req.path);
  // Decoding follows the split, so an encoded slash cannot create a new segment. A broken escape
  // is answered here without running any middleware.
  if (!decode_segments(segs)) {
    ctx.response().set_text(400, "400 Bad Request");
    return;
  }

  PathParams params;
  if (const Route* r = match(req.method, segs, params)) {
    // The parameters must be in the request before start(), which runs the handlers before it
    // returns.
    req.params = std::move(params);
    ctx.start(&global_, &r->chain, &r->pattern);
    return;
  }

  // "/" is left out because removing its slash would leave an empty path, which split_path cannot
  // take.
  if (req.method != "CONNECT" && req.path != "/") {
    std::string alt = req.path;
    if (alt.back() == '/') {
      alt.pop_back();
    } else {
      alt.push_back('/');
    }
    // "//host" or "/\host" would send a browser to another site.
    const bool off_site = alt.size() > 1 && (alt[1] == '/' || alt[1] == '\\');
    // Only the copy used for matching is decoded; the redirect target keeps the escapes as
    // received, and the raw query is added after the lookup so it cannot affect the match.
    std::vector<std::string> alt_segs = split_path(alt);
    PathParams ignored;
    if (!off_site && decode_segments(alt_segs) && match(req.method, alt_segs, ignored)) {
      if (!req.raw_query.empty()) alt += "?" + req.raw_query;
      // 307 makes the client repeat the same method and body, which a 301 does not guarantee for
      // methods such as POST.
      ctx.response().redirect(req.method == "GET" ? 301 : 307, std::move(alt));
      return;
    }
  }

  ctx.start(&global_, &no_route_, &empty_route_);
}

}  // namespace orbana::http
