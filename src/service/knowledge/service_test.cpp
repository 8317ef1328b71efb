/*
 * Runs the service against a real repository and loopback HTTP servers, and checks both what
 * callers get back and what the bases' hosts receive. The fixture builds secret box, repository
 * and service on top of the catalogue fixture; a scripted source answers every POST with one set
 * reply and logs the request. Most tests create bases, set the reply, query, and then compare
 * exact JSON, error text or the logged headers. Rows are read back through the repository where a
 * test is about what was stored. The silent-host test builds its own service to get a short limit.
 */
#include "service/knowledge/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>

#include "http/test_http.h"
#include "repo/secret_box.h"
#include "service/skill/test_catalogue.h"
#include "service/skill/test_silent_peer.h"

namespace orbana::knowledge {
namespace {

using skill::testing::error_of;
using ::testing::StartsWith;

// A loopback source that answers what the test sets and remembers requests.
class Source {
 public:
  // One request as it arrived. A header that was not sent reads as an empty string, which the
  // token tests rely on.
  struct Seen {
    std::string path, body, content_type, authorization;
  };
  Source() {
    server.router().post("/*path", [this](http::RequestContext& c) {
      // The test thread is waiting in its query while the server handles the request, so the log
      // and the reply are shared between threads and need the lock.
      std::lock_guard lock(mu_);
      // The body is copied out of its view, because the log outlives the request.
      seen_.push_back({c.request().path, std::string(c.request().body.view()), c.request().headers.get("Content-Type"),
                       c.request().headers.get("Authorization")});
      c.response().set_data(status_, "application/json", body_);
    });
    // Started last, after the route is in place and the reply has its default of 200 with "{}".
    server.start();
  }
  // Status and body change under one lock, so no request sees the new status with the old body.
  // The reply stays set until the next call.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy, so a test can look through it without holding the lock. Entries are in order
  // of arrival and are never cleared.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string url(std::string_view path) const { return server.url(path); }

  http::testing::TestServer server;

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<Seen> seen_;
};

class KnowledgeServiceTest : public skill::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // The base fixture may have skipped or failed the test. Neither ends this function by itself,
    // and the members below need what that fixture sets up.
    if (IsSkipped() || HasFatalFailure()) return;
    repo::SecretBox::Key key{};
    // A fixed key is enough, since rows are written and read through the same box within one test.
    key.fill(3);
    box = std::make_unique<repo::SecretBox>(key);
    repo = std::make_unique<repo::KnowledgeBaseRepository>(base(), *box);
    svc = std::make_unique<Service>(*repo);
  }
  model::KnowledgeBase make(CreateKnowledgeBaseRequest req) {
    auto kb = svc->create(ctx(), req);
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. The error
    // is read only when the creation failed, and the test then goes on with a blank base.
    EXPECT_TRUE(kb) << kb.error().message();
    return kb ? *kb : model::KnowledgeBase{};
  }
  // Read from the repository, since a query returns the answer and not the changed row.
  std::int64_t count_of(const Uuid& id) { return repo->find_by_id(ctx(), id).value().query_count; }

  // The order matters: the repository is built on the box and the service keeps a reference to the
  // repository. Members are destroyed in reverse, so each goes before what it uses.
  std::unique_ptr<repo::SecretBox> box;
  std::unique_ptr<repo::KnowledgeBaseRepository> repo;
  std::unique_ptr<Service> svc;
  Source source;
};

