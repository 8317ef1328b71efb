/*
 * Runs the base agent routes end to end: a test server, the real handler, service and repository,
 * and two fake plug-ins, one healthy and one failing. The call helper sends a request, checks its
 * status and searches the raw answer for the token, so tests using it also check for leaks. What
 * the answers hide, above all the stored token, is read straight from the repository with
 * stored(). Each test starts from an empty base_agents table and makes its own records.
 */
#include "api/base_agent_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/test_http.h"
#include "repo/base_agent_repository.h"
#include "repo/test_repo_fixture.h"
#include "repo/secret_box.h"

namespace orbana::api {
namespace {

using repo::testing::RepoTest;

// An unusual text, so finding it anywhere in an answer can only mean that the stored token leaked.
constexpr std::string_view kToken = "sk-live-91c2-never-answer-me";
// A well-formed UUID that no test stores: it passes the path check and so reaches the lookup,
// unlike "nope".
constexpr std::string_view kUnknownAgentId = "0b6f3b8e-7d3c-4a55-9a0e-5f1c2d3e4f50";

// A plug-in whose health check answers what its registration says.
class HealthAdapter final : public agent::AgentAdapter {
 public:
  explicit HealthAdapter(Status health) : health_(std::move(health)) {}
  Status check_health(const ContextPtr&) override { return health_; }
  // The interface demands it, but no test here expects a run; the error would show up if one
  // started.
  agent::ExecutionOutcome execute_with_stream(const ContextPtr&, const agent::ExecutionRequest&,
                                              const agent::ChunkCallback&) override {
    return {std::nullopt, Error(ErrorKind::Internal, "unused")};
  }
  std::shared_ptr<agent::AgentProcess> get_current_process() override { return nullptr; }

 private:
  Status health_;
};

// Members are built in SetUp from the repository up to the server, each referring to ones made
// before it, and released in the opposite order in TearDown.
class BaseAgentHandlerTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it must be
    // tested here before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    // The schema seeds a default base agent; each test starts from none.
    exec("DELETE FROM base_agents");
    // Its health check succeeds. The last value, "claude", is the command that becomes cliPath
    // when a new record gives none.
    registry_.register_plugin({"claude_code", "Claude Code", "Anthropic's CLI",
                               [](const model::BaseAgent&) { return std::make_shared<HealthAdapter>(Status{}); },
                               ".claude", "claude"});
    // Its health check fails, and the connection test expects this text word for word in the
    // answer.
    registry_.register_plugin({"open_code", "OpenCode", "ACP over stdio",
                               [](const model::BaseAgent&) {
                                 return std::make_shared<HealthAdapter>(
                                     fail(ErrorKind::Unavailable, "opencode: executable file not found in $PATH"));
                               },
                               ".opencode", "opencode"});
    repo_ = std::make_unique<repo::BaseAgentRepository>(base(), box_);
    service_ = std::make_unique<agent::BaseAgentService>(*repo_, registry_);
    handler_ = std::make_unique<BaseAgentHandler>(*service_, waits_);
    server_ = std::make_unique<http::testing::TestServer>();
    auto api = server_->router().group("/api/v1");
    handler_->register_routes(api);
    // Problems with the routes are kept in the router's status, so they are checked before the
    // server starts taking requests.
    ASSERT_TRUE(server_->router().status()) << server_->router().status().error().message();
    server_->start();
  }
  void TearDown() override {
    // The server goes first: its routes call into the handler, which uses the service, which uses
    // the repository.
    server_.reset();
    handler_.reset();
    service_.reset();
    repo_.reset();
    RepoTest::TearDown();
  }

