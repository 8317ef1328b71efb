// What a post pays to learn whom it addresses, as the number of stored
// mention patterns grows: 0, 20,000 (100 roles of 200) and 100,000 (500
// roles of 200, what the records' own bounds would let in; the roads refuse
// past parser::kMaxMentionPatterns, the bench stores them behind the roads'
// back to show that a post's cost does not follow them).
//
//   cmake --build --preset release --target bench_mentions
//   taskset -c 2-7 build/release/bench/mentions/bench_mentions [seconds-per-figure]
//
// For each count, in a fresh migrated SQLite file: the rebuild (store read
// and snapshot build, what start-up and the periodic refresh pay), the
// change (one role updated through the registry: the snapshot built again
// from the inputs it keeps, what each role change pays), then posts per second
// through parser::Parser::parse (the road a post takes) for three posts: a
// one-line "hello", two line-start mentions, and a 20 KB reply with a
// fence, inline mentions and two line-start ones at its end. Beside it the
// same posts through a matcher built for each post from every pattern
// (what a post costs when the matcher is not shared). Printed: posts/s, then each count's ratio to the
// count 0 (1.0 = the post costs the same whatever is stored) and the
// per-post rebuild's ratio to the snapshot.
//
// Then a team package's import of 99 roles of 200 patterns each, its roles
// stored through the registry with real SQLite writes: as one change a role
// (a rebuild each, 99 in all: what an import paid before its roles went as
// one batch) against one batch (PatternRegistry::change_all: one rebuild),
// taking turns for three rounds, both into an empty store (the roles
// created) and over the same roles installed (updated, the store holding
// 19,800 patterns throughout); and over the same roles with writes that
// store nothing ("memory only": the registry's part alone). Printed:
// milliseconds per import, rebuilds, and the ratio of one by one to the
// batch.

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/migrated_sqlite.h"
#include "base/clock.h"
#include "common/must.h"
#include "parser/mention_parser.h"
#include "parser/pattern_registry.h"
#include "repo/agent_config_repository.h"

namespace fs = std::filesystem;
using namespace orbana;

namespace {

constexpr int kPatternsPerRole = 200;

std::string pattern(int role, int i) { return "@role" + std::to_string(role) + "-handle-" + std::to_string(i); }

std::string long_reply(int roles) {
  std::string text;
  for (int line = 1; text.size() < 19 * 1024; ++line) {
    if (line % 40 == 0) {
      text += "```\n@role1-handle-1 inside a fence\nsome code();\n```\n";
    } else if (line % 7 == 0) {
      text += "Step " + std::to_string(line) + " done; I'll ask @role2-handle-3 to review later.\n";
    } else {
      text += "Step " + std::to_string(line) + ": the service now validates every field before it writes the row.\n";
    }
  }
  text += roles > 0 ? "\n" + pattern(roles - 1, 7) + " please build the login\n  " + pattern(0, 199) + " please review\n"
                    : "\n@nobody please build the login\n";
  return text;
}

// Calls per second of `call`, run for about `seconds`.
double per_second(double seconds, const std::function<void()>& call) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  long n = 0;
  double spent = 0;
  while (spent < seconds) {
    for (int i = 0; i < 16; ++i) call();
    n += 16;
    spent = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return static_cast<double>(n) / spent;
}

// A migrated SQLite file in a folder of its own, removed with it.
struct Scratch {
  Scratch() : dir(make_dir()), db(open(dir)) {}
  ~Scratch() {
    db->close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static fs::path make_dir() {
    char tmpl[] = "/tmp/orbana-bench-mentions-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return tmpl;
  }
  static std::unique_ptr<db::Database> open(const fs::path& dir) {
    auto db = bench::open_migrated_sqlite(dir, ORBANA_SOURCE_DIR);
    if (!db) std::exit(1);
    return db;
  }

  fs::path dir;
  std::unique_ptr<db::Database> db;
  db::BaseRepository base{*db, "sqlite"};
  repo::AgentConfigRepository configs{base};
};

struct Post {
  const char* name;
  std::string text;
};

struct Figures {
  int patterns = 0;
  double rebuild_ms = 0;
  double change_ms = 0;
  std::vector<double> snapshot;   // posts/s per post
  std::vector<double> per_post;  // posts/s, a matcher built per post
};

Figures measure(int patterns, double seconds) {
  Scratch scratch;
  auto& db = scratch.db;
  repo::AgentConfigRepository& configs = scratch.configs;
  bench::must(db->exec(background(), "DELETE FROM agent_configs"), "clear agent configs");
  const int roles = patterns / kPatternsPerRole;
  model::AgentRoleConfig first;
  for (int r = 0; r < roles; ++r) {
    model::AgentRoleConfig c;
    c.id = Uuid::random();
    c.name = "Role " + std::to_string(r);
    c.role = "developer";
    c.mention_patterns.emplace();
    for (int i = 0; i < kPatternsPerRole; ++i) c.mention_patterns->push_back(pattern(r, i));
    c.created_at = c.updated_at = Clock::system().now();
    bench::must(configs.create(background(), c), "create role");
    if (r == 0) first = c;
  }

  parser::PatternRegistry registry(configs);
  Figures f;
  f.patterns = patterns;
  const auto start = std::chrono::steady_clock::now();
  const int rebuilds = 3;
  for (int i = 0; i < rebuilds; ++i) bench::must(registry.refresh(background()), "rebuild");
  f.rebuild_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / rebuilds;
  if (roles > 0) {
    const auto change = parser::PatternRegistry::Change::put(first);
    const auto changed = std::chrono::steady_clock::now();
    for (int i = 0; i < rebuilds; ++i) bench::must(registry.change(background(), change, [] { return Status{}; }), "change");
    f.change_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - changed).count() / rebuilds;
  }

