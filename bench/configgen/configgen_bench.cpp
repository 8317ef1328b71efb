// Figures for configuration generation, each beside a baseline measured in
// the same run on the same data:
//  - one role bound to 50 skills of 20 files (ms, files/s), against copyDir
//    of the same 50 skill folders without flushing each file;
//  - a batch of 20 roles (5 skills, 2 commands and a rule each) through the
//    batch generation of the agent roles with its 5 workers (ms), against
//    the same 20 generations one after another.
// Figures only; nothing here passes or fails.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/config_gen_bridge.h"
#include "common/migrated_sqlite.h"
#include "common/must.h"
#include "log/logger.h"
#include "repo/agent_config_repository.h"
#include "repo/base_agent_repository.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/project_repository.h"
#include "repo/rule_repository.h"
#include "repo/secret_box.h"
#include "repo/settings_repository.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"
#include "service/agent/config_service.h"
#include "service/configgen/service.h"
#include "service/packagefs/copy.h"

namespace {

namespace fs = std::filesystem;
using namespace orbana;
using SteadyClock = std::chrono::steady_clock;

constexpr int kRuns = 3;

// Returns the shortest wall time, in seconds, of kRuns calls: runs of 0.9, 0.5 and 0.6 s give 0.5.
// The work is called again on whatever the previous call left behind, so it must be repeatable.
double best_of(const std::function<void()>& work) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = SteadyClock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(SteadyClock::now() - t0).count());
  }
  return best;
}

// Parent folders are made first because an ofstream does not create them. The temporary stream is
// closed at the end of the statement, so the file is complete on return.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A throwaway install: a migrated database, the repositories over it, the asset folders and a
// generation service wired to both. Callers must test db before using anything else.
struct Install {
  explicit Install(const fs::path& dir) : root(dir), assets(dir / "assets") {
    fs::create_directories(dir);
    db = bench::open_migrated_sqlite(dir, ORBANA_SOURCE_DIR);
    // Stops with every optional still empty; dereferencing one of them afterwards would be
    // undefined behaviour.
    if (!db) return;
    const db::BaseRepository b{*db, "sqlite"};
    projects.emplace(b);
    agents.emplace(b);
    base_agents.emplace(b, secrets);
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
    for (const auto& [type, folder] : {std::pair{"claude_code", ".claude"}, std::pair{"open_code", ".opencode"}}) {
      agent::PluginMeta meta;
      meta.type = type;
      meta.config_dir = folder;
      registry.register_plugin(meta);
    }
    // The logger gets an empty list of outputs, so log writing stays out of the timings.
    auto logger = std::make_shared<log::Logger>(log::Level::Error, std::vector<log::Output>{}, nullptr);
    // Dereferences the repositories, so it must come after every emplace above. The folder paths
    // have to match those that add_skill and add_markdown write to, or the rows would have no
    // files behind them.
    svc.emplace(configgen::Repos{*projects, *agents, *skills, *agent_skills, *subagents, *agent_subagents, *commands,
                                 *rules, *agent_commands, *agent_rules, *command_skills, *subagent_skills, *settings,
                                 *agent_settings},
                configgen::Folders{(assets / "commands").string(), (assets / "rules").string(),
                                   (dir / "configs").string()},
                configgen::Downloader((assets / "skills").string(), (assets / "subagents").string(), logger), logger,
                registry);
  }
  // The service goes first because it was built over repositories that use the database. Left to
  // the member destructors, it would still exist when close() runs.
  ~Install() {
    svc.reset();
    if (db) db->close();
  }

  Uuid add_role(const std::string& name) {
    model::AgentRoleConfig c;
    c.id = Uuid::random();
    c.name = name;
    c.role = "developer";
    c.created_at = c.updated_at = std::chrono::system_clock::now();
    bench::must(agents->create(background(), c), "create role");
    return c.id;
  }
  // A skill row and its folder of `files` files of about 4 KiB.
  Uuid add_skill(const std::string& name, int files) {
    model::Skill s;
    s.id = Uuid::random();
    s.name = name;
    s.source_type = "personal";
    s.status = "active";
    s.created_at = s.updated_at = std::chrono::system_clock::now();
    bench::must(skills->create(background(), s), "create skill");
    for (int f = 0; f < files; ++f) {
      // Spreads the files over part0 to part3. With 20 files each folder gets five; file 7 becomes
      // part3/f7.md, holding 4096 times the letter h.
      write_file(assets / "skills" / name / ("part" + std::to_string(f % 4)) / ("f" + std::to_string(f) + ".md"),
                 std::string(4096, static_cast<char>('a' + f % 26)));
    }
    return s.id;
  }
  // Row has to be named by the caller, while Repo is deduced. The kind is both the label given to
  // must and the asset subfolder, so it has to be one of the folder names handed to the service,
  // such as "commands" or "rules".
  template <class Row, class Repo>
  Uuid add_markdown(const Repo& repo, const char* kind, const std::string& name) {
    Row r;
    r.id = Uuid::random();
    r.name = name;
    r.created_at = r.updated_at = std::chrono::system_clock::now();
    bench::must(repo.create(background(), r), kind);
    write_file(assets / kind / (name + ".md"), "# " + name + "\n");
    return r.id;
  }
  template <class Binding, class Repo>
  void bind(const Repo& repo, const Uuid& owner, const Uuid& target) {
    // Filled by position: owner and target are both Uuid, so swapping them would still compile.
    bench::must(repo.create(background(), Binding{Uuid::random(), owner, target, std::chrono::system_clock::now()}),
                "bind");
  }