  // The answer's JSON; the raw text is checked for the token on every call.
  Json call(const std::string& method, const std::string& path, int want_status, std::string body = {}) {
    auto r = server_->call(method, "/api/v1/base-agents" + path, std::move(body));
    EXPECT_EQ(r.status, want_status) << method << " " << path << ": " << r.body;
    EXPECT_EQ(r.body.find(kToken), std::string::npos) << r.body;
    // The field name is looked for as well, so even an empty apiToken in an answer fails.
    EXPECT_EQ(r.body.find("apiToken"), std::string::npos) << r.body;
    // With exceptions off, a bad body gives a discarded value and a test failure, not a throw. An
    // empty body counts as bad, so the 204 answers of DELETE are checked with server_->call
    // instead.
    auto j = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }

  std::string create(const Json& body) {
    const Json j = call("POST", "", 201, dump_json(body));
    // A missing id gives "", after call has already reported the wrong status.
    return j.value("id", "");
  }

  // Reads the row past the HTTP layer, token included. The id must be valid UUID text, since the
  // parse result is used without a check.
  model::BaseAgent stored(const std::string& id) {
    auto a = repo_->find_by_id(ctx(), *Uuid::parse(id));
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : model::BaseAgent{};
  }

  static std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a["id"]);
    return out;
  }
  // Counts the flagged agents. Tests expect 1 after setting a default and 0 after clearing it; 2
  // would mean that the old flag was not taken away.
  static int defaults(const Json& list) {
    int n = 0;
    for (const auto& a : list) n += a["is_default"].get<bool>() ? 1 : 0;
    return n;
  }

  repo::SecretBox box_{repo::SecretBox::Key{7, 7, 7}};
  agent::AdapterRegistry registry_;
  std::unique_ptr<repo::BaseAgentRepository> repo_;
  std::unique_ptr<agent::BaseAgentService> service_;
  // The tests send their requests one after another, so these default limits are not expected to
  // refuse any.
  OutsideSlots waits_{OutsideSlots::Limits{}};
  std::unique_ptr<BaseAgentHandler> handler_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_P(BaseAgentHandlerTest, CreateFillsPluginDefaultsAndNoAnswerCarriesTheToken) {
  // The body has no cliPath, maxTokens or timeoutMinutes, so the first comes from the plug-in and
  // the others from the defaults 4096 and 30. The unknown key "extra" is ignored.
  const Json created = call("POST", "", 201,
                            R"({"name":"Claude","type":"claude_code","apiToken":")" + std::string(kToken) +
                                R"(","defaultModel":"opus","extra":true})");
  EXPECT_EQ(created["cliPath"], "claude");
  EXPECT_EQ(created["maxTokens"], 4096);
  EXPECT_EQ(created["timeoutMinutes"], 30);
  EXPECT_EQ(created["is_default"], false);
  EXPECT_FALSE(created.contains("apiUrl"));
  EXPECT_FALSE(created.contains("gitBashPath"));
  const std::string id = created["id"];
  EXPECT_EQ(stored(id).api_token, kToken);  // kept, only never answered

  // Values that are given win over the defaults, even small ones: 10 stays 10 and does not become
  // 4096.
  const Json odd = call("POST", "", 201, R"({"name":"Odd","type":"open_code","maxTokens":10,"timeoutMinutes":2})");
  EXPECT_EQ(odd["cliPath"], "opencode");
  EXPECT_EQ(odd["maxTokens"], 10);
  EXPECT_EQ(odd["timeoutMinutes"], 2);

  std::string upper = id;
  // The path id is matched whatever its letter case, and the answer shows the stored lower-case
  // form. The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Json got = call("GET", "/" + upper, 200);
  EXPECT_EQ(got["id"], id);
  EXPECT_EQ(got["defaultModel"], "opus");

  const Json list = call("GET", "", 200);
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 2u);
}

