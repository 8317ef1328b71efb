#pragma once
// Which Host names and browser origins may reach the server. The transport
// checks every request's Host and the CORS middleware and the WebSocket
// upgrade check its Origin against one policy, so all three draw the same
// line: without it any web page the user visits could start agents on this
// machine, either directly (a foreign Origin) or through DNS rebinding (a
// name of the attacker's that now resolves here, with Origin and Host both
// naming it).

#include <string>
#include <string_view>
#include <vector>

namespace orbana::http {

struct AccessSettings {
  // The address the server listens on (`server.host`); "", "0.0.0.0" and
  // "::" (with or without brackets) are wildcards.
  std::string server_host{};
  // Host names (or addresses) clients may use besides loopback ones and a
  // non-wildcard `server_host` (`server.allowed_hosts`). An entry may carry
  // a port, which is ignored.
  std::vector<std::string> allowed_hosts{};
  // Browser origins accepted besides the server's own
  // (`server.allowed_origins`), such as a development server's; their hosts
  // are also accepted as Host names.
  std::vector<std::string> allowed_origins{};
};

class AccessPolicy {
 public:
  explicit AccessPolicy(AccessSettings settings);

  // True when `host_header` ("name", "name:port", "[v6]" or "[v6]:port")
  // names
  //   - a loopback host: "localhost", an address in 127.0.0.0/8 or [::1],
  //   - the configured server host when it is not a wildcard,
  //   - an entry of allowed_hosts, or the host of an allowed origin,
  //   - or, when listening on a wildcard, any IP address literal (a browser
  //     sends one only for a page loaded from that very address, so it
  //     cannot be a rebinding name).
  // The port is not compared and names compare without regard to case. An
  // empty or malformed Host is refused.
  bool host_allowed(std::string_view host_header) const;

  // True when `origin` (an Origin header value, "scheme://host[:port]") is
  //   - one of allowed_origins (scheme, host and port compared, letter case
  //     and an explicit default port ignored),
  //   - or the server's own origin: an http(s) origin naming the same host
  //     and port as `host_header` (a Host without port matches the scheme's
  //     default port), and only when host_allowed(host_header). An Origin
  //     merely equal to Host proves nothing: a rebinding page has both.
  // Anything else is refused, including "null" (a sandboxed document), a
  // loopback origin on another port (another site: a preview or any local
  // page), an empty value, user info, paths and malformed ports. A request
  // without an Origin header is not this function's business: callers
  // accept it before asking.
  bool origin_allowed(std::string_view origin, std::string_view host_header) const;

  // True when `origin` is one of allowed_origins (compared as above): a
  // page the configuration trusts although it is another site.
  bool origin_listed(std::string_view origin) const;

  // Listening on anything but a loopback address: every machine that can
  // reach the port has the whole API.
  bool beyond_loopback() const { return !loopback_only_; }

  // Listening on a wildcard without allowed_hosts: clients on other
  // machines can reach the server by IP address only, not by name.
  bool named_hosts_need_list() const;

 private:
  bool wildcard_ = false;
  bool loopback_only_ = false;
  bool no_list_ = true;
  std::vector<std::string> hosts_;  // normalised: lower case, IPv6 in brackets, shortest form
  std::vector<std::string> allowed_origins_;
};

}  // namespace orbana::http
