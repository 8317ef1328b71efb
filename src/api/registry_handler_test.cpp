/*
 * Drives the /registries routes over HTTP against loopback servers that play the remote registry.
 * The fixture sends its requests through rcall, which checks each reply for leaked credentials
 * before comparing the status, so the other tests also guard that rule. Peer records what a sync
 * sent out, which shows that the hidden token is still used. The last test uses a raw socket,
 * because the client there must hang up in the middle of a request.
 */
#include "api/registry_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "api/test_skill_routes.h"

namespace orbana::api {
namespace {

using testing::kUnknownId;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Distinctive enough that finding it in a reply body means a leak, not a chance match.
constexpr std::string_view kRegistryToken = "reg-secret-91ab";

// A loopback "api" registry: remembers each request's Authorization header.
class Peer {
 public:
  Peer() {
    // The callback runs on a server thread while the test thread reads seen(), hence the lock
    // around seen_. The one skill it lists is the same each time, so a first sync adds it and a
    // later one updates it.
    server.router().get("/skills.json", [this](http::RequestContext& c) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(c.request().headers.get("Authorization"));
      }
      c.response().set_data(200, "application/json", R"({"skills":[{"name":"remote","description":"r"}]})");
    });
    server.start();
  }
  // Returns a copy, so the caller can inspect it after the lock is released.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  http::testing::TestServer server;

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class RegistryRoutesTest : public testing::CatalogueApiTest {
 protected:
  Json rcall(const std::string& method, const std::string& path, int status, std::string body = {}) {
    auto r = raw(method, path, std::move(body));
    // Searches the raw text, so a leak at any depth or inside an error message is caught. EXPECT
    // is used because ASSERT cannot return from a function with a Json result.
    EXPECT_EQ(r.body.find(kRegistryToken), std::string::npos) << method << " " << path << ": " << r.body;
    EXPECT_EQ(r.body.find("authConfig"), std::string::npos) << method << " " << path << ": " << r.body;
    return testing::answer_json(r, method, path, status);
  }
  Peer peer;
};

TEST_P(RegistryRoutesTest, TokenIsNeverAnsweredButStillSent) {
  const std::string url = peer.server.url("/skills.json");
  const Json created = rcall("POST", "/registries", 201,
                             R"({"name":"hub","type":"api","url":")" + url + R"(","authConfig":{"token":")" +
                                 std::string(kRegistryToken) + R"("}})");
  const std::string id = created["id"];
  rcall("GET", "/registries/" + id, 200);
  rcall("GET", "/registries", 200);
  // Leaves authConfig out; the syncs below still send the token, which shows that an update
  // without it keeps the stored one.
  rcall("PUT", "/registries/" + id, 200, R"({"displayName":"Hub"})");

  const Json result = rcall("POST", "/registries/" + id + "/sync", 200);
  EXPECT_EQ(result["skillsAdded"], 1);
  const Json all = rcall("POST", "/registries/sync", 200);
  EXPECT_EQ(all["message"], "同步完成");
  ASSERT_EQ(all["results"].size(), 1u);
  EXPECT_EQ(all["results"][0]["skillsUpdated"], 1);
  const std::string bearer = "Bearer " + std::string(kRegistryToken);
  // Two entries: one from the single sync, one from the sync of all registries.
  EXPECT_THAT(peer.seen(), ElementsAre(bearer, bearer));
}