// One base has its address in the config and the other in the query endpoint, so both sources of
// an MCP address are used.
TEST_P(KnowledgeServiceTest, McpQueriesSendOneCompactCallWithTheBasesToken) {
  auto by_config = make({.name = "docs",
                         .type = "mcp",
                         .config = model::StringMap{{"endpoint", source.url("/mcp")}, {"token", "tk"}}});
  auto plain = make({.name = "plain", .type = "mcp", .query_endpoint = source.url("/other")});
  ASSERT_TRUE(svc->query(ctx(), by_config.id, {.query = "how <to>", .limit = 5}));
  ASSERT_TRUE(svc->query(ctx(), plain.id, {.query = "q"}));

  const auto seen = source.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/mcp");
  EXPECT_EQ(seen[0].body,
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query","arguments":{"query":"how \u003cto\u003e","limit":5}}})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].authorization, "Bearer tk");
  EXPECT_EQ(seen[1].path, "/other");
  EXPECT_EQ(seen[1].body, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query","arguments":{"query":"q"}}})");
  // The second base has no config, hence no token and no Authorization header. Its request gave no
  // limit, so the body above has none either.
  EXPECT_EQ(seen[1].authorization, "");
}

TEST_P(KnowledgeServiceTest, McpAnswersBecomeSnippetsOrErrorsAndOnlySuccessesCount) {
  auto kb = make({.name = "kb", .type = "mcp", .query_endpoint = source.url("/mcp")});
  // Wraps (type, text) pairs in a JSON-RPC answer. The text is itself a string, so a snippet list
  // inside it is JSON within JSON.
  auto text_items = [](std::vector<std::pair<std::string, std::string>> items) {
    Json content = Json::array();
    for (auto& [type, text] : items) content.push_back(Json{{"type", type}, {"text", text}});
    return dump_json(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json{{"content", content}}}});
  };
  struct Case {
    std::string name;
    int status;
    std::string body, want;  // want: the result's JSON, or the error's beginning
  };
  // The first three answers succeed, the other four fail at different stages: the error member,
  // the status, the parser and the size bound. The last body is 17 MiB of spaces against a bound
  // of 16 MiB, so it is cut before anything is parsed.
  const std::vector<Case> cases{
      {"snippet array", 200,
       text_items({{"text", R"([{"title":"A","content":"a","source":"s1","relevance":0.5},{"content":"b","tags":["x"]}])"}}),
       R"({"query":"q","results":[{"title":"A","content":"a","source":"s1","relevance":0.5},{"title":"","content":"b","source":"","relevance":0,"tags":["x"]}],"total":2,"source":"kb"})"},
      {"prose", 200, text_items({{"text", "plain words"}, {"image", "ignored"}}),
       R"({"query":"q","results":[{"title":"","content":"plain words","source":"kb","relevance":0}],"total":1,"source":"kb"})"},
      {"no text items", 200, text_items({{"image", "x"}}), R"({"query":"q","results":null,"total":0,"source":"kb"})"},
      {"error member", 200, R"({"result":{"content":[]},"error":{"code":-32000,"message":"boom"}})", "MCP 错误: boom"},
      {"status 201", 201, "{}", "MCP 服务返回错误: 201"},
      {"not json", 200, "<html>", "解析响应失败: "},
      {"over the cap", 200, std::string(17u << 20, ' '), "请求 MCP 服务失败: "},
  };
  std::int64_t successes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source.answer(c.status, c.body);
    auto r = svc->query(ctx(), kb.id, {.query = "q"});
    // Only a result starts with a brace; the error texts do not.
    if (c.want.starts_with("{")) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(dump_json(to_json(*r)), c.want);
      ++successes;
    } else {
      EXPECT_THAT(error_of(r), StartsWith(c.want));
    }
    // Checked after each case, failures included: the count goes 1, 2, 3 and then stays at 3. An
    // answer without text items still counts as a success.
    EXPECT_EQ(count_of(kb.id), successes);
  }
  EXPECT_TRUE(repo->find_by_id(ctx(), kb.id)->last_query_at.has_value());
}

