// A market set to update automatically, seen by the built server at start:
// the market is a git repository cloned by path, the package repository is
// served by `git daemon` on loopback, and the installed-version record in
// the migrated SQLite file is older than the market's. The first daily
// check runs inside start-up, so once the server listens the team is
// installed and the record carries the market's version.

#include <gtest/gtest.h>

#include <string>

#include "db/sqlite.h"
#include "repo/market_repository.h"
#include "repo/secret_box.h"
#include "repo/team_package_version_repository.h"
#include "server_process.h"
#include "service/market/test_git.h"
#include "service/packagefs/zip.h"
#include "service/teampackage/test_package_fixture.h"

namespace {

using namespace orbana;
using namespace orbana::e2e;
using market::testing::marketplace_text;
using market::testing::plugin;
using market::testing::write_repo;

class MarketRoad : public ServerProcess {};

TEST_F(MarketRoad, AnAutoUpdateMarketInstallsANewerTeamAtStartUp) {
  migrate();

  // The package: a team exported by another installation, in a served
  // repository on "master".
  market::testing::GitDaemon daemon(root_ / "served");
  ASSERT_TRUE(daemon.ready());
  {
    teampackage::testing::Installation theirs;
    ASSERT_EQ(theirs.error(), "");
    const auto skill = theirs.add_skill("market-skill");
    const auto role = theirs.add_role("market lead");
    theirs.bind<repo::AgentSkillBindingRepository, model::AgentSkillBinding>(*theirs.agent_skills, role.id, skill.id);
    const auto team = theirs.add_team("market team", {role.id.to_string()});
    auto pkg = theirs.team->export_team(background(), team.id.to_string());
    ASSERT_TRUE(pkg) << pkg.error().message();
    ASSERT_TRUE(packagefs::extract_zip(teampackage::testing::bytes_of(*pkg),
                                       (root_ / "served" / "team-repo" / "team").string()));
    ASSERT_EQ(write_repo(root_ / "served" / "team-repo", "master", {}), "");
  }
  ASSERT_EQ(write_repo(root_ / "market", "main",
                       {{"marketplace.json",
                         marketplace_text({plugin("market team", "2.0.0", daemon.url("team-repo"), "team")})}}),
            "");

  // The seeded rows: the market, set to update automatically, and an older
  // installed version.
  Uuid record_id;
  {
    auto d = db::open_sqlite((data() / "sqlite" / "orbana.db").string(), background());
    ASSERT_TRUE(d) << d.error().message();
    const db::BaseRepository base{**d, "sqlite"};
    // The server's own seal key, so a credential in a market address would
    // open for it.
    auto secrets = repo::SecretBox::from_key_file((data() / "configs" / "secret.key").string());
    ASSERT_TRUE(secrets) << secrets.error().message();
    repo::MarketRepository markets(base, **secrets);
    model::Market m;
    m.name = "seeded";
    m.url = (root_ / "market").string();
    m.branch = "main";
    m.enabled = true;
    m.auto_update = true;
    m.check_interval = "24h";
    ASSERT_TRUE(markets.create(background(), m));
    repo::TeamPackageVersionRepository versions(base);
    model::TeamPackageVersion v;
    v.workflow_id = Uuid::random();
    v.name = "market team";
    v.version = "1.0.0";
    ASSERT_TRUE(versions.create(background(), v));
    record_id = v.id;
    (*d)->close();
  }

  start(config());
  const auto teams = parse_json(call("GET", "/api/v1/workflows").body);
  ASSERT_TRUE(teams && teams->is_array()) << (teams ? dump_json(*teams) : teams.error().message());
  std::string team_id;
  for (const auto& t : *teams) {
    if (t.value("name", "") == "market team") team_id = t.value("id", "");
  }
  EXPECT_NE(team_id, "") << dump_json(*teams);
  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
  EXPECT_EQ(lines_with(e.out, "package auto-updated successfully").size(), 1u) << e.out;
  EXPECT_EQ(slurp(data() / "agent-assets" / "skills" / "market-skill" / "SKILL.md"), "# market-skill\n");

  auto d = db::open_sqlite((data() / "sqlite" / "orbana.db").string(), background());
  ASSERT_TRUE(d) << d.error().message();
  const db::BaseRepository base{**d, "sqlite"};
  auto record = repo::TeamPackageVersionRepository(base).find_by_name(background(), "market team");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->id, record_id);
  EXPECT_EQ((*record)->version, "2.0.0");
  EXPECT_EQ((*record)->workflow_id.to_string(), team_id);
  EXPECT_TRUE((*record)->last_synced_at);
  // The clones are gone.
  EXPECT_TRUE(!fs::exists(data() / "temp") || fs::is_empty(data() / "temp"));
  (*d)->close();
}

}  // namespace
