#include "service/agent/plugins/common/run_mask.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/test_env.h"

namespace orbana::agent::cli {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view kOld = "sk-ant-oat01-OldAccess1Token2abcdefghijklmn";
constexpr std::string_view kNew = "sk-ant-oat01-NewAccess3Token4opqrstuvwxyzAB";

std::string login(std::string_view token) {
  return R"({"claudeAiOauth":{"accessToken":")" + std::string(token) + R"("}})";
}

// As a CLI writes its login: a new file renamed over the old one.
void rename_over(const std::string& path, std::string_view text) {
  std::ofstream(path + ".tmp", std::ios::binary) << text;
  ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0) << path;
}

void write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A run whose login changes while it goes: the new token is masked in the
// next line and in the chunks after it, whole or cut; the old one still is.
// However the login changes: the CLI renames a new one over its own, over
// the link a role's generation holds, another CLI refreshes the person's
// file that link names, the file is written in place, or OpenCode's login
// store is.
TEST(RunMask, FollowsTheLoginAsItChanges) {
  const struct {
    const char* how;
    bool bound;  // the CLI's home is a role's generation that links the person's login
    std::function<void(const std::string& home, const std::string& gen)> change;
  } rows[] = {
      {"renamed over the person's own file", false,
       [](const std::string& home, const std::string&) { rename_over(home + "/.claude/.credentials.json", login(kNew)); }},
      {"renamed over the link in a role's generation", true,
       [](const std::string&, const std::string& gen) { rename_over(gen + "/.credentials.json", login(kNew)); }},
      {"renamed over the person's file the generation links", true,
       [](const std::string& home, const std::string&) { rename_over(home + "/.claude/.credentials.json", login(kNew)); }},
      {"written in place", false,
       [](const std::string& home, const std::string&) { write(home + "/.claude/.credentials.json", login(kNew)); }},
      {"OpenCode's login store written", false,
       [](const std::string& home, const std::string&) {
         write(home + "/.local/share/opencode/auth.json",
               R"({"anthropic":{"type":"oauth","access":")" + std::string(kNew) + R"("}})");
       }},
  };
  const std::string fresh(kNew), old(kOld);
  for (const auto& row : rows) {
    TempDir dir("orbana-run-mask");
    const std::string home = dir.str() + "/home", gen = dir.str() + "/gen";
    write(home + "/.claude/.credentials.json", login(kOld));
    fs::create_directories(home + "/.local/share/opencode");
    EnvMap env = {{"HOME", home}};
    if (row.bound) {
      fs::create_directories(gen);
      fs::create_symlink(home + "/.claude/.credentials.json", gen + "/.credentials.json");
      env["CLAUDE_CONFIG_DIR"] = gen;
    }
    std::string reply;
    RunMask mask(SecretMask(std::vector<std::string_view>{}), ExecutionRequest{}, env, [&](const Chunk& c) { reply += c.content; });
    EXPECT_EQ(mask.line("not yet " + fresh), "not yet " + fresh) << row.how;

    row.change(home, gen);
    EXPECT_EQ(mask.line("now " + fresh + " and " + old), "now sk-a****yzAB and sk-a****klmn") << row.how;
    // The chunks that come right after the line that first sees it.
    Chunk a, b;
    a.kind = b.kind = ChunkKind::Text;
    a.content = "say " + fresh.substr(0, 17);
    b.content = fresh.substr(17) + " again";
    mask.pass(a);
    mask.pass(b);
    mask.finish();
    EXPECT_EQ(reply, "say sk-a****yzAB again") << row.how;
  }
}

// What the run is handed is known from its start: the request's secrets,
// the adapter's, and what its environment and home hold; the logs get no
// piece of any.
TEST(RunMask, KnowsWhatTheRunIsHandedFromItsStart) {
  TempDir dir("orbana-run-mask");
  write(dir.str() + "/.claude/settings.json", R"({"env":{"GH_PAT":"correct-horse-battery-staple"}})");
  ExecutionRequest req;
  req.secrets = {"person-login-token-1234"};
  const EnvMap env = {{"HOME", dir.str()}, {"ANTHROPIC_API_KEY", "sk-ant-api03-FromTheServer1Environment2"}};
  RunMask mask(SecretMask({"adapter-token-5678"}), req, env, ChunkCallback());
  EXPECT_FALSE(mask.streams());
  EXPECT_EQ(mask.line("a adapter-token-5678 b person-login-token-1234 c"), "a **** b **** c");
  EXPECT_EQ(mask.line("k sk-ant-api03-FromTheServer1Environment2"), "k sk-a****ent2");
  EXPECT_EQ(mask.masked("pat correct-horse-battery-staple."), "pat ****.");
  EXPECT_EQ(mask.for_log("half correct-horse-bat"), "half ****");
}

}  // namespace
}  // namespace orbana::agent::cli
