/*
 * Runs the base agent service over a database-backed repository and two fake plug-ins, one whose
 * health check fails and one whose check passes. Tests act through the service and often read the
 * row straight from the repository afterwards, because the service empties the token and may
 * answer from its cache. The fake adapters note the record they were built from, which shows what
 * a connection test hands to a plug-in. Update cases with JSON bodies go through the parser first,
 * so absent, null and empty values are told apart along the whole path.
 */
#include "service/agent/base_agent_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"
#include "repo/base_agent_repository.h"
#include "repo/test_repo_fixture.h"
#include "repo/secret_box.h"

namespace orbana::agent {
namespace {

using repo::testing::RepoTest;

constexpr std::string_view kToken = "sk-live-7f3a9c1e-do-not-leak";

// A plug-in whose health check answers what the test says and remembers the
// base agent it was built from.
class ProbeAdapter final : public AgentAdapter {
 public:
  ProbeAdapter(Status health, model::BaseAgent built_from, std::vector<model::BaseAgent>& seen)
      : health_(std::move(health)) {
    // Recorded at construction, not at the health check, so the size of the list is the number of
    // adapters built. The list is the fixture's and has to outlive the constructor call only.
    seen.push_back(std::move(built_from));
  }
  Status check_health(const ContextPtr&) override { return health_; }
  // Present to complete the adapter; the tests here reach a plug-in through its health check, so
  // an execution would show up as an Internal error.
  ExecutionOutcome execute_with_stream(const ContextPtr&, const ExecutionRequest&, const ChunkCallback&) override {
    return {std::nullopt, Error(ErrorKind::Internal, "unused")};
  }
  std::shared_ptr<AgentProcess> get_current_process() override { return nullptr; }

 private:
  Status health_;
};


// Owns the whole stack under test. The service is given references to the repository and the
// registry, so both must live longer than it does.
class BaseAgentServiceTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skipped or failed base set-up leaves no database to build on. The pointers then stay null,
    // and the resets in TearDown do nothing.
    if (IsSkipped() || HasFatalFailure()) return;
    // The factory captures the fixture to reach built_. This type fails its health check and the
    // other passes, so the result of a connection test tells which plug-in was picked.
    registry_.register_plugin({"claude_code", "ClaudeCode", "claude cli", [this](const model::BaseAgent& a) {
                                 return std::make_shared<ProbeAdapter>(
                                     fail(ErrorKind::Unavailable, "claude CLI returned empty response"), a, built_);
                               },
                               ".claude", "claude"});
    registry_.register_plugin({"open_code", "OpenCode", "acp", [this](const model::BaseAgent& a) {
                                 return std::make_shared<ProbeAdapter>(Status{}, a, built_);
                               },
                               ".opencode", "opencode"});
    repo_ = std::make_unique<repo::BaseAgentRepository>(base(), box_);
    svc_ = std::make_unique<BaseAgentService>(*repo_, registry_);
  }
  void TearDown() override {
    // Users go before what they use: first the service, then the repository, then the database
    // connection of the base fixture.
    svc_.reset();
    repo_.reset();
    RepoTest::TearDown();
  }

  model::BaseAgent create(CreateBaseAgentRequest req) {
    auto a = svc_->create(ctx(), req);
    // EXPECT instead of ASSERT, because a fatal assertion needs a function that returns void. On
    // failure the test goes on with an empty record. The message is evaluated on failure alone, so
    // error() is not touched on a good result.
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : model::BaseAgent{};
  }
  // What the database holds, token included.
  model::BaseAgent stored(const Uuid& id) {
    // Goes round the service on purpose: its answers have no token and could come from the cache.
    auto a = repo_->find_by_id(ctx(), id);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : model::BaseAgent{};
  }

  repo::SecretBox box_{repo::SecretBox::Key{1, 2, 3}};
  AdapterRegistry registry_;
  std::vector<model::BaseAgent> built_;
  std::unique_ptr<repo::BaseAgentRepository> repo_;
  std::unique_ptr<BaseAgentService> svc_;
};