  fs::path root;
  fs::path assets;
  // Declared ahead of base_agents, which is built with it, so it is destroyed later.
  repo::SecretBox secrets{repo::SecretBox::Key{}};
  std::unique_ptr<db::Database> db;
  // The repositories are optional because the database they need is only opened in the
  // constructor's body.
  std::optional<repo::ProjectRepository> projects;
  std::optional<repo::AgentConfigRepository> agents;
  std::optional<repo::BaseAgentRepository> base_agents;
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
  agent::AdapterRegistry registry;
  std::optional<configgen::Service> svc;
};

// Prepares 50 skills of 20 files, 1000 files in all, before any timing starts, then times
// generation and the plain copy over the same skills folder. Prints nothing if the database could
// not be opened.
void bench_one_role(const fs::path& dir) {
  Install in(dir);
  if (!in.db) return;
  constexpr int kSkills = 50, kFiles = 20;
  const Uuid role = in.add_role("big");
  for (int s = 0; s < kSkills; ++s) {
    in.bind<model::AgentSkillBinding>(*in.agent_skills, role, in.add_skill("skill-" + std::to_string(s), kFiles));
  }
  std::int64_t copied = 0;
  const double gen_s = best_of([&] {
    auto r = in.svc->generate_agent_config(background(),
                                           {.agent_role_id = role, .base_agent_type = "claude_code",
                                            .clean_existing = true});
    // Keeps the count of the last run only; -1 marks a failed generation in the printed line.
    copied = r ? r->skills_count : -1;
  });
  const fs::path plain = dir / "plain-copy";
  const double copy_s = best_of([&] {
    // Clears the previous run's copy so that each run writes to a fresh folder. The removal is
    // inside the timed work and counts towards copy_s.
    fs::remove_all(plain);
    bench::must(packagefs::copy_dir((in.assets / "skills").string(), plain.string()), "plain copy");
  });
  // A double, so the rates below divide in floating point: 1000 files in 0.5 s print as 500.0 ms
  // and 2000 files/s.
  const double files = kSkills * kFiles;
  std::printf("one role, %d skills x %d files   %8.1f ms   %8.0f files/s   (%lld skills copied)\n", kSkills, kFiles,
              gen_s * 1e3, files / gen_s, static_cast<long long>(copied));
  // A ratio above 1 means generation took longer than the copy: 0.5 s against 0.2 s prints 2.50.
  std::printf("  baseline copyDir without flushes   %8.1f ms   %8.0f files/s   ratio %.2f\n", copy_s * 1e3,
              files / copy_s, gen_s / copy_s);
}

// Builds 20 roles with their own assets, 100 skills of 10 files, 40 commands and 20 rules in
// total, then times the batch and the serial loop on the same install.
void bench_batch(const fs::path& dir) {
  Install in(dir);
  if (!in.db) return;
  constexpr int kRoles = 20;
  std::vector<Uuid> roles;
  for (int r = 0; r < kRoles; ++r) {
    const Uuid role = in.add_role("role-" + std::to_string(r));
    roles.push_back(role);
    for (int s = 0; s < 5; ++s) {
      in.bind<model::AgentSkillBinding>(*in.agent_skills, role,
                                        in.add_skill("s" + std::to_string(r) + "-" + std::to_string(s), 10));
    }
    for (int c = 0; c < 2; ++c) {
      in.bind<model::AgentCommandBinding>(
          *in.agent_commands, role,
          in.add_markdown<model::Command>(*in.commands, "commands", "c" + std::to_string(r) + "-" + std::to_string(c)));
    }
    in.bind<model::AgentRuleBinding>(*in.agent_rules, role,
                                     in.add_markdown<model::Rule>(*in.rules, "rules", "r" + std::to_string(r)));
  }
  agent::ConfigService config_svc(*in.agents, *in.base_agents, in.registry);
  // The callback holds config_svc by reference, yet in.svc outlives it, as locals are destroyed in
  // reverse order. No generation may run after config_svc is gone.
  in.svc->set_cache_invalidate_callback([&](const Uuid& id) { config_svc.invalidate_cache(id); });
  // Both measurements go through this bridge, so they differ in how the calls are scheduled and
  // not in the generation they reach.
  server::ConfigGenBridge bridge(*in.svc);
  std::int64_t ok = 0;
  const double batch_s = best_of([&] {
    // Holds the successes of the last run; below 20, the batch time covers failed roles too.
    ok = config_svc.batch_generate_config(background(), roles, "claude_code", bridge).success;
  });
  const double serial_s = best_of([&] {
    for (const auto& id : roles) bench::must(bridge.generate_agent_config(background(), id, "claude_code"), "generate");
  });
  std::printf("batch of %d roles (5 workers)      %8.1f ms   (%lld succeeded)\n", kRoles, batch_s * 1e3,
              static_cast<long long>(ok));
  // Serial time over batch time: 2.0 s against 0.5 s prints 4.00.
  std::printf("  baseline one after another         %8.1f ms   speed-up %.2f\n", serial_s * 1e3, serial_s / batch_s);
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "orbana-bench-configgen-XXXXXX").string();
  // mkdtemp overwrites the trailing X characters in place, so it needs the string's own writable
  // buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  // Each benchmark gets its own subfolder, so neither database nor assets carry over.
  bench_one_role(dir / "one");
  bench_batch(dir / "batch");
  // Both installs were locals of the calls above, so their databases are closed before the folder
  // goes.
  fs::remove_all(dir);
  return 0;
}
