// Batches over one shared clone cache, and the daily checker.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/test_wait.h"
#include "base/timer.h"
#include "service/teampackagesync/sync_checker.h"
#include "service/teampackagesync/test_sync_fixture.h"

namespace orbana::teampackagesync {
namespace {

using testing::plugin;
using testing::SyncWorld;
using testing_support::eventually;

// Each test gets its own SyncWorld. A fatal failure in SetUp keeps the test body from running on a
// world that is not ready.
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(w.ready()); }
  SyncWorld w;
};

TEST_F(BatchTest, TenPreviewsOfOneMarketCloneItOnce) {
  const std::string url = w.publish("pkgrepo", "team", "Team A");
  const auto m = w.add_market("market", {plugin("Team A", "1.0", url, "team")});
  std::vector<PreviewRequestItem> items(10, {.name = "Team A", .market_id = m.id.to_string()});
  // This item still needs the market clone to look the name up, but fails before any package
  // clone.
  items[3].name = "missing";

  auto r = w.sync->preview_packages_batch(w.ctx(), items);
  ASSERT_EQ(r.previews.size(), 10u);
  EXPECT_EQ(r.success_count, 9);
  EXPECT_EQ(r.failed_count, 1);
  EXPECT_EQ(r.total_conflicts, 0);
  EXPECT_EQ(r.previews[3].name, "missing");
  EXPECT_EQ(r.previews[3].error, "package not found in marketplace: missing");
  EXPECT_FALSE(r.previews[3].data);
  EXPECT_TRUE(r.previews[9].data);
  EXPECT_FALSE(r.previews[9].error);
  EXPECT_EQ(w.count("cloning remote repository"), 2u);  // the market and the package, once each
  // All ten items need the market: one clones it and nine reuse it. Nine of them need the package:
  // one clones and eight reuse, so 9 + 8 = 17.
  EXPECT_EQ(w.count("using cached clone"), 17u);
  EXPECT_EQ(w.count("clone cache cleaned up"), 1u);
  EXPECT_EQ(w.leftovers(), 0u);

  const Json j = to_json(r);
  // The side that does not apply is written as null: data for a failed item, error for a
  // successful one.
  EXPECT_TRUE(j["previews"][3]["data"].is_null());
  EXPECT_TRUE(j["previews"][0]["error"].is_null());

  // An empty batch is a valid request with zero totals. Comparing the whole text also fixes the
  // key names and their order.
  auto empty = w.sync->preview_packages_batch(w.ctx(), {});
  EXPECT_EQ(dump_json(to_json(empty)), R"({"previews":[],"totalConflicts":0,"successCount":0,"failedCount":0})");
}

TEST_F(BatchTest, AFailedMarketCloneFailsEveryItemWithGitsError) {
  const auto m = w.add_market("market", {});
  // The market's repository has no such branch, so cloning it fails for a reason git itself
  // reports.
  ASSERT_TRUE(w.markets->update_market(w.ctx(), m.id, {.branch = "nope"}));
  std::vector<PreviewRequestItem> items(8, {.name = "Team A", .market_id = m.id.to_string()});

  auto r = w.sync->preview_packages_batch(w.ctx(), items);
  EXPECT_EQ(r.failed_count, 8);
  EXPECT_EQ(w.count("cloning remote repository"), 1u);  // never retried
  // How many items report the failure directly, and how many as a remembered one, depends on
  // timing. Both forms are accepted, and only a minimum is asserted for the direct one.
  std::size_t direct = 0;
  for (const auto& p : r.previews) {
    ASSERT_TRUE(p.error);
    if (p.error->starts_with("clone market repo: git clone failed: ")) {
      ++direct;
    } else {
      EXPECT_TRUE(p.error->starts_with("clone market repo: previous clone failed: git clone failed: ")) << *p.error;
    }
  }
  EXPECT_GE(direct, 1u);  // at least the one that cloned
  // The last item starts only after an earlier one has finished, so after
  // the outcome was recorded.
  EXPECT_TRUE(r.previews.back().error->starts_with("clone market repo: previous clone failed: "));
  EXPECT_EQ(w.leftovers(), 0u);
}