TEST_P(KnowledgeServiceTest, ApiQueriesAndTheBasesThatSendNothing) {
  // An "api" base does not use the config's endpoint, so this one has no address until the update
  // below gives it one.
  auto api = make({.name = "api", .type = "api", .config = model::StringMap{{"endpoint", source.url("/cfg")}}});
  EXPECT_EQ(error_of(svc->query(ctx(), api.id, {.query = "q"})), "API 知识库缺少查询端点配置");
  ASSERT_TRUE(svc->update(ctx(), api.id, {.query_endpoint = source.url("/api")}));

  source.answer(200, "{}");
  EXPECT_EQ(dump_json(to_json(svc->query(ctx(), api.id, {.query = "q", .limit = 3}).value())),
            R"({"query":"q","results":null,"total":0,"source":"api"})");
  // The total of 9 is the source's claim and has to come through unchanged beside a single
  // snippet.
  source.answer(200, R"({"results":[{"title":"t","content":"c","source":"s","url":"u","relevance":1}],"total":9})");
  EXPECT_EQ(dump_json(to_json(svc->query(ctx(), api.id, {.query = "q"}).value())),
            R"({"query":"q","results":[{"title":"t","content":"c","source":"s","url":"u","relevance":1}],"total":9,"source":"api"})");
  source.answer(201, "{}");
  EXPECT_EQ(error_of(svc->query(ctx(), api.id, {.query = "q"})), "API 返回错误: 201");
  auto seen = source.seen();
  // Three queries reached the source, the one answered with 201 among them. The first query of the
  // test failed before sending.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, R"({"query":"q","limit":3})");
  EXPECT_EQ(seen[1].body, R"({"query":"q"})");

  auto git = make({.name = "git", .type = "git", .query_endpoint = source.url("/git")});
  // Creating does not check the type, so an unknown one is stored and refused only when queried.
  auto odd = make({.name = "odd", .type = "svn", .query_endpoint = source.url("/svn")});
  // "paused" has no meaning of its own to the service; any status but "active" stops queries.
  ASSERT_TRUE(svc->update(ctx(), api.id, {.status = "paused"}));
  EXPECT_EQ(error_of(svc->query(ctx(), git.id, {.query = "q"})), "Git 知识库查询尚未实现");
  EXPECT_EQ(error_of(svc->query(ctx(), odd.id, {.query = "q"})), "不支持的知识库类型: svn");
  EXPECT_EQ(error_of(svc->query(ctx(), api.id, {.query = "q"})), "知识库未激活");
  EXPECT_EQ(source.seen().size(), 3u) << "nothing more was sent";
  // Names are unique across types: "git" is taken although the new base would be an "api" one.
  EXPECT_EQ(error_of(svc->create(ctx(), {.name = "git", .type = "api"})), "知识库名称已存在");
}

TEST_P(KnowledgeServiceTest, UpdatesCarryTheStoredTokenUnlessTheyNameIt) {
  auto kb = make({.name = "kb", .type = "mcp", .config = model::StringMap{{"token", "t"}, {"endpoint", "e"}}});
  // An empty map is still a given config: it drops the endpoint but not the token, which it does
  // not name.
  ASSERT_TRUE(svc->update(ctx(), kb.id, {.config = model::StringMap{}}));
  EXPECT_EQ(repo->find_by_id(ctx(), kb.id)->config, (model::StringMap{{"token", "t"}}));
  ASSERT_TRUE(svc->update(ctx(), kb.id, {.description = "d"}));
  EXPECT_EQ(repo->find_by_id(ctx(), kb.id)->config, (model::StringMap{{"token", "t"}}));
  // Here the map does name the token, so even an empty value replaces the stored one.
  ASSERT_TRUE(svc->update(ctx(), kb.id, {.config = model::StringMap{{"token", ""}, {"endpoint", source.url("/m")}}}));
  auto stored = repo->find_by_id(ctx(), kb.id).value();
  EXPECT_EQ(stored.config->at("token"), "");
  EXPECT_EQ(stored.status, "active");
  ASSERT_TRUE(svc->query(ctx(), kb.id, {.query = "q"}));
  EXPECT_EQ(source.seen().back().authorization, "") << "an empty token is not sent";
}

