#include "http/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/ascii.h"

namespace orbana::http {

namespace {

Error parse_error(std::string_view url, std::string_view why) {
  return Error(ErrorKind::Invalid, "parse \"" + std::string(url) + "\": " + std::string(why));
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL; empty when the URL has none.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

Result<UrlParts> parse_url(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return tl::unexpected(parse_error(url, "invalid character in URL"));
  }
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return tl::unexpected(parse_error(url, "missing protocol scheme"));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return tl::unexpected(parse_error(url, "missing host"));

  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail("parse \"" + std::string(url) + "\": out of memory");
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return tl::unexpected(parse_error(url, curl_url_strerror(rc)));
  }
  UrlParts p;
  p.scheme = ascii_lower(part(u.get(), CURLUPART_SCHEME));
  p.host = ascii_lower(part(u.get(), CURLUPART_HOST));
  p.port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.path = part(u.get(), CURLUPART_PATH);
  if (p.path.empty()) p.path = "/";
  if (p.host.empty()) return tl::unexpected(parse_error(url, "missing host"));
  return p;
}

std::string origin_of(const UrlParts& parts) {
  std::string out = parts.scheme + "://" + parts.host;
  if (!parts.port.empty()) out += ":" + parts.port;
  return out;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto pa = parse_url(a);
  auto pb = parse_url(b);
  if (!pa || !pb) return !pa && !pb && a == b;
  return origin_of(*pa) == origin_of(*pb);
}

namespace {

// Where the user information of a "scheme://user@host" form starts and the
// "@" that ends it; nullopt for any other text.
std::optional<std::pair<std::size_t, std::size_t>> userinfo_span(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::size_t start = sep + 3;
  const std::size_t end = std::min(url.size(), url.find_first_of("/?#", start));
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{start, start + at};
}

}  // namespace

bool has_userinfo(std::string_view url) { return userinfo_span(url).has_value(); }

std::string redact_userinfo(std::string_view url) {
  const auto span = userinfo_span(url);
  if (!span) return std::string(url);
  return std::string(url.substr(0, span->first)) + "***" + std::string(url.substr(span->second));
}

}  // namespace orbana::http
