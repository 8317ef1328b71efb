// The three Markdown kinds share one implementation; every behaviour is
// checked on each of them, with the texts and rules in which they differ.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "service/command/service.h"
#include "service/rule/service.h"
#include "service/skill/test_catalogue.h"
#include "service/subagent/service.h"

namespace orbana::markdown_asset {
namespace {

namespace fs = std::filesystem;
using skill::testing::error_of;
using skill::testing::slurp;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compile-time facts about one kind, passed as K to the shared test bodies. The noun is spliced
// into expected messages, so it has to match the service's own noun exactly.
struct CommandCase {
  using Svc = command::Service;
  static constexpr std::string_view kFolder = "commands";
  static constexpr std::string_view kNoun = "命令";
  static constexpr std::string_view kNameTaken = "command name already exists";
};
struct RuleCase {
  using Svc = rule::Service;
  static constexpr std::string_view kFolder = "rules";
  static constexpr std::string_view kNoun = "规约";
  static constexpr std::string_view kNameTaken = "rule name already exists";
};
struct SubagentCase {
  using Svc = subagent::Service;
  static constexpr std::string_view kFolder = "subagents";
  static constexpr std::string_view kNoun = "子代理";
  static constexpr std::string_view kNameTaken = "subagent name already exists";
};

// The type is given explicitly because the lambda takes no argument from which K could be deduced.
// A failed ASSERT returns only from the lambda's current call, so the remaining kinds still run.
template <class F>
void each_kind(F&& f) {
  f.template operator()<CommandCase>();
  f.template operator()<RuleCase>();
  f.template operator()<SubagentCase>();
}

std::string str(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  return std::string(a) + std::string(b) + std::string(c);
}

// Builds a service of the chosen kind over the fixture's repositories, with a folder per kind
// below assets(). Because the folders and repositories are separate, tests can reuse one asset
// name in all three kinds.
class MarkdownKindsTest : public skill::testing::CatalogueTest {
 protected:
  template <class K>
  std::unique_ptr<typename K::Svc> make() {
    const std::string folder = folder_of<K>();
    if constexpr (std::is_same_v<K, CommandCase>) {
      return std::make_unique<command::Service>(
          command::Service::Deps{*commands, *agent_commands, *agents, command_skills.get(), skills.get()}, folder,
          logger_);
    } else if constexpr (std::is_same_v<K, RuleCase>) {
      // Rules have no skill bindings, so the two skill pointers in Deps stay null.
      return std::make_unique<rule::Service>(rule::Service::Deps{*rules, *agent_rules, *agents}, folder, logger_);
    } else {
      return std::make_unique<subagent::Service>(
          subagent::Service::Deps{*subagents, *agent_subagents, *agents, subagent_skills.get(), skills.get()}, folder,
          logger_);
    }
  }
  template <class K>
  std::string folder_of() {
    return assets() + "/" + std::string(K::kFolder);
  }
  template <class K>
  std::string file_of(std::string_view name) {
    return folder_of<K>() + "/" + std::string(name) + ".md";
  }
  template <class K>
  std::string table() {
    return std::string(K::kFolder);
  }
};

// Follows one asset without content and one with it through create, get and list, then deletes the
// file behind the service's back to show that the row holds no copy to fall back on.
TEST_P(MarkdownKindsTest, ContentLivesOnlyInTheFileAndEmptyContentWritesNothing) {
  each_kind([&]<class K>() {
    SCOPED_TRACE(K::kFolder);
    auto svc = make<K>();
    auto bare = svc->create(ctx(), {.name = "bare", .description = "d"});
    ASSERT_TRUE(bare) << bare.error().message();
    // Relies on "bare" being the first asset of its kind: the folder appears with the first
    // non-empty write.
    EXPECT_FALSE(fs::exists(folder_of<K>())) << "no folder for empty content";
    EXPECT_EQ(svc->get(ctx(), bare->id)->content, "");

    // Blank lines, doubled spaces and the final newline would expose trimming or newline
    // conversion on the way to disk and back.
    const std::string body = "# Title\n\n  keep  trailing space \n";
    auto full = svc->create(ctx(), {.name = "full", .content = body});
    ASSERT_TRUE(full);
    EXPECT_EQ(slurp(file_of<K>("full")), body);
    EXPECT_EQ(svc->get(ctx(), full->id)->content, body);
    auto page = svc->list(ctx(), {.search = "full"}).value();
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].content, body);

    // A file removed by hand reads as empty content.
    fs::remove(file_of<K>("full"));
    EXPECT_EQ(svc->get(ctx(), full->id)->content, "");
    // The row still holds the name although its file is gone. The name check comes before the
    // write, so "other" must not reach the disk.
    EXPECT_EQ(error_of(svc->create(ctx(), {.name = "full", .content = "other"})), K::kNameTaken);
    EXPECT_FALSE(fs::exists(file_of<K>("full"))) << "a refused creation writes nothing";
  });
}

