// A team carried between two installations: `migrate` makes two SQLite
// files, a seeded team is exported from the first and imported into the
// second through the package services, and the built server then serves
// the second file and answers the team and its roles over its routes.
// Then a package imported again over an installed role while the role runs,
// through the built server's routes with the fake Claude CLI.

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
#include "repo/base_agent_repository.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/rule_repository.h"
#include "repo/secret_box.h"
#include "repo/settings_repository.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"
#include "repo/workflow_template_repository.h"
#include "agent_server.h"
#include "db_file.h"
#include "server_process.h"
#include "service/teampackage/service.h"

namespace {

using namespace orbana::e2e;
using namespace orbana;

// The repositories and the team package service over one database file
// and one assets folder.
struct Side {
  // Opens the database, then fills the optionals in dependency order: the repositories, the role
  // service over two of them, and the package service over all of these. A constructor cannot
  // return an error, so a failed open only records a test failure and leaves `svc` empty. Callers
  // must therefore assert `svc` before using anything else here.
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
    base_agents.emplace(b, secrets);
    // The role service is given the dereferenced `agents` and `base_agents`, so both must already
    // hold a value; dereferencing an empty optional is undefined. The same goes for every
    // repository named in the next statement.
    roles.emplace(*agents, *base_agents, plugins);
    svc.emplace(teampackage::Repos{*workflows,
                                   *agents,
                                   {*skills, *commands, *subagents, *rules, *settings, *command_skills,
                                    *subagent_skills},
                                   *agent_skills,
                                   *agent_commands,
                                   *agent_subagents,
                                   *agent_rules,
                                   *agent_settings},
                *roles, teampackage::CatalogueFolders::under(assets), logger);
  }
  // Tears down in the reverse of the build order: the package service first, then the role service
  // it was given, then the connection. `db` is null when the open failed, hence the check. The
  // repositories are destroyed only after this body, so they still exist when the database closes.
  ~Side() {
    svc.reset();
    roles.reset();
    if (db) db->close();
  }

  // Declared first, so destroyed last: the repositories below were built over this database and
  // must not outlive the object.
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
  repo::SecretBox secrets{repo::SecretBox::Key{}};
  std::optional<repo::BaseAgentRepository> base_agents;
  // No adapter is registered here; the role service just needs a registry to be constructed with.
  agent::AdapterRegistry plugins;
  std::optional<agent::ConfigService> roles;
  std::optional<teampackage::Service> svc;
};

class TeamPackageRoad : public ServerProcess {};

// Each installation lives in a block of its own, so the first database is closed before the import
// begins and the second before the server starts. What the server answers at the end can then only
// come from what the import stored.
TEST_F(TeamPackageRoad, ATeamExportedHereIsServedByAFreshInstallation) {
  const std::string first_db = (root_ / "first.db").string();
  const std::string first_assets = (root_ / "first-assets").string();
  // The source installation gets its own file by running the migration tool directly; `migrate()`
  // below prepares the one the server will serve.
  Exit made = run_to_end(MIGRATE_BIN, {"up", "--db", first_db, "--dir",
                                       std::string(ORBANA_SOURCE_DIR) + "/sql-change/v1.0.0/sqlite"});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  migrate();

  // These two outlive the first block: the archive bytes are all that the import is given, and the
  // ids are what the server is asked for afterwards.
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
    // A skill is a row and a file. The row was created through the repository, so the file has to
    // be put in the assets folder by hand; the archive must carry both.
    write(fs::path(first_assets) / "skills" / "carried-skill" / "SKILL.md", "# carried\n");
    // Both roles are bound to the same skill, so the package must list it once. The order matters
    // too: `role_ids[0]` is the lead and `role_ids[1]` the coder in all checks below.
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
    // The column holds JSON text, spliced here from raw strings: one handoff whose `fromAgentId`
    // is the lead's id and whose `toAgentId` is the coder's.
    team.transitions = R"([{"fromAgentId":")" + role_ids[0] + R"(","toAgentId":")" + role_ids[1] +
                       R"(","type":"handoff","triggerHint":"","waitFor":null}])";
    ASSERT_TRUE(first.workflows->create(background(), team));
    auto pkg = first.svc->export_team(background(), team.id.to_string());
    ASSERT_TRUE(pkg) << pkg.error().message();
    package.resize(pkg->archive.size);
    // Reads from offset 0 whatever the file's current position is. The string was sized to the
    // archive just before, and a short read fails the comparison instead of passing on a package
    // with a tail of zero bytes.
    ASSERT_EQ(::pread(pkg->archive.file.get(), package.data(), package.size(), 0),
              static_cast<ssize_t>(package.size()));
  }
  {
    // This is the database file and assets folder under the server's own data folder, filled
    // before the server runs.
    Side second((data() / "sqlite" / "orbana.db").string(), (data() / "agent-assets").string());
    ASSERT_TRUE(second.svc);
    auto result = second.svc->import_confirm(background(), package, {.mode = "overwrite", .workflow_action = "overwrite"});
    ASSERT_TRUE(result) << result.error().message();
    // The call can return a result and still count items that failed, so the counts are checked
    // apart from the result itself.
    EXPECT_EQ(result->failed, 0) << dump_json(to_json(*result));
    // One skill, two roles and one team make 4.
    EXPECT_EQ(result->success, 4) << dump_json(to_json(*result));
  }
  EXPECT_EQ(slurp(data() / "agent-assets" / "skills" / "carried-skill" / "SKILL.md"), "# carried\n");

  start(config());
  const auto teams = parse_json(call("GET", "/api/v1/workflows").body);
  ASSERT_TRUE(teams && teams->is_array()) << (teams ? dump_json(*teams) : teams.error().message());
  // Searched by name, since nothing here says the list holds no other team. The pointer leads into
  // `*teams`, which must stay alive and unchanged while it is used.
  const Json* carried = nullptr;
  for (const auto& t : *teams) {
    if (t.value("name", "") == "carried team") carried = &t;
  }
  ASSERT_NE(carried, nullptr) << dump_json(*teams);
  // The ids made in the first installation are expected unchanged and in the same order, and the
  // handoff must still point at one of them.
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