TEST_F(BatchTest, SyncBatchReportsEveryItemInRequestOrder) {
  const std::string a = w.publish("repo-a", "team", "Team A");
  const std::string b = w.publish("repo-b", "pkg", "Team B");
  const auto m = w.add_market("market", {plugin("Team A", "1.0", a, "team"), plugin("Team B", "2.0", b, "pkg")});
  const std::string id = m.id.to_string();
  // The order differs from the market's listing, and Team A is asked for twice: the repeat must
  // succeed as well, which makes three successes and one failure.
  auto r = w.sync->sync_packages_batch(w.ctx(), {{.name = "Team B", .market_id = id, .confirm = std::nullopt},
                                                 {.name = "nope", .market_id = id, .confirm = std::nullopt},
                                                 {.name = "Team A", .market_id = id, .confirm = std::nullopt},
                                                 {.name = "Team A", .market_id = id, .confirm = std::nullopt}});
  ASSERT_EQ(r.results.size(), 4u);
  EXPECT_EQ(r.success_count, 3);
  EXPECT_EQ(r.failed_count, 1);
  EXPECT_EQ(r.results[0].name, "Team B");
  EXPECT_TRUE(r.results[0].data);
  EXPECT_EQ(r.results[1].error, "package not found in marketplace: nope");
  EXPECT_TRUE(r.results[3].data);
  EXPECT_EQ(w.record("Team A")->version, "1.0");
  EXPECT_EQ(w.record("Team B")->version, "2.0");
  // The unknown name clones nothing, and the second Team A reuses the first one's clone.
  EXPECT_EQ(w.count("cloning remote repository"), 3u);  // one market, two packages
  EXPECT_EQ(w.leftovers(), 0u);
}

// Packages installed side by side may bring the same asset: neither may
// fail the other's item, and a package whose item failed is counted failed.
TEST_F(BatchTest, ParallelInstallsOfPackagesSharingASkillNeverFailEachOther) {
  // The fourth argument names the skill a package carries, so both packages bring one called
  // "shared".
  const std::string a = w.publish("repo-a", "team", "Team A", "shared");
  const std::string b = w.publish("repo-b", "team", "Team B", "shared");
  const auto m = w.add_market("market", {plugin("Team A", "1.0", a, "team"), plugin("Team B", "1.0", b, "team")});
  const std::string id = m.id.to_string();
  // The world is kept between rounds, so the first round has both packages bringing a new skill
  // and the later ones run with it already installed.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto r = w.sync->sync_packages_batch(w.ctx(), {{.name = "Team A", .market_id = id, .confirm = std::nullopt},
                                                   {.name = "Team B", .market_id = id, .confirm = std::nullopt}});
    ASSERT_EQ(r.results.size(), 2u);
    for (const auto& item : r.results) {
      // Having data is not enough, as a package with failed items has data too; the details are
      // checked one by one below.
      ASSERT_TRUE(item.data) << item.name << ": " << item.error.value_or("");
      for (const auto& d : item.data->details) {
        EXPECT_NE(d.status, teampackage::kStatusFailed) << item.name << " " << d.name << ": " << d.message;
      }
    }
    EXPECT_EQ(r.success_count, 2);
    EXPECT_EQ(r.failed_count, 0);
    EXPECT_TRUE(w.here.skills->find_by_name(w.ctx(), "shared"));
  }
}

// Many packages that carry one role, installed all at once: the role is
// made once and found by the others, every package installs, and each has
// its version record.
TEST_F(BatchTest, ParallelInstallsOfPackagesSharingARoleAllInstall) {
  // Each package has its own repository and team name, so the role "shared lead" is what they have
  // in common. The empty argument before it stands where the tests above pass a skill name.
  constexpr int kPackages = 30;
  std::vector<Json> plugins;
  for (int i = 0; i < kPackages; ++i) {
    const std::string team = "Team " + std::to_string(i);
    plugins.push_back(plugin(team, "1.0", w.publish("repo-" + std::to_string(i), "team", team, "", "shared lead"), "team"));
  }
  const std::string market = w.add_market("market", plugins).id.to_string();

  // Starting from an error means a slot no thread wrote shows up as a failure. Each thread writes
  // only its own element and the vector is not resized, so no lock is needed.
  std::vector<Result<teampackage::ImportResult>> results(kPackages, fail("not run"));
  {
    // The jthreads join when this inner block ends, so the checks below read the results after
    // every install has finished.
    std::vector<std::jthread> installs;
    for (int i = 0; i < kPackages; ++i) {
      // The index is captured by value because the loop goes on changing it. Calling sync_package
      // directly bypasses the batch's limit on parallel items.
      installs.emplace_back([&, i] {
        results[i] = w.sync->sync_package(w.ctx(), "Team " + std::to_string(i), market, std::nullopt);
      });
    }
  }
  for (int i = 0; i < kPackages; ++i) {
    const std::string team = "Team " + std::to_string(i);
    ASSERT_TRUE(results[i]) << team << ": " << results[i].error().message();
    for (const auto& d : results[i]->details) {
      EXPECT_NE(d.status, teampackage::kStatusFailed) << team << " " << d.name << ": " << d.message;
    }
    EXPECT_TRUE(w.record(team)) << team;
  }
  auto roles = w.here.agents->list(w.ctx());
  ASSERT_TRUE(roles);
  // Thirty installs must leave one row, not one per package.
  EXPECT_EQ(std::count_if(roles->begin(), roles->end(), [](const auto& r) { return r.name == "shared lead"; }), 1);
}