// The list says whether the server finds each agent's CLI, the way a run
// would start it: a path as it stands, a bare name on PATH.
TEST_P(BaseAgentHandlerTest, ListSaysWhetherEachCliIsFound) {
  // "/bin" exists but is a directory, so it must count as not found: being there is not enough,
  // the path has to be something that can be run.
  const std::vector<std::pair<std::string, bool>> cases = {{"/bin/sh", true},
                                                           {"sh", true},
                                                           {"orbana-no-such-cli", false},
                                                           {"/bin", false},
                                                           {"/bin/orbana-no-such-cli", false}};
  std::map<std::string, bool> want;
  for (const auto& [path, found] : cases) {
    // Keyed by the new id, so the check below does not depend on the order of the list.
    want[create(Json{{"name", path}, {"type", "open_code"}, {"cliPath", path}})] = found;
  }
  const Json list = call("GET", "", 200);
  // The size is checked first because want[...] would quietly add false for an id it does not
  // know.
  ASSERT_EQ(list.size(), cases.size());
  for (const auto& a : list) EXPECT_EQ(a["cliFound"], want[a["id"]]) << a["cliPath"];
}

TEST_P(BaseAgentHandlerTest, CreateRejectsBodiesWithTheReaderOrCheckerText) {
  const std::string kName =
      "Key: 'CreateBaseAgentRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag";
  const std::string kType =
      "Key: 'CreateBaseAgentRequest.Type' Error:Field validation for 'Type' failed on the 'required' tag";
  struct Case {
    std::string body;
    std::string error;  // empty: any reader text
  };
  // A missing field and an empty one both fail "required". "{}" fails twice, and the two messages
  // are joined by a newline in the order of the binding: Name, then Type. The last two bodies fail
  // in the reader, whose exact text is not fixed here.
  const Case cases[] = {
      {R"({"type":"claude_code"})", kName},
      {R"({"name":"x","type":""})", kType},
      {"{}", kName + "\n" + kType},
      {"", ""},
      {R"({"name":"x","type":"claude_code","maxTokens":"many"})", ""},
  };
  for (const auto& c : cases) {
    const Json j = call("POST", "", 400, c.body);
    ASSERT_TRUE(j.is_object() && j.contains("error")) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(j["error"], c.error) << c.body;
    }
  }
  // None of the refused bodies left a record behind.
  EXPECT_EQ(call("GET", "", 200), Json::array());
}

TEST_P(BaseAgentHandlerTest, PathIdsAreCheckedAndTypesIsAFixedSegment) {
  struct Case {
    const char* method;
    const char* path;
  };
  const Case cases[] = {{"GET", "/nope"},          {"PUT", "/nope"},          {"DELETE", "/nope"},
                        {"POST", "/nope/test"},    {"PUT", "/nope/default"}, {"DELETE", "/nope/default"},
                        {"GET", "/1234-not-uuid"}};
  for (const auto& c : cases) {
    // The body is valid JSON, so the 400 can only come from the id.
    EXPECT_EQ(call(c.method, c.path, 400, "{}"), Json({{"error", "invalid id"}})) << c.method << " " << c.path;
  }
  EXPECT_EQ(call("GET", "/" + std::string(kUnknownAgentId), 404), Json({{"error", "base agent not found"}}));

  Json types = call("GET", "/types", 200);
  ASSERT_TRUE(types.is_array());
  // Sorted by type so the comparison does not depend on the order in which the registry hands out
  // its plug-ins.
  std::sort(types.begin(), types.end(), [](const Json& a, const Json& b) { return a["type"] < b["type"]; });
  EXPECT_EQ(types, Json::parse(R"([{"type":"claude_code","name":"Claude Code","description":"Anthropic's CLI"},
                                   {"type":"open_code","name":"OpenCode","description":"ACP over stdio"}])"));
}