  parser::Parser parser(registry);
  const std::vector<Post> posts = {
      {"hello", "hello"},
      {"two mentions", roles > 0 ? pattern(0, 5) + " and\n" + pattern(roles - 1, 150) + ", please" : "@a\n@b"},
      {"20 KB reply", long_reply(roles)},
  };
  const std::size_t want = roles > 0 ? 2 : 0;
  for (const Post& p : posts) {
    const auto ids = parser.parse(background(), p.text, "");
    if (!ids || (p.text != "hello" && ids->size() != want)) {
      std::fprintf(stderr, "%s: the post's mentions were not found\n", p.name);
      std::exit(1);
    }
    f.snapshot.push_back(per_second(seconds, [&] {
      auto got = parser.parse(background(), p.text, "");
      if (!got) std::exit(1);
    }));
    // The matcher built per post from every pattern.
    f.per_post.push_back(per_second(seconds / 4, [&] {
      std::vector<parser::MentionPattern> all;
      for (auto& e : registry.snapshot()->entries()) all.push_back({std::move(e.pattern), {}, std::move(e.agent_ids)});
      auto got = parser::parse_a2a_mentions(p.text, "", all);
      (void)got;
    }));
  }
  return f;
}

constexpr int kPackageRoles = 99;

struct ImportFigures {
  const char* name;
  std::vector<double> one_by_one_ms;
  std::vector<double> batch_ms;
  std::uint64_t one_by_one_builds = 0;
  std::uint64_t batch_builds = 0;
};

// `stored`: the writes go to the store; else they store nothing and only
// the registry's own cost is left.
ImportFigures measure_import(bool over_installed, bool stored, int rounds) {
  Scratch scratch;
  auto& db = scratch.db;
  repo::AgentConfigRepository& configs = scratch.configs;
  std::vector<model::AgentRoleConfig> package;
  for (int r = 0; r < kPackageRoles; ++r) {
    model::AgentRoleConfig c;
    c.id = Uuid::random();
    c.name = "Packaged " + std::to_string(r);
    c.role = "developer";
    c.mention_patterns.emplace();
    for (int i = 0; i < kPatternsPerRole; ++i) c.mention_patterns->push_back(pattern(r, i));
    c.created_at = c.updated_at = Clock::system().now();
    package.push_back(std::move(c));
  }
  parser::PatternRegistry registry(configs);
  // The store as the import finds it: empty, or with the package installed.
  const auto reset = [&] {
    bench::must(db->exec(background(), "DELETE FROM agent_configs"), "clear agent configs");
    bench::must(db->exec(background(), "DELETE FROM removed_agent_roles"), "clear removed roles");
    if (over_installed) {
      for (const auto& c : package) bench::must(configs.create(background(), c), "install role");
    }
    bench::must(registry.refresh(background()), "read the store");
  };
  const auto write = [&](model::AgentRoleConfig& c) -> Status {
    if (!stored) return {};
    return over_installed ? configs.update(background(), c) : configs.create(background(), c);
  };
  const auto timed = [](const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  ImportFigures f;
  f.name = !stored ? "memory only" : over_installed ? "over itself" : "fresh";
  for (int round = 0; round < rounds; ++round) {
    reset();
    auto builds = registry.builds();
    f.one_by_one_ms.push_back(timed([&] {
      for (auto& c : package) {
        bench::must(registry.change(background(), parser::PatternRegistry::Change::put(c), [&] { return write(c); }),
                    "one change");
      }
    }));
    f.one_by_one_builds = registry.builds() - builds;
    reset();
    builds = registry.builds();
    f.batch_ms.push_back(timed([&] {
      std::vector<parser::PatternRegistry::Write> writes;
      for (auto& c : package) writes.push_back({parser::PatternRegistry::Change::put(c), [&] { return write(c); }});
      auto done = registry.change_all(background(), std::move(writes));
      bench::must(done, "the batch");
      for (const Status& st : *done) bench::must(st, "a write of the batch");
    }));
    f.batch_builds = registry.builds() - builds;
  }
  if (stored && registry.snapshot()->pattern_entries() != static_cast<std::size_t>(kPackageRoles * kPatternsPerRole)) {
    std::fprintf(stderr, "the batch left %zu patterns\n", registry.snapshot()->pattern_entries());
    std::exit(1);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const char* names[] = {"hello", "two mentions", "20 KB reply"};
  std::vector<Figures> all;
  for (const int n : {0, 20'000, 100'000}) all.push_back(measure(n, seconds));

  std::printf("%-9s %11s %10s | %-14s %14s %10s | %14s %10s\n", "patterns", "rebuild ms", "change ms", "post",
              "snapshot /s", "vs 0", "per-post /s", "snap/pp");
  for (const Figures& f : all) {
    for (std::size_t i = 0; i < f.snapshot.size(); ++i) {
      std::printf("%-9d %11.1f %10.1f | %-14s %14.0f %10.2f | %14.0f %10.1f\n", f.patterns, f.rebuild_ms, f.change_ms,
                  names[i],
                  f.snapshot[i], f.snapshot[i] / all[0].snapshot[i], f.per_post[i], f.snapshot[i] / f.per_post[i]);
    }
  }

  std::printf("\n%d-role package of %d patterns a role, written through the registry\n", kPackageRoles,
              kPatternsPerRole);
  std::printf("%-12s %5s %16s %9s %12s %9s %10s\n", "import", "round", "one by one ms", "rebuilds", "batch ms",
              "rebuilds", "ratio");
  const std::pair<bool, bool> kinds[] = {{false, true}, {true, true}, {true, false}};
  for (const auto& [over, stored] : kinds) {
    const ImportFigures f = measure_import(over, stored, 3);
    for (std::size_t r = 0; r < f.batch_ms.size(); ++r) {
      std::printf("%-12s %5zu %16.1f %9llu %12.1f %9llu %10.1f\n", f.name, r + 1, f.one_by_one_ms[r],
                  static_cast<unsigned long long>(f.one_by_one_builds), f.batch_ms[r],
                  static_cast<unsigned long long>(f.batch_builds), f.one_by_one_ms[r] / f.batch_ms[r]);
    }
  }
  return 0;
}
