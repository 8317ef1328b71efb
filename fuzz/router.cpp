// Router path split and percent-decoding over a fixed route table. A route
// is chosen only when the path as received, split at its raw "/", lines up
// with the pattern segment by segment (an encoded "/" never makes or joins
// segments); parameters are the decoded segments; a redirect only toggles
// the trailing slash and never leaves the site. percent_decode undoes
// encoding and leaves text without escapes alone.

#include <optional>

#include "fuzz_support.h"
#include "http/router.h"

using orbana::fuzz::Input;
using namespace orbana::http;

namespace {

struct Seen {
  std::string route;
  std::vector<std::pair<std::string, std::string>> params;
};
thread_local Seen g_seen;

const char* const kRoutes[][2] = {
    {"GET", "/"},
    {"GET", "/api/v1/agents"},
    {"GET", "/api/v1/agents/:id"},
    {"GET", "/api/v1/agents/:id/runs"},
    {"GET", "/api/v1/agents/list"},
    {"POST", "/api/v1/projects/:pid/files/:name"},
    {"GET", "/api/v1/projects/:pid/files/*path"},
    {"GET", "/assets/*filepath"},
    {"DELETE", "/api/v1/threads/:id/"},
};
const char* const kMethods[] = {"GET", "POST", "DELETE", "PUT", "HEAD", "CONNECT"};

Router& router() {
  static Router* r = [] {
    auto* r = new Router();
    for (const auto& [method, path] : kRoutes) {
      r->handle(method, path, [](RequestContext& ctx) {
        g_seen.route = ctx.route();
        g_seen.params = ctx.request().params.entries();
        ctx.response().set_text(200, "ok");
      });
    }
    r->no_route([](RequestContext& ctx) {
      g_seen.route = "";
      ctx.response().set_text(404, "404 page not found");
    });
    FUZZ_CHECK(r->status().has_value());
    return r;
  }();
  return *r;
}

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// The parameters a pattern gives for a path, or nullopt when it does not match.
std::optional<std::vector<std::pair<std::string, std::string>>> expected_params(std::string_view pattern,
                                                                                 std::string_view path) {
  const auto pat = split(pattern);
  const auto raw = split(path);
  std::vector<std::pair<std::string, std::string>> params;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    // A wildcard needs at least one segment, even an empty one.
    if (pat[i].starts_with('*') && i < raw.size()) {
      std::string rest;
      for (std::size_t j = i; j < raw.size(); ++j) {
        auto d = percent_decode(raw[j]);
        if (!d) return std::nullopt;
        rest += "/" + *d;
      }
      params.emplace_back(std::string(pat[i].substr(1)), rest);
      return params;
    }
    if (i >= raw.size()) return std::nullopt;
    auto d = percent_decode(raw[i]);
    if (!d) return std::nullopt;
    if (pat[i].starts_with(':')) {
      if (d->empty()) return std::nullopt;
      params.emplace_back(std::string(pat[i].substr(1)), *d);
    } else if (*d != pat[i]) {
      return std::nullopt;
    }
  }
  if (raw.size() != pat.size()) return std::nullopt;
  return params;
}

std::string encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(orbana::fuzz::as_text(data, size));
  const std::string method = kMethods[in.byte() % std::size(kMethods)];
  const std::string_view path = in.rest();

  // percent_decode on its own.
  if (path.find('%') == std::string_view::npos) {
    FUZZ_CHECK(percent_decode(path) == std::string(path));
  }
  FUZZ_CHECK(percent_decode(encode(path)) == std::string(path));
  FUZZ_CHECK(percent_decode(encode(path), true) == std::string(path));

  Request req;
  req.method = method;
  req.path = std::string(path);
  req.target = req.path;
  RequestContext ctx(std::move(req));
  g_seen = Seen{"<not run>", {}};
  router().dispatch(ctx);
  const Response& resp = ctx.response();

  if (resp.status == 200) {
    // Which patterns of this method fit the raw path? The router must have
    // picked one of them; statics before parameters before wildcards makes
    // it the one whose expected parameters match what it handed over.
    FUZZ_CHECK(!g_seen.route.empty());
    bool found = false;
    for (const auto& [m, pattern] : kRoutes) {
      if (m != method || pattern != g_seen.route) continue;
      const auto want = expected_params(pattern, path);
      FUZZ_CHECK(want.has_value());
      FUZZ_CHECK(*want == g_seen.params);
      found = true;
    }
    FUZZ_CHECK(found);
  } else if (resp.status == 301 || resp.status == 307) {
    FUZZ_CHECK(g_seen.route == "<not run>");
    FUZZ_CHECK((resp.status == 301) == (method == "GET"));
    const std::string location = resp.headers.get("Location");
    FUZZ_CHECK(location.starts_with('/'));
    FUZZ_CHECK(location.size() == 1 || (location[1] != '/' && location[1] != '\\'));
    const bool added = location.size() == path.size() + 1 && location.starts_with(path) && location.back() == '/';
    const bool removed = location.size() + 1 == path.size() && path.starts_with(location) && path.back() == '/';
    FUZZ_CHECK(added || removed);
    bool fits = false;
    for (const auto& [m, pattern] : kRoutes) {
      if (m == method && expected_params(pattern, location)) fits = true;
    }
    FUZZ_CHECK(fits);
  } else if (resp.status == 400) {
    FUZZ_CHECK(g_seen.route == "<not run>");
    bool broken = false;
    for (const auto seg : split(path)) broken = broken || !percent_decode(seg);
    FUZZ_CHECK(broken);
  } else {
    FUZZ_CHECK(resp.status == 404);
    FUZZ_CHECK(g_seen.route.empty());
    if (!path.empty() && path.front() == '/') {
      for (const auto& [m, pattern] : kRoutes) FUZZ_CHECK(m != method || !expected_params(pattern, path));
    }
  }
  return 0;
}
