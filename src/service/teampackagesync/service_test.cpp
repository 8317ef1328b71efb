// The sync service end to end on real clones: markets cloned by path,
// package repositories served by git daemon, packages exported by another
// installation.

#include <gtest/gtest.h>

#include "service/teampackagesync/test_sync_fixture.h"

namespace orbana::teampackagesync {
namespace {

namespace fs = std::filesystem;
using testing::plugin;
using testing::SyncWorld;

// GoogleTest builds a new fixture for each test, so every test has its own folders, database and
// git daemon, and row counts or leftovers never carry over from another test.
class SyncServiceTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a daemon that did not start
  // shows up here and not as an odd clone error later.
  void SetUp() override { ASSERT_TRUE(w.ready()); }
  SyncWorld w;
};

// Gives each installed package one reason to land in its list. "1.0" is behind "1.1", an empty
// version is behind "0.1", and "2.0" equals "v2.0", so "same" appears in no list. The three
// packages that no usable market offers come out as removed.
TEST_F(SyncServiceTest, CheckUpdatesSortsInstalledPackagesIntoThreeLists) {
  w.install("older", "1.0");
  w.install("same", "2.0");
  w.install("unversioned", "");
  w.install("gone", "1.0");
  w.install("elsewhere", "1.0");  // offered only by a disabled market
  w.install("broken", "1.0");     // offered only by a market that fails
  // "fresh" and "older" are listed twice to pin down how duplicates are handled. "tool" differs
  // from the others in its last argument, "plugin", and must appear in no list although it is not
  // installed.
  w.add_market("main-market", {plugin("older", "1.1"), plugin("same", "v2.0"), plugin("unversioned", "0.1"),
                               plugin("fresh", "1.0"), plugin("fresh", "1.0"), plugin("older", "9.0"),
                               plugin("tool", "5.0", "", "", "plugin")});
  const auto off = w.add_market("off-market", {plugin("elsewhere", "2.0")});
  ASSERT_TRUE(w.markets->update_market(w.ctx(), off.id, {.enabled = false}));
  const auto bad = w.add_market("bad-market", {plugin("broken", "2.0")});
  // The repository has no such branch, so refreshing this market fails while the other markets are
  // still compared.
  ASSERT_TRUE(w.markets->update_market(w.ctx(), bad.id, {.branch = "nope"}));

  auto r = w.sync->check_updates(w.ctx());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->need_update.size(), 2u);
  EXPECT_EQ(r->need_update[0].local.name, "older");
  EXPECT_EQ(r->need_update[0].remote.version, "1.1");  // compared once, at its first listing
  EXPECT_EQ(r->need_update[1].local.name, "unversioned");
  // Two listings of "fresh" plus the second one of "older" make three: the first listing of
  // "older" used up its installed record, so 9.0 is reported as new and not as an update.
  ASSERT_EQ(r->new_packages.size(), 3u);
  EXPECT_EQ(r->new_packages[0].name, "fresh");
  EXPECT_EQ(r->new_packages[1].name, "fresh");
  EXPECT_EQ(r->new_packages[2].name, "older");  // its second listing
  auto removed = r->removed;
  // Sorted first, so the test does not depend on the order in which removed names are reported.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"broken", "elsewhere", "gone"}));
  EXPECT_EQ(w.count("failed to refresh market for update check"), 1u);

  const Json j = to_json(*r);
  // These plugins were listed without an address or a source, and the fields must still be
  // written, as empty strings.
  EXPECT_EQ(j["needUpdate"][0]["remote"]["path"], "");
  EXPECT_EQ(j["newPackages"][0]["repository"], "");

  // With no records and no markets the lists must be written as empty arrays, not as null or left
  // out.
  SyncWorld empty;
  ASSERT_TRUE(empty.ready());
  auto none = empty.sync->check_updates(empty.ctx());
  ASSERT_TRUE(none);
  EXPECT_EQ(dump_json(to_json(*none)), R"({"needUpdate":[],"newPackages":[],"removed":[]})");
}

