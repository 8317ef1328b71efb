// The Host and Origin rules, under a policy for a loopback listener with
// one allowed host and one allowed origin, and one for a wildcard
// listener. What is let through must be one of the listed names, a
// loopback one, or (wildcard only) an address literal; an Origin is let
// through only when it is the allowed one or names the very host and port
// of an allowed Host (the server's own origin): a loopback origin on another
// port is another site. Letter case and a Host's port never change an
// answer; user info, paths, queries and fragments always refuse. A
// rebinding page (Origin and Host both naming a foreign name) never passes.

#include <arpa/inet.h>

#include <algorithm>

#include "base/ascii.h"
#include "fuzz_support.h"
#include "http/origin.h"

using orbana::fuzz::Input;
using orbana::http::AccessPolicy;
using orbana::http::AccessSettings;

namespace {

const AccessPolicy& loopback_policy() {
  static const AccessPolicy p(AccessSettings{"127.0.0.1", {"Example.org:9000"}, {"https://App.example.org:8443/"}});
  return p;
}
const AccessPolicy& wildcard_policy() {
  static const AccessPolicy p(AccessSettings{"0.0.0.0", {}, {}});
  return p;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  return out;
}

// The host part of an authority, lower case, brackets kept.
std::string host_of(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') return orbana::ascii_lower(authority.substr(0, authority.find(']') + 1));
  return orbana::ascii_lower(authority.substr(0, authority.find(':')));
}

bool is_v4(const std::string& h) {
  in_addr a{};
  return ::inet_pton(AF_INET, h.c_str(), &a) == 1;
}
bool is_v6(const std::string& h) {
  if (h.size() < 2 || h.front() != '[' || h.back() != ']') return false;
  in6_addr a{};
  return ::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a) == 1;
}
bool is_v6_loopback(const std::string& h) {
  in6_addr a{};
  return is_v6(h) && ::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a) == 1 &&
         IN6_IS_ADDR_LOOPBACK(&a);
}
bool loopback(const std::string& h) {
  return h == "localhost" || is_v6_loopback(h) || (is_v4(h) && h.starts_with("127."));
}

void check_host(const AccessPolicy& p, bool wildcard, std::string_view host) {
  const bool ok = p.host_allowed(host);
  FUZZ_CHECK(p.host_allowed(upper(host)) == ok);
  FUZZ_CHECK(p.host_allowed(orbana::ascii_lower(host)) == ok);
  if (!ok) return;
  const std::string h = host_of(host);
  const bool listed = !wildcard && (h == "127.0.0.1" || h == "example.org" || h == "app.example.org");
  FUZZ_CHECK(loopback(h) || listed || (wildcard && (is_v4(h) || is_v6(h))));
  FUZZ_CHECK(host.find_first_of("@/?#") == std::string_view::npos);
  // The port is not compared.
  const std::string bare = host.front() == '[' ? std::string(host.substr(0, host.find(']') + 1))
                                               : std::string(host.substr(0, host.find(':')));
  FUZZ_CHECK(p.host_allowed(bare));
  FUZZ_CHECK(p.host_allowed(bare + ":1"));
}

void check_origin(const AccessPolicy& p, std::string_view origin, std::string_view host) {
  const bool ok = p.origin_allowed(origin, host);
  FUZZ_CHECK(p.origin_allowed(upper(origin), host) == ok);
  if (!ok) return;
  const std::size_t sep = origin.find("://");
  FUZZ_CHECK(sep != std::string_view::npos);
  std::string_view authority = origin.substr(sep + 3);
  if (authority.ends_with('/')) authority.remove_suffix(1);
  FUZZ_CHECK(authority.find_first_of("@/?#") == std::string_view::npos);
  const std::string scheme = orbana::ascii_lower(origin.substr(0, sep));
  const std::string h = host_of(authority);
  const bool web = scheme == "http" || scheme == "https";
  const bool allowed_origin = &p == &loopback_policy() && scheme == "https" && h == "app.example.org";
  if (!allowed_origin) {
    // Only the server's own origin is left: it needs an allowed Host of the
    // same name.
    FUZZ_CHECK(web);
    FUZZ_CHECK(p.host_allowed(host));
    FUZZ_CHECK(host_of(host) == h);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(orbana::fuzz::as_text(data, size));
  const bool wildcard = in.byte() & 1;
  const AccessPolicy& p = wildcard ? wildcard_policy() : loopback_policy();
  const std::string_view rest = in.rest();
  const std::size_t nl = rest.find('\n');
  const std::string_view host = rest.substr(0, nl);
  const std::string_view origin = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

  check_host(p, wildcard, host);
  check_host(p, wildcard, origin);
  check_origin(p, origin, host);
  check_origin(p, host, origin);

  // A rebinding page: a foreign name in both headers.
  const bool plain_name = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (plain_name) {
    const std::string name = orbana::ascii_lower(host);
    if (!loopback(name) && !is_v4(name) && name != "example.org" && name != "app.example.org" && name != "127.0.0.1") {
      FUZZ_CHECK(!p.origin_allowed("http://" + std::string(host), host));
    }
  }
  // A loopback origin passes as the server's own origin, and only as that.
  const std::string authority =
      "127." + std::to_string(in.byte()) + "." + std::to_string(in.byte()) + ".1:" + std::to_string(in.u16());
  const std::string local = "http://" + authority;
  FUZZ_CHECK(p.origin_allowed(local, authority));
  if (p.origin_allowed(local, host)) FUZZ_CHECK(host_of(host) == host_of(authority));
  return 0;
}
