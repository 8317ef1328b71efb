#pragma once
// Absolute URLs as outgoing requests use them: the check made before a
// request is built, the origin a credential belongs to, and the form of an
// address that is safe to show.
//
//   auto u = http::parse_url("https://Reg.example:8443/api?x=1");
//   http::origin_of(*u);                              // "https://reg.example:8443"
//   http::redact_userinfo("https://me:pw@host/r.git");  // "https://***@host/r.git"

#include <string>
#include <string_view>

#include "base/error.h"

namespace orbana::http {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without user information or port; an IPv6 address in brackets
  std::string port;    // the explicit port, else the scheme's default ("" when it has none)
  std::string path;    // "/" when absent; without query or fragment
};

// Refuses what no request could be built from, with an Invalid error of the
// form `parse "<url>": <why>`: white space or a control character anywhere
// ("invalid character in URL"), no "scheme://" ("missing protocol scheme"),
// an empty host ("missing host"), or anything else the URL parser refuses
// (an unclosed IPv6 bracket, a bad port, ...). Any scheme is accepted here.
Result<UrlParts> parse_url(std::string_view url);

// "scheme://host:port" (the port left out when the scheme has no default
// and none is given).
std::string origin_of(const UrlParts& parts);

// True when both parse and have one origin; two addresses that do not
// parse are the same origin only when they are the same text.
bool same_origin(std::string_view a, std::string_view b);

// True for a "scheme://user[:pass]@host/..." form.
bool has_userinfo(std::string_view url);

// The address with the user information of a "scheme://user:pass@host/..."
// form replaced by "***"; any other text (an scp-like "git@host:path"
// included) is returned unchanged.
std::string redact_userinfo(std::string_view url);

}  // namespace orbana::http
