// Figures for markets and team package sync, each beside a baseline
// measured in the same run on the same repositories (markets cloned by
// path, the package repository served by git daemon on loopback):
//  - a batch of 10 previews of one package of one market (ms), against 10
//    single previews one after another (each clones the market and the
//    package anew);
//  - the team package list over 3 markets forced (ms: 3 clones) against the
//    same list answered from the cache (µs).
// Figures only; nothing here passes or fails.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "common/migrated_sqlite.h"
#include "log/logger.h"
#include "repo/agent_config_repository.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/market_repository.h"
#include "repo/secret_box.h"
#include "repo/rule_repository.h"
#include "repo/settings_repository.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"
#include "repo/team_package_version_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/market/service.h"
#include "service/market/test_git.h"
#include "service/teampackage/service.h"
#include "service/teampackagesync/service.h"

namespace {

namespace fs = std::filesystem;
using namespace orbana;
using SteadyClock = std::chrono::steady_clock;
using market::testing::marketplace_text;
using market::testing::plugin;
using market::testing::write_repo;

// Each best_of figure repeats its work this many times, so the singles figure runs 3 x 10 = 30
// previews in all.
constexpr int kRuns = 3;

// Returns the shortest of kRuns runs, in seconds, which keeps a busy moment of the machine out of
// the figure. The start value is larger than any real run, so the first run always replaces it.
double best_of(const std::function<void()>& work) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = SteadyClock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(SteadyClock::now() - t0).count());
  }
  return best;
}

// A package the preview can read: one role bound to one skill.
constexpr const char* kManifest = R"({
  "exportedAt": "2026-12-15T00:00:00Z",
  "workflow": {"name": "bench team", "description": "for the bench"},
  "roles": [{"id": "not-a-uuid", "name": "lead", "role": "developer", "bindings": {"skills": ["bench-skill"]}}],
  "assets": {"skills": [{"name": "bench-skill", "description": "a skill"}]}
})";