class PackageReimportRoad : public AgentServer {
 protected:
  // Posts `content` to the thread and waits until its newest run is
  // `status` (or, for "ended", anything but pending and running); gives
  // that run.
  Json run_until(const std::string& thread, const std::string& content, const std::string& status) {
    // Counted before the message is posted, because the new run is recognised by the count alone:
    // with 1 run before, the wait goes on until there are exactly 2. Two new runs would never
    // match and the wait would time out.
    const std::size_t before = api("GET", "/threads/" + thread + "/invocations", 200).size();
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", content}});
    Json newest;
    const bool there = within(30s, [&] {
      const Json runs = api("GET", "/threads/" + thread + "/invocations", 200);
      if (runs.size() != before + 1) return false;
      for (const auto& r : runs) {
        // `newest` is kept between polls, so the comparison must accept equality: the same run
        // comes back with the same `createdAt`, and with a plain greater-than its first status
        // would be kept for good. The times are compared as text.
        if (newest.is_null() || r.value("createdAt", "") >= newest.value("createdAt", "")) newest = r;
      }
      const std::string now = newest.value("status", "");
      // For "ended", a cancelled or failed run counts as well; callers that care must look at the
      // returned status.
      return status == "ended" ? now != "pending" && now != "running" : now == status;
    });
    // Not fatal: after a timeout the last run seen is still returned, or null if none was, so a
    // caller that depends on the status has to check for failure itself.
    EXPECT_TRUE(there) << "the run never became " << status << ": " << newest;
    return newest;
  }

