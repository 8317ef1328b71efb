// A team carried between two installations: `migrate` makes two SQLite
// files, a seeded team is exported from the first and imported into the
// second through the package services, and the built server then serves
// the second file and answers the team and its roles over its routes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "db/sqlite.h"
#include "db/store.h"
#include "log/logger.h"
#include "log/sink.h"
#include "repo/agent_config_repository.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/rule_repository.h"
#include "repo/settings_repository.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"
#include "repo/workflow_template_repository.h"
#include "server_process.h"
#include "service/teampackage/service.h"

namespace {

using namespace orbana::e2e;
using namespace orbana;

// The repositories and the team package service over one database file
// and one assets folder.
struct Side {
  Side(const std::string& db_file, const std::string& assets) {
    auto d = db::open_sqlite(db_file, background());
    EXPECT_TRUE(d) << d.error().message();
    if (!d) return;
    db = std::move(*d);
    const db::BaseRepository b{*db, "sqlite"};
    workflows.emplace(b);
    agents.emplace(b);
    skills.emplace(b);
    commands.emplace(b);
    subagents.emplace(b);
    rules.emplace(b);
    settings.emplace(b);
    command_skills.emplace(b);
    subagent_skills.emplace(b);
    agent_skills.emplace(b);
    agent_commands.emplace(b);
    agent_subagents.emplace(b);
    agent_rules.emplace(b);
    agent_settings.emplace(b);
    auto logger = std::make_shared<log::Logger>(log::Level::Warn, std::vector<log::Output>{}, nullptr);
    svc.emplace(teampackage::Repos{*workflows,
                                   *agents,
                                   {*skills, *commands, *subagents, *rules, *settings, *command_skills,
                                    *subagent_skills},
                                   *agent_skills,
                                   *agent_commands,
                                   *agent_subagents,
                                   *agent_rules,
                                   *agent_settings},
                teampackage::CatalogueFolders::under(assets), logger);
  }
  ~Side() {
    svc.reset();
    if (db) db->close();
  }

  std::unique_ptr<db::Database> db;
  std::optional<repo::WorkflowTemplateRepository> workflows;
  std::optional<repo::AgentConfigRepository> agents;
  std::optional<repo::SkillRepository> skills;
  std::optional<repo::CommandRepository> commands;
  std::optional<repo::SubagentRepository> subagents;
  std::optional<repo::RuleRepository> rules;
  std::optional<repo::SettingsRepository> settings;
  std::optional<repo::CommandSkillBindingRepository> command_skills;
  std::optional<repo::SubagentSkillBindingRepository> subagent_skills;
  std::optional<repo::AgentSkillBindingRepository> agent_skills;
  std::optional<repo::AgentCommandBindingRepository> agent_commands;
  std::optional<repo::AgentSubagentBindingRepository> agent_subagents;
  std::optional<repo::AgentRuleBindingRepository> agent_rules;
  std::optional<repo::AgentSettingsBindingRepository> agent_settings;
  std::optional<teampackage::Service> svc;
};

class TeamPackageRoad : public ServerProcess {};

TEST_F(TeamPackageRoad, ATeamExportedHereIsServedByAFreshInstallation) {
  const std::string first_db = (root_ / "first.db").string();
  const std::string first_assets = (root_ / "first-assets").string();
  Exit made = run_to_end(MIGRATE_BIN, {"up", "--db", first_db, "--dir",
                                       std::string(ORBANA_SOURCE_DIR) + "/sql-change/v1.0.0/sqlite"});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  migrate();

  std::string package;
  std::vector<std::string> role_ids;
  {
    Side first(first_db, first_assets);
    ASSERT_TRUE(first.svc);
    const auto now = std::chrono::system_clock::now();
    model::Skill skill;
    skill.id = Uuid::random();
    skill.name = "carried-skill";
    skill.source_type = "personal";
    skill.status = "active";
    skill.created_at = skill.updated_at = now;
    ASSERT_TRUE(first.skills->create(background(), skill));
    write(fs::path(first_assets) / "skills" / "carried-skill" / "SKILL.md", "# carried\n");
    for (const char* name : {"carried lead", "carried coder"}) {
      model::AgentRoleConfig role;
      role.id = Uuid::random();
      role.name = name;
      role.role = "developer";
      role.system_prompt = std::string("You are the ") + name + ".";
      role.created_at = role.updated_at = now;
      ASSERT_TRUE(first.agents->create(background(), role));
      ASSERT_TRUE(first.agent_skills->create(background(), {Uuid::random(), role.id, skill.id, now}));
      role_ids.push_back(role.id.to_string());
    }
    model::WorkflowTemplate team;
    team.id = Uuid::random();
    team.name = "carried team";
    team.agent_ids = dump_json(to_json_array(role_ids));
    team.transitions = R"([{"fromAgentId":")" + role_ids[0] + R"(","toAgentId":")" + role_ids[1] +
                       R"(","type":"handoff","triggerHint":"","waitFor":null}])";
    ASSERT_TRUE(first.workflows->create(background(), team));
    auto pkg = first.svc->export_team(background(), team.id.to_string());
    ASSERT_TRUE(pkg) << pkg.error().message();
    package.resize(pkg->archive.size);
    ASSERT_EQ(::pread(pkg->archive.file.get(), package.data(), package.size(), 0),
              static_cast<ssize_t>(package.size()));
  }
  {
    Side second((data() / "sqlite" / "orbana.db").string(), (data() / "agent-assets").string());
    ASSERT_TRUE(second.svc);
    auto result = second.svc->import_confirm(background(), package, {.mode = "overwrite", .workflow_action = "overwrite"});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->failed, 0) << dump_json(to_json(*result));
    EXPECT_EQ(result->success, 4) << dump_json(to_json(*result));
  }
  EXPECT_EQ(slurp(data() / "agent-assets" / "skills" / "carried-skill" / "SKILL.md"), "# carried\n");

  start(config());
  const auto teams = parse_json(call("GET", "/api/v1/workflows").body);
  ASSERT_TRUE(teams && teams->is_array()) << (teams ? dump_json(*teams) : teams.error().message());
  const Json* carried = nullptr;
  for (const auto& t : *teams) {
    if (t.value("name", "") == "carried team") carried = &t;
  }
  ASSERT_NE(carried, nullptr) << dump_json(*teams);
  EXPECT_EQ((*carried)["agentIds"], to_json_array(role_ids));
  EXPECT_EQ((*carried)["transitions"][0]["toAgentId"], role_ids[1]);
  for (std::size_t i = 0; i < role_ids.size(); ++i) {
    const auto res = call("GET", "/api/v1/agents/" + role_ids[i]);
    EXPECT_EQ(res.status, 200) << res.body;
    const auto role = parse_json(res.body);
    ASSERT_TRUE(role) << res.body;
    EXPECT_EQ((*role)["name"], i == 0 ? "carried lead" : "carried coder");
    EXPECT_EQ((*role)["systemPrompt"], std::string("You are the ") + (i == 0 ? "carried lead" : "carried coder") + ".");
  }
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

}  // namespace
