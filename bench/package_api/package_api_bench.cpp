// The team package download: POST /api/v1/team-packages/export of a team
// of 10 roles bound to 100 skills (a 4 KiB SKILL.md and a 1 KiB script
// each) through the real router, transport and handler over a migrated
// SQLite file, in ms and MB/s of archive delivered.
//
// Baselines in the same run: the service's export alone (no HTTP), and a
// bare route on the same transport answering a fixed copy of the archive.
//
// Then markets: one market (a git repository cloned by path) offering 10
// team packages, each in its own repository served by `git daemon` on
// loopback:
//  - wrk on GET /api/v1/markets/packages answered from the cache
//    (requests/s, p99), beside a bare route answering a fixed copy of the
//    same body;
//  - POST /api/v1/team-package-sync/preview-batch of the 10 packages (wall
//    time), beside one POST /preview of a single package.
//
//   bench_package_api [downloads=20] [wrk seconds=5] [connections=32]
//
// Needs git and wrk on PATH. Prints figures only.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/market_handler.h"
#include "api/team_package_handler.h"
#include "api/team_package_sync_handler.h"
#include "base/context.h"
#include "base/executor.h"
#include "base/json.h"
#include "base/uuid.h"
#include "common/migrated_sqlite.h"
#include "common/served.h"
#include "http/client.h"
#include "http/server.h"
#include "common/http_fixture.h"
#include "repo/agent_config_repository.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/rule_repository.h"
#include "repo/settings_repository.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"
#include "repo/market_repository.h"
#include "repo/secret_box.h"
#include "repo/team_package_version_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/market/service.h"
#include "service/market/test_git.h"
#include "service/packagefs/zip.h"
#include "service/teampackage/import_gate.h"
#include "service/teampackage/service.h"
#include "service/teampackagesync/service.h"
#include "common/wrk_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace orbana;
using bench::fetch_ok;
using bench::Served;
using SteadyClock = std::chrono::steady_clock;

// Ten roles times ten skills gives the 100 skills of the team; the product is also printed in the
// export heading, so changing either constant changes the workload and its label together.
constexpr int kRoles = 10;
constexpr int kSkillsPerRole = 10;

// Ends the process through std::exit, which runs no destructors for local objects, so after a
// failure the temporary directory stays on disk for inspection.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_package_api: %s\n", what.c_str());
  std::exit(1);
}

// Takes anything that tests false on failure and offers error().message(), so the same helper
// serves the repository creates, the extraction, the router setup and the service export. A value
// inside the result is ignored.
template <class R>
void check(const R& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
}

// An ofstream does not create missing folders, hence the create_directories first. Binary mode
// keeps the bytes as given, and trunc replaces a file that already exists.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Words from a small vocabulary: compresses about as well as skill files.
std::string text_content(std::mt19937& rng, std::size_t size) {
  static const char* words[] = {"agent ", "skill ", "package ", "the ", "and ", "run ", "test ", "config ",
                                "{\"key\": 1}\n", "return value;\n", "# heading\n", "- item\n"};
  // Both bounds are inclusive, so 0 to 11 covers exactly the twelve words above. Adding or
  // removing a word means changing the upper bound too.
  std::uniform_int_distribution<int> pick(0, 11);
  std::string out;
  while (out.size() < size) out += words[pick(rng)];
  // The last word can run past the target, so the text is cut back to exactly `size` bytes.
  out.resize(size);
  return out;
}

// Seconds per call: the best of `runs`.
double best_of(int runs, const std::function<void()>& work) {
  // A start value far above any real duration, so the first run always replaces it. `runs` must be
  // at least 1 or this value itself is returned; main clamps its argument for that reason.
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = SteadyClock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(SteadyClock::now() - t0).count());
  }
  return best;
}

// Returns the body so that main can keep one copy of the archive; the timed calls drop it.
std::string download(const std::string& url, const std::string& body) { return fetch_ok(url, "POST", body); }

// Sets the number of repositories, marketplace entries and batch items, and is also the
// successCount the batch must report, so all four stay in step.
constexpr int kOffered = 10;