// Runs preview and sync over the same table, since both locate the package first and must stop
// with the same text. The checks at the end show that no failure imported anything or left a clone
// behind.
TEST_F(SyncServiceTest, LocatingFailsWithItsTextBeforeAnythingIsImported) {
  const std::string url = w.publish("pkgrepo", "team", "Team A");
  // "local" and "file" name the repository that `url` serves, so it does exist and only the way of
  // reaching it is refused. "escape" climbs two levels up from the root of its clone.
  const auto m =
      w.add_market("market", {plugin("escape", "1.0", url, "../.."),
                              plugin("local", "1.0", w.root().string() + "/served/pkgrepo", "team"),
                              plugin("file", "1.0", "file://" + w.root().string() + "/served/pkgrepo", "team"),
                              plugin("nomanifest", "1.0", url, "nothing-here")});
  // Uses a package repository as a market: it can be cloned, but has no marketplace.json at its
  // root, so the failure comes from reading the index.
  const auto bare = w.markets->add_market(w.ctx(), {.name = "bare", .url = w.root().string() + "/served/pkgrepo",
                                                    .branch = "master"});
  ASSERT_TRUE(bare);
  const std::string id = m.id.to_string();
  const auto templates_before = w.here.rows("workflow_templates");
  // A well-formed id that no market has, so it passes the parsing step and fails at the lookup.
  const std::string unknown = Uuid::random().to_string();
  const struct {
    std::string name, market;
    std::string prefix;
  } cases[] = {
      {"Team A", "", "marketId is required"},
      {"Team A", "not-a-uuid", "invalid market id: "},
      {"Team A", unknown, "market not found: " + unknown},
      {"missing", id, "package not found in marketplace: missing"},
      {"escape", id, "package source leads outside its repository: ../.."},
      {"local", id, "clone package repo: git clone failed: "},
      {"file", id, "clone package repo: git clone failed: "},
      {"nomanifest", id, "read manifest.json: "},
      {"Team A", bare->id.to_string(), "parse marketplace.json: marketplace.json not found: "},
  };
  for (const auto& c : cases) {
    auto p = w.sync->preview_package(w.ctx(), c.name, c.market);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(p.error().message().starts_with(c.prefix)) << p.error().message();
    auto s = w.sync->sync_package(w.ctx(), c.name, c.market, std::nullopt);
    ASSERT_FALSE(s) << c.name;
    // Only preview reads the manifest itself. Sync goes on to pack the folder and fails there with
    // another text, so for this case the test asks only that it fails.
    if (c.prefix != "read manifest.json: ") {
      EXPECT_TRUE(s.error().message().starts_with(c.prefix)) << s.error().message();
    }
  }
  // Local repositories are refused by git itself, not by a guess of ours.
  auto local = w.sync->preview_package(w.ctx(), "local", id);
  EXPECT_NE(local.error().message().find("transport 'file' not allowed"), std::string::npos) << local.error().message();
  EXPECT_EQ(w.here.rows("workflow_templates"), templates_before);
  EXPECT_EQ(w.here.rows("skills"), 0);
  EXPECT_EQ(w.leftovers(), 0u);
}

// Previews the same package twice, first into an installation without its names and then after two
// of them have been added by hand.
TEST_F(SyncServiceTest, PreviewCountsWhatAlreadyExists) {
  const std::string url = w.publish("pkgrepo", "team", "Team A");
  const auto m = w.add_market("market", {plugin("Team A", "1.0", url, "team")});
  auto p = w.sync->preview_package(w.ctx(), "Team A", m.id.to_string());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->package_name, "Team A");
  EXPECT_EQ(p->workflow.name, "Team A");
  EXPECT_FALSE(p->workflow.exists);
  ASSERT_EQ(p->roles.size(), 1u);
  EXPECT_EQ(p->roles[0].assets, (std::vector<std::string>{"Skill: Team A-skill", "Command: Team A-command"}));
  EXPECT_EQ(p->conflict_count, 0);

  // Only the names match the package; these rows were made here and have ids of their own. The
  // command is left out on purpose, so one asset stays free of conflict.
  w.here.add_team("Team A", {});
  w.here.add_skill("Team A-skill");
  p = w.sync->preview_package(w.ctx(), "Team A", m.id.to_string());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->workflow.exists);
  EXPECT_TRUE(p->assets.of(teampackage::AssetKind::Skill)[0].exists);
  EXPECT_FALSE(p->assets.of(teampackage::AssetKind::Command)[0].exists);
  // One for the team and one for the skill; the command adds nothing.
  EXPECT_EQ(p->conflict_count, 2);
  EXPECT_EQ(w.leftovers(), 0u);
}

