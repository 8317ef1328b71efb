#include "base/token_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orbana {
namespace {

TEST(TokenUrlFault, RefusesWhatParsersReadApart) {
  const std::optional<std::string> ok;
  const std::string backslash = "\"\\\" is not allowed";
  const std::string userinfo = "user information (\"name@\") is not allowed";
  const std::string percent = "\"%\" is not allowed in the host";
  struct Case {
    std::string url;
    std::optional<std::string> fault;
  };
  const Case cases[] = {
      {"", ok},
      {"https://api.example.com", ok},
      {"HTTPS://API.Example.com:443/v1?x=1#frag", ok},
      {"https://[::1]:8443/v1", ok},
      {"https://api.example.com/a%20b?q=%40", ok},  // escapes past the host are the path's own
      {"https://api.example.com/#@evil.com", ok},   // a fragment: every parser stops the host at "#"
      {"https://api.example.com?@evil.com", ok},
      {"api.example.com", ok},  // no authority to read apart; whether it parses is the caller's check
      {"http://new\\@old/", backslash},
      {"https://old\\.evil.com/", backslash},
      {"https://api.example.com/v1\\x", backslash},
      {"https://new@old/", userinfo},
      {"https://user:pw@old:8443/", userinfo},
      {"https://@old/", userinfo},
      {"https://new%40old/", percent},
      {"https://ol%64/", percent},
      {"https://old%2f.evil.com/", percent},
      {"https://ne\tw@old/", userinfo},  // WHATWG drops the tab: user "new"
      {"https://old\n@evil/", userinfo},
      {"https://old /", ok},  // no parser reads it as another host; ours refuses it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto fault = token_url_fault(c.url);
    EXPECT_EQ(fault ? std::optional<std::string>(*fault) : std::nullopt, c.fault);
  }
}

}  // namespace
}  // namespace orbana
