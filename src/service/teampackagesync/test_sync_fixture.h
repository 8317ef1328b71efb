/*
 * Builds the world a sync test runs in. publish() creates a team in the second installation,
 * exports it and unpacks the export into a served repository. add_market() writes an index whose
 * plugins can point at the address publish() returned, and a sync then brings the package into
 * `here`, whose rows, log and folders the tests look at. Check ready() first, as the installations
 * or the daemon may not have come up. The helpers report most failures through EXPECT, so a test
 * continues after one.
 */
#pragma once
// For the sync tests and benchmarks: an installation that installs packages
// (a migrated SQLite file with every repository and the team package
// service), market repositories cloned by path, and package repositories
// served by `git daemon` on loopback. Packages are real exports of a second
// installation.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "repo/market_repository.h"
#include "repo/team_package_version_repository.h"
#include "service/market/cache.h"
#include "service/market/git_client.h"
#include "service/market/service.h"
#include "service/market/test_git.h"
#include "service/packagefs/zip.h"
#include "service/teampackage/test_package_fixture.h"
#include "service/teampackagesync/git_client.h"
#include "service/teampackagesync/service.h"

namespace orbana::teampackagesync::testing {

namespace fs = std::filesystem;
using market::testing::marketplace_text;
using market::testing::plugin;
using market::testing::write_repo;

// Members are built in declaration order and destroyed in reverse, across the private and public
// parts alike. So dir_ comes before the daemon that serves from it, and `sync` comes last because
// it refers to nearly everything above it.
class SyncWorld {
 public:
  // Only "served" is reachable through the daemon. Market repositories lie beside it under the
  // same root and are cloned by path.
  SyncWorld() : daemon_(dir_.path() / "served") {
    const db::BaseRepository base{here.db(), "sqlite"};
    market_repo = std::make_unique<repo::MarketRepository>(base, secrets);
    versions = std::make_unique<repo::TeamPackageVersionRepository>(base);
    market_git = std::make_unique<market::GitClient>(here.logger);
    markets = std::make_unique<market::Service>(*market_repo, *versions, *market_git, data() + "/temp", here.logger,
                                                cache);
    git = std::make_unique<GitClient>(data(), here.logger);
    // SyncDeps holds references, so the objects behind these pointers must not be replaced while
    // `sync` exists.
    sync = std::make_unique<SyncService>(SyncDeps{.versions = *versions,
                                                  .workflows = *here.workflows,
                                                  .agents = *here.agents,
                                                  .skills = *here.skills,
                                                  .commands = *here.commands,
                                                  .subagents = *here.subagents,
                                                  .rules = *here.rules,
                                                  .settings = *here.settings,
                                                  .team_packages = *here.team,
                                                  .markets = *markets,
                                                  .git = *git},
                                         here.logger);
  }

  bool ready() const { return here.error().empty() && theirs_.error().empty() && daemon_.ready(); }
  std::string data() const { return (dir_.path() / "data").string(); }
  fs::path root() const { return dir_.path(); }
  static ContextPtr ctx() { return background(); }

