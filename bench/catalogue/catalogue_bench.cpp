// Figures for the asset catalogue, each beside a baseline measured in the
// same run on the same data:
//  - command List of a 100-command page with content files (pages/s),
//    against the repository's page alone (no files);
//  - an "api" registry sync of 1,000 remote skills from a loopback peer
//    (skills/s), against fetching and decoding the same answer alone;
//  - one UseCountUpdater::update_all over 1,000 projects x 5 roles x 10
//    skills (ms), against the same reads without the writes.
// Figures only; nothing here passes or fails.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/executor.h"
#include "base/json.h"
#include "base/timer.h"
#include "base/uuid.h"
#include "common/migrated_sqlite.h"
#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
#include "log/logger.h"
#include "repo/agent_config_repository.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/project_repository.h"
#include "repo/secret_box.h"
#include "repo/skill_registry_repository.h"
#include "repo/skill_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/command/service.h"
#include "service/skill/registry_service.h"
#include "service/skill/use_count_updater.h"

namespace {

namespace fs = std::filesystem;
using namespace orbana;
using Clock = std::chrono::steady_clock;

// Reports on stderr, which leaves stdout to the figures, and exits with status 1. Since it never
// returns, code after a check can use the value without a branch for failure.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_catalogue: %s\n", what.c_str());
  std::exit(1);
}

// Takes any result that tests false on failure and has error().message(), so database, service and
// HTTP results share it. The message is built only on failure, so a check inside a timed loop
// costs little more than a test.
template <class R>
void check(const R& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
}

// Seconds per call of `fn`, the median of `rounds` rounds of `calls` calls.
double seconds_per_call(int rounds, int calls, const std::function<void()>& fn) {
  // Each entry is one round's mean over its calls. The median of these keeps a single disturbed
  // round from moving the figure.
  std::vector<double> per;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) fn();
    per.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / calls);
  }
  std::sort(per.begin(), per.end());
  // With 5 rounds this is index 2, the third smallest; with 3 it is index 1. An even number of
  // rounds gives the upper of the two middle values, and `rounds` must be at least 1 for there to
  // be an element to read.
  return per[per.size() / 2];
}

void exec(db::Database& d, std::string_view sql) { check(d.exec(background(), sql), "exec"); }

// Creates its commands through the service and then times one and the same query through the
// service and through the repository beneath it. The ratio is therefore what the service adds to
// the rows.
void bench_command_list(db::Database& d, const fs::path& assets, const std::shared_ptr<log::Logger>& logger) {
  const db::BaseRepository base{d, "sqlite"};
  repo::CommandRepository commands(base);
  repo::AgentCommandBindingRepository agent_commands(base);
  repo::AgentConfigRepository agents(base);
  command::Service svc({commands, agent_commands, agents}, (assets / "commands").string(), logger);
  const std::string body(2048, 'x');  // a typical command file
  // As many commands as the page size set below, so that page 1 comes back full.
  for (int i = 0; i < 100; ++i) {
    check(svc.create(background(), {.name = "cmd-" + std::to_string(i), .description = "d", .content = body}),
          "create command");
  }
  model::CommandListQuery q;
  q.page = 1;
  q.page_size = 100;
  const double with_files = seconds_per_call(5, 200, [&] { check(svc.list(background(), q), "list"); });
  const double rows_only = seconds_per_call(5, 200, [&] { check(commands.list(background(), q), "list"); });
  // The timings are seconds per page, so 1/x gives pages per second: 0.002 s with files and 0.0005
  // s for the rows would print 500, 2000 and a ratio of 4.00.
  std::printf("command List, 100 per page with 2 KiB files: %8.0f pages/s  (rows alone %8.0f pages/s, ratio %.2f)\n",
              1 / with_files, 1 / rows_only, with_files / rows_only);
}