  // What the role shows, and what its next run starts with: its own base
  // agent's model, the packaged prompt.
  void expect_packaged_role(const std::string& role, const std::string& own_base, const std::string& thread,
                            const std::string& content) {
    const Json got = api("GET", "/agents/" + role, 200);
    EXPECT_EQ(got["systemPrompt"], "PACKAGED PROMPT");
    EXPECT_EQ(got["baseAgentId"], own_base);
    EXPECT_EQ(got["isDefault"], true);
    const Json run = run_until(thread, content, "ended");
    EXPECT_EQ(run["agentConfigId"], role);
    // All runs are given the same record path, so the file is read only after this run has ended.
    // A missing or broken record parses to a discarded value instead of throwing.
    const Json rec = Json::parse(slurp(root_ / "record.json"), nullptr, false);
    ASSERT_FALSE(rec.is_discarded());
    const std::string argv = rec["argv"].dump();
    // The arguments are dumped without spaces, so this text is found only if the model directly
    // follows its flag.
    EXPECT_NE(argv.find(R"("--model","own-model")"), std::string::npos) << argv;
    const std::string prompt = rec.value("stdin", "");
    EXPECT_NE(prompt.find("PACKAGED PROMPT"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("LOCAL PROMPT"), std::string::npos) << prompt;
  }
};

// The upgrade road: a package imported again over its installed role while
// the role runs. The role is changed in place: the API, the stored row, the
// next run and the runs after a restart all see the package's prompt on the
// role's own base agent and model, still the default role, still in its
// team; the run that was going is left alone.
TEST_F(PackageReimportRoad, ImportOverARunningRoleChangesItInPlace) {
  env_.set("FAKE_CLI_MODE", "markers");
  env_.unset("FAKE_CLI_SCRIPT");
  env_.set("FAKE_CLI_RECORD", (root_ / "record.json").string());
  logged_in_home();  // the role's own base agent names no token
  migrate();
  start(config());
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  const std::string own_base =
      api("POST", "/base-agents", 201,
          Json{{"name", "own"}, {"type", "claude_code"}, {"cliPath", FAKE_CLAUDE_BIN}, {"defaultModel", "own-model"}})
          .value("id", "");
  // Kept as a variable because the later update sends the same body with only the prompt changed.
  const Json role_body{{"name", "Packed"},
                       {"role", "developer"},
                       {"systemPrompt", "PACKAGED PROMPT"},
                       {"isDefault", true},
                       {"baseAgentId", own_base}};
  const std::string role = api("POST", "/agents", 201, role_body).value("id", "");
  const std::string thread = team_thread(role, "Packed team");
  const std::string team = api("GET", "/threads/" + thread, 200).value("workflowTemplateId", "");
  ASSERT_FALSE(team.empty());
  // The answer is an archive, so its raw body is kept and uploaded again below as it came.
  const auto exported = call("POST", "/api/v1/team-packages/export", {{"Content-Type", "application/json"}},
                             dump_json(Json{{"workflowId", team}}));
  ASSERT_EQ(exported.status, 200) << exported.body;

  // Changed here after the export; a run of it goes while the package comes
  // back.
  Json local = role_body;
  // Without this change the installed and the packaged prompt would be equal, and an import that
  // did nothing would pass.
  local["systemPrompt"] = "LOCAL PROMPT";
  api("PUT", "/agents/" + role, 200, local);
  // The message's hang marker keeps this run going, so the import really meets a running role; it
  // ends only by the cancel below.
  const std::string going = run_until(thread, "[[hang]] keep going", "running").value("id", "");
  ASSERT_FALSE(HasFailure());

  const Json result = upload("/team-packages/import/confirm", exported.body, 200);
  EXPECT_EQ(result["failed"], 0) << result;
  bool role_imported = false;
  for (const auto& d : result["details"]) {
    // Success alone is not enough: the reported id must be the installed role's, or the import
    // would have made a second role beside it.
    if (d.value("assetType", "") == "role") role_imported = d.value("status", "") == "success" && d["id"] == role;
  }
  EXPECT_TRUE(role_imported) << result;
  EXPECT_EQ(api("GET", "/invocations/" + going, 200)["status"], "running");
  // Its base agent is still in use, and the team still lists it.
  api("DELETE", "/base-agents/" + own_base, 409);
  EXPECT_EQ(api("GET", "/workflows/" + team, 200)["agentIds"], Json::array({role}));

  api("POST", "/invocations/" + going + "/cancel", 200);
  // The cancel is waited for, so the next message goes to a thread whose earlier run is over.
  ASSERT_TRUE(within(20s, [&] { return api("GET", "/invocations/" + going, 200)["status"] == "cancelled"; }));
  expect_packaged_role(role, own_base, thread, "next");
  {
    Sqlite db(data() / "sqlite" / "orbana.db");
    // Joins both columns into one value, such as the base agent's id followed by " 1". In SQLite a
    // NULL on either side makes the whole value NULL, so a lost base agent cannot match.
    EXPECT_EQ(db.column("SELECT base_agent_id || ' ' || is_default FROM agent_configs WHERE id = '" + role + "'"),
              std::vector<std::string>{own_base + " 1"});
  }

  const Exit first = stop();
  EXPECT_EQ(first.code, 0) << first.err;
  // The same checks against a new process on the same file show that the package's prompt was
  // stored and not just held in memory.
  start(config());
  expect_packaged_role(role, own_base, thread, "after the restart");
  const Exit second = stop();
  EXPECT_EQ(second.code, 0) << second.err;
}

}  // namespace