// The token goes only to the origin it was given for: an endpoint moved to
// another scheme, host or port loses it unless the move brings its own.
TEST_P(KnowledgeServiceTest, ATokenDoesNotFollowItsEndpointToAnotherOrigin) {
  // Listens on a port of its own, which is enough to make it another origin on the same loopback
  // host.
  Source other;
  struct Case {
    std::string name;
    bool mcp;                                   // the endpoint lives in the config
    std::function<std::string()> moved_to;      // the new endpoint
    std::optional<std::string> brought;         // a token in the same update
    std::string sent;                           // the Authorization the new address receives
  };
  // The addresses are functions, called when a case runs. The last case is the counterpart: a new
  // path on the same origin keeps the old token.
  const std::vector<Case> cases{
      {"another port", false, [&] { return other.url("/q"); }, std::nullopt, ""},
      {"another port, mcp", true, [&] { return other.url("/q"); }, std::nullopt, ""},
      {"another port with a new token", false, [&] { return other.url("/q"); }, "fresh", "Bearer fresh"},
      {"same origin, another path", false, [&] { return source.url("/elsewhere"); }, std::nullopt, "Bearer old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index in the list gives each case a name of its own; a repeated one would be refused as
    // a conflict.
    const std::string name = "kb-" + std::to_string(&c - cases.data());
    auto kb = c.mcp ? make({.name = name, .type = "mcp",
                            .config = model::StringMap{{"token", "old"}, {"endpoint", source.url("/m")}}})
                    : make({.name = name, .type = "api", .config = model::StringMap{{"token", "old"}},
                            .query_endpoint = source.url("/a")});
    UpdateKnowledgeBaseRequest update;
    if (c.mcp) {
      // The new map has no token, so the service first carries the old one over and then has to
      // drop it again because of the move.
      update.config = model::StringMap{{"endpoint", c.moved_to()}};
    } else {
      update.query_endpoint = c.moved_to();
      // The map must exist before the token is written into it below. Without a new token the
      // config stays absent, and the update gives an address only.
      if (c.brought) update.config = model::StringMap{};
    }
    if (c.brought) (*update.config)["token"] = *c.brought;
    ASSERT_TRUE(svc->update(ctx(), kb.id, update));
    // Both servers get a valid answer, so the query succeeds wherever it lands and only the header
    // decides the case.
    other.answer(200, c.mcp ? R"({"result":{"content":[]}})" : "{}");
    source.answer(200, c.mcp ? R"({"result":{"content":[]}})" : "{}");
    ASSERT_TRUE(svc->query(ctx(), kb.id, {.query = "q"}));
    // Picks the log of the server the new address names. Logs grow from case to case, so the last
    // entry is this case's request.
    const auto seen = c.moved_to().starts_with(source.url("")) ? source.seen() : other.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().authorization, c.sent);
  }
}

// An address no request can be built from fails before anything is sent.
TEST_P(KnowledgeServiceTest, MalformedAddressesFailWhenTheRequestIsBuilt) {
  for (const std::string url : {"http://[::1", "http://[::1]:99999/x", "http://exa mple/", "no-scheme"}) {
    SCOPED_TRACE(url);
    // Creating succeeds for all of these, so the failure has to come from the query. Both types
    // are tried because each parses its address in its own function.
    for (const std::string type : {"api", "mcp"}) {
      auto kb = make({.name = type + url, .type = type, .query_endpoint = url});
      EXPECT_THAT(error_of(svc->query(ctx(), kb.id, {.query = "q"})), StartsWith("创建请求失败: parse \"" + url + "\": "));
    }
  }
}

