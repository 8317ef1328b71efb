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

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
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
  char tmpl[] = "/tmp/orbana-bench-mentions-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const fs::path dir = tmpl;
  auto db = bench::open_migrated_sqlite(dir, ORBANA_SOURCE_DIR);
  if (!db) std::exit(1);
  db::BaseRepository base{*db, "sqlite"};
  repo::AgentConfigRepository configs(base);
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
  db->close();
  std::error_code ec;
  fs::remove_all(dir, ec);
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
  return 0;
}
