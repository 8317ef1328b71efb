#include "http/origin.h"

#include <gtest/gtest.h>

namespace orbana::http {
namespace {

TEST(OriginAllowedTest, DecidesByOwnOriginLoopbackAndList) {
  const std::vector<std::string> allowed = {"http://lan-a:26305", "HTTPS://Team.Example/", "http://[fd00::1]:8080"};
  struct Case {
    const char* origin;
    const char* host;
    bool want;
  };
  const Case cases[] = {
      // The server's own origin, as the Host header names it.
      {"http://my-box:26305", "my-box:26305", true},
      {"http://MY-BOX:26305", "my-box:26305", true},
      {"http://my-box", "my-box", true},
      {"http://my-box:80", "my-box", true},
      {"https://my-box", "my-box:443", true},
      {"http://my-box:26306", "my-box:26305", false},
      {"http://my-box", "my-box:26305", false},
      {"https://my-box", "my-box:80", false},
      {"http://192.168.1.7:26305", "192.168.1.7:26305", true},
      {"http://[fe80::2]:9000", "[FE80:0:0::2]:9000", true},
      {"ftp://my-box:26305", "my-box:26305", false},
      {"http://my-box.evil.com:26305", "my-box:26305", false},
      // Loopback, any port.
      {"http://localhost", "my-box:26305", true},
      {"http://LocalHost:5173", "my-box:26305", true},
      {"https://localhost:8443", "", true},
      {"http://127.0.0.1:3000", "my-box:26305", true},
      {"http://127.9.8.7", "my-box:26305", true},
      {"http://[::1]:5173", "my-box:26305", true},
      {"http://[0:0:0:0:0:0:0:1]", "my-box:26305", true},
      {"ws://localhost:5173", "my-box:26305", false},
      {"http://localhost.evil.com", "my-box:26305", false},
      {"http://127.0.0.1.evil.com", "my-box:26305", false},
      {"http://128.0.0.1", "my-box:26305", false},
      {"http://127.1", "my-box:26305", false},
      {"http://[::ffff:127.0.0.1]", "my-box:26305", false},
      {"http://sub.localhost", "my-box:26305", false},
      // The configured list: scheme, host and port compared.
      {"http://lan-a:26305", "my-box:26305", true},
      {"http://LAN-A:26305", "my-box:26305", true},
      {"https://lan-a:26305", "my-box:26305", false},
      {"http://lan-a:26306", "my-box:26305", false},
      {"https://team.example", "my-box:26305", true},
      {"https://team.example:443", "my-box:26305", true},
      {"http://team.example", "my-box:26305", false},
      {"http://[fd00:0::1]:8080", "my-box:26305", true},
      // Not an origin at all, or a disguised one.
      {"", "my-box:26305", false},
      {"null", "my-box:26305", false},
      {"http://evil.com", "my-box:26305", false},
      {"http://localhost@evil.com", "my-box:26305", false},
      {"http://evil.com@localhost", "my-box:26305", false},
      {"http://localhost/path", "my-box:26305", false},
      {"http://localhost?x", "my-box:26305", false},
      {"http://localhost:", "my-box:26305", false},
      {"http://localhost:99999", "my-box:26305", false},
      {"http://localhost:80x", "my-box:26305", false},
      {"http://[::1", "my-box:26305", false},
      {"http://", "my-box:26305", false},
      {"localhost:5173", "localhost:5173", false},
      {"//localhost", "my-box:26305", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_allowed(c.origin, c.host, allowed), c.want) << "origin '" << c.origin << "' host '" << c.host
                                                                 << "'";
  }
}

TEST(OriginAllowedTest, EmptyListAllowsOnlyOwnAndLoopback) {
  EXPECT_TRUE(origin_allowed("http://127.0.0.1:1", "x:2", {}));
  EXPECT_TRUE(origin_allowed("http://x:2", "x:2", {}));
  EXPECT_FALSE(origin_allowed("http://lan-a:26305", "x:2", {}));
  // A list entry that is not an origin matches nothing.
  EXPECT_FALSE(origin_allowed("http://lan-a:26305", "x:2", {"lan-a:26305", "*"}));
}

}  // namespace
}  // namespace orbana::http