TEST_P(MarkdownKindsTest, NamesThatAreNotPlainFileNamesNeverReachTheDisk) {
  auto cmd = make<CommandCase>();
  // Each entry breaks the name rule differently: upper case, a leading digit, a slash, dots,
  // nothing at all, an underscore.
  for (std::string bad : {"Upper", "1st", "a/b", "..", "", "a_b"}) {
    EXPECT_EQ(error_of(cmd->create(ctx(), {.name = bad, .content = "x"})), kNameRuleMessage) << bad;
  }
  auto sub = make<SubagentCase>();
  // Subagents are expected to get past the name rule and fail at the file write instead, where
  // path_of yields no path. Hence the wrapped write message rather than kNameRuleMessage.
  for (std::string bad : {"../escape", "a/b", ".."}) {
    EXPECT_THAT(error_of(sub->create(ctx(), {.name = bad, .content = "x"})), StartsWith("写入子代理文件失败: ")) << bad;
  }
  // The file is written before the row is inserted, so a refused write must leave no row either.
  EXPECT_EQ(rows("commands") + rows("subagents"), 0);
  EXPECT_FALSE(fs::exists(assets() + "/escape.md"));
  EXPECT_FALSE(fs::exists(assets() + "/subagents/a"));
}

TEST_P(MarkdownKindsTest, UpdateNeverRenamesAndReturnsContentOnlyWhenSet) {
  each_kind([&]<class K>() {
    SCOPED_TRACE(K::kFolder);
    auto svc = make<K>();
    auto a = svc->create(ctx(), {.name = "keep", .description = "old", .content = "v1"}).value();
    // An empty request keeps the description and the file. The returned content is still empty,
    // because update clears it and does not read the file back.
    auto u = svc->update(ctx(), {}, a.id);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->content, "");
    EXPECT_EQ(u->description, "old");
    EXPECT_EQ(slurp(file_of<K>("keep")), "v1");

    ASSERT_TRUE(svc->update(ctx(), {.description = "new", .content = "v2"}, a.id));
    EXPECT_EQ(slurp(file_of<K>("keep")), "v2");
    EXPECT_EQ(svc->get(ctx(), a.id)->description, "new");
    // The whole folder is listed, so a leftover temporary file would show up beside "keep.md".
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(folder_of<K>())) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"keep.md"}) << "no temporary files stay behind";

    // The folder is made again when it went away.
    fs::remove_all(folder_of<K>());
    ASSERT_TRUE(svc->update(ctx(), {.content = "v3"}, a.id));
    EXPECT_EQ(slurp(file_of<K>("keep")), "v3");
    EXPECT_THAT(error_of(svc->update(ctx(), {}, Uuid::random())), StartsWith(str(K::kNoun, "不存在: ")));
  });
}

