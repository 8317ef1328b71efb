#include "parser/pattern_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "repo/agent_config_repository.h"
#include "repo/test_repo_fixture.h"

namespace orbana::parser {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Ids = std::vector<std::string>;

class PatternRegistryTest : public repo::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("DELETE FROM agent_configs");
    exec("DELETE FROM removed_agent_roles");
    repo_.emplace(base(), clock_);
  }

  // Stores a configuration; names sort the repository's list order.
  std::shared_ptr<const model::AgentRoleConfig> add(std::string name,
                                                    std::optional<std::vector<std::string>> patterns) {
    model::AgentRoleConfig c;
    c.id = Uuid::random();
    c.name = std::move(name);
    c.role = "developer";
    c.mention_patterns = std::move(patterns);
    c.created_at = c.updated_at = clock_.now();
    auto s = repo_->create(ctx(), c);
    EXPECT_TRUE(s) << s.error().message();
    return std::make_shared<const model::AgentRoleConfig>(std::move(c));
  }

  static std::string id(const std::shared_ptr<const model::AgentRoleConfig>& c) { return c->id.to_string(); }

  static std::map<std::string, Ids> as_map(const std::vector<PatternEntry>& entries) {
    std::map<std::string, Ids> m;
    for (const auto& e : entries) m[e.pattern] = e.agent_ids;
    return m;
  }

  FakeClock clock_;
  std::optional<repo::AgentConfigRepository> repo_;
};

TEST_P(PatternRegistryTest, MapHoldsLowerCasedPatternsInListOrder) {
  auto a = add("a", std::vector<std::string>{"@Dev", "@dev"});
  auto b = add("b", std::vector<std::string>{"@DEV", "@qa"});
  add("@named", std::nullopt);                  // a name is not a pattern
  add("c", std::vector<std::string>{});

  PatternRegistry registry(*repo_, clock_);
  auto got = registry.get_patterns(ctx());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(as_map(*got), (std::map<std::string, Ids>{{"@dev", {id(a), id(a), id(b)}}, {"@qa", {id(b)}}}));
}

TEST_P(PatternRegistryTest, ReloadsOnlyOnceOlderThanFiveMinutes) {
  add("a", std::vector<std::string>{"@a"});
  PatternRegistry registry(*repo_, clock_);
  ASSERT_TRUE(registry.refresh(ctx()));
  auto b = add("b", std::vector<std::string>{"@b"});
  Parser parser(registry);

  clock_.advance(std::chrono::minutes(5));
  EXPECT_EQ(parser.parse(ctx(), "@b", "").value(), Ids{}) << "a map exactly five minutes old is still fresh";
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(parser.parse(ctx(), "@b", "").value(), Ids{id(b)});
}

TEST_P(PatternRegistryTest, EmptyMapReloadsOnEveryRead) {
  add("a", std::nullopt);
  PatternRegistry registry(*repo_, clock_);
  EXPECT_TRUE(registry.get_patterns(ctx()).value().empty());
  auto b = add("b", std::vector<std::string>{"@b"});
  EXPECT_EQ(as_map(registry.get_patterns(ctx()).value()), (std::map<std::string, Ids>{{"@b", {id(b)}}}));
}

TEST_P(PatternRegistryTest, FailedReloadKeepsOldMapAndRetries) {
  auto a = add("a", std::vector<std::string>{"@a"});
  PatternRegistry registry(*repo_, clock_);
  Parser parser(registry);
  ASSERT_EQ(parser.parse(ctx(), "@a", "").value(), Ids{id(a)});

  exec("ALTER TABLE agent_configs RENAME TO agent_configs_away");
  auto failed = registry.refresh(ctx());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("failed to list agent configs: "));
  EXPECT_EQ(parser.parse(ctx(), "@a", "").value(), Ids{id(a)}) << "the fresh old map still serves";

  clock_.advance(std::chrono::minutes(6));
  auto parsed = parser.parse(ctx(), "@a", "");
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().message(), StartsWith("failed to list agent configs: "));
  EXPECT_FALSE(parser.parse_for_agents(ctx(), "@a", "", {a}));
  EXPECT_FALSE(registry.get_patterns(ctx()));

  exec("ALTER TABLE agent_configs_away RENAME TO agent_configs");
  auto b = add("b", std::vector<std::string>{"@b"});
  EXPECT_EQ(parser.parse(ctx(), "@a\n@b", "").value(), (Ids{id(a), id(b)})) << "a stale map stays stale";
}