// The peer runs in this process, on a pool of its own, so the cost of serving the answer is part
// of both the sync and the fetch timings.
void bench_registry_sync(db::Database& d) {
  Json skills = Json::array();
  for (int i = 0; i < 1000; ++i) {
    skills.push_back(Json{{"name", "remote-" + std::to_string(i)},
                          {"description", std::string(200, 'd')},
                          {"tags", Json::array({"Go", "Testing"})},
                          {"supported_agents", Json::array({"claude_code"})},
                          {"version", "1.0.0"}});
  }
  // Serialised once, before any timing, so the peer's handler only hands out a finished string.
  // The handler refers to it, so it has to outlive the server declared below.
  const std::string answer = dump_json(Json{{"skills", skills}});

  // Declared before the server because the server's dispatch function refers to it and submits
  // every handler to it.
  TaskPool pool(4, "bench-peer");
  http::Router router;
  router.get("/skills.json", [&](http::RequestContext& c) { c.response().set_data(200, "application/json", answer); });
  http::Server server(router, {.dispatch = [&pool](std::function<void()> fn) { return pool.submit(std::move(fn)); }});
  // Port 0 lets the system pick a free port, so the URL can only be put together after listening
  // has succeeded.
  check(server.listen("127.0.0.1", 0), "listen");
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/skills.json";

  repo::SecretBox::Key key{};
  repo::SecretBox box(key);
  const db::BaseRepository base{d, "sqlite"};
  repo::SkillRegistryRepository registries(base, box);
  repo::SkillRepository skill_repo(base);
  skill::RegistryService svc(registries, skill_repo);
  auto reg = svc.create(background(), {.name = "bench", .type = "api", .url = url});
  check(reg, "create registry");

  // Syncs the same registry each time it is called. The outcome carries its error as a member
  // instead of being a result itself, so it is tested by hand and not through check.
  auto timed_sync = [&] {
    const auto t0 = Clock::now();
    auto out = svc.sync(background(), reg->id);
    if (out.error) die("sync: " + out.error->message());
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  // The order gives the two figures their meaning: the first sync meets none of the remote skills,
  // the second meets all of them. Adding can happen only once per database, which is why these are
  // single timings and not medians.
  const double first = timed_sync();   // 1,000 inserts
  const double second = timed_sync();  // 1,000 updates
  const double fetch = seconds_per_call(5, 10, [&] {
    http::ClientRequest req;
    req.url = url;
    auto r = http::fetch(req);
    check(r, "fetch");
    check(parse_json(r->body), "decode");
  });
  // Each timing covers the whole answer of 1,000 skills. A first sync of 0.05 s against a fetch of
  // 0.005 s would print 20000 and 200000 skills/s and a ratio of 10.0.
  std::printf("api registry sync of 1,000 skills: adding %8.0f skills/s, updating %8.0f skills/s  "
              "(fetch and decode alone %8.0f skills/s; ratios %.1f, %.1f)\n",
              1000 / first, 1000 / second, 1000 / fetch, first / fetch, second / fetch);
  // The server stops before the pool, since its requests are run by that pool.
  server.shutdown(std::chrono::seconds(1));
  pool.shutdown();
}

// Seeds projects, templates, roles and bindings, then times the updater against a loop that makes
// the same lookups by hand.
void bench_use_counts(db::Database& d, const std::shared_ptr<log::Logger>& logger) {
  // These make 50,000 bindings spread over 2,000 skills, about 25 for each skill.
  constexpr int kProjects = 1000, kRoles = 5, kSkillsPerRole = 10, kSkills = 2000;
  // The fixed seed repeats the same sequence of skill positions in every run, although the ids
  // themselves are new each time.
  std::mt19937 rng(42);
  std::vector<std::string> skill_ids;
  // One transaction around all the seeding, closed by the COMMIT below; otherwise SQLite would
  // commit each insert on its own, which takes far longer.
  exec(d, "BEGIN");
  for (int i = 0; i < kSkills; ++i) {
    skill_ids.push_back(new_id());
    check(d.exec(background(),
                 "INSERT INTO skills (id, name, description, tags, source_type, supported_agents, use_count, status, "
                 "is_public, created_at, updated_at) VALUES (?, ?, '', '[]', 'personal', '[]', 0, 'active', 1, ?, ?)",
                 skill_ids.back(), "bench-skill-" + std::to_string(i), std::chrono::system_clock::now(),
                 std::chrono::system_clock::now()),
          "insert skill");
  }
  const db::BaseRepository base{d, "sqlite"};
  repo::WorkflowTemplateRepository templates(base);
  repo::ProjectRepository projects(base);
  repo::AgentSkillBindingRepository bindings(base);
  for (int p = 0; p < kProjects; ++p) {
    Json roles = Json::array();
    for (int r = 0; r < kRoles; ++r) {
      // A role is only an id here. It goes into the template's list as text and into the bindings
      // as their role, and that shared id is what leads from a project to its skills.
      const Uuid role = Uuid::random();
      roles.push_back(role.to_string());
      for (int s = 0; s < kSkillsPerRole; ++s) {
        const Uuid skill = Uuid::parse(skill_ids[rng() % kSkills]).value();
        check(bindings.create(background(), {Uuid::random(), role, skill, std::chrono::system_clock::now()}), "bind");
      }
    }
    // Each project gets a template of its own, so a recount has 1,000 different role lists to look
    // up.
    model::WorkflowTemplate t;
    t.id = Uuid::random();
    t.name = "team-" + std::to_string(p);
    t.agent_ids = dump_json(roles);
    check(templates.create(background(), t), "template");
    model::Project proj;
    proj.id = Uuid::random();
    proj.name = "project-" + std::to_string(p);
    proj.workflow_template_id = t.id;
    check(projects.create(background(), proj), "project");
  }
  exec(d, "COMMIT");

  repo::SkillRepository skill_repo(base);
  repo::WorkflowTemplateRepository template_repo(base);
  TimerService timers;
  skill::UseCountUpdater updater(skill_repo, projects, bindings, timers);
  updater.set_logger(logger);
  // Answers the updater's question for a template's roles straight from the template repository.
  // The baseline below calls the same object, so both sides pay the same for this step.
  struct TemplateIds final : skill::AgentIdSource {
    const repo::WorkflowTemplateRepository& repo;
    explicit TemplateIds(const repo::WorkflowTemplateRepository& r) : repo(r) {}
    Result<std::vector<Uuid>> get_agent_ids(const ContextPtr& ctx, const Uuid& id) const override {
      auto t = repo.find_by_id(ctx, id);
      if (!t) return tl::unexpected(t.error());
      std::vector<Uuid> out;
      // A template without a list counts as one with no roles. The text has to be a JSON array of
      // valid ids, as the seeding writes it.
      for (const auto& e : Json::parse(t->agent_ids.value_or("[]"))) out.push_back(Uuid::parse(e.get<std::string>()).value());
      return out;
    }
  } ids(template_repo);
  // Handed over as a pointer, so `ids` has to stay alive while update_all runs.
  updater.set_workflow_service(&ids);

  const double recount = seconds_per_call(3, 1, [&] { updater.update_all(background()); });
  // One round reads the project list once, then 1,000 templates and the bindings of 5,000 roles.
  // The template id is dereferenced without a test because every project seeded above has one.
  const double reads = seconds_per_call(3, 1, [&] {
    auto all = projects.list_all(background());
    check(all, "projects");
    for (const auto& p : *all) {
      auto roles = ids.get_agent_ids(background(), *p.workflow_template_id);
      check(roles, "roles");
      for (const auto& r : *roles) check(bindings.find_by_agent_role_id(background(), r), "bindings");
    }
  });
  std::printf("use-count recount, %d projects x %d roles x %d skills: %8.1f ms  (reads alone %8.1f ms, ratio %.2f)\n",
              kProjects, kRoles, kSkillsPerRole, recount * 1000, reads * 1000, recount / reads);
}

}  // namespace

int main() {
  // mkdtemp replaces the X's in place, so the string must be writable and the path is taken from
  // it only afterwards.
  std::string tmpl = (fs::temp_directory_path() / "orbana-bench-catalogue-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot create a temp folder");
  const fs::path dir = tmpl;
  auto d = bench::open_migrated_sqlite(dir, ORBANA_SOURCE_DIR);
  if (!d) die("no database");
  auto logger = std::make_shared<log::Logger>(log::Level::Error, std::vector<log::Output>{}, nullptr);

  // The three share one database and run in this order, so the recount works on a skills table
  // that also holds the 1,000 skills the sync added.
  bench_command_list(*d, dir / "assets", logger);
  bench_registry_sync(*d);
  bench_use_counts(*d, logger);

  // Closed before the folder goes, so that SQLite's files are no longer open when they are
  // deleted. The error code keeps a failed removal from throwing once the figures are printed.
  d->close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
