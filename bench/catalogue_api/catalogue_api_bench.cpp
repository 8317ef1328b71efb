// Requests per second and 99th-percentile latency of the skill and command
// lists (pages of 100) under wrk on loopback, and uploads per second of a
// 5 MiB skill zip: the real router with its middleware, the real transport
// and worker pool, and the real catalogue handlers over a migrated SQLite
// file seeded with 1,000 skills and 1,000 commands whose content files
// (2 KiB each) lie in the commands folder.
//
// Baselines in the same run: a bare router on the same transport answering
// a fixed copy of each list's body, and for uploads a bare route that only
// parses the multipart form and answers 201.
//
//   bench_catalogue_api [seconds=5] [connections=64] [wrk threads=2] [uploads=40]
//
// Needs wrk on PATH (Debian package "wrk"). Prints figures only.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/command_handler.h"
#include "api/skill_handler.h"
#include "base/executor.h"
#include "base/uuid.h"
#include "common/migrated_sqlite.h"
#include "common/served.h"
#include "db/store.h"
#include "http/client.h"
#include "http/multipart.h"
#include "http/server.h"
#include "repo/agent_config_repository.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/skill_repository.h"
#include "service/command/service.h"
#include "service/packagefs/zip_writer.h"
#include "service/skill/service.h"
#include "common/http_fixture.h"
#include "common/wrk_runner.h"

namespace {

namespace fs = std::filesystem;
using namespace orbana;
using bench::Served;

// Ten times the page size the lists are asked for, so each request selects a page from a larger
// table.
constexpr int kSkills = 1000;
constexpr int kCommands = 1000;
constexpr std::size_t kContentSize = 2048;
// 5,242,880 - 4,096 = 5,238,784 bytes of noise; the 4 KiB left over are for SKILL.md and the
// archive's own records.
constexpr std::size_t kZipPayload = (5u << 20) - 4096;  // the archive itself is 5 MiB
constexpr std::int64_t kUploadLimit = 6 << 20;          // room for the form around it

// Ends the run with status 1 and the reason on stderr, apart from the figures on stdout.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_catalogue_api: %s\n", what.c_str());
  std::exit(1);
}

// Accepts any result with a truth value and error().message(), and leaves the value for the caller
// to use.
template <class R>
void check(const R& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
}

// Writes rows through the repositories and the content files by hand. A command's row and its file
// are tied together only by the name, so "command-7" needs "command-7.md" in the folder the
// service is given.
void seed(db::Database& d, const fs::path& commands_dir) {
  const db::BaseRepository base{d, "sqlite"};
  repo::SkillRepository skills(base);
  repo::CommandRepository commands(base);
  const std::string content(kContentSize, 'c');
  // Opening an output stream creates a file but not its folder, so the folder has to exist before
  // the loop below.
  fs::create_directories(commands_dir);
  auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kSkills; ++i) {
    model::Skill s;
    s.id = Uuid::random();
    s.name = "skill-" + std::to_string(i);
    s.description = "a skill for benchmarks";
    s.tags = std::vector<std::string>{"Go", "Docker"};
    s.source_type = "personal";
    s.supported_agents = std::vector<std::string>{"claude_code"};
    s.status = "active";
    // Moves the clock on by 1 ms and gives the result to both fields, so no two rows share a
    // creation time. The skills end 1,000 ms after the start and the commands carry on from there.
    s.created_at = s.updated_at = now += std::chrono::milliseconds(1);
    check(skills.create(background(), s), "skill");
  }
  for (int i = 0; i < kCommands; ++i) {
    model::Command c;
    c.id = Uuid::random();
    c.name = "command-" + std::to_string(i);
    c.description = "a command for benchmarks";
    c.created_at = c.updated_at = now += std::chrono::milliseconds(1);
    check(commands.create(background(), c), "command");
    // The temporary stream closes at the end of this statement, so each file is written out before
    // the next row is made.
    std::ofstream(commands_dir / (c.name + ".md"), std::ios::binary) << content;
  }
}

// Ends the run when no answer comes at all, but passes on any HTTP status for the caller to judge.
// Without a content type no such header is set.
http::ClientResponse request(const std::string& method, const std::string& url, std::string body = {},
                             std::string content_type = {}) {
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  if (!content_type.empty()) req.headers.set("Content-Type", content_type);
  req.timeout = std::chrono::seconds(60);
  auto r = http::fetch(req);
  if (!r) die(url + ": " + r.error().message());
  return std::move(*r);
}