// A removed role's patterns still tell a line addressed to it from one that
// names no role, for a registry built later over the same store (a
// restart) as for the one that saw it go, until a role declares them again;
// only the newest removed roles are kept.
TEST_P(PatternRegistryTest, RemovedRolesAreKnownByTheirPatterns) {
  auto temp = add("Temp", std::vector<std::string>{"@Temp"});
  PatternRegistry seen_go(*repo_, clock_);
  ASSERT_TRUE(seen_go.refresh(ctx()));
  ASSERT_TRUE(repo_->remove(ctx(), temp->id));
  seen_go.invalidate();
  PatternRegistry restarted(*repo_, clock_);
  for (PatternRegistry* registry : {&seen_go, &restarted}) {
    Parser parser(*registry);
    ASSERT_EQ(parser.parse(ctx(), "@temp hi", "").value(), Ids{});
    const auto removed = [&](std::string_view text) {
      Ids names;
      for (const auto& r : parser.parse_removed(text)) names.push_back(r.name + "/" + r.id);
      return names;
    };
    EXPECT_EQ(removed("  @TEMP are you there?"), Ids{"Temp/" + id(temp)});
    EXPECT_EQ(removed("please ask @temp"), Ids{}) << "not at a line's start";
    EXPECT_EQ(removed("@temporary"), Ids{});
    EXPECT_EQ(removed("@Override\n@everyone"), Ids{});
  }

  PatternRegistry registry(*repo_, clock_);
  Parser parser(registry);
  const auto removed = [&](std::string_view text) { return parser.parse_removed(text).size(); };
  auto again = add("Temp 2", std::vector<std::string>{"@temp"});
  ASSERT_EQ(parser.parse(ctx(), "@temp hi", "").value(), Ids{id(again)});
  EXPECT_EQ(removed("@temp hi"), 0u) << "a living role's pattern";

  for (std::size_t i = 0; i < repo::AgentConfigRepository::kRemovedKept; ++i) {
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(repo_->remove(ctx(), add("gone", std::vector<std::string>{"@gone" + std::to_string(i)})->id));
  }
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(repo_->remove(ctx(), again->id));
  registry.invalidate();
  ASSERT_EQ(parser.parse(ctx(), "@temp hi", "").value(), Ids{});
  EXPECT_EQ(removed("@temp hi"), 1u) << "the newest removal";
  EXPECT_EQ(removed("@gone0"), 0u) << "the oldest removed role is no longer kept";
  EXPECT_EQ(removed("@gone1"), 1u);
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM removed_agent_roles"),
            static_cast<std::int64_t>(repo::AgentConfigRepository::kRemovedKept));
}

TEST_P(PatternRegistryTest, ForAgentsKeepsOnlyAllowedIds) {
  auto a = add("a", std::vector<std::string>{"@dev"});
  auto b = add("b", std::vector<std::string>{"@dev", "@b"});
  auto c = add("c", std::vector<std::string>{"@qa"});
  PatternRegistry registry(*repo_, clock_);

  auto got = registry.get_patterns_for_agents(ctx(), {a, c});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(as_map(*got), (std::map<std::string, Ids>{{"@dev", {id(a)}}, {"@qa", {id(c)}}}));
  EXPECT_EQ(as_map(registry.get_patterns_for_agents(ctx(), {b}).value()),
            (std::map<std::string, Ids>{{"@b", {id(b)}}, {"@dev", {id(b)}}}));

  Parser parser(registry);
  EXPECT_EQ(parser.parse_for_agents(ctx(), "@qa\n@dev", "", {b, c}).value(), (Ids{id(c), id(b)}));
  EXPECT_EQ(parser.parse(ctx(), "@dev", "").value(), (Ids{id(a), id(b)}));
}

TEST_P(PatternRegistryTest, ForAgentsPrintsDebugLines) {
  auto a = add("a", std::vector<std::string>{"@dev"});
  add("b", std::vector<std::string>{"@qa"});
  PatternRegistry registry(*repo_, clock_);
  Parser parser(registry);

  ::testing::internal::CaptureStdout();
  auto none = parser.parse_for_agents(ctx(), "@dev", "", {});
  const std::string empty_out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(none.value(), Ids{});
  EXPECT_EQ(empty_out,
            "[DEBUG] GetPatternsForAgents: 全局 patterns 数量=2\n"
            "[DEBUG] GetPatternsForAgents: allowedIDs=[]\n"
            "[DEBUG] ParseForAgents: entries 数量=0\n"
            "[DEBUG] ParseForAgents: 解析结果=[]\n");

  ::testing::internal::CaptureStdout();
  auto got = parser.parse_for_agents(ctx(), "@dev", "", {a});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(got.value(), Ids{id(a)});
  EXPECT_EQ(out, "[DEBUG] GetPatternsForAgents: 全局 patterns 数量=2\n"
                 "[DEBUG] GetPatternsForAgents: allowedIDs=[" + id(a).substr(0, 8) + "]\n"
                 "[DEBUG] ParseForAgents: entries 数量=1\n"
                 "[DEBUG]   pattern=@dev, agentIDs=[" + id(a) + "]\n"
                 "[DEBUG] ParseForAgents: 解析结果=[" + id(a) + "]\n");
}

TEST_P(PatternRegistryTest, FiveLineExampleThroughTheDatabase) {
  auto d = add("d", std::vector<std::string>{"@dev"});
  auto e = add("e", std::vector<std::string>{"@Developer"});
  auto q = add("q", std::vector<std::string>{"@qa"});
  PatternRegistry registry(*repo_, clock_);
  Parser parser(registry);
  const std::string text = "Done.\n  @Developer please check\n@qa thanks\n@dev.\n@developer again";
  EXPECT_EQ(parser.parse(ctx(), text, id(q)).value(), (Ids{id(e), id(d)}));
}

// Readers never see a half-built map while reloads replace it under them.
TEST_P(PatternRegistryTest, ParallelParsesDuringReloads) {
  auto a = add("a", std::vector<std::string>{"@a"});
  auto b = add("b", std::vector<std::string>{"@b"});
  PatternRegistry registry(*repo_, clock_);
  Parser parser(registry);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (i % 10 == 0) clock_.advance(std::chrono::minutes(6));
        auto got = parser.parse(ctx(), "@b\n@a", "");
        if (!got || *got != Ids{id(b), id(a)}) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

ORBANA_REPO_TEST_SUITE(PatternRegistryTest);

}  // namespace
}  // namespace orbana::parser