TEST_P(BaseAgentHandlerTest, UpdateChangesOnlyWhatTheBodyGives) {
  const std::string id = create({{"name", "Claude"},
                                 {"type", "claude_code"},
                                 {"apiUrl", "https://api.example"},
                                 {"apiToken", std::string(kToken)},
                                 {"defaultModel", "opus"},
                                 {"gitBashPath", "C:/bash.exe"}});
  // Empty, zero, null and absent all keep the stored values.
  Json j = call("PUT", "/" + id, 200,
                R"({"name":"","type":"","cliPath":"","maxTokens":0,"timeoutMinutes":0,"apiToken":null,"apiUrl":null})");
  EXPECT_EQ(j["name"], "Claude");
  EXPECT_EQ(j["type"], "claude_code");
  EXPECT_EQ(j["cliPath"], "claude");
  EXPECT_EQ(j["apiUrl"], "https://api.example");
  EXPECT_EQ(j["maxTokens"], 4096);
  // Checked in the repository, because no answer could show that the token survived the null.
  EXPECT_EQ(stored(id).api_token, kToken);

  // Given values replace; an empty text clears the nullable ones.
  j = call("PUT", "/" + id, 200,
           R"({"name":"Renamed","maxTokens":8000,"gitBashPath":"","defaultModel":"","extra":1})");
  EXPECT_EQ(j["name"], "Renamed");
  EXPECT_EQ(j["maxTokens"], 8000);
  // A cleared defaultModel is still answered, as "", while a cleared gitBashPath disappears from
  // the answer.
  EXPECT_EQ(j["defaultModel"], "");
  EXPECT_FALSE(j.contains("gitBashPath"));
  EXPECT_EQ(stored(id).api_token, kToken);
  // Whether a token is stored, never the token, in the record and the list.
  EXPECT_EQ(j["tokenSet"], true);
  EXPECT_EQ(call("GET", "", 200)[0]["tokenSet"], true);

  // Null kept the token above; only an explicit empty text removes it. After that tokenSet is
  // absent, not false.
  call("PUT", "/" + id, 200, R"({"apiToken":""})");
  EXPECT_EQ(stored(id).api_token, "");
  EXPECT_FALSE(call("GET", "/" + id, 200).contains("tokenSet"));
  EXPECT_FALSE(call("PUT", "/" + id, 200, R"({"apiUrl":""})").contains("apiUrl"));
  EXPECT_EQ(call("GET", "/" + id, 200)["name"], "Renamed");

  EXPECT_TRUE(call("PUT", "/" + id, 400, "")["error"].is_string());
  EXPECT_TRUE(call("PUT", "/" + id, 400, R"({"maxTokens":"lots"})")["error"].is_string());
  // An unknown id is answered 500 on update, where GET answers 404.
  const Json unknown = call("PUT", "/" + std::string(kUnknownAgentId), 500, R"({"name":"x"})");
  EXPECT_TRUE(unknown["error"].is_string() && !unknown["error"].get<std::string>().empty()) << unknown;
}