// A package whose items failed gets no version record: the update check
// must go on offering it.
TEST_F(BatchTest, APackageWithAFailedItemGetsNoVersionRecord) {
  const std::string a = w.publish("repo-a", "team", "Team A");
  const auto m = w.add_market("market", {plugin("Team A", "1.0", a, "team")});
  // Putting a plain file where the skills folder belongs makes the skill's install fail while the
  // package itself can still be fetched and read.
  const std::string skills = w.here.folders().skills;
  std::filesystem::remove_all(skills);
  std::filesystem::create_directories(std::filesystem::path(skills).parent_path());
  // The unnamed stream is destroyed at the end of the statement, so the file is written and closed
  // before the install starts.
  std::ofstream(skills) << "not a folder";
  auto r = w.sync->sync_package(w.ctx(), "Team A", m.id.to_string(), std::nullopt);
  // The call succeeds as a whole; the trouble shows only in the failed count of its result.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(r->failed, 0);
  EXPECT_FALSE(w.record("Team A"));
}

// A package whose items failed to install counts as failed, not as a
// success with failures inside.
TEST_F(BatchTest, APackageWithAFailedItemCountsAsFailed) {
  const std::string a = w.publish("repo-a", "team", "Team A");
  const auto m = w.add_market("market", {plugin("Team A", "1.0", a, "team")});
  // The skill's folder cannot be made: its parent is a file.
  const std::string skills = w.here.folders().skills;
  std::filesystem::remove_all(skills);
  std::filesystem::create_directories(std::filesystem::path(skills).parent_path());
  std::ofstream(skills) << "not a folder";
  auto r = w.sync->sync_packages_batch(w.ctx(), {{.name = "Team A", .market_id = m.id.to_string(), .confirm = std::nullopt}});
  ASSERT_EQ(r.results.size(), 1u);
  // The item carries its import result and yet adds to failed_count, so a caller cannot take the
  // presence of data for success.
  ASSERT_TRUE(r.results[0].data);
  EXPECT_GT(r.results[0].data->failed, 0);
  EXPECT_EQ(r.success_count, 0);
  EXPECT_EQ(r.failed_count, 1);
}

// Adds a clock that the tests move by hand. It is declared before the timers built on it, so it
// outlives them.
class CheckerTest : public BatchTest {
 protected:
  FakeClock clock;
  TimerService timers{clock, "checker-test"};
};

TEST_F(CheckerTest, InstallsNewerVersionsOfAutoUpdatingMarketsOnly) {
  const std::string url = w.publish("pkgrepo", "team", "Team A");
  // The baseline the checker compares with: 1.0 is older than both the 1.2 of the auto-updating
  // market and the 9.0 of the manual one.
  w.install("Team A", "1.0");
  // The last argument turns auto-update on. Team B has no installed version, so it is reported as
  // new but not installed.
  w.add_market("auto", {plugin("Team A", "1.2", url, "team"), plugin("Team B", "1.0", url, "team")}, true);
  w.add_market("manual", {plugin("Team A", "9.0", url, "team")});
  SyncChecker checker(*w.sync, *w.markets, *w.market_repo, *w.versions, timers, w.here.logger);

  checker.check();
  EXPECT_EQ(w.count("checking market for auto-update"), 1u);
  EXPECT_EQ(w.count("auto-updating package"), 1u);
  EXPECT_EQ(w.count("package auto-updated successfully"), 1u);
  EXPECT_EQ(w.count("new package found in market (not auto-imported)"), 1u);
  // Had the manual market been considered, its 9.0 would have been the newest version on offer.
  EXPECT_EQ(w.record("Team A")->version, "1.2");
  EXPECT_FALSE(w.record("Team B"));

  // Up to date now: a second check installs nothing.
  checker.check();
  // Log counts add up over the whole test, so a total still at 1 means the second check updated
  // nothing.
  EXPECT_EQ(w.count("auto-updating package"), 1u);
}

TEST_F(CheckerTest, StartChecksAtOnceThenOnEveryTickAndStopJoins) {
  SyncChecker checker(*w.sync, *w.markets, *w.market_repo, *w.versions, timers, w.here.logger);
  checker.start();
  // Asserted without waiting: the first check has to be done by the time start() returns.
  EXPECT_EQ(w.count("checking for team package auto-update"), 1u);  // no markets: nothing more
  EXPECT_EQ(w.here.sink->lines().size(), 1u);

  clock.advance(std::chrono::hours(24));
  // The tick's check may finish after advance() returns, so the test waits for it.
  // periodic_checks() leaves out the check made by start(), hence 1 here against 2 log entries.
  ASSERT_TRUE(eventually([&] { return checker.periodic_checks() == 1; }));
  EXPECT_EQ(w.count("checking for team package auto-update"), 2u);

  checker.stop();
  EXPECT_EQ(w.count("sync checker stopped"), 1u);
  clock.advance(std::chrono::hours(48));
  // A check that should not happen gives nothing to wait for, so a short real pause gives a stray
  // one time to be logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(w.count("checking for team package auto-update"), 2u);
}

}  // namespace
}  // namespace orbana::teampackagesync