// Runs both outcomes of a removal in each kind: one asset held by two roles, and one free asset
// that has a file and, except for rules, a skill binding.
TEST_P(MarkdownKindsTest, DeleteIsRefusedWhileBoundAndOtherwiseRemovesRowFileAndSkillBindings) {
  auto amy = add_role("amy");
  auto bob = add_role("bob");
  auto skill = add_skill("s");
  each_kind([&]<class K>() {
    SCOPED_TRACE(K::kFolder);
    auto svc = make<K>();
    auto bound = svc->create(ctx(), {.name = "bound", .content = "x"}).value();
    ASSERT_TRUE(svc->bind_to_agent(ctx(), {bound.id}, amy.id));
    ASSERT_TRUE(svc->bind_to_agent(ctx(), {bound.id}, bob.id));
    // Names come in the database's binding order, which differs between databases.
    const std::string refusal = str("无法删除", K::kNoun, "：该") + str(K::kNoun, "已被以下Agent绑定：");
    EXPECT_THAT(error_of(svc->remove(ctx(), bound.id)), AnyOf(refusal + "amy、bob", refusal + "bob、amy"));
    EXPECT_TRUE(svc->get(ctx(), bound.id));
    EXPECT_TRUE(fs::exists(file_of<K>("bound")));

    auto free = svc->create(ctx(), {.name = "free", .content = "x"}).value();
    // Gives the removal a skill binding to clear; the row counts at the end of the test depend on
    // it.
    if constexpr (!std::is_same_v<K, RuleCase>) {
      ASSERT_TRUE(svc->bind_skills(ctx(), {skill.id}, free.id));
    }
    ASSERT_TRUE(svc->remove(ctx(), free.id));
    EXPECT_FALSE(svc->get(ctx(), free.id));
    EXPECT_FALSE(fs::exists(file_of<K>("free")));
    // One message per kind: the refused removal of "bound" returns before the file step, and the
    // noun in the text separates the kinds.
    EXPECT_EQ(sink_->count(str("删除", K::kNoun, "文件成功")), 1u);
  });
  EXPECT_EQ(rows("command_skill_bindings") + rows("subagent_skill_bindings"), 0);
}

// Checks that a list with an unknown id leaves the old bindings in place, and that an empty list
// clears them, for agent roles and for skills.
TEST_P(MarkdownKindsTest, BindingListsReplaceTheSetOnlyWhenEveryIdExists) {
  auto role = add_role("dev");
  auto s1 = add_skill("s1");
  each_kind([&]<class K>() {
    SCOPED_TRACE(K::kFolder);
    auto svc = make<K>();
    auto a = svc->create(ctx(), {.name = "a"}).value();
    auto b = svc->create(ctx(), {.name = "b"}).value();
    ASSERT_TRUE(svc->bind_to_agent(ctx(), {a.id, b.id}, role.id));

    const Uuid unknown = Uuid::random();
    // The valid id comes first on purpose. If ids were checked while binding, the old pair would
    // already have been replaced by b alone; the size of 2 below shows that checking ends before
    // the delete.
    EXPECT_THAT(error_of(svc->bind_to_agent(ctx(), {b.id, unknown}, role.id)),
                StartsWith(str(K::kNoun, " " + unknown.to_string() + " 不存在: ")));
    EXPECT_EQ(svc->get_agent_assets(ctx(), role.id)->size(), 2u) << "nothing changed";
    EXPECT_THAT(error_of(svc->bind_to_agent(ctx(), {a.id}, unknown)), StartsWith("Agent角色不存在: "));

    // Unbinding looks for the pair first, so an unknown id gives an error instead of a silent
    // success.
    EXPECT_EQ(error_of(svc->unbind_from_agent(ctx(), role.id, unknown)), "绑定关系不存在");
    ASSERT_TRUE(svc->unbind_from_agent(ctx(), role.id, a.id));
    EXPECT_EQ(svc->get_agent_assets(ctx(), role.id)->size(), 1u);
    // With no ids there is nothing to check or insert, so only the delete of the old set takes
    // effect.
    ASSERT_TRUE(svc->bind_to_agent(ctx(), {}, role.id));
    EXPECT_TRUE(svc->get_agent_assets(ctx(), role.id)->empty());

    if constexpr (!std::is_same_v<K, RuleCase>) {
      ASSERT_TRUE(svc->bind_skills(ctx(), {s1.id}, a.id));
      // The same order holds for skills: the failed call must leave s1 bound, which the next line
      // counts.
      EXPECT_THAT(error_of(svc->bind_skills(ctx(), {unknown}, a.id)),
                  StartsWith("技能 " + unknown.to_string() + " 不存在: "));
      ASSERT_EQ(svc->get_skills(ctx(), a.id)->size(), 1u);
      EXPECT_EQ(error_of(svc->unbind_skill(ctx(), a.id, unknown)), "绑定关系不存在");
      ASSERT_TRUE(svc->bind_skills(ctx(), {}, a.id));
      EXPECT_TRUE(svc->get_skills(ctx(), a.id)->empty());
    }
  });
  // Skills of an unknown owner: commands answer an empty list, subagents refuse.
  EXPECT_TRUE(make<CommandCase>()->get_skills(ctx(), Uuid::random())->empty());
  EXPECT_THAT(error_of(make<SubagentCase>()->get_skills(ctx(), Uuid::random())), StartsWith("子代理不存在: "));
}

