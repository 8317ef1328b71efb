#include "http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbana::http {
namespace {

TEST(Url, ParseGivesTheOriginOrTheReasonNoRequestCanBeBuilt) {
  struct Case {
    std::string url;
    std::string origin;  // empty: refused
    std::string why;     // the refusal's end
  };
  const std::vector<Case> cases{
      {"https://Reg.Example/api?q=1", "https://reg.example:443", ""},
      {"http://u:p@127.0.0.1:8080/x", "http://127.0.0.1:8080", ""},
      {"http://[::1]:9/x", "http://[::1]:9", ""},
      {"http://[::1", "", "Bad IPv6 address"},
      {"http://[::1]:99999/", "", "Port number was not a decimal number between 0 and 65535"},
      {"http://exa mple/", "", "invalid character in URL"},
      {"no-scheme", "", "missing protocol scheme"},
      {"http:///path", "", "missing host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = parse_url(c.url);
    if (c.origin.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().kind(), ErrorKind::Invalid);
      EXPECT_EQ(p.error().message(), "parse \"" + c.url + "\": " + c.why);
    } else {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(origin_of(*p), c.origin);
    }
  }
  EXPECT_TRUE(same_origin("http://h/a", "HTTP://H:80/b"));
  EXPECT_FALSE(same_origin("http://h/a", "https://h/a"));
  EXPECT_FALSE(same_origin("http://h/a", "http://h:81/a"));
  EXPECT_TRUE(same_origin("team/repo", "team/repo"));
  EXPECT_FALSE(same_origin("team/repo", "other/repo"));
}

TEST(Url, RedactionHidesOnlyUserInformation) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://me:pw@host/r.git", "https://***@host/r.git"},
      {"http://token@host:8080", "http://***@host:8080"},
      {"https://a@b:c@host/x", "https://***@host/x"},
      {"https://host/path@v1", "https://host/path@v1"},
      {"git@github.com:org/repo.git", "git@github.com:org/repo.git"},
      {"/local/path", "/local/path"},
  };
  for (const auto& [url, shown] : cases) {
    EXPECT_EQ(redact_userinfo(url), shown) << url;
    EXPECT_EQ(has_userinfo(url), shown != url) << url;
  }
}

}  // namespace
}  // namespace orbana::http
