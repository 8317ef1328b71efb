/*
 * Drives Service over the repositories and assets folder that CatalogueTest provides, then mostly
 * checks the outcome by reading rows and files back instead of relying on the returned value.
 * SetUp builds the service anew for each test. Rows that create would store in another form are
 * put in through add_skill, and bindings to missing owners are written straight to the binding
 * repositories. The vocabulary test needs none of this and is a plain TEST.
 */
#include "service/skill/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/skill/test_catalogue.h"

namespace orbana::skill {
namespace {

using skill::testing::error_of;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using Texts = std::vector<std::string>;

// The service refers to repositories held by the base class. Being a member of the derived class,
// svc is destroyed before them.
class SkillServiceTest : public skill::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it has to be
    // checked here before the repository pointers are dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    // All optional repositories are supplied, so each binding check in remove is active in these
    // tests.
    svc = std::make_unique<Service>(Repositories{.skills = *skills,
                                                 .agent_bindings = *agent_skills,
                                                 .agents = *agents,
                                                 .subagent_bindings = subagent_skills.get(),
                                                 .command_bindings = command_skills.get(),
                                                 .subagents = subagents.get(),
                                                 .commands = commands.get()},
                                    assets() + "/skills", logger_);
  }
  // Reads the row afresh from the repository. If it is missing, value() throws and the test fails.
  model::Skill stored(const Uuid& id) { return skills->find_by_id(ctx(), id).value(); }

  std::unique_ptr<Service> svc;
};

TEST_P(SkillServiceTest, CreateDecidesThePublicFlagBySourceAndRefusesATakenName) {
  struct Case {
    std::string source;
    bool asked;
    bool want;
  };
  for (const Case& c : {Case{"personal", false, false}, Case{"personal", true, true}, Case{"federated", false, true},
                        Case{"platform", false, true}}) {
    // The suffix keeps the two "personal" cases apart: they become "personal-0" and "personal-1"
    // and so do not collide on the name.
    auto s = svc->create(ctx(), {.name = c.source + (c.asked ? "-1" : "-0"),
                                 .source_type = c.source,
                                 .supported_agents = Texts{"claude_code"},
                                 .is_public = c.asked});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(stored(s->id).is_public, c.want) << c.source << " " << c.asked;
    EXPECT_EQ(stored(s->id).status, "active");
    EXPECT_FALSE(std::filesystem::exists(assets() + "/skills")) << "create makes no folder";
  }

  auto first = svc->create(ctx(), {.name = "dup", .description = "kept", .source_type = "personal"});
  ASSERT_TRUE(first);
  // The source type differs from the first creation, which shows that a name is taken across all
  // sources and not per source.
  auto again = svc->create(ctx(), {.name = "dup", .description = "other", .source_type = "federated"});
  EXPECT_EQ(error_of(again), "技能名称已存在");
  EXPECT_EQ(stored(first->id).description, "kept");

  // One name in two spellings is one skill; a name no list shows honestly
  // is refused.
  auto composed = svc->create(ctx(), {.name = "caf\xC3\xA9", .source_type = "personal"});
  ASSERT_TRUE(composed);
  EXPECT_EQ(error_of(svc->create(ctx(), {.name = "cafe\xCC\x81", .source_type = "personal"})), "技能名称已存在");
  auto decomposed_first = svc->create(ctx(), {.name = "ne\xCC\x81", .source_type = "personal"});
  ASSERT_TRUE(decomposed_first);
  // Only the composed form reaches the row, even when the decomposed spelling is the first one
  // given.
  EXPECT_EQ(stored(decomposed_first->id).name, "n\xC3\xA9");
  // A row an earlier version stored decomposed holds its name too.
  add_skill("u\xCC\x88" "ber");
  // Found because create looks up each stored spelling and not just the composed one. The literal
  // is split because a hex escape runs on through following hex digits and would swallow the "b"
  // and "e" of "ber".
  EXPECT_EQ(error_of(svc->create(ctx(), {.name = "\xC3\xBC" "ber", .source_type = "personal"})), "技能名称已存在");
  for (const char* name : {"report\xE2\x80\xAEgpj.md", "-rf"}) {
    auto refused = svc->create(ctx(), {.name = name, .source_type = "personal"});
    ASSERT_FALSE(refused) << name;
    // Both names fail before any lookup. Invalid is the kind create keeps for this rule, and the
    // text comes without a step prefix.
    EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(error_of(refused), kSkillNameRuleText);
  }
}