// A skill archive of `payload` random (incompressible) bytes beside its SKILL.md.
std::string skill_zip(std::size_t payload) {
  // A fixed seed, so every run uploads the same noise. Each draw gives one byte, its lowest 8
  // bits.
  std::mt19937_64 rng(42);
  std::string noise(payload, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  packagefs::ZipWriter w;
  w.add_file("bench/SKILL.md", "# Bench\n");
  w.add_file("bench/data.bin", noise);
  // Finishing consumes the writer, so both files have to be added before it.
  auto bytes = std::move(w).finish();
  check(bytes, "zip");
  return *bytes;
}

// Builds the body by hand: each part opens with "--" and the boundary, and the last line ends with
// "--" as well. The boundary has to match the one in the content type that main sends. The archive
// goes in as raw bytes, zeros included, since std::string keeps its length.
std::string form(const std::string& name, const std::string& zip) {
  const std::string b = "bench-boundary";
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"directory_name\"\r\n\r\n" + name + "\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"skill.zip\"\r\n"
         "Content-Type: application/zip\r\n\r\n" +
         zip + "\r\n--" + b + "--\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  // The first three stay text because they go straight onto wrk's command line; only the number of
  // uploads is used as a number here.
  const std::string seconds = argc > 1 ? argv[1] : "5";
  const std::string connections = argc > 2 ? argv[2] : "64";
  const std::string wrk_threads = argc > 3 ? argv[3] : "2";
  const int uploads = argc > 4 ? std::atoi(argv[4]) : 40;

  char tmpl[] = "/tmp/orbana-catalogue-api-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("cannot create a temp folder");
  const fs::path dir = tmpl;
  auto database = bench::open_migrated_sqlite(dir, ORBANA_SOURCE_DIR);
  if (!database) die("database");
  const std::string assets = (dir / "assets").string();
  // Seeded before any server starts, so the list bodies fetched below already show the full
  // tables.
  seed(*database, assets + "/commands");

  const db::BaseRepository base{*database, "sqlite"};
  repo::SkillRepository skill_repo(base);
  repo::CommandRepository command_repo(base);
  repo::AgentConfigRepository agents(base);
  repo::AgentSkillBindingRepository agent_skills(base);
  repo::AgentCommandBindingRepository agent_commands(base);
  repo::CommandSkillBindingRepository command_skills(base);
  auto logger = std::shared_ptr<log::Logger>(bench::discarding_logger());
  skill::Service skill_svc({.skills = skill_repo, .agent_bindings = agent_skills, .agents = agents},
                           assets + "/skills", logger);
  command::Service command_svc({command_repo, agent_commands, agents, &command_skills, &skill_repo},
                               assets + "/commands", logger);
  OutsideSlots waits(OutsideSlots::Limits{});
  OutsideSlots slow(OutsideSlots::Limits{});
  api::SkillHandler skill_handler(skill_svc, assets + "/skills", kUploadLimit, waits, slow);
  api::CommandHandler command_handler(command_svc, assets + "/commands", 2 << 20);

  constexpr std::size_t kWorkers = 64;
  // Declared after the database, the services and the handlers that its routes call, so it is
  // destroyed before them.
  Served app;
  server::RouterSetup setup = bench::release_setup(dir / "web");
  // Runs while the router is being set up and adds both handlers' routes to the API group, which
  // the requests below reach under /api/v1.
  setup.mount_api = [&](http::RouteGroup& api) {
    skill_handler.register_routes(api);
    command_handler.register_routes(api);
  };
  // All routes are in place before the server starts to answer.
  check(server::setup_router(app.router, *logger, *database, setup), "routes");
  app.start(kWorkers);
  const std::string url = app.base + "/api/v1";

  const std::string skills_path = "/api/v1/skills?page_size=100";
  const std::string commands_path = "/api/v1/commands?page_size=100";
  // Taken from the running application, so the bare server can send back the very same bytes. The
  // difference between a pair of rates is then the work behind the answer, not its size.
  const std::string skills_body = request("GET", app.base + skills_path).body;
  const std::string commands_body = request("GET", app.base + commands_path).body;
  Served bare;
  bare.answer_fixed("GET", "/api/v1/skills", skills_body);
  bare.answer_fixed("GET", "/api/v1/commands", commands_body);
  // Answers 201 like a successful real upload, so time_uploads can apply one test to both servers.
  // A form that does not parse, or has no part named "file", gets 400; the parse result is tested
  // before it is used.
  bare.router.post("/api/v1/skills/upload", [](http::RequestContext& c) {
    auto f = http::parse_multipart(c.request());
    c.response().set_json(f && f->file("file") ? 201 : 400, Json::object());
  });
  // The same number of workers as the application, so the pair differs in what the handlers and
  // the middleware do.
  bare.start(kWorkers);

  std::printf("wrk %ss, %s connections, %s threads; each server: 2 I/O threads, %zu workers; %u cores\n",
              seconds.c_str(), connections.c_str(), wrk_threads.c_str(), kWorkers,
              std::thread::hardware_concurrency());
  std::printf("list bodies: skills %zu bytes, commands %zu bytes (100 rows each)\n", skills_body.size(),
              commands_body.size());

  struct Target {
    const char* name;
    std::string url;
    // The index in `targets` of the row to compare with, or -1 for a row that is itself a
    // baseline. It has to point to an earlier row, because the rates are collected in the same
    // order: row 3 compares with row 2.
    int baseline;
  };
  const Target targets[] = {
      {"bare GET /skills", bare.base + skills_path, -1},
      {"GET /skills (100)", app.base + skills_path, 0},
      {"bare GET /commands", bare.base + commands_path, -1},
      {"GET /commands (100, files)", app.base + commands_path, 2},
  };
  std::vector<double> rates;
  // One target at a time, so the two servers are not put under load together.
  for (const auto& t : targets) {
    const bench::WrkResult r =
        bench::run_wrk({"-t", wrk_threads, "-c", connections, "-d", seconds + "s", "--latency", t.url}, dir / "wrk.out");
    rates.push_back(r.requests_per_sec);
    std::string ratio;
    // A baseline that served nothing leaves the ratio blank instead of dividing by zero. Otherwise
    // 5,000 req/s against 20,000 prints as 0.25x with the baseline's name.
    if (t.baseline >= 0 && rates[static_cast<std::size_t>(t.baseline)] > 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2fx %s", r.requests_per_sec / rates[static_cast<std::size_t>(t.baseline)],
                    targets[t.baseline].name);
      ratio = buf;
    }
    std::printf("%-28s %8.0f req/s  p50 %-8s p99 %-8s %s %s\n", t.name, r.requests_per_sec, r.p50.c_str(),
                r.p99.c_str(), ratio.c_str(), r.errors.c_str());
  }

  // Uploads one after another: each a new skill with its folder written.
  const std::string zip = skill_zip(kZipPayload);
  const std::string content_type = "multipart/form-data; boundary=bench-boundary";
  // Sends the uploads one by one and returns how many went through per second. The form is put
  // together inside the timing, copying the archive each time, and this cost is the same for both
  // servers.
  auto time_uploads = [&](const std::string& base_url, const char* prefix) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < uploads; ++i) {
      // The prefix and the counter make a new directory name for each upload, from "up-0" to
      // "up-39" by default, so no upload meets a folder left by an earlier one.
      auto r = request("POST", base_url + "/api/v1/skills/upload", form(prefix + std::to_string(i), zip), content_type);
      // Any other status ends the run, so a rate is only ever printed for uploads that were all
      // accepted.
      if (r.status != 201) die("upload answered " + std::to_string(r.status) + ": " + r.body);
    }
    // The division is in floating point: 40 uploads in 2.5 s give 16.0 per second.
    return uploads / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  const double bare_rate = time_uploads(bare.base, "bare-");
  const double rate = time_uploads(app.base, "up-");
  std::printf("uploads of a %.2f MiB zip, one at a time: bare parse %.1f/s, upload %.1f/s (%.2fx bare)\n",
              static_cast<double>(zip.size()) / (1 << 20), bare_rate, rate, rate / bare_rate);

  // Both servers stop first, so no handler is left using the database when it closes; the folder
  // that holds its file goes last.
  bare.stop();
  app.stop();
  database->close();
  fs::remove_all(dir);
  return 0;
}
