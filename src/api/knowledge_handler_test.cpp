#include "api/knowledge_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/test_skill_routes.h"

namespace orbana::api {
namespace {

using testing::kUnknownId;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kKnowledgeToken = "kb-secret-7d1e";

// A loopback knowledge source: remembers each request's body and
// Authorization header and answers an empty MCP result.
class Source {
 public:
  Source() {
    server.router().post("/*path", [this](http::RequestContext& c) {
      std::lock_guard lock(mu_);
      seen_.push_back({std::string(c.request().body.view()), c.request().headers.get("Authorization")});
      c.response().set_data(200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})");
    });
    server.start();
  }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  http::testing::TestServer server;

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

class KnowledgeRoutesTest : public testing::CatalogueApiTest {
 protected:
  // Every answer is checked for the token.
  Json kcall(const std::string& method, const std::string& path, int status, std::string body = {}) {
    auto r = raw(method, path, std::move(body));
    EXPECT_EQ(r.body.find(kKnowledgeToken), std::string::npos) << method << " " << path << ": " << r.body;
    return testing::answer_json(r, method, path, status);
  }
  Source source;
};

TEST_P(KnowledgeRoutesTest, TokenIsNeverAnsweredButStillSent) {
  const std::string endpoint = source.server.url("/mcp");
  const Json created = kcall("POST", "/knowledge", 201,
                             R"({"name":"docs","type":"mcp","config":{"endpoint":")" + endpoint + R"(","token":")" +
                                 std::string(kKnowledgeToken) + R"("}})");
  EXPECT_EQ(created["config"], Json({{"endpoint", endpoint}}));
  const std::string id = created["id"];
  kcall("GET", "/knowledge/" + id, 200);
  kcall("GET", "/knowledge", 200);
  // An update that leaves the token out keeps it.
  EXPECT_EQ(kcall("PUT", "/knowledge/" + id, 200, R"({"config":{"endpoint":")" + endpoint + R"("}})")["config"],
            Json({{"endpoint", endpoint}}));

  const Json one = kcall("POST", "/knowledge/" + id + "/query", 200, R"({"query":"how"})");
  EXPECT_EQ(one["query"], "how");
  const Json all = kcall("POST", "/knowledge/query", 200, R"({"query":"all","limit":3})");
  EXPECT_EQ(all["query"], "all");
  EXPECT_EQ(all["results"].size(), 1u);

  const auto seen = source.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[0].first, HasSubstr(R"("arguments":{"query":"how","limit":10})"));
  EXPECT_EQ(seen[0].second, "Bearer " + std::string(kKnowledgeToken));
  EXPECT_THAT(seen[1].first, HasSubstr(R"("limit":3)"));
  EXPECT_EQ(seen[1].second, "Bearer " + std::string(kKnowledgeToken));
}

TEST_P(KnowledgeRoutesTest, StatusesTextsAndPaging) {
  const std::string unknown(kUnknownId);
  EXPECT_EQ(kcall("POST", "/knowledge/query", 200, R"({"query":"x"})"), Json::parse(R"({"query":"x","results":[]})"));
  EXPECT_FALSE(error_of("POST", "/knowledge/query", 400, R"({"query":""})").empty());
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/knowledge/x"}, {"PUT", "/knowledge/x"}, {"DELETE", "/knowledge/x"}, {"POST", "/knowledge/x/query"}}) {
    EXPECT_EQ(error_of(method, path, 400, "{"), "无效的知识库 ID") << method << " " << path;
  }
  EXPECT_EQ(error_of("GET", "/knowledge/" + unknown, 404), "知识库不存在");
  EXPECT_THAT(error_of("PUT", "/knowledge/" + unknown, 500, "{}"), StartsWith("知识库不存在: "));
  EXPECT_THAT(error_of("POST", "/knowledge/" + unknown + "/query", 500, R"({"query":"q"})"), StartsWith("知识库不存在: "));
  EXPECT_EQ(kcall("DELETE", "/knowledge/" + unknown, 204), Json());
  EXPECT_THAT(error_of("POST", "/knowledge", 400, R"({"name":"n"})"), HasSubstr("'Type'"));
  EXPECT_FALSE(error_of("POST", "/knowledge", 400, R"({"name":"n","type":"mcp","config":{"a":1}})").empty());

  for (int i = 0; i < 25; ++i) kcall("POST", "/knowledge", 201, R"({"name":"kb)" + std::to_string(i) + R"(","type":"api"})");
  EXPECT_EQ(error_of("POST", "/knowledge", 500, R"({"name":"kb0","type":"api"})"), "知识库名称已存在");
  const Json by_size = kcall("GET", "/knowledge?size=22", 200);
  EXPECT_EQ(by_size["data"].size(), 22u);
  EXPECT_EQ(by_size["page_size"], 22);
  const Json by_page_size = kcall("GET", "/knowledge?page_size=22&page=0", 200);
  EXPECT_EQ(by_page_size["data"].size(), 20u);
  EXPECT_EQ(by_page_size["page"], 1);
  EXPECT_EQ(by_page_size["total"], 25);
  // Read a page at a time, the answer is still the one object in its order.
  const std::string text = raw("GET", "/knowledge?size=2&page=3").body;
  EXPECT_THAT(text, StartsWith(R"({"data":[{"id":")"));
  EXPECT_THAT(text, EndsWith(R"(}],"total":25,"page":3,"page_size":2})"));
  EXPECT_FALSE(error_of("GET", "/knowledge?size=many", 400).empty());
}

ORBANA_API_SQLITE_TEST_SUITE(KnowledgeRoutesTest);

}  // namespace
}  // namespace orbana::api