TEST_P(SkillServiceTest, UpdateTellsAbsentListsFromEmptyOnesAndKeepsTheFlagOfForeignSkills) {
  auto personal = svc->create(ctx(), {.name = "p",
                                      .description = "d",
                                      .tags = Texts{"Go"},
                                      .source_type = "personal",
                                      .supported_agents = Texts{"claude_code"},
                                      .is_public = true})
                      .value();
  // Absent lists and an empty description keep; absent isPublic means false.
  auto u = svc->update(ctx(), {.status = "disabled"}, personal.id);
  ASSERT_TRUE(u) << u.error().message();
  // Read back from the repository, so the checks below cover what was written and not just what
  // update returned.
  auto s = stored(personal.id);
  EXPECT_EQ(s.description, "d");
  EXPECT_EQ(s.tags, Texts{"Go"});
  EXPECT_EQ(s.supported_agents, Texts{"claude_code"});
  EXPECT_EQ(s.status, "disabled");
  EXPECT_FALSE(s.is_public);

  // Empty lists clear.
  ASSERT_TRUE(svc->update(ctx(), {.tags = Texts{}, .supported_agents = Texts{}, .is_public = true}, personal.id));
  s = stored(personal.id);
  // The field is optional, so this equality holds only for a list that is present and empty; an
  // absent list would fail it.
  EXPECT_EQ(s.tags, Texts{});
  EXPECT_EQ(s.supported_agents, Texts{});
  EXPECT_TRUE(s.is_public);

  auto federated = svc->create(ctx(), {.name = "f", .source_type = "federated"}).value();
  // Asks for false outright, yet the flag stays true, because update touches it only for personal
  // skills.
  ASSERT_TRUE(svc->update(ctx(), {.is_public = false}, federated.id));
  EXPECT_TRUE(stored(federated.id).is_public);

  // A substring match, since the step text is joined with the repository's own cause.
  EXPECT_THAT(error_of(svc->update(ctx(), {}, Uuid::random())), HasSubstr("技能不存在: skill not found"));
}

TEST_P(SkillServiceTest, DeleteIsRefusedPerBindingKindAndChangesNothing) {
  const auto now = std::chrono::system_clock::now();
  auto amy = add_role("amy");
  auto bob = add_role("bob");
  auto gone = add_role("gone");

  auto by_roles = add_skill("by-roles");
  for (const auto* r : {&amy, &gone, &bob}) {
    ASSERT_TRUE(agent_skills->create(ctx(), {Uuid::random(), r->id, by_roles.id, now}));
  }
  // Removed after the binding was made. Neither accepted message below mentions this role, whereas
  // a subagent without a row is shown by its id prefix.
  ASSERT_TRUE(agents->remove(ctx(), gone.id));

  auto by_subagent = add_skill("by-subagent");
  const Uuid lost_subagent = Uuid::random();  // bound, but no row
  ASSERT_TRUE(subagent_skills->create(ctx(), {Uuid::random(), lost_subagent, by_subagent.id, now}));

  auto by_command = add_skill("by-command");
  model::Command cmd{Uuid::random(), "deploy", "", "", now, now};
  ASSERT_TRUE(commands->create(ctx(), cmd));
  ASSERT_TRUE(command_skills->create(ctx(), {Uuid::random(), cmd.id, by_command.id, now}));

  // Names come in the database's binding order, which differs between databases.
  const std::string roles = "无法删除技能：该技能已被以下Agent绑定：";
  // The expectation is a matcher, so one table can hold exact messages as well as a choice between
  // two orders.
  struct Case {
    model::Skill skill;
    ::testing::Matcher<std::string> want;
  };
  for (const Case& c : {Case{by_roles, AnyOf(roles + "amy、bob", roles + "bob、amy")},
                        Case{by_subagent, Eq("无法删除技能：该技能已被以下子代理绑定：" +
                                             lost_subagent.to_string().substr(0, 8))},
                        Case{by_command, Eq("无法删除技能：该技能已被以下命令绑定：deploy")}}) {
    // The file is written before the attempt so that its survival shows the refusal came ahead of
    // any folder removal.
    skill::testing::write_file(assets() + "/skills/" + c.skill.name + "/SKILL.md", "x");
    EXPECT_THAT(error_of(svc->remove(ctx(), c.skill.id)), c.want);
    EXPECT_TRUE(skills->find_by_id(ctx(), c.skill.id));
    EXPECT_TRUE(std::filesystem::exists(assets() + "/skills/" + c.skill.name + "/SKILL.md"));
  }
}

