#include "service/configgen/login_keeper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/test_wait.h"

namespace orbana::configgen {
namespace {

namespace fs = std::filesystem;
using testing_support::eventually;

std::string login_text(const std::string& access, const std::string& refresh, std::optional<std::int64_t> expires) {
  Json oauth{{"accessToken", access}, {"refreshToken", refresh}, {"scopes", Json::array({"user:inference"})}};
  if (expires) oauth["expiresAt"] = *expires;
  return dump_json(Json{{"claudeAiOauth", oauth}});
}

// Expiries in the tests' future, so no run waits for a refresh.
std::int64_t later(std::int64_t ms) { return 4'000'000'000'000 + ms; }

TEST(BetterLogin, DecidesByTokensAndExpiryNeverByWhichCameLast) {
  struct Case {
    const char* name;
    std::string written;
    std::string current;
    bool replaces;
  };
  const Case cases[] = {
      {"an emptied login never replaces one with tokens", login_text("", "", 0), login_text("a1", "r1", 1000), false},
      {"a login with no oauth part holds no tokens", R"({"mcpOAuth":{}})", login_text("a1", "r1", 1000), false},
      {"a later expiry wins", login_text("a2", "r2", 2000), login_text("a1", "r1", 1000), true},
      {"an earlier expiry loses though written last", login_text("a2", "r2", 1000), login_text("a1", "r1", 2000), false},
      {"the same expiry is no news", login_text("a2", "r2", 1000), login_text("a1", "r1", 1000), false},
      {"any login with tokens replaces none", login_text("a2", "r2", 1000), "", true},
      {"any login with tokens replaces an emptied one", login_text("a2", "r2", 1000), login_text("", "", 0), true},
      {"a login that says its expiry beats one that does not", login_text("a2", "r2", 1000),
       login_text("a1", "r1", std::nullopt), true},
      {"a login that does not say loses to one that does", login_text("a2", "r2", std::nullopt),
       login_text("a1", "r1", 1000), false},
      {"without expiries another token is a refresh", login_text("a2", "", std::nullopt),
       login_text("a1", "", std::nullopt), true},
      {"without expiries the same token is no news", login_text("a1", "", std::nullopt),
       login_text("a1", "", std::nullopt), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(better_login(OAuthLogin::parse(c.written), OAuthLogin::parse(c.current)), c.replaces) << c.name;
  }
}

class LoginKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("keeper-" + std::to_string(::getpid()) + "-" + std::to_string(++made_));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    person_ = (root_ / "home" / ".credentials.json").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  // A generation linking the person's login, as generation writes it.
  std::string generation(const std::string& name) {
    const fs::path g = root_ / name;
    fs::create_directories(g);
    fs::create_symlink(person_, g / ".credentials.json");
    return g.string();
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // As the Claude CLI refreshes: a new file renamed over the link.
  static void cli_writes(const std::string& generation, const std::string& text) {
    const std::string login = generation + "/.credentials.json";
    write(login + ".tmp", text);
    fs::rename(login + ".tmp", login);
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The keeper has dealt with what the CLI wrote: the link is back.
  static bool linked_again(const std::string& generation) {
    return fs::is_symlink(fs::symlink_status(generation + "/.credentials.json"));
  }

  fs::path root_;
  std::string person_;
  static inline std::atomic<int> made_{0};
};

// What a run's CLI writes is dealt with as it lands, before the run ends:
// taken back when it is the person's to have, else dropped, and the link
// put back either way.
TEST_F(LoginKeeperTest, ALoginTheCliWritesIsJudgedTheMomentItLands) {
  struct Case {
    const char* name;
    std::string written;
    std::string meanwhile;  // the person's login by the time the CLI writes; empty: as the run started
    bool taken;
  };
  const std::string start = login_text("a0", "r0", later(1000));
  const Case cases[] = {
      {"a refresh is the person's at once", login_text("a1", "r1", later(5000)), "", true},
      {"an emptied login after a failed refresh is dropped", login_text("", "", 0), "", false},
      {"a refresh older than one another CLI made meanwhile is dropped", login_text("a1", "r1", later(3000)),
       login_text("a2", "r2", later(4000)), false},
      {"a new login of the person is never overwritten by a refresh of the old",
       login_text("a1", "r1", later(9000)), login_text("new", "new-r", later(2000)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(person_, start);
    LoginKeeper keeper(person_);
    std::atomic<int> told{0};
    keeper.on_taken_back([&] { ++told; });
    const std::string g = generation(std::string("gen-") + std::to_string(&c - cases));
    const auto ticket = keeper.run_starts(g);
    if (!c.meanwhile.empty()) write(person_, c.meanwhile);
    const std::string before = slurp(person_);

    cli_writes(g, c.written);
    ASSERT_TRUE(eventually([&] { return linked_again(g); }));
    EXPECT_EQ(slurp(person_), c.taken ? c.written : before);
    // Told just after the link is back.
    EXPECT_TRUE(eventually([&] { return told == (c.taken ? 1 : 0); })) << told;
    keeper.run_ends(g, ticket);
    EXPECT_EQ(slurp(person_), c.taken ? c.written : before) << "the run's end changes nothing more";
  }
}

// Two roles' runs start together on one login: the refreshes of both are
// of the person's line, so the later wins whichever lands last, and the
// emptied login of a CLI that found its refresh token spent never replaces
// it. A run's second refresh continues the line the first took back.
TEST_F(LoginKeeperTest, RunsOfManyRolesKeepOneLoginOfThePersons) {
  write(person_, login_text("a0", "r0", later(1000)));
  LoginKeeper keeper(person_);
  const std::string a = generation("gen-a");
  const std::string b = generation("gen-b");
  const auto ta = keeper.run_starts(a);
  const auto tb = keeper.run_starts(b);

  cli_writes(a, login_text("a1", "r1", later(5000)));
  ASSERT_TRUE(eventually([&] { return linked_again(a); }));
  cli_writes(b, login_text("", "", 0));
  ASSERT_TRUE(eventually([&] { return linked_again(b); }));
  EXPECT_EQ(slurp(person_), login_text("a1", "r1", later(5000)));

  cli_writes(b, login_text("b1", "rb1", later(4000)));
  ASSERT_TRUE(eventually([&] { return linked_again(b); }));
  EXPECT_EQ(slurp(person_), login_text("a1", "r1", later(5000))) << "written last but older";

  cli_writes(a, login_text("a2", "r2", later(9000)));
  ASSERT_TRUE(eventually([&] { return linked_again(a); }));
  EXPECT_EQ(slurp(person_), login_text("a2", "r2", later(9000)));

  keeper.run_ends(a, ta);
  keeper.run_ends(b, tb);
  EXPECT_EQ(slurp(person_), login_text("a2", "r2", later(9000)));
}

// Runs that start together on a login that has expired: one refreshes, and
// the others start once its refresh has come back, on the refreshed login,
// so no refresh token is spent twice. A run whose CLI never refreshes
// holds the others only until it ends, or kRefreshWait at most.
TEST_F(LoginKeeperTest, RunsStartOnAnExpiredLoginOneRefreshAtATime) {
  FakeClock clock;
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  const std::string expired = login_text("a0", "r0", now_ms - 1000);
  const std::string refreshed = login_text("a1", "r1", now_ms + 3'600'000);
  write(person_, expired);
  LoginKeeper keeper(person_, clock);
  struct Waiter {
    std::atomic<bool> started{false};
    std::string seen;
    std::thread thread;
  };
  const auto start_waiting = [&](Waiter& w, const std::string& g) {
    w.thread = std::thread([&w, &keeper, g, this] {
      const auto ticket = keeper.run_starts(g);
      w.seen = slurp(person_);
      w.started = true;
      keeper.run_ends(g, ticket);
    });
  };

  const std::string a = generation("gen-a");
  const auto ta = keeper.run_starts(a);
  Waiter b;
  start_waiting(b, generation("gen-b"));
  EXPECT_FALSE(b.started);
  cli_writes(a, refreshed);
  b.thread.join();
  EXPECT_EQ(b.seen, refreshed) << "started before the first run's refresh came back";
  keeper.run_ends(a, ta);

  write(person_, expired);
  const std::string c = generation("gen-c");
  const auto tc = keeper.run_starts(c);
  Waiter d;
  start_waiting(d, generation("gen-d"));
  EXPECT_FALSE(d.started);
  keeper.run_ends(c, tc);
  d.thread.join();
  EXPECT_EQ(d.seen, expired) << "it refreshes it itself";

  const std::string e = generation("gen-e");
  const auto te = keeper.run_starts(e);
  Waiter f;
  start_waiting(f, generation("gen-f"));
  EXPECT_FALSE(f.started);
  // Moved on until the waiting run sees its ceiling passed, whenever it
  // began to wait.
  EXPECT_TRUE(eventually([&] {
    clock.advance(LoginKeeper::kRefreshWait);
    return f.started.load();
  }));
  f.thread.join();
  EXPECT_EQ(f.seen, expired);
  keeper.run_ends(e, te);
}

// A generation no run of this process reads (left by an earlier one) is
// judged by its login alone.
TEST_F(LoginKeeperTest, WhatNoRunReadsIsJudgedByItsLoginAlone) {
  write(person_, login_text("a0", "r0", later(1000)));
  LoginKeeper keeper(person_);
  const std::string emptied = generation("gen-emptied");
  cli_writes(emptied, login_text("", "", 0));
  keeper.take_back(emptied);
  EXPECT_TRUE(linked_again(emptied));
  EXPECT_EQ(slurp(person_), login_text("a0", "r0", later(1000)));

  const std::string refreshed = generation("gen-refreshed");
  cli_writes(refreshed, login_text("a1", "r1", later(5000)));
  keeper.take_back(refreshed);
  EXPECT_TRUE(linked_again(refreshed));
  EXPECT_EQ(slurp(person_), login_text("a1", "r1", later(5000)));
}

}  // namespace
}  // namespace orbana::configgen
