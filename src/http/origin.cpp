/*
 * Decides which Host values and origins are accepted by reducing them to a normalised form and
 * comparing that. The constructor gathers the accepted hosts once from the server host, the
 * allowed hosts and the allowed origins; the checks afterwards only read this state.
 * origin_allowed relies on host_allowed for the server's own origin and otherwise falls back to
 * origin_listed. Text that doesn't parse matches nothing, whether it comes from a request or from
 * the settings.
 */
#include "http/origin.h"

#include "base/ascii.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <optional>

namespace orbana::http {

namespace {

struct Authority {
  std::string host;  // lower case; an IPv6 literal in brackets, in its shortest form
  int port = -1;     // -1: not given
};

struct Origin {
  std::string scheme;  // lower case
  Authority authority;
};


bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::optional<int> parse_port(std::string_view text) {
  // Refuses "host:" with nothing after the colon. Five characters at most also keep the number far
  // from overflowing an int.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be used up: for "80a" from_chars stops at the "a" and the port is refused.
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return port;
}

// "host", "host:port", "[v6]" or "[v6]:port"; nothing else (no user info,
// path, query or fragment).
std::optional<Authority> parse_authority(std::string_view text) {
  Authority out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string literal(text.substr(1, close - 1));
    // inet_pton reads up to a NUL; anything after one would go unchecked.
    if (literal.find('\0') != std::string::npos) return std::nullopt;
    in6_addr addr{};
    if (::inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &addr, buf, sizeof buf) == nullptr) return std::nullopt;
    // Going through the binary address gives each address one spelling, so hosts can be compared
    // as strings: "[0:0:0:0:0:0:0:1]" becomes "[::1]".
    out.host = "[" + std::string(buf) + "]";
    rest = text.substr(close + 1);
  } else {
    const std::size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      // This also keeps out "@" and "/", and with them user info and paths.
      if (!is_alnum(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
      out.host.push_back(ascii_lower(c));
    }
    // The colon stays in rest, so the check below serves names and IPv6 literals alike: "box:80"
    // leaves ":80", while "[::1]x" leaves "x" and is refused.
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    auto port = parse_port(rest.substr(1));
    if (!port) return std::nullopt;
    out.port = *port;
  }
  return out;
}

std::optional<Origin> parse_origin(std::string_view text) {
  const std::size_t sep = text.find("://");
  // "null" ends here, as it has no "://". An empty scheme must be refused too, because front() is
  // called on it next.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin out;
  const std::string_view scheme = text.substr(0, sep);
  if (!is_alnum(scheme.front()) || (scheme.front() >= '0' && scheme.front() <= '9')) return std::nullopt;
  for (char c : scheme) {
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    out.scheme.push_back(ascii_lower(c));
  }
  std::string_view authority = text.substr(sep + 3);
  // Browsers never send one, but a configured entry may end in "/".
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  auto parsed = parse_authority(authority);
  if (!parsed) return std::nullopt;
  out.authority = std::move(*parsed);
  return out;
}

bool is_web(const Origin& o) { return o.scheme == "http" || o.scheme == "https"; }

int default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  // Two origins of another scheme, both without a port, therefore still compare equal: -1 on each
  // side.
  return -1;
}

int effective_port(const Origin& o) {
  return o.authority.port >= 0 ? o.authority.port : default_port(o.scheme);
}

bool same_origin(const Origin& a, const Origin& b) {
  return a.scheme == b.scheme && a.authority.host == b.authority.host && effective_port(a) == effective_port(b);
}

// Expects a host as parse_authority returns it; "LOCALHOST" or a longer spelling of ::1 wouldn't
// match.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

// A normalised host (as parse_authority gives it) that is an address literal.
bool is_ip_literal(const std::string& host) {
  // Only an address that inet_pton accepted gets brackets in parse_authority, so the bracket is
  // proof enough.
  if (!host.empty() && host.front() == '[') return true;
  in_addr addr{};
  return ::inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

// A configured host: "name", "name:port", "[v6]", "[v6]:port" or a bare
// IPv6 address; the normalised host, or "" when it is none of these.
std::string configured_host(std::string_view text) {
  std::string bracketed;
  // Two different colon positions mean a bare IPv6 address: "::" becomes "[::]", while "box:80"
  // has one colon and stays as it is. bracketed is declared outside this block because text goes
  // on pointing into it.
  if (!text.empty() && text.front() != '[' && text.find(':') != text.rfind(':')) {
    bracketed = "[" + std::string(text) + "]";
    text = bracketed;
  }
  auto parsed = parse_authority(text);
  return parsed ? parsed->host : std::string();
}

}  // namespace

AccessPolicy::AccessPolicy(AccessSettings settings) : allowed_origins_(std::move(settings.allowed_origins)) {
  const std::string server = configured_host(settings.server_host);
  // A server_host that is set but doesn't parse is no wildcard: it adds no host and doesn't count
  // as loopback.
  wildcard_ = settings.server_host.empty() || server == "0.0.0.0" || server == "[::]";
  if (!wildcard_ && !server.empty()) hosts_.push_back(server);
  loopback_only_ = !wildcard_ && is_loopback_host(server);
  for (const auto& entry : settings.allowed_hosts) {
    if (auto host = configured_host(entry); !host.empty()) hosts_.push_back(std::move(host));
  }
  // Reads the member, because settings.allowed_origins was moved from in the initialiser. An entry
  // that doesn't parse adds no host.
  for (const auto& entry : allowed_origins_) {
    if (auto o = parse_origin(entry)) hosts_.push_back(o->authority.host);
  }
  no_list_ = settings.allowed_hosts.empty();
}

bool AccessPolicy::host_allowed(std::string_view host_header) const {
  const auto host = parse_authority(host_header);
  if (!host) return false;
  if (is_loopback_host(host->host)) return true;
  for (const auto& h : hosts_) {
    if (h == host->host) return true;
  }
  // On a wildcard the server's own addresses aren't in hosts_, so any literal is let through; a
  // name still has to be listed.
  return wildcard_ && is_ip_literal(host->host);
}

bool AccessPolicy::named_hosts_need_list() const { return wildcard_ && no_list_; }

bool AccessPolicy::origin_allowed(std::string_view origin, std::string_view host_header) const {
  const auto o = parse_origin(origin);
  if (!o) return false;

  if (is_web(*o)) {
    if (auto host = parse_authority(host_header); host && host_allowed(host_header)) {
      const int host_port = host->port >= 0 ? host->port : default_port(o->scheme);
      if (host->host == o->authority.host && host_port == effective_port(*o)) return true;
    }
  }

  return origin_listed(origin);
}

bool AccessPolicy::origin_listed(std::string_view origin) const {
  const auto o = parse_origin(origin);
  if (!o) return false;
  for (const auto& entry : allowed_origins_) {
    const auto a = parse_origin(entry);
    if (a && same_origin(*o, *a)) return true;
  }
  return false;
}

}  // namespace orbana::http