TEST_F(SyncServiceTest, SyncInstallsWithTheDefaultConfirmAndKeepsTheVersionRecord) {
  const std::string url = w.publish("pkgrepo", "team", "Team A");
  const auto m = w.add_market("market", {plugin("Team A", "1.0", url, "team")});
  // Taken as a baseline because the table may already hold templates in a new installation; the
  // test therefore checks for one more row, not for a total.
  const auto templates_before = w.here.rows("workflow_templates");

  auto first = w.sync->sync_package(w.ctx(), "Team A", m.id.to_string(), std::nullopt);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->failed, 0);
  auto templates = w.here.workflows->find_all(w.ctx());
  ASSERT_TRUE(templates);
  const auto team =
      std::find_if(templates->begin(), templates->end(), [](const auto& t) { return t.name == "Team A"; });
  ASSERT_NE(team, templates->end());
  auto record = w.record("Team A");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->version, "1.0");
  EXPECT_EQ(record->workflow_id, team->id);
  EXPECT_TRUE(record->last_synced_at);
  EXPECT_EQ(w.here.rows("skills"), 1);

  // Only the market's index changes; the package repository stays as it was. The recorded version
  // must therefore follow the listing.
  w.set_marketplace("market", {plugin("Team A", "1.1", url, "team")});
  auto second = w.sync->sync_package(w.ctx(), "Team A", m.id.to_string(), std::nullopt);
  ASSERT_TRUE(second) << second.error().message();
  auto updated = w.record("Team A");
  ASSERT_TRUE(updated);
  // The same record id and a single row show that the second sync updated the record in place. The
  // template count, still one above the baseline, shows that the team was overwritten and not
  // added again.
  EXPECT_EQ(updated->id, record->id);
  EXPECT_EQ(updated->version, "1.1");
  EXPECT_EQ(w.here.rows("team_package_versions"), 1);
  EXPECT_EQ(w.here.rows("workflow_templates"), templates_before + 1);
  EXPECT_EQ(w.leftovers(), 0u);
}

TEST_F(SyncServiceTest, AnEmptySourceZipsTheWholeCloneLeavingLinksOut) {
  const std::string url = w.publish("rootrepo", "", "Team R");
  const fs::path served = w.root() / "served" / "rootrepo";
  // The link points outside the repository. Following it while packing would put a file of the
  // host into the installed skill.
  fs::create_symlink("/etc/passwd", served / "assets" / "skills" / "Team R-skill" / "passwd");
  ASSERT_EQ(testing::write_repo(served, "master", {}), "");
  const auto m = w.add_market("market", {plugin("Team R", "3", url, "")});
  auto r = w.sync->sync_package(w.ctx(), "Team R", m.id.to_string(), std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->failed, 0) << dump_json(teampackage::to_json(*r));
  EXPECT_EQ(w.record("Team R")->version, "3");
  EXPECT_EQ(w.count("skipping non-regular file in package"), 1u);
  const fs::path installed = fs::path(w.here.folders().skills) / "Team R-skill";
  EXPECT_TRUE(fs::exists(installed / "SKILL.md"));
  // symlink_status looks at the link itself, so this also catches a link that was installed but
  // leads nowhere, which a plain exists() would miss.
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed / "passwd")));
}

}  // namespace
}  // namespace orbana::teampackagesync
