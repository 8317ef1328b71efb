/*
 * Checks which Host headers and browser origins an AccessPolicy accepts, and what it reports about
 * its listening address. A policy is built once from AccessSettings and then only asked questions,
 * so the order of the expectations does not matter. Origin checks take the Host header too,
 * because the server's own origin is recognised by comparing the two. Two tables cover origins
 * alone and Host and Origin together; the remaining tests cover an empty list, the listening
 * address and address literals holding a NUL.
 */
#include "http/origin.h"

#include <gtest/gtest.h>

#include <string_view>

namespace orbana::http {
namespace {

TEST(OriginAllowedTest, DecidesByOwnOriginAndList) {
  // Listening everywhere, with my-box named: the own-origin cases below
  // use hosts the Host rule accepts.
  const AccessPolicy policy({.server_host = "0.0.0.0",
                             .allowed_hosts = {"my-box"},
                             .allowed_origins = {"http://lan-a:26305", "HTTPS://Team.Example/",
                                                 "http://[fd00::1]:8080"}});
  struct Case {
    // A plain C string ends at its first NUL, so an origin with a NUL inside cannot be a row here;
    // the last test in the file uses string_view literals for that.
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
      // A loopback origin is another site unless it is the server's own:
      // a preview's port or any local page.
      {"http://localhost", "my-box:26305", false},
      {"http://LocalHost:5173", "my-box:26305", false},
      {"https://localhost:8443", "", false},
      {"http://127.0.0.1:3000", "my-box:26305", false},
      {"http://127.9.8.7", "my-box:26305", false},
      {"http://[::1]:5173", "my-box:26305", false},
      {"http://[0:0:0:0:0:0:0:1]", "my-box:26305", false},
      {"http://localhost:5173", "localhost:26305", false},
      {"http://localhost:26305", "localhost:26305", true},
      {"http://[0:0:0:0:0:0:0:1]:26305", "[::1]:26305", true},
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
    // A failed EXPECT does not end the loop, so the message has to name the row by its origin and
    // host.
    EXPECT_EQ(policy.origin_allowed(c.origin, c.host), c.want) << "origin '" << c.origin << "' host '" << c.host
                                                               << "'";
  }
}

TEST(OriginAllowedTest, EmptyListAllowsOnlyOwn) {
  // "x" is a name, not a wildcard, so only it and loopback hosts pass the Host rule here.
  const AccessPolicy policy({.server_host = "x"});
  EXPECT_FALSE(policy.origin_allowed("http://127.0.0.1:1", "x:2"));
  // Same host, but port 1 is not port 2: another local port is another site.
  EXPECT_FALSE(policy.origin_allowed("http://127.0.0.1:1", "127.0.0.1:2"));
  // Loopback stays usable as a Host even though the server is configured as "x".
  EXPECT_TRUE(policy.origin_allowed("http://127.0.0.1:2", "127.0.0.1:2"));
  EXPECT_TRUE(policy.origin_allowed("http://x:2", "x:2"));
  EXPECT_FALSE(policy.origin_allowed("http://lan-a:26305", "x:2"));
  // A list entry that is not an origin matches nothing.
  const AccessPolicy odd({.server_host = "x", .allowed_origins = {"lan-a:26305", "*"}});
  // "lan-a:26305" has no scheme, and "*" is not a wildcard for origins: neither entry widens the
  // policy.
  EXPECT_FALSE(odd.origin_allowed("http://lan-a:26305", "x:2"));
}

// DNS rebinding: a page on a name of the attacker's that now resolves to
// this machine sends that name as Host and as Origin. The Host rule stops
// it, and the Origin rule no longer takes an Origin for the server's own
// just because it repeats the Host.
TEST(AccessPolicyTest, HostAndOriginPairs) {
  struct Case {
    const char* name;
    AccessSettings settings;
    const char* host;
    const char* origin;  // "" = none
    bool host_ok;
    // Checked only when `origin` is not empty. In the rows without an Origin it is true because
    // callers accept such requests without asking the policy.
    bool origin_ok;
  };
  const AccessSettings loopback{.server_host = "127.0.0.1"};
  // Accepts any IP literal as Host, but still no name outside loopback.
  const AccessSettings wildcard{.server_host = "0.0.0.0"};
  // The port of "box:8080" is ignored, so Host "box:26305" passes. "fd00::7" has no brackets, and
  // its last group must not be taken for a port: it has to match Host "[fd00:0::7]".
  const AccessSettings named{.server_host = "0.0.0.0", .allowed_hosts = {"Orbana.LAN", "box:8080", "fd00::7"}};
  // No allowed_hosts here: "team.example" passes as a Host only because it is the host of a listed
  // origin.
  const AccessSettings listed_origin{.server_host = "127.0.0.1", .allowed_origins = {"https://team.example"}};
  const Case cases[] = {
      {"loopback name", loopback, "localhost:26305", "http://localhost:26305", true, true},
      {"loopback name without port", loopback, "LOCALHOST", "", true, true},
      {"loopback address with port", loopback, "127.0.0.1:26305", "http://127.0.0.1:26305", true, true},
      {"any 127/8 address", loopback, "127.3.2.1", "", true, true},
      {"IPv6 loopback", loopback, "[::1]:26305", "http://[::1]:26305", true, true},
      {"IPv6 loopback without port", loopback, "[::1]", "", true, true},
      {"rebinding name with matching Origin", loopback, "evil.example:26305", "http://evil.example:26305", false,
       false},
      {"rebinding name on a wildcard listener", wildcard, "evil.example:26305", "http://evil.example:26305", false,
       false},
      {"no Origin, foreign Host", loopback, "evil.example:26305", "", false, true},
      {"look-alike loopback name", loopback, "localhost.evil.example", "", false, true},
      {"address under a name", loopback, "127.0.0.1.evil.example", "", false, true},
      {"empty Host", loopback, "", "", false, true},
      {"Host with user info", loopback, "evil@localhost", "", false, true},
      {"Host with a path", loopback, "localhost/x", "", false, true},
      {"configured non-wildcard host", {.server_host = "192.168.1.5"}, "192.168.1.5:26305",
       "http://192.168.1.5:26305", true, true},
      {"other address, non-wildcard listener", {.server_host = "192.168.1.5"}, "192.168.1.6:26305",
       "http://192.168.1.6:26305", false, false},
      {"configured host name", {.server_host = "box.lan"}, "BOX.lan:26305", "http://box.lan:26305", true, true},
      {"IP literal on a wildcard listener", wildcard, "192.168.1.5:26305", "http://192.168.1.5:26305", true, true},
      {"IPv6 literal on a wildcard listener", {.server_host = "::"}, "[fd00::5]:26305", "http://[fd00::5]:26305",
       true, true},
      {"IP literal, own origin on another port", wildcard, "192.168.1.5:26305", "http://192.168.1.5:9999", true,
       false},
      {"IP literal not on a loopback listener", loopback, "192.168.1.5:26305", "", false, true},
      {"allowed host, any letter case", named, "orbana.lan:26305", "http://orbana.lan:26305", true, true},
      {"allowed host listed with a port", named, "box:26305", "http://box:26305", true, true},
      {"allowed bare IPv6 entry", named, "[fd00:0::7]", "http://[fd00::7]", true, true},
      {"name not in the list", named, "other.lan:26305", "http://other.lan:26305", false, false},
      {"IP literal still works with a list", named, "10.0.0.8:26305", "", true, true},
      {"host of an allowed origin", listed_origin, "team.example", "https://team.example", true, true},
      {"allowed origin through a loopback Host", listed_origin, "127.0.0.1:26305", "https://team.example", true,
       true},
      {"foreign origin through a loopback Host", loopback, "127.0.0.1:26305", "https://evil.example", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AccessPolicy policy(c.settings);
    EXPECT_EQ(policy.host_allowed(c.host), c.host_ok);
    // origin_allowed refuses an empty value, so asking it about these rows would contradict their
    // `origin_ok`.
    if (*c.origin) {
      EXPECT_EQ(policy.origin_allowed(c.origin, c.host), c.origin_ok);
    }
  }
}

TEST(AccessPolicyTest, BeyondLoopbackUnlessListeningOnALoopbackAddress) {
  for (const char* host : {"127.0.0.1", "localhost", "127.0.0.2", "::1", "[::1]"}) {
    EXPECT_FALSE(AccessPolicy({.server_host = host}).beyond_loopback()) << host;
  }
  // The empty string counts as a wildcard, not as an unset loopback default.
  for (const char* host : {"", "0.0.0.0", "::", "192.168.1.5", "box.lan"}) {
    EXPECT_TRUE(AccessPolicy({.server_host = host}).beyond_loopback()) << host;
  }
}

TEST(AccessPolicyTest, OnlyAWildcardWithoutListNeedsTheList) {
  EXPECT_TRUE(AccessPolicy({.server_host = "0.0.0.0"}).named_hosts_need_list());
  EXPECT_TRUE(AccessPolicy({.server_host = ""}).named_hosts_need_list());
  EXPECT_TRUE(AccessPolicy({.server_host = "[::]"}).named_hosts_need_list());
  // One entry is enough to clear the flag.
  EXPECT_FALSE(AccessPolicy({.server_host = "0.0.0.0", .allowed_hosts = {"orbana.lan"}}).named_hosts_need_list());
  // The list is empty here too, but without a wildcard the flag stays false.
  EXPECT_FALSE(AccessPolicy({.server_host = "127.0.0.1"}).named_hosts_need_list());
}

TEST(AccessPolicyTest, AnAddressLiteralEndsOnlyAtItsBracket) {
  // The address reader stops at a NUL: what follows it must not ride along.
  using namespace std::string_view_literals;
  // "[::1]" is an accepted Host under this policy, so the refusals below come from the bytes after
  // the NUL.
  const AccessPolicy policy({.server_host = "127.0.0.1"});
  // The sv suffix keeps the whole length; as a plain C string the value would end at "[::1" and
  // test only a missing bracket.
  EXPECT_FALSE(policy.host_allowed("[::1\0?e]"sv));
  EXPECT_FALSE(policy.host_allowed("[::1\0.evil.example]:80"sv));
  EXPECT_FALSE(policy.origin_allowed("http://[::1\0x]"sv, "127.0.0.1"));
  // The same address and port without the NUL must still pass.
  EXPECT_TRUE(policy.host_allowed("[::1]:80"));
}

}  // namespace
}  // namespace orbana::http