TEST_P(BaseAgentServiceTest, TokenNeverLeavesThroughRecords) {
  std::vector<model::BaseAgent> answers;
  const auto created = create({.name = "claude", .type = "claude_code", .api_token = std::string(kToken)});
  answers.push_back(created);
  answers.push_back(*svc_->get_by_id(ctx(), created.id));  // served from the cache
  answers.push_back(*svc_->update(ctx(), created.id, {.name = "renamed"}));
  // Used here for its side effect: it empties the cache, so the next read has to go to the
  // repository.
  ASSERT_TRUE(svc_->clear_default(ctx(), created.id));
  answers.push_back(*svc_->get_by_id(ctx(), created.id));  // read again from the database
  const auto listed = svc_->list(ctx());
  ASSERT_TRUE(listed);
  for (const auto& a : *listed) answers.push_back(a);
  // The failure is expected, since claude_code is the plug-in that reports one. The call is made
  // so that an adapter gets built from the stored record.
  ASSERT_FALSE(svc_->test_connection(ctx(), created.id));

  ASSERT_GE(answers.size(), 5u);  // the list also holds the installation's seeded base agent
  for (const auto& a : answers) {
    EXPECT_TRUE(a.api_token.empty());
    // The key itself must be missing from the JSON; an empty apiToken value would already fail
    // this check.
    const std::string json = dump_json(model::to_json(a));
    EXPECT_EQ(json.find("apiToken"), std::string::npos) << json;
  }
  // Reading and renaming kept the stored token, and the adapter was built
  // with it: the health check needs it.
  EXPECT_EQ(stored(created.id).api_token, kToken);
  // One connection test, one adapter: creating, reading, renaming and listing did not build any.
  ASSERT_EQ(built_.size(), 1u);
  EXPECT_EQ(built_[0].api_token, kToken);
}

TEST_P(BaseAgentServiceTest, CreateFillsDefaultsFromThePlugin) {
  struct Case {
    CreateBaseAgentRequest req;
    std::string cli_path;
    std::int64_t max_tokens;
    std::int64_t timeout;
  };
  // The first case leaves everything to the defaults, the second gives its own CLI path. In the
  // third, -1 is kept as given because 0 alone stands for "use the default", and the time-out of 5
  // replaces 30.
  const std::vector<Case> cases = {
      {{.name = "a", .type = "claude_code"}, "claude", 4096, 30},
      {{.name = "b", .type = "open_code", .cli_path = "/opt/oc"}, "/opt/oc", 4096, 30},
      {{.name = "d", .type = "open_code", .max_tokens = -1, .timeout_minutes = 5}, "opencode", -1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.name);
    const auto a = create(c.req);
    // Compared with the row as well as the answer, so a default filled into the returned copy but
    // not saved would be caught.
    const auto s = stored(a.id);
    EXPECT_EQ(s.cli_path, c.cli_path);
    EXPECT_EQ(s.max_tokens, c.max_tokens);
    EXPECT_EQ(s.timeout_minutes, c.timeout);
    EXPECT_FALSE(s.is_default);
    EXPECT_EQ(a.cli_path, c.cli_path);
  }
}

