#pragma once
// Which browser origins may reach the server. Shared by the CORS middleware
// and the WebSocket upgrade, so both draw the same line: without it any web
// page the user visits could start agents on this machine.

#include <string>
#include <string_view>
#include <vector>

namespace orbana::http {

// True when `origin` (an Origin header value, "scheme://host[:port]") is
//   - the server's own origin: an http(s) origin naming the same host and
//     port as `host_header` (a Host without port matches the scheme's
//     default port),
//   - a loopback origin: http(s) with host "localhost", an address in
//     127.0.0.0/8 or [::1], any port,
//   - or one of `allowed` (scheme, host and port compared, letter case and
//     an explicit default port ignored).
// Anything else is refused, including "null", an empty value, user info,
// paths and malformed ports. A request without an Origin header is not
// this function's business: callers accept it before asking.
bool origin_allowed(std::string_view origin, std::string_view host_header, const std::vector<std::string>& allowed);

}  // namespace orbana::http