// With the tables renamed away, both the name lookup and the insert fail. Subagents stop at the
// lookup, while commands and rules carry on, write their file and fail at the insert.
TEST_P(MarkdownKindsTest, NameLookupFailureRefusesOnlySubagentsAndAFailedInsertLeavesNoFile) {
  if (!is_sqlite()) GTEST_SKIP() << "breaks the schema by renaming tables";
  for (const char* t : {"commands", "rules", "subagents"}) {
    exec("ALTER TABLE " + std::string(t) + " RENAME TO " + t + "_away");
  }
  EXPECT_THAT(error_of(make<SubagentCase>()->create(ctx(), {.name = "s", .content = "x"})),
              StartsWith("检查子代理名称失败: failed to find subagent: "));
  EXPECT_THAT(error_of(make<CommandCase>()->create(ctx(), {.name = "c", .content = "x"})), StartsWith("创建命令失败: "));
  EXPECT_THAT(error_of(make<RuleCase>()->create(ctx(), {.name = "r", .content = "x"})), StartsWith("创建规约失败: "));
  // This file was never written, as the lookup error came first. The two below were written and
  // then removed by the cleanup after the failed insert.
  EXPECT_FALSE(fs::exists(file_of<SubagentCase>("s")));
  EXPECT_FALSE(fs::exists(file_of<CommandCase>("c")));
  EXPECT_FALSE(fs::exists(file_of<RuleCase>("r")));
}

// Starts 20 creations of "race" on one shared service, since the lock that orders them belongs to
// the service object. Each thread writes different content, so the file shows whose write
// survived.
TEST_P(MarkdownKindsTest, ConcurrentCreationsOfOneNameLeaveOneRowAndItsFile) {
  auto svc = make<CommandCase>();
  constexpr int kThreads = 20;
  std::vector<std::thread> threads;
  std::vector<Result<model::Command>> results(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread stores into its
    // own slot of a vector sized beforehand, so the results need no lock.
    threads.emplace_back([&, i] { results[i] = svc->create(ctx(), {.name = "race", .content = "from " + std::to_string(i)}); });
  }
  // All threads must have finished before the results are read.
  for (auto& t : threads) t.join();
  // -1 means no winner yet; a second success would find an index here and fail the check.
  int won = -1;
  for (int i = 0; i < kThreads; ++i) {
    if (results[i]) {
      EXPECT_EQ(won, -1) << "two creations succeeded";
      won = i;
    } else {
      EXPECT_EQ(results[i].error().message(), "command name already exists");
    }
  }
  ASSERT_NE(won, -1);
  EXPECT_EQ(rows("commands"), 1);
  // The file must match the winner: if thread 7 won, it reads "from 7". Other text would mean that
  // a refused creation had written too.
  EXPECT_EQ(slurp(file_of<CommandCase>("race")), "from " + std::to_string(won));
}

ORBANA_REPO_TEST_SUITE(MarkdownKindsTest);

}  // namespace
}  // namespace orbana::markdown_asset