TEST_P(RegistryRoutesTest, StatusesTextsAndPaging) {
  const std::string unknown(kUnknownId);
  // Must come before any registry is created, since it expects an empty results array.
  EXPECT_EQ(rcall("POST", "/registries/sync", 200), Json::parse(R"({"message":"同步完成","results":[]})"));
  // The body "{" is malformed JSON, yet PUT must still report the id, which pins the order of the
  // checks.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/registries/x"}, {"PUT", "/registries/x"}, {"DELETE", "/registries/x"}, {"POST", "/registries/x/sync"}}) {
    EXPECT_EQ(error_of(method, path, 400, "{"), "无效的注册表 ID") << method << " " << path;
  }
  EXPECT_EQ(error_of("GET", "/registries/" + unknown, 404), "注册表不存在");
  EXPECT_THAT(error_of("PUT", "/registries/" + unknown, 500, "{}"), StartsWith("注册表不存在: "));
  EXPECT_EQ(rcall("DELETE", "/registries/" + unknown, 204), Json());
  EXPECT_THAT(error_of("POST", "/registries", 400, R"({"name":"n","type":"api"})"), HasSubstr("'URL'"));

  // A failed sync answers its error and the result as far as it got.
  const std::string gitlab = rcall("POST", "/registries", 201, R"({"name":"gl","type":"gitlab","url":"u"})")["id"];
  const Json failed = rcall("POST", "/registries/" + gitlab + "/sync", 500);
  EXPECT_EQ(failed["error"], "GitLab 同步尚未实现");
  EXPECT_EQ(failed["result"]["error"], "GitLab 同步尚未实现");
  const Json missing = rcall("POST", "/registries/" + unknown + "/sync", 500);
  EXPECT_TRUE(missing["result"].is_null()) << missing;
  EXPECT_THAT(missing["error"].get<std::string>(), StartsWith("注册表不存在"));

  // With "gl" from above this makes 104 + 1 = 105 registries. The refused duplicate of r0 must not
  // raise that total.
  for (int i = 0; i < 104; ++i) {
    rcall("POST", "/registries", 201, R"({"name":"r)" + std::to_string(i) + R"(","type":"api","url":"u"})");
  }
  EXPECT_EQ(error_of("POST", "/registries", 500, R"({"name":"r0","type":"api","url":"u"})"), "注册表名称已存在");
  const Json big = rcall("GET", "/registries?size=500", 200);
  EXPECT_EQ(big["page_size"], 500);
  EXPECT_EQ(big["total"], 105);
  // The reply echoes the requested size of 500, but a page holds at most 100 rows.
  EXPECT_EQ(big["data"].size(), 100u);
  const Json plain = rcall("GET", "/registries", 200);
  EXPECT_EQ(plain["page"], 1);
  EXPECT_EQ(plain["page_size"], 20);
  // This route reads "size", so page_size is ignored and the default of 20 rows applies.
  EXPECT_EQ(rcall("GET", "/registries?page_size=50", 200)["data"].size(), 20u);
}

// The sync's outgoing request belongs to the client's request: when the
// client hangs up, the registry sees its connection closed.
TEST_P(RegistryRoutesTest, ClientHangingUpDuringASyncClosesTheRegistrysConnection) {
  http::testing::TestServer slow;
  std::promise<void> reached;
  std::promise<bool> ended;
  slow.router().get("/slow.json", [&](http::RequestContext& c) {
    // A promise can be set once, so the test must reach this route a single time.
    reached.set_value();
    // Gives true when the request's context ends before the 15 seconds are up, and false if the
    // hang-up never gets here.
    ended.set_value(c.context()->wait_for(std::chrono::seconds(15)));
    c.response().set_data(200, "application/json", R"({"skills":[]})");
  });
  slow.start();
  const std::string id = rcall("POST", "/registries", 201,
                               R"({"name":"slow","type":"api","url":")" + slow.url("/slow.json") + R"("})")["id"];
  auto reached_f = reached.get_future();
  auto ended_f = ended.get_future();
  {
    http::testing::RawSocket client(server_->server().port());
    ASSERT_TRUE(client.send_all("POST /api/v1/registries/" + id +
                                "/sync HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    // Waits until the registry has the outgoing request; closing earlier could end the sync before
    // it connected. The socket closes at the end of this block.
    ASSERT_EQ(reached_f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  ASSERT_EQ(ended_f.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(ended_f.get()) << "the registry's request outlived the client";
}

// TEST_P bodies do not run until their suite is instantiated.
ORBANA_API_SQLITE_TEST_SUITE(RegistryRoutesTest);

}  // namespace
}  // namespace orbana::api