  // Publishes the team `team` (one role bound to one skill and one command)
  // in the served repository `repo` under `source` on "master"; its git
  // address. With `shared_skill`, the role binds that skill too (made on
  // first use, so teams can share it); with `shared_role`, the team lists
  // that role too, under one id in every package.
  std::string publish(const std::string& repo, const std::string& source, const std::string& team,
                      const std::string& shared_skill = "", const std::string& shared_role = "") {
    // Asset names derive from the team's: "Team A" gets "Team A-skill", "Team A-command" and "Team
    // A-dev", which are the names the tests look for after a sync.
    const auto skill = theirs_.add_skill(team + "-skill");
    const auto command = theirs_.add_command(team + "-command");
    const auto role = theirs_.add_role(team + "-dev");
    theirs_.bind<repo::AgentSkillBindingRepository, model::AgentSkillBinding>(*theirs_.agent_skills, role.id,
                                                                              skill.id);
    if (!shared_skill.empty()) {
      auto found = theirs_.skills->find_by_name(ctx(), shared_skill);
      const Uuid shared = found ? found->id : theirs_.add_skill(shared_skill).id;
      theirs_.bind<repo::AgentSkillBindingRepository, model::AgentSkillBinding>(*theirs_.agent_skills, role.id,
                                                                                shared);
    }
    theirs_.bind<repo::AgentCommandBindingRepository, model::AgentCommandBinding>(*theirs_.agent_commands, role.id,
                                                                                  command.id);
    std::vector<std::string> members{role.id.to_string()};
    if (!shared_role.empty()) {
      // The first use inserts an empty id and fills it from a new role; later calls find the
      // stored one, so several packages carry the same role id.
      auto [at, made] = shared_roles_.try_emplace(shared_role);
      if (made) at->second = theirs_.add_role(shared_role).id;
      members.push_back(at->second.to_string());
    }
    const auto t = theirs_.add_team(team, members);
    // Exported from the second installation, so the package's rows are unknown to `here` until a
    // sync imports them.
    auto pkg = theirs_.team->export_team(ctx(), t.id.to_string());
    EXPECT_TRUE(pkg) << (pkg ? "" : pkg.error().message());
    const fs::path dir = dir_.path() / "served" / repo;
    if (pkg) {
      // An empty `source` makes this the repository's root. Teams published into one repository
      // need different sources, or their files would mix.
      EXPECT_TRUE(packagefs::extract_zip(teampackage::testing::bytes_of(*pkg), (dir / source).string()));
    }
    // No files are passed because the export is already in place. The call returns an error text,
    // which is empty on success.
    EXPECT_EQ(write_repo(dir, "master", {}), "");
    return daemon_.url(repo);
  }

  // A market repository on "main" offering `plugins`, and its row.
  model::Market add_market(const std::string& name, const std::vector<Json>& plugins, bool auto_update = false) {
    set_marketplace(name, plugins);
    auto m = markets->add_market(ctx(), {.name = name, .url = (dir_.path() / name).string(), .branch = ""});
    EXPECT_TRUE(m);
    // The flag is set by a second call, and its result replaces `m` so that the returned row
    // already carries it.
    if (m && auto_update) {
      auto u = markets->update_market(ctx(), m->id, {.auto_update = true});
      EXPECT_TRUE(u);
      if (u) m = u;
    }
    // After a failed add, which EXPECT has already recorded, the caller gets a default row and not
    // a crash on an empty result.
    return m ? *m : model::Market{};
  }
  // Replaces the whole list of offers. Calling it again for an existing market is how a test
  // publishes a newer version, such as 1.1 after 1.0.
  void set_marketplace(const std::string& market, const std::vector<Json>& plugins) {
    EXPECT_EQ(write_repo(dir_.path() / market, "main", {{"marketplace.json", marketplace_text(plugins)}}), "");
  }

  // Writes only a version record. Its workflow id is random and no team stands behind it, which is
  // enough for tests that just compare versions.
  model::TeamPackageVersion install(const std::string& name, const std::string& version) {
    model::TeamPackageVersion v;
    v.workflow_id = Uuid::random();
    v.name = name;
    v.version = version;
    EXPECT_TRUE(versions->create(ctx(), v));
    return v;
  }
  // A failed lookup and a missing record both come back as nullopt.
  std::optional<model::TeamPackageVersion> record(const std::string& name) {
    auto r = versions->find_by_name(ctx(), name);
    return r ? *r : std::nullopt;
  }

  std::size_t count(std::string_view text) const { return here.sink->count(text); }
  // Clone folders still on disk.
  std::size_t leftovers() const {
    const fs::path temp = fs::path(data()) / "temp";
    // The folder may not exist before the first clone, and a directory_iterator over a missing
    // folder throws.
    if (!fs::exists(temp)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(temp), fs::directory_iterator()));
  }

 private:
  repo::testing::TempDir dir_{"orbana-sync"};
  teampackage::testing::Installation theirs_;
  market::testing::GitDaemon daemon_;
  std::map<std::string, Uuid> shared_roles_;  // name -> id

 public:
  teampackage::testing::Installation here;
  repo::SecretBox secrets{repo::SecretBox::Key{}};
  std::unique_ptr<repo::MarketRepository> market_repo;
  std::unique_ptr<repo::TeamPackageVersionRepository> versions;
  // Declared before `markets`, which is given this cache, so it outlives that service.
  market::MarketCache cache;
  std::unique_ptr<market::GitClient> market_git;
  std::unique_ptr<market::Service> markets;
  std::unique_ptr<GitClient> git;
  std::unique_ptr<SyncService> sync;
};

}  // namespace orbana::teampackagesync::testing
