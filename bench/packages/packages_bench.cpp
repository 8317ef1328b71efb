// Figures for package archives and team packages, each beside a baseline
// measured in the same run on the same data:
//  - createZip of a 50 MB tree of 1,000 entries (990 files; MB/s), against deflating the
//    same bytes in memory alone;
//  - extractZip of that archive (MB/s), against copyDir of the same tree;
//  - export and import of a team of 10 roles with 100 skills (ms each),
//    against copyDir of the skills folder alone.
// Figures only; nothing here passes or fails.

#include <stdlib.h>
#include <unistd.h>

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

#include "base/context.h"
#include "base/json.h"
#include "base/uuid.h"
#include "common/migrated_sqlite.h"
#include "log/logger.h"
#include "repo/agent_config_repository.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/rule_repository.h"
#include "repo/settings_repository.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/packagefs/copy.h"
#include "service/packagefs/zip.h"
#include "service/packagefs/zip_writer.h"
#include "service/teampackage/service.h"

namespace {

namespace fs = std::filesystem;
using namespace orbana;
using SteadyClock = std::chrono::steady_clock;

// Shared by every measurement here, so each figure and its baseline get the same number of tries.
constexpr int kRuns = 3;

// The best of kRuns, in seconds; `prepare` runs untimed before each.
double best_of(const std::function<void()>& work, const std::function<void()>& prepare = [] {}) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    // Stands before the clock starts, so clearing folders or building a fresh database never
    // counts towards the figure.
    prepare();
    const auto t0 = SteadyClock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(SteadyClock::now() - t0).count());
  }
  return best;
}

// Prints the failure and carries on, so figures still appear after it. A "failed" line on stderr
// therefore means the numbers next to it may cover less work than their label says.
void must(const Status& st) {
  if (!st) std::fprintf(stderr, "failed: %s\n", st.error().message().c_str());
}

// Parent folders come first because an ofstream does not create them.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Text-like content: words drawn from a small vocabulary, so it compresses
// about as well as skill files do.
std::string text_content(std::mt19937& rng, std::size_t size) {
  static const char* words[] = {"agent ", "skill ", "package ", "the ", "and ", "run ", "test ", "config ",
                                "{\"key\": 1}\n", "return value;\n", "# heading\n", "- item\n"};
  // The range is inclusive and matches the twelve words above, so it must change when the list
  // does.
  std::uniform_int_distribution<int> pick(0, 11);
  std::string out;
  // The longest word has 14 bytes, so the loop can overshoot by at most 13. Reserving 16 extra
  // means the string never has to grow while it is filled.
  out.reserve(size + 16);
  while (out.size() < size) out += words[pick(rng)];
  out.resize(size);
  return out;
}

// Builds the tree on disk and the same bytes in one string side by side: the archive functions
// read the files, and the in-memory baseline takes the string.
void bench_archives(const fs::path& dir) {
  std::mt19937 rng(7);
  const fs::path tree = dir / "tree";
  std::string all;
  // 990 files in 9 folders: with the root that is 1,000 entries, the most
  // extractZip takes.
  for (int i = 0; i < 990; ++i) {
    // Sizes step through seven values, from 52,224 bytes when i % 7 is 0 to 55,296 when it is 6.
    // Over 990 files that adds up to about 50.8 MB.
    const std::string content = text_content(rng, 51 * 1024 + (i % 7) * 512);
    all += content;
    // The remainder spreads the files evenly, 110 to a folder; file 10, for example, becomes
    // d1/f10.md.
    write_file(tree / ("d" + std::to_string(i % 9)) / ("f" + std::to_string(i) + ".md"), content);
  }
  const double mb = static_cast<double>(all.size()) / (1 << 20);

  std::string archive;
  // Each run replaces `archive`, and the last one stays for the extraction below.
  const double zip_s = best_of([&] { archive = packagefs::create_zip(tree.string()).value(); });
  // Compresses everything in a single call, with no file reading and no archive entries. Storing
  // the size in a volatile keeps the result in use, so the work cannot be dropped as dead.
  const double deflate_s = best_of([&] { volatile auto n = packagefs::deflate_raw(all).size(); (void)n; });
  // Speed is counted in uncompressed megabytes, for the archive and for its baseline, so the two
  // rates can be compared directly.
  std::printf("createZip        %7.1f MB/s   (%.1f MB -> %.1f MB)\n", mb / zip_s, mb,
              static_cast<double>(archive.size()) / (1 << 20));
  // Baseline time over measured time, so higher is better: 4 s of plain deflate against 5 s for
  // createZip prints 0.80, meaning 80% of the baseline speed.
  std::printf("  baseline deflate in memory %7.1f MB/s   ratio %.2f\n", mb / deflate_s, deflate_s / zip_s);

  const fs::path out = dir / "out";
  // Run untimed before each extraction and each copy, so both always write into a folder that does
  // not exist yet and neither gains from files left by the other.
  auto clear = [&] { fs::remove_all(out); };
  const double unzip_s = best_of([&] { must(packagefs::extract_zip(archive, out.string())); }, clear);
  const double copy_s = best_of([&] { must(packagefs::copy_dir(tree.string(), out.string())); }, clear);
  std::printf("extractZip       %7.1f MB/s\n", mb / unzip_s);
  std::printf("  baseline copyDir           %7.1f MB/s   ratio %.2f\n", mb / copy_s, copy_s / unzip_s);
}