// Does the whole bench inside `root`, which the caller creates and removes. Returns 1 when a setup
// step fails or when any measured call gave a wrong result, else 0; the figures are printed even
// in the second case.
int run(const fs::path& root) {
  auto db = bench::open_migrated_sqlite(root, ORBANA_SOURCE_DIR);
  if (!db) return 1;
  const db::BaseRepository base{*db, "sqlite"};
  repo::WorkflowTemplateRepository workflows(base);
  repo::AgentConfigRepository agents(base);
  repo::SkillRepository skills(base);
  repo::CommandRepository commands(base);
  repo::SubagentRepository subagents(base);
  repo::RuleRepository rules(base);
  repo::SettingsRepository settings(base);
  repo::CommandSkillBindingRepository command_skills(base);
  repo::SubagentSkillBindingRepository subagent_skills(base);
  repo::AgentSkillBindingRepository agent_skills(base);
  repo::AgentCommandBindingRepository agent_commands(base);
  repo::AgentSubagentBindingRepository agent_subagents(base);
  repo::AgentRuleBindingRepository agent_rules(base);
  repo::AgentSettingsBindingRepository agent_settings(base);
  auto secrets = repo::SecretBox::from_key_file((root / "secret.key").string());
  if (!secrets) return 1;
  repo::MarketRepository market_repo(base, **secrets);
  repo::TeamPackageVersionRepository versions(base);
  // The logger is given no outputs, so log lines from the services add no writing to the timings.
  auto logger = std::make_shared<log::Logger>(log::Level::Warn, std::vector<log::Output>{}, nullptr);
  teampackage::Service team(
      {workflows, agents, {skills, commands, subagents, rules, settings, command_skills, subagent_skills},
       agent_skills, agent_commands, agent_subagents, agent_rules, agent_settings},
      teampackage::CatalogueFolders::under((root / "assets").string()), logger);

  // Only what lies under "served" goes through the daemon. The market repositories are made beside
  // that folder and are reached by their path.
  market::testing::GitDaemon daemon(root / "served");
  if (!daemon.ready()) {
    std::fprintf(stderr, "git daemon did not start\n");
    return 1;
  }
  // write_repo hands back an error text; an empty one means success.
  if (auto e = write_repo(root / "served" / "pkg", "master", {{"team/manifest.json", kManifest}}); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  market::MarketCache cache;
  market::GitClient market_git(logger);
  market::Service markets(market_repo, versions, market_git, (root / "data" / "temp").string(), logger, cache);
  std::vector<std::string> market_ids;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "market-" + std::to_string(i);
    std::vector<Json> plugins;
    for (int p = 0; p < 10; ++p) {
      // All ten entries of a market point at the one served package, in its "team" folder, and
      // differ only in name and version ("team-0" at 1.0 up to "team-9" at 1.9). Three markets of
      // ten give the 30 packages the forced listing checks for.
      plugins.push_back(plugin("team-" + std::to_string(p), "1." + std::to_string(p), daemon.url("pkg"), "team"));
    }
    if (auto e = write_repo(root / name, "main", {{"marketplace.json", marketplace_text(plugins)}}); !e.empty()) {
      std::fprintf(stderr, "%s\n", e.c_str());
      return 1;
    }
    auto m = markets.add_market(background(), {.name = name, .url = (root / name).string(), .branch = "main"});
    if (!m) return 1;
    // Kept because previews name their market by id, not by its name.
    market_ids.push_back(m->id.to_string());
  }
  teampackagesync::GitClient git((root / "data").string(), logger);
  teampackagesync::SyncService sync({.versions = versions,
                                     .workflows = workflows,
                                     .agents = agents,
                                     .skills = skills,
                                     .commands = commands,
                                     .subagents = subagents,
                                     .rules = rules,
                                     .settings = settings,
                                     .team_packages = team,
                                     .markets = markets,
                                     .git = git},
                                    logger);

  // Ten copies of one request, all for "team-3" of the first market: the case where a batch has
  // the most work to share.
  const std::vector<teampackagesync::PreviewRequestItem> items(10, {.name = "team-3", .market_id = market_ids[0]});
  // Gathers the outcome of every measured call and is never set back to true. The single previews
  // and the cached reads test it first, so after one failure the rest of those calls are skipped
  // and their times mean nothing; the exit code then tells.
  bool ok = true;
  const double batch = best_of([&] {
    auto r = sync.preview_packages_batch(background(), items);
    ok = ok && r.success_count == 10;
  });
  const double singles = best_of([&] {
    for (const auto& item : items) ok = ok && sync.preview_package(background(), item.name, item.market_id).has_value();
  });
  // Seconds times 1e3 gives milliseconds. A ratio below 1 means the batch is cheaper: 100 ms
  // against 400 ms prints 0.25.
  std::printf("preview batch, 10 items of one market: %.1f ms; 10 single previews: %.1f ms; batch/singles %.2f\n",
              batch * 1e3, singles * 1e3, batch / singles);

  const double forced = best_of([&] {
    // The `true` forces the markets to be read again, so every run pays for the clones instead of
    // only the first.
    auto list = markets.get_team_packages(background(), true);
    ok = ok && list && (*list)->size() == 30;
  });
  // This must follow the forced runs, which leave the list in the cache; otherwise the first of
  // these calls could pay for clones. One cached call is too short to time well, so the mean over
  // many is taken: 20 ms for 10,000 calls is 2 us each.
  const auto t0 = SteadyClock::now();
  constexpr int kCachedCalls = 10000;
  for (int i = 0; i < kCachedCalls; ++i) ok = ok && markets.get_team_packages(background(), false).has_value();
  const double cached = std::chrono::duration<double>(SteadyClock::now() - t0).count() / kCachedCalls;
  std::printf("team packages of 3 markets (30 packages): forced %.1f ms; cached %.2f us; forced/cached %.0f\n",
              forced * 1e3, cached * 1e6, forced / cached);
  if (!ok) std::fprintf(stderr, "some call failed\n");
  // Closed here, while the folder that holds the database file still exists; the caller deletes it
  // after the return.
  db->close();
  return ok ? 0 : 1;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "orbana-bench-markets-XXXXXX").string();
  // mkdtemp writes the final name over the X's in the buffer, so it needs the string's own
  // writable memory, and `tmpl` names the real folder afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  // The daemon, the database and the services are locals of run, so they are gone before the
  // folder is removed below.
  const int rc = run(tmpl);
  std::error_code ec;
  // With an error code passed in, a failed removal does not throw, and the result of the bench is
  // still returned.
  fs::remove_all(tmpl, ec);
  return rc;
}