TEST_P(BaseAgentServiceTest, UpdateKeepsWhatTheBodyLeavesOut) {
  struct Case {
    std::string body;
    std::string token;  // stored afterwards
    std::string name;
    std::int64_t max_tokens;
    std::string api_url;
  };
  // The rows cover, in order: empty name and zero tokens as no change, null as no change, empty
  // text as a replacement, and new values replacing old ones while the absent apiUrl stays.
  const std::vector<Case> cases = {
      // A record read back from the service carries no token: sending it
      // back must not wipe the stored one.
      {R"({"name":"","maxTokens":0})", "old-token", "orig", 2048, "http://x"},
      {R"({"apiToken":null,"apiUrl":null})", "old-token", "orig", 2048, "http://x"},
      {R"({"apiToken":"","apiUrl":""})", "", "orig", 2048, ""},
      {R"({"apiToken":"new-token","name":"renamed","maxTokens":8000})", "new-token", "renamed", 8000, "http://x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new record for each case, so no case sees what an earlier one changed.
    const auto a = create({.name = "orig",
                           .type = "claude_code",
                           .api_url = "http://x",
                           .api_token = "old-token",
                           .max_tokens = 2048});
    auto req = parse_update_base_agent_request(*parse_json(c.body));
    ASSERT_TRUE(req) << req.error().message();
    auto updated = svc_->update(ctx(), a.id, *req);
    ASSERT_TRUE(updated) << updated.error().message();
    // The answer is emptied even when the request itself has just supplied a new token.
    EXPECT_TRUE(updated->api_token.empty());
    const auto s = stored(a.id);
    EXPECT_EQ(s.api_token, c.token);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.max_tokens, c.max_tokens);
    EXPECT_EQ(s.api_url, c.api_url);
    EXPECT_EQ(svc_->get_by_id(ctx(), a.id)->name, c.name);  // the cache holds the new record
  }
  // A number where text belongs is refused by the parser, before the service is involved.
  auto bad = parse_update_base_agent_request(*parse_json(R"({"apiToken":5})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is_invalid(bad.error()));
}

TEST_P(BaseAgentServiceTest, AnApiUrlOfAnotherOriginDropsTheStoredTokenUnlessANewOneComes) {
  struct Case {
    std::string body;
    std::string token;  // stored afterwards
  };
  const std::vector<Case> cases = {
      {R"({"apiUrl":"https://x/v2"})", "old-token"},
      {R"({"apiUrl":"https://X:443"})", "old-token"},
      {R"({"apiUrl":"https://evil.example"})", ""},
      {R"({"apiUrl":"http://x"})", ""},
      {R"({"apiUrl":"https://x:8443"})", ""},
      {R"({"apiUrl":""})", ""},
      {R"({"apiUrl":"https://evil.example","apiToken":"new-token"})", "new-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto a = create({.name = "orig", .type = "claude_code", .api_url = "https://x", .api_token = "old-token"});
    auto req = parse_update_base_agent_request(*parse_json(c.body));
    ASSERT_TRUE(req) << req.error().message();
    ASSERT_TRUE(svc_->update(ctx(), a.id, *req));
    EXPECT_EQ(stored(a.id).api_token, c.token);
  }
}

TEST_P(BaseAgentServiceTest, DefaultFlagAndCache) {
  const auto a = create({.name = "a", .type = "claude_code"});
  const auto b = create({.name = "b", .type = "open_code"});
  ASSERT_TRUE(svc_->set_default(ctx(), a.id));
  ASSERT_TRUE(svc_->get_by_id(ctx(), a.id)->is_default);  // now cached with the flag

  // A failed switch must leave the earlier default in place, which the row read below confirms.
  auto unknown = svc_->set_default(ctx(), Uuid::random());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "base agent not found");
  EXPECT_TRUE(stored(a.id).is_default);

  ASSERT_TRUE(svc_->set_default(ctx(), b.id));
  // a's cached record went with the whole cache.
  EXPECT_FALSE(svc_->get_by_id(ctx(), a.id)->is_default);
  EXPECT_TRUE(svc_->get_by_id(ctx(), b.id)->is_default);
  auto all = svc_->list(ctx());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->front().id, b.id);
  // Counted over the whole table, seeded base agent included: setting b has to take the flag from
  // a.
  EXPECT_EQ(std::count_if(all->begin(), all->end(), [](const auto& x) { return x.is_default; }), 1);

  ASSERT_TRUE(svc_->clear_default(ctx(), b.id));
  EXPECT_FALSE(svc_->get_by_id(ctx(), b.id)->is_default);
  // An unknown id succeeds here, unlike in set_default, because clear_default does not check it.
  EXPECT_TRUE(svc_->clear_default(ctx(), Uuid::random()));
}

TEST_P(BaseAgentServiceTest, DeleteDropsTheCachedRecord) {
  const auto a = create({.name = "a", .type = "claude_code"});
  // Puts the record in the cache; without this read the test could not notice a delete that leaves
  // a stale entry behind.
  ASSERT_TRUE(svc_->get_by_id(ctx(), a.id));
  ASSERT_TRUE(svc_->remove(ctx(), a.id));
  auto gone = svc_->get_by_id(ctx(), a.id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is_not_found(gone.error()));
  // The prefix comes from the repository's error, which shows that the lookup went past the cache.
  EXPECT_TRUE(gone.error().message().starts_with("failed to find base agent: ")) << gone.error().message();
}

TEST_P(BaseAgentServiceTest, TestConnectionGoesThroughThePlugin) {
  const auto claude = create({.name = "c", .type = "claude_code"});
  const auto open = create({.name = "o", .type = "open_code"});
  // A row of a type no plug-in has, as an older version could store it.
  model::BaseAgent gpt;
  gpt.id = Uuid::random();
  gpt.name = "g";
  gpt.type = "gpt";
  // Written through the repository because the service's create refuses a type that no plug-in
  // has.
  ASSERT_TRUE(repo_->create(ctx(), gpt));

  auto failed = svc_->test_connection(ctx(), claude.id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "claude CLI returned empty response");
  EXPECT_TRUE(svc_->test_connection(ctx(), open.id));
  auto unsupported = svc_->test_connection(ctx(), gpt.id);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(), "unsupported agent type");
  auto missing = svc_->test_connection(ctx(), Uuid::random());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));

  auto types = svc_->get_types();
  ASSERT_EQ(types.size(), 2u);
  std::vector<std::string> names{types[0].name, types[1].name};
  // Sorted first, so the test does not depend on the registry's order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ClaudeCode", "OpenCode"}));
}

ORBANA_REPO_TEST_SUITE(BaseAgentServiceTest);

}  // namespace
}  // namespace orbana::agent