// One complete installation in its own folder: a migrated database, an assets folder and the team
// service over both. The export side and each import get a separate one, so they share no rows or
// files.
struct Install {
  Install(const fs::path& dir) : assets((dir / "assets").string()) {
    // The parent folders do not exist yet either, and the database is about to be opened inside
    // this one.
    fs::create_directories(dir);
    db = bench::open_migrated_sqlite(dir, ORBANA_SOURCE_DIR);
    const db::BaseRepository b{*db, "sqlite"};
    // The repositories are optionals because they need the open database, which exists only once
    // the constructor body is running.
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
    auto logger = std::make_shared<log::Logger>(log::Level::Error, std::vector<log::Output>{}, nullptr);
    // Dereferences the optionals, so every repository has to be in place before this point.
    svc.emplace(teampackage::Repos{*workflows, *agents,
                                   {*skills, *commands, *subagents, *rules, *settings, *command_skills,
                                    *subagent_skills},
                                   *agent_skills, *agent_commands, *agent_subagents, *agent_rules,
                                   *agent_settings},
                teampackage::CatalogueFolders::under(assets), logger);
  }
  // The service goes first, since it works through the repositories on the database that is closed
  // next.
  ~Install() {
    svc.reset();
    if (db) db->close();
  }

  // Used twice: the service looks for its catalogue folders under it, and bench_team writes the
  // skill files there.
  std::string assets;
  // Declared before the repositories, so it is destroyed after them.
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

// Fills one installation, exports its team into `package`, then imports that package into empty
// installations. The export has to run first, because the import uses the bytes it leaves behind.
void bench_team(const fs::path& dir) {
  std::mt19937 rng(11);
  Install first(dir / "first");
  if (!first.db) return;
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> role_ids;
  std::vector<Uuid> skill_ids;
  for (int s = 0; s < 100; ++s) {
    model::Skill skill;
    skill.id = Uuid::random();
    skill.name = "skill-" + std::to_string(s);
    skill.source_type = "personal";
    skill.status = "active";
    skill.tags = std::vector<std::string>{"bench"};
    skill.created_at = skill.updated_at = now;
    must(first.skills->create(background(), skill));
    write_file(fs::path(first.assets) / "skills" / skill.name / "SKILL.md", text_content(rng, 4096));
    write_file(fs::path(first.assets) / "skills" / skill.name / "scripts" / "run.sh", text_content(rng, 1024));
    // Keeps the ids in creation order, so the role loop can pick its share by position.
    skill_ids.push_back(skill.id);
  }
  for (int r = 0; r < 10; ++r) {
    model::AgentRoleConfig role;
    role.id = Uuid::random();
    role.name = "role-" + std::to_string(r);
    role.role = "developer";
    role.created_at = role.updated_at = now;
    must(first.agents->create(background(), role));
    for (int s = 0; s < 10; ++s) {
      // Gives each role its own run of ten: role 3 gets skills 30 to 39. With ten roles every one
      // of the 100 skills is bound exactly once.
      must(first.agent_skills->create(background(), {Uuid::random(), role.id, skill_ids[r * 10 + s], now}));
    }
    role_ids.push_back(role.id.to_string());
  }
  model::WorkflowTemplate team;
  team.id = Uuid::random();
  team.name = "bench team";
  team.agent_ids = dump_json(to_json_array(role_ids));
  must(first.workflows->create(background(), team));

  std::string package;
  const double export_s = best_of([&] {
    auto exported = first.svc->export_team(background(), team.id.to_string()).value();
    package.resize(exported.archive.size);
    // The export hands over an open file and its size, and reading it whole is part of the
    // measured time. Reading from offset 0 works wherever the file position stands, and a short
    // read counts as a failure.
    if (::pread(exported.archive.file.get(), package.data(), package.size(), 0) != static_cast<ssize_t>(package.size())) {
      std::fprintf(stderr, "reading the export failed\n");
    }
  });

  int run = 0;
  std::unique_ptr<Install> second;
  const double import_s = best_of(
      [&] {
        auto r = second->svc->import_confirm(background(), package, {});
        // Two checks are needed, because the call can succeed as a whole and still count items
        // that failed.
        if (!r || r->failed != 0) std::fprintf(stderr, "import failed\n");
      },
      [&] {
        // Drops the old installation before the new one is built, so its database is closed first.
        // Each run then gets a new folder, second-0 to second-2, and always imports into an empty
        // database.
        second.reset();
        second = std::make_unique<Install>(dir / ("second-" + std::to_string(run++)));
      });
  const fs::path copy_target = dir / "copy";
  const double copy_s = best_of(
      [&] { must(packagefs::copy_dir(first.assets + "/skills", copy_target.string())); },
      [&] { fs::remove_all(copy_target); });
  // Shows how much of the import could be plain lookups. It reads from the first installation,
  // which the imports do not touch.
  const double reads_s = best_of([&] {
    for (int s = 0; s < 100; ++s) {
      auto found = first.skills->find_by_name(background(), "skill-" + std::to_string(s));
      if (!found) std::fprintf(stderr, "read failed\n");
    }
  });
  std::printf("team export (10 roles, 100 skills) %8.1f ms   (package %.1f KB)\n", export_s * 1e3,
              static_cast<double>(package.size()) / 1024);
  std::printf("team import into a fresh database  %8.1f ms\n", import_s * 1e3);
  // Here the measured time is on top, the reverse of the archive ratios: 60 ms against a 20 ms
  // copy prints 3.00, and lower is better.
  std::printf("  baseline copyDir of the skills   %8.1f ms   export ratio %.2f, import ratio %.2f\n", copy_s * 1e3,
              export_s / copy_s, import_s / copy_s);
  std::printf("  baseline 100 skill reads by name %8.1f ms\n", reads_s * 1e3);
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "orbana-bench-packages-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  bench_archives(dir / "archives");
  // Its installations are closed when it returns, so no database is open when the folder is
  // removed.
  bench_team(dir / "team");
  fs::remove_all(dir);
  return 0;
}
