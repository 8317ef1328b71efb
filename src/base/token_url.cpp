/*
 * Searches the URL text for three telltale characters without parsing it: the backslash anywhere,
 * "@" and "%" in the authority alone. The first fault found is returned as a view of a string
 * literal.
 */
#include "base/token_url.h"

namespace orbana {

std::optional<std::string_view> token_url_fault(std::string_view url) {
  if (url.find('\\') != std::string_view::npos) return "\"\\\" is not allowed";
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return "user information (\"name@\") is not allowed";
  if (authority.find('%') != std::string_view::npos) return "\"%\" is not allowed in the host";
  return std::nullopt;
}

}  // namespace orbana