TEST_P(KnowledgeServiceTest, QueryAllAnswersOncePerActiveBase) {
  // With no bases stored, the call succeeds with an empty list and does not fail.
  auto none = svc->query_all(ctx(), {.query = "q"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  make({.name = "good", .type = "api", .query_endpoint = source.url("/api")});
  // Active but not queryable, so it must show up as an entry with an error and must not fail the
  // whole call.
  make({.name = "bad", .type = "git"});
  auto off = make({.name = "off", .type = "api", .query_endpoint = source.url("/off")});
  ASSERT_TRUE(svc->update(ctx(), off.id, {.status = "disabled"}));
  source.answer(200, R"({"results":[],"total":0})");

  auto all = svc->query_all(ctx(), {.query = "q"});
  ASSERT_TRUE(all) << all.error().message();
  // Keyed by source so that the test does not depend on the repository's order. Comparing the
  // whole map also shows that the disabled base is missing.
  std::map<std::string, std::string> by_source;
  for (const auto& r : *all) by_source[r.source] = dump_json(to_json(r));
  EXPECT_EQ(by_source, (std::map<std::string, std::string>{
                           {"good", R"({"query":"q","results":[],"total":0,"source":"good"})"},
                           {"bad", R"({"query":"q","results":null,"total":0,"source":"bad","error":"Git 知识库查询尚未实现"})"}}));
}

// The token goes to the endpoints as libcurl reads them; an address that
// parsers could read as different hosts is refused and stores nothing.
TEST_P(KnowledgeServiceTest, EndpointsATokenGoesToMustNameOneHost) {
  EXPECT_EQ(error_of(svc->create(ctx(), {.name = "a", .type = "api", .query_endpoint = "http://new\\@old/q"})),
            "invalid queryEndpoint: \"\\\" is not allowed");
  EXPECT_EQ(error_of(svc->create(ctx(), {.name = "b", .type = "mcp",
                                         .config = model::StringMap{{"endpoint", "http://me@old/m"}}})),
            "invalid config.endpoint: user information (\"name@\") is not allowed");
  // The refusal came before the insert, so the name is still free.
  EXPECT_FALSE(repo->find_by_name(ctx(), "a"));
  auto kb = make({.name = "c", .type = "api", .config = model::StringMap{{"token", "t"}},
                  .query_endpoint = source.url("/q")});
  // %64 is the percent-encoding of "d": a parser that decodes the host reads "old", another one
  // reads it as written.
  EXPECT_EQ(error_of(svc->update(ctx(), kb.id, {.query_endpoint = "http://ol%64/q"})),
            "invalid queryEndpoint: \"%\" is not allowed in the host");
  // The service changed only its loaded copy before the check failed, so the row keeps both its
  // address and its token.
  const auto stored = repo->find_by_id(ctx(), kb.id);
  EXPECT_EQ(stored->query_endpoint, source.url("/q"));
  EXPECT_EQ(stored->config->at("token"), "t");
}

// Bases that never answer hold query_all for its limit in all, not for
// each one's own 30 seconds in turn; the bases cut off say so.
TEST_P(KnowledgeServiceTest, QueryAllWaitsOnSilentBasesWithinOneLimit) {
  skill::testing::SilentPeer silent;
  ASSERT_NE(silent.port(), 0);
  make({.name = "api", .type = "api", .query_endpoint = silent.url("/q")});
  // Gets its address from the config, so the shared limit is tried on the MCP path as well as on
  // the API one.
  make({.name = "mcp", .type = "mcp", .config = model::StringMap{{"endpoint", silent.url("/m")}}});
  make({.name = "more", .type = "api", .query_endpoint = silent.url("/more")});
  // Uses the same repository and so sees the same bases; only the limit differs, 1.5 seconds in
  // place of the default 60.
  const Service limited(*repo, Clock::system(), std::chrono::milliseconds(1500));

  // A steady clock, so that a change of the system time cannot distort the measurement.
  const auto started = std::chrono::steady_clock::now();
  auto all = limited.query_all(ctx(), {.query = "q"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(all) << all.error().message();
  // The lower bound is the service's own limit, which no load shortens;
  // one wait of 30 s a host, the fault this guards, passes the ceiling.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(20)) << "each of the bases waited on its own";
  // The first base uses up the limit and the two after it fail at once, yet each still has its
  // entry.
  ASSERT_EQ(all->size(), 3u);
  for (const auto& r : *all) {
    SCOPED_TRACE(r.source);
    EXPECT_THAT(r.error, ::testing::HasSubstr("context deadline exceeded"));
    EXPECT_EQ(r.total, 0);
  }
}

// GoogleTest runs TEST_P bodies only for the parameters their suite is instantiated with, so the
// suite has to be named here after its tests.
ORBANA_REPO_TEST_SUITE(KnowledgeServiceTest);

}  // namespace
}  // namespace orbana::knowledge