// Expects the application to be serving at `base` already, and `archive` to be a real team export.
// It first builds the package repositories, then the market that lists them, then registers that
// market over HTTP; only after that is anything measured.
void bench_markets(const fs::path& dir, const std::string& base, const std::string& archive, const std::string& seconds,
                   const std::string& connections) {
  // Lives until the function returns, because the previews at the end still need the package
  // repositories it serves.
  market::testing::GitDaemon daemon(dir / "served");
  if (!daemon.ready()) die("git daemon did not start");
  std::vector<Json> plugins;
  for (int i = 0; i < kOffered; ++i) {
    const std::string repo = "team-" + std::to_string(i);
    // Each repository holds the same exported team under `team`, the path that the marketplace
    // entry below names, so the ten packages differ in name and address but not in size.
    check(packagefs::extract_zip(archive, (dir / "served" / repo / "team").string()), "extract");
    // write_repo reports failure as a non-empty text and success as an empty one, hence the
    // reversed test.
    if (auto e = market::testing::write_repo(dir / "served" / repo, "master", {}); !e.empty()) die(e);
    // The offered name has a space ("team 3") while the repository folder has a hyphen ("team-3").
    // The preview requests below have to use the offered name.
    plugins.push_back(market::testing::plugin("team " + std::to_string(i), "1.0.0", daemon.url(repo), "team"));
  }
  // Written after the loop because its single marketplace.json lists every package address
  // collected there.
  if (auto e = market::testing::write_repo(dir / "market", "main",
                                           {{"marketplace.json", market::testing::marketplace_text(plugins)}});
      !e.empty()) {
    die(e);
  }
  // The market address is a plain directory path, so the market itself does not go through the git
  // daemon; only the packages do.
  const Json added = Json::parse(
      fetch_ok(base + "/api/v1/markets", "POST", dump_json(Json{{"name", "bench"}, {"url", (dir / "market").string()}})));
  const std::string market_id = added["id"];

  // The cached listing under wrk, beside a bare route with its body.
  const std::string listing = fetch_ok(base + "/api/v1/markets/packages");
  Served bare;
  // Repeats the very bytes the real route returned, under the same method and path, so both wrk
  // runs transfer equal bodies and the gap between them is the work of the route.
  bare.answer_fixed("GET", "/api/v1/markets/packages", listing);
  bare.start();
  // Two threads share the given connections. --latency makes wrk print the latency distribution,
  // which includes the 99th percentile.
  const auto route = bench::run_wrk({"-t", "2", "-c", connections, "-d", seconds + "s", "--latency",
                                     base + "/api/v1/markets/packages"},
                                    dir / "wrk.out");
  // Runs after the first one has ended, so the two servers never compete for the processor. The
  // same output path can be used again because the first figures are already held in `route`.
  const auto fixed = bench::run_wrk({"-t", "2", "-c", connections, "-d", seconds + "s", "--latency",
                                     bare.base + "/api/v1/markets/packages"},
                                    dir / "wrk.out");
  bare.stop();
  std::printf("GET /markets/packages from the cache (%d packages, %zu bytes), wrk %ss, %s connections:\n", kOffered,
              listing.size(), seconds.c_str(), connections.c_str());
  std::printf("  route                       %10.0f req/s  p99 %-9s %s\n", route.requests_per_sec, route.p99.c_str(),
              route.errors.c_str());
  // Guards the division: a baseline run with no requests prints a ratio of 0.00. Otherwise 40,000
  // req/s against 80,000 prints 0.50, the share of the bare speed the route reaches.
  std::printf("  baseline bare route, fixed  %10.0f req/s  p99 %-9s ratio %.2f\n", fixed.requests_per_sec,
              fixed.p99.c_str(), fixed.requests_per_sec > 0 ? route.requests_per_sec / fixed.requests_per_sec : 0.0);

  // Names must match the marketplace entries. The batch items call the field `name`, while the
  // single preview calls it `packageName`.
  Json items = Json::array();
  for (int i = 0; i < kOffered; ++i) items.push_back(Json{{"name", "team " + std::to_string(i)}, {"marketId", market_id}});
  const std::string batch_body = dump_json(Json{{"packages", items}});
  const std::string single_body = dump_json(Json{{"packageName", "team 0"}, {"marketId", market_id}});
  // The count in the answer is checked inside the timed work, so a batch in which only some
  // packages succeeded stops the bench instead of passing as a fast one.
  const double batch_s = best_of(3, [&] {
    const Json r = Json::parse(fetch_ok(base + "/api/v1/team-package-sync/preview-batch", "POST", batch_body));
    if (r["successCount"] != kOffered) die("preview-batch: " + dump_json(r));
  });
  const double single_s =
      best_of(3, [&] { fetch_ok(base + "/api/v1/team-package-sync/preview", "POST", single_body); });
  std::printf("preview-batch of %d packages of one market (best of 3)  %8.1f ms\n", kOffered, batch_s * 1e3);
  // A ratio near 10 would mean the batch costs as much as ten single previews in a row; 300 ms
  // against 100 ms prints 3.00, the saving from handling them together.
  std::printf("  baseline one /preview                                 %8.1f ms   batch/single %.2f\n", single_s * 1e3,
              batch_s / single_s);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max lifts it to 1, so best_of always has at
  // least one run.
  const int downloads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // Both wrk settings stay text, since they are only passed on as arguments and printed.
  const std::string seconds = argc > 2 ? argv[2] : "5";
  const std::string connections = argc > 3 ? argv[3] : "32";
  // mkdtemp overwrites the six X characters in place, so the string must be writable and must end
  // with them.
  std::string tmpl = (fs::temp_directory_path() / "orbana-bench-package-api-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const fs::path dir = tmpl;
  const std::string assets = (dir / "assets").string();

  auto database = bench::open_migrated_sqlite(dir, ORBANA_SOURCE_DIR);
  if (!database) die("database");
  // Every repository below is built from this one value, so they all work on the same database.
  // Being declared before the services, they are also destroyed after them.
  const db::BaseRepository b{*database, "sqlite"};
  repo::WorkflowTemplateRepository workflows(b);
  repo::AgentConfigRepository agents(b);
  repo::SkillRepository skills(b);
  repo::CommandRepository commands(b);
  repo::SubagentRepository subagents(b);
  repo::RuleRepository rules(b);
  repo::SettingsRepository settings(b);
  repo::CommandSkillBindingRepository command_skills(b);
  repo::SubagentSkillBindingRepository subagent_skills(b);
  repo::AgentSkillBindingRepository agent_skills(b);
  repo::AgentCommandBindingRepository agent_commands(b);
  repo::AgentSubagentBindingRepository agent_subagents(b);
  repo::AgentRuleBindingRepository agent_rules(b);
  repo::AgentSettingsBindingRepository agent_settings(b);
  // Has an empty list of outputs, so logging adds no writing to the measured times.
  auto quiet = std::make_shared<log::Logger>(log::Level::Error, std::vector<log::Output>{}, nullptr);
  teampackage::Service svc(
      {workflows, agents, {skills, commands, subagents, rules, settings, command_skills, subagent_skills},
       agent_skills, agent_commands, agent_subagents, agent_rules, agent_settings},
      teampackage::CatalogueFolders::under(assets), quiet);

  // A fixed seed gives the same skill texts on each run with the same standard library, which
  // keeps the archive size comparable between runs. The ids are still random.
  std::mt19937 rng(7);
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> role_ids;
  for (int r = 0; r < kRoles; ++r) {
    model::AgentRoleConfig role;
    role.id = Uuid::random();
    role.name = "role-" + std::to_string(r);
    role.role = "developer";
    role.system_prompt = text_content(rng, 512);
    role.created_at = role.updated_at = now;
    check(agents.create(background(), role), "role");
    for (int s = 0; s < kSkillsPerRole; ++s) {
      model::Skill skill;
      skill.id = Uuid::random();
      // Holds both indexes, so no two roles share a skill name. The same name is the folder name
      // under assets/skills, which ties the database row to its files.
      skill.name = "skill-" + std::to_string(r) + "-" + std::to_string(s);
      skill.source_type = "personal";
      skill.status = "active";
      skill.created_at = skill.updated_at = now;
      check(skills.create(background(), skill), "skill");
      // Together with the script this makes 5 KiB per skill, or 500 KiB of text for the whole team
      // before compression.
      write_file(fs::path(assets) / "skills" / skill.name / "SKILL.md", text_content(rng, 4096));
      write_file(fs::path(assets) / "skills" / skill.name / "scripts" / "run.sh", text_content(rng, 1024));
      // Comes after the role and the skill have been created, since the binding refers to both
      // ids.
      check(agent_skills.create(background(), {Uuid::random(), role.id, skill.id, now}), "binding");
    }
    role_ids.push_back(role.id.to_string());
  }
  model::WorkflowTemplate team;
  team.id = Uuid::random();
  team.name = "bench team";
  // The roles of a team are stored as one JSON array of id strings, so the team can be written
  // only when all the role ids are known.
  team.agent_ids = dump_json(to_json_array(role_ids));
  check(workflows.create(background(), team), "team");

  repo::SecretBox secrets{repo::SecretBox::Key{}};
  repo::MarketRepository market_repo(b, secrets);
  repo::TeamPackageVersionRepository version_repo(b);
  market::GitClient market_git(quiet);
  market::MarketCache market_cache;
  market::Service markets(market_repo, version_repo, market_git, (dir / "data" / "temp").string(), quiet,
                          market_cache);
  teampackagesync::GitClient sync_git((dir / "data").string(), quiet);
  // Gets the team service and the market service as well as the repositories, so the previews run
  // over the same data as the export.
  teampackagesync::SyncService sync({version_repo, workflows, agents, skills, commands, subagents, rules, settings, svc,
                                     markets, sync_git},
                                    quiet);
  config::Config cfg;

  teampackage::ImportGate imports;
  // Shared by the sync and market handlers below, so both draw on one set of slots; the package
  // handler has its own set in `slow`.
  OutsideSlots waits(OutsideSlots::Limits{});
  OutsideSlots slow(OutsideSlots::Limits{});
  const FaultPoints faults;
  api::TeamPackageHandler handler(
      svc, {.max_form_size = http::ServerOptions{}.max_body_size,
            .imports = imports,
            .slow = slow,
            .faults = faults,
            .stopping = background()});
  api::TeamPackageSyncHandler sync_handler(sync, quiet, waits);
  api::MarketHandler market_handler(markets, cfg, quiet, waits);
  auto logger = bench::discarding_logger();
  // Declared after the handlers, so it is destroyed before them; its routes refer to those
  // handlers.
  Served app;
  server::RouterSetup setup = bench::release_setup(dir / "web");
  // Captures the handlers by reference, so they have to outlive the setup call that mounts them.
  setup.mount_api = [&](http::RouteGroup& api) {
    handler.register_routes(api);
    sync_handler.register_routes(api);
    market_handler.register_routes(api);
  };
  check(server::setup_router(app.router, *logger, *database, setup), "routes");
  app.start();

  const std::string body = dump_json(Json{{"workflowId", team.id.to_string()}});
  // An untimed first download. Its bytes become the body of the bare route and the content of the
  // ten market packages.
  const std::string archive = download(app.base + "/api/v1/team-packages/export", body);

  Served bare;
  bare.answer_fixed("POST", "/api/v1/team-packages/export", archive, "application/zip");
  bare.start();

  const double route_s = best_of(downloads, [&] { download(app.base + "/api/v1/team-packages/export", body); });
  // Stops at the finished export: the result is checked and dropped, and its bytes are not read
  // back here.
  const double service_s = best_of(downloads, [&] { check(svc.export_team(background(), team.id.to_string()), "export"); });
  const double bare_s = best_of(downloads, [&] { download(bare.base + "/api/v1/team-packages/export", body); });

  // Throughput counts compressed archive bytes in units of 1,000,000, while the size in the
  // heading is in units of 1,024. An archive of 200,000 bytes delivered in 10 ms gives 20 MB/s.
  const double mb = static_cast<double>(archive.size()) / 1e6;
  std::printf("team export download (%d roles, %d skills, archive %.1f KB), best of %d:\n", kRoles,
              kRoles * kSkillsPerRole, static_cast<double>(archive.size()) / 1024, downloads);
  std::printf("  route POST /team-packages/export  %8.2f ms  %8.1f MB/s\n", route_s * 1e3, mb / route_s);
  // Time over time, so above 1 means the route is slower: 12 ms against 10 ms prints 1.20, a fifth
  // added by routing and transport.
  std::printf("  baseline service export alone     %8.2f ms  %8.1f MB/s   route/service %.2f\n", service_s * 1e3,
              mb / service_s, route_s / service_s);
  std::printf("  baseline bare route, fixed bytes  %8.2f ms  %8.1f MB/s   route/bare %.1f\n", bare_s * 1e3,
              mb / bare_s, route_s / bare_s);

  // Needs the application still running, so it comes before the stops.
  bench_markets(dir, app.base, archive, seconds, connections);

  // The servers stop before the database is closed because the handlers use it, and the files are
  // removed last, once nothing has them open.
  app.stop();
  bare.stop();
  database->close();
  fs::remove_all(dir);
  return 0;
}