TEST_P(SkillServiceTest, DeleteRemovesTheRowThenOnlyAPlainNamedFolder) {
  const std::string root = assets() + "/skills";
  auto with_folder = add_skill("with-folder");
  skill::testing::write_file(root + "/with-folder/sub/a.txt", "x");
  auto without_folder = add_skill("without-folder");
  // A name that is not one component never reaches the file system: the
  // folder "a" beside it stays.
  auto nested = add_skill("a/b");
  // This is the very folder the name "a/b" would resolve to under the root, so its survival proves
  // the component check was applied.
  skill::testing::write_file(root + "/a/b/SKILL.md", "x");
  // Joined to the root, this name would lead to the assets folder itself, which is why its
  // existence is checked at the end.
  auto dots = add_skill("..");

  for (const auto* s : {&with_folder, &without_folder, &nested, &dots}) {
    ASSERT_TRUE(svc->remove(ctx(), s->id)) << s->name;
    EXPECT_FALSE(skills->find_by_id(ctx(), s->id)) << s->name;
  }
  EXPECT_FALSE(std::filesystem::exists(root + "/with-folder"));
  EXPECT_TRUE(std::filesystem::exists(root + "/a/b/SKILL.md"));
  EXPECT_TRUE(std::filesystem::exists(assets()));
  // Four skills are removed but only "with-folder" reaches the folder removal, so the message is
  // logged once.
  EXPECT_EQ(sink_->count("删除技能目录成功"), 1u);
}

TEST_P(SkillServiceTest, BindingReplacesTheWholeSetOnlyWhenEveryIdExists) {
  auto role = add_role("dev");
  auto a = add_skill("a");
  auto b = add_skill("b");
  ASSERT_TRUE(svc->bind_skills(ctx(), {b.id, a.id}, role.id));
  auto bound = svc->get_bound_skills(ctx(), role.id).value();
  ASSERT_EQ(bound.size(), 2u);

  const Uuid unknown = Uuid::random();
  // A valid id comes before the unknown one. The set of two seen next shows that all ids are
  // checked before the old bindings are deleted.
  EXPECT_THAT(error_of(svc->bind_skills(ctx(), {a.id, unknown}, role.id)),
              HasSubstr("技能 " + unknown.to_string() + " 不存在: skill not found"));
  EXPECT_EQ(svc->get_bound_skills(ctx(), role.id).value().size(), 2u);
  EXPECT_THAT(error_of(svc->bind_skills(ctx(), {a.id}, Uuid::random())), HasSubstr("Agent角色不存在: "));

  // An empty list is a valid request that clears the role; the bindings are then gone seen from
  // the role and from the skill.
  ASSERT_TRUE(svc->bind_skills(ctx(), {}, role.id));
  EXPECT_TRUE(svc->get_bound_skills(ctx(), role.id).value().empty());
  EXPECT_TRUE(svc->get_bound_agents(ctx(), a.id).value().empty());
  // The pair was already unbound by the empty list above.
  EXPECT_TRUE(svc->unbind_skill(ctx(), role.id, a.id)) << "an unbound pair is no error";
}

TEST(SkillTags, BuiltInVocabularyKeepsItsOrder) {
  const auto& cats = built_in_tag_categories();
  std::vector<std::string_view> names;
  std::size_t tags = 0;
  for (const auto& c : cats) {
    names.push_back(c.name);
    tags += c.tags.size();
  }
  EXPECT_THAT(names, ElementsAre("编程语言", "前端技术", "后端技术", "数据库", "云与DevOps", "使用场景", "项目类型"));
  // The sum over the categories in order: 13 + 11 + 10 + 9 + 9 + 12 + 8.
  EXPECT_EQ(tags, 72u);
  EXPECT_EQ(cats[1].tags.back(), "Vite");
  EXPECT_EQ(cats[5].tags.front(), "代码规范");
}

// GoogleTest runs TEST_P bodies only for an instantiated fixture, so another parameterised fixture
// would need its own line.
ORBANA_REPO_TEST_SUITE(SkillServiceTest);

}  // namespace
}  // namespace orbana::skill