// The token goes where apiUrl points as the CLI reads it (WHATWG rules):
// spellings two parsers could read as different hosts are refused and
// change nothing; the rest keep the token exactly when the origin (scheme,
// host, port) stays.
TEST_P(BaseAgentHandlerTest, ApiUrlSpellingsKeepTheTokenOnlyOnItsOrigin) {
  // No port is written, so the origin is https, api.example.com, 443. That is why ":443" below
  // keeps the token and ":8443" loses it.
  constexpr const char* kOrigin = "https://api.example.com/v1";
  struct Case {
    std::string api_url;
    int status;        // 200 accepted, 400 refused
    // True for each refused address, since a refused update must leave the stored token alone.
    bool token_kept;
  };
  const Case cases[] = {
      {"http://new\\@api.example.com/", 400, true},  // WHATWG: host "new"
      {"https://evil.com\\@api.example.com/v1", 400, true},
      {"https://api.example.com\\.evil.com/", 400, true},
      {"https://evil.com@api.example.com/", 400, true},
      {"https://user:pw@api.example.com/v1", 400, true},
      {"https://api.example.com%2F@evil.com/", 400, true},
      {"https://api%2eexample.com/", 400, true},  // WHATWG decodes the host
      {"https://api.exa\tmple.com/", 200, false},  // WHATWG drops the tab; ours reads no host: a move
      {"https://api.example.com\n@evil.com/", 400, true},
      {"HTTPS://API.EXAMPLE.COM/other", 200, true},
      {"https://Api.Example.Com:443/", 200, true},
      {"https://api.example.com/#@evil.com", 200, true},  // a fragment, not user information
      {"https://api.example.com:8443/v1", 200, false},
      {"http://api.example.com/v1", 200, false},
      {"https://api.example.com.evil.com/v1", 200, false},
      {"https://evil.com/v1", 200, false},
      {"", 200, false},  // the CLI's own default host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_url);
    // A fresh record for each case, because an accepted move changes the address and may drop the
    // token that the next case needs.
    const std::string id =
        create({{"name", "A"}, {"type", "claude_code"}, {"apiUrl", kOrigin}, {"apiToken", std::string(kToken)}});
    // dump_json escapes the tab, newline and backslash, so the server receives exactly the
    // characters of the case.
    const Json answer = call("PUT", "/" + id, c.status, dump_json(Json{{"apiUrl", c.api_url}}));
    const model::BaseAgent a = stored(id);
    if (c.status == 400) {
      EXPECT_TRUE(answer.value("error", "").starts_with("invalid apiUrl: ")) << answer;
      EXPECT_EQ(a.api_url, kOrigin);
    } else {
      // The address is stored as it was typed, not in a normalised form.
      EXPECT_EQ(a.api_url, c.api_url);
    }
    EXPECT_EQ(a.api_token, c.token_kept ? kToken : "");
    EXPECT_EQ(server_->call("DELETE", "/api/v1/base-agents/" + id).status, 204);
  }

  // A refused address is refused at creation too, and a token given later
  // is not sent to one stored before the rule.
  EXPECT_TRUE(call("POST", "", 400,
                   R"({"name":"B","type":"claude_code","apiUrl":"http://new\\@api.example.com/","apiToken":"t"})")["error"]
                  .get<std::string>()
                  .starts_with("invalid apiUrl: "));
  const std::string legacy = create({{"name", "C"}, {"type", "claude_code"}});
  model::BaseAgent row = stored(legacy);
  // Written through the repository, since the service would refuse this address. Giving the row a
  // token is then refused, while the rename, which touches neither address nor token, still goes
  // through.
  row.api_url = "http://new\\@api.example.com/";
  ASSERT_TRUE(repo_->update(ctx(), row));
  call("PUT", "/" + legacy, 400, R"({"apiToken":"t"})");
  EXPECT_EQ(stored(legacy).api_token, "");
  call("PUT", "/" + legacy, 200, R"({"name":"C2"})");
}

TEST_P(BaseAgentHandlerTest, DefaultFlagMovesAndRepliesWithTheListDefaultFirst) {
  const std::string a = create({{"name", "A"}, {"type", "open_code"}});
  const std::string b = create({{"name", "B"}, {"type", "open_code"}});

  Json list = call("PUT", "/" + b + "/default", 200);
  // B was created second but comes first, because the default leads the list.
  EXPECT_EQ(ids(list), (std::vector<std::string>{b, a}));
  EXPECT_EQ(defaults(list), 1);

  list = call("PUT", "/" + a + "/default", 200);
  EXPECT_EQ(ids(list), (std::vector<std::string>{a, b}));
  EXPECT_EQ(defaults(list), 1);
  EXPECT_EQ(call("GET", "/" + a, 200)["is_default"], true);  // the cache was emptied

  // Clearing a non-default one or an unknown id changes nothing and is fine.
  for (const std::string& id : {b, std::string(kUnknownAgentId)}) {
    list = call("DELETE", "/" + id + "/default", 200);
    EXPECT_EQ(ids(list), (std::vector<std::string>{a, b})) << id;
    EXPECT_EQ(defaults(list), 1) << id;
  }
  list = call("DELETE", "/" + a + "/default", 200);
  EXPECT_EQ(defaults(list), 0);

  // Setting the flag needs an existing agent, unlike clearing it above.
  EXPECT_EQ(call("PUT", "/" + std::string(kUnknownAgentId) + "/default", 500), Json({{"error", "base agent not found"}}));
}

TEST_P(BaseAgentHandlerTest, ConnectionTestAnswersSuccessAndMessageOnly) {
  const std::string healthy = create({{"name", "C"}, {"type", "claude_code"}, {"apiToken", std::string(kToken)}});
  const std::string broken = create({{"name", "O"}, {"type", "open_code"}});
  // A row of a type no plug-in has, as an older version could store it.
  model::BaseAgent legacy;
  // Stored through the repository because creating it over HTTP would be refused for its type.
  legacy.id = Uuid::random();
  legacy.name = "M";
  legacy.type = "mystery";
  ASSERT_TRUE(repo_->create(ctx(), legacy));
  const std::string unregistered = legacy.id.to_string();

  // Compared as text, which also fixes the order of the two keys and rules out further ones.
  EXPECT_EQ(dump_json(call("POST", "/" + healthy + "/test", 200)),
            R"({"success":true,"message":"Connection successful"})");
  EXPECT_EQ(call("POST", "/" + broken + "/test", 400),
            Json::parse(R"({"success":false,"message":"opencode: executable file not found in $PATH"})"));
  EXPECT_EQ(call("POST", "/" + unregistered + "/test", 400),
            Json::parse(R"({"success":false,"message":"unsupported agent type"})"));
  // An unknown id looks like a failed probe: 400 with success false, and no "error" key.
  const Json unknown = call("POST", "/" + std::string(kUnknownAgentId) + "/test", 400);
  EXPECT_EQ(unknown["success"], false);
  EXPECT_FALSE(unknown.contains("error"));
}

// A type no plug-in has is refused when saved, not when a run starts on it;
// the refused update changes nothing.
TEST_P(BaseAgentHandlerTest, TypeWithoutPluginIsRefusedAtSave) {
  EXPECT_EQ(call("POST", "", 400, R"({"name":"Odd","type":"mystery"})"),
            Json({{"error", "unsupported agent type: mystery"}}));
  EXPECT_EQ(call("GET", "", 200), Json::array());
  const std::string id = create({{"name", "C"}, {"type", "claude_code"}});
  // "open_code_acp" is close to a registered type but is not one; types must match exactly. The
  // body also gives a valid name, and the checks below show that it is not applied on its own.
  EXPECT_EQ(call("PUT", "/" + id, 400, R"({"type":"open_code_acp","name":"renamed"})"),
            Json({{"error", "unsupported agent type: open_code_acp"}}));
  EXPECT_EQ(stored(id).type, "claude_code");
  EXPECT_EQ(stored(id).name, "C");
  // Moving to another registered type is allowed.
  EXPECT_EQ(call("PUT", "/" + id, 200, R"({"type":"open_code"})")["type"], "open_code");
}

TEST_P(BaseAgentHandlerTest, DeleteAnswers204AndServiceFailuresAnswer500) {
  const std::string id = create({{"name", "Gone"}, {"type", "claude_code"}});
  EXPECT_EQ(call("GET", "/" + id, 200)["name"], "Gone");  // now cached
  auto r = server_->call("DELETE", "/api/v1/base-agents/" + id);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty()) << r.body;
  // The record was read just before the delete, so a cache that kept it would answer 200 here.
  EXPECT_EQ(call("GET", "/" + id, 404), Json({{"error", "base agent not found"}}));

  // Without the table the service calls fail, which reaches the 500 answers. It comes last because
  // nothing can be stored afterwards.
  exec("DROP TABLE base_agents");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"DELETE", "/" + id}, {"DELETE", "/" + id + "/default"}}) {
    const Json j = call(method, path, 500);
    ASSERT_TRUE(j.contains("error")) << method << " " << path;
    EXPECT_FALSE(j["error"].get<std::string>().empty()) << method << " " << path;
  }
  // One key only: the error text, with no part of the record that could not be saved.
  EXPECT_EQ(call("POST", "", 500, R"({"name":"x","type":"claude_code"})").size(), 1u);
}

ORBANA_REPO_TEST_SUITE(BaseAgentHandlerTest);

}  // namespace
}  // namespace orbana::api
