// The store and process plug-ins as the page calls them: a real folder for
// the store files, real exec for a restart.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "guard.h"
#include "plugins.h"
#include "services/test_env.h"

namespace orbana::installer::shell {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::read_file;

// Hooks for tests that must not end or replace the process: a call to exit marks the test as
// failed, and a restart only returns a fixed error text.
ProcessHooks no_process() {
  return {[](int) { ADD_FAILURE() << "exit called"; }, [] { return std::string("not here"); }};
}

// Calls a store command and expects success.
Json ok(PluginServices& p, const std::string& command, Json args) {
  // A refused call fails the test with its command and arguments, and the caller then gets the
  // string "<failed>", so a comparison behind it fails too and no value is read from an error.
  auto r = p.call("plugin:store|" + command, args);
  EXPECT_TRUE(r) << command << " " << args.dump() << ": " << (r ? "" : r.error());
  return r ? *r : Json("<failed>");
}

// Ties two lists together: a store command the guard grants must also be one that handles()
// accepts, or the page could call something nobody answers.
TEST(PluginServicesTest, EveryGrantedStoreAndProcessCommandIsServed) {
  const TempDir folder("orbana-installer-granted");
  const fs::path& dir = folder.path();
  PluginServices p(dir.string(), no_process());
  for (const char* c : {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
                        "reset", "save", "set", "values"}) {
    const std::string key = std::string("plugin:store|") + c;
    EXPECT_TRUE(is_granted(key)) << key;
    ASSERT_TRUE(PluginServices::handles(key)) << key;
    // The arguments are empty, so a refusal over a missing key is fine here; only an error that
    // says "not available" means the command has no body.
    auto r = p.call(key, Json::object());
    if (!r) {
      EXPECT_EQ(r.error().find("not available"), std::string::npos) << key << ": " << r.error();
    }
  }
  // handles() must look past the "plugin:" prefix, since the window and log plug-ins are not its
  // own.
  EXPECT_FALSE(PluginServices::handles("plugin:window|close"));
  EXPECT_FALSE(PluginServices::handles("plugin:log|log"));
}

// Follows one store through two runs over the same folder. The inner block ends the first
// PluginServices, so the second can know the values only from the file.
TEST(PluginServicesTest, StoreAnswersInInsertionOrderAndWritesEveryChange) {
  const TempDir folder("orbana-installer-store");
  const fs::path& dir = folder.path();
  const fs::path file = dir / "settings.json";
  {
    PluginServices p(dir.string(), no_process());
    // The load returns an integer handle, and the later commands pass it back as `rid` in place of
    // the path.
    const Json rid = ok(p, "load", {{"path", "settings.json"}, {"defaults", {{"lang", "zh"}}}});
    ASSERT_TRUE(rid.is_number_integer());
    EXPECT_EQ(ok(p, "load", {{"path", "settings.json"}}), rid) << "a loaded store is shared";
    EXPECT_EQ(ok(p, "get_store", {{"path", "settings.json"}}), rid);
    // get_store only looks a store up: for a path not loaded it gives null and opens nothing.
    EXPECT_EQ(ok(p, "get_store", {{"path", "other.json"}}), nullptr);
    EXPECT_FALSE(fs::exists(file)) << "defaults alone are not written";

    // No autoSave is passed and no save is called in this run, so the file read further down can
    // only come from the writes that set and delete make by themselves.
    EXPECT_EQ(ok(p, "set", {{"rid", rid}, {"key", "port"}, {"value", 8080}}), nullptr);
    EXPECT_EQ(ok(p, "set", {{"rid", rid}, {"key", "none"}, {"value", nullptr}}), nullptr);
    EXPECT_EQ(ok(p, "get", {{"rid", rid}, {"key", "port"}}), 8080);
    EXPECT_EQ(ok(p, "has", {{"rid", rid}, {"key", "none"}}), true) << "a null value is still a key";
    EXPECT_EQ(ok(p, "has", {{"rid", rid}, {"key", "missing"}}), false);
    // get answers null both for a missing key and for a stored null; has is the way to tell them
    // apart.
    EXPECT_EQ(ok(p, "get", {{"rid", rid}, {"key", "missing"}}), nullptr);
    // Sorted keys would come out as lang, none, port; the expected order is the default first and
    // then the keys as they were set.
    EXPECT_EQ(ok(p, "keys", {{"rid", rid}}).dump(), R"(["lang","port","none"])");
    EXPECT_EQ(ok(p, "values", {{"rid", rid}}).dump(), R"(["zh",8080,null])");
    EXPECT_EQ(ok(p, "entries", {{"rid", rid}}).dump(), R"([["lang","zh"],["port",8080],["none",null]])");
    EXPECT_EQ(ok(p, "length", {{"rid", rid}}), 3);
    // delete returns whether the key was there, so the same call gives true and then false.
    EXPECT_EQ(ok(p, "delete", {{"rid", rid}, {"key", "none"}}), true);
    EXPECT_EQ(ok(p, "delete", {{"rid", rid}, {"key", "none"}}), false);
    // The default "lang" reaches the file together with the first real change. Comparing the
    // parsed text leaves the file's spacing free.
    EXPECT_EQ(parse_json(read_file(file))->dump(), R"({"lang":"zh","port":8080})");
  }
  // Another run reads what the first one wrote; the defaults no longer apply.
  PluginServices again(dir.string(), no_process());
  const Json rid = ok(again, "load", {{"path", "settings.json"}, {"defaults", {{"theme", "dark"}}}});
  EXPECT_EQ(ok(again, "entries", {{"rid", rid}}).dump(), R"([["lang","zh"],["port",8080]])");
  // reset goes back to the defaults given to this load, not to those of the first run, so lang and
  // port give way to theme.
  ok(again, "reset", {{"rid", rid}});
  EXPECT_EQ(parse_json(read_file(file))->dump(), R"({"theme":"dark"})");
  // clear empties the store without bringing the defaults back.
  ok(again, "clear", {{"rid", rid}});
  EXPECT_EQ(parse_json(read_file(file))->dump(), "{}");
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "settings.json") << "no temp file left";
}

// With autoSave off, memory and file may differ until save copies one way or reload the other.
TEST(PluginServicesTest, WithoutAutoSaveOnlySaveWritesAndReloadDropsChanges) {
  const TempDir folder("orbana-installer-manual");
  const fs::path& dir = folder.path();
  const fs::path file = dir / "s.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before load reads it.
  std::ofstream(file) << R"({"kept":true})";
  PluginServices p(dir.string(), no_process());
  const Json rid = ok(p, "load", {{"path", "s.json"}, {"autoSave", false}});
  ok(p, "set", {{"rid", rid}, {"key", "draft"}, {"value", "x"}});
  EXPECT_EQ(read_file(file), R"({"kept":true})");
  // The unsaved "draft" is dropped because reload takes the file's content in place of what is in
  // memory.
  ok(p, "reload", {{"rid", rid}});
  EXPECT_EQ(ok(p, "keys", {{"rid", rid}}).dump(), R"(["kept"])");
  ok(p, "set", {{"rid", rid}, {"key", "n"}, {"value", 2}});
  ok(p, "save", {{"rid", rid}});
  EXPECT_EQ(parse_json(read_file(file))->dump(), R"({"kept":true,"n":2})");
}

// Each refused call must name its reason, and none may create or change a file.
TEST(PluginServicesTest, StoreRefusesBadCallsAndLeavesUnreadableFilesAlone) {
  const TempDir folder("orbana-installer-refuse");
  const fs::path& dir = folder.path();
  std::ofstream(dir / "broken.json") << "{not json";
  std::ofstream(dir / "list.json") << "[1,2]";
  PluginServices p(dir.string(), no_process());
  // A valid handle lets the later cases get past the `rid` check and fail on `key` or `value`
  // instead.
  const Json rid = ok(p, "load", {{"path", "good.json"}});
  struct Case {
    const char* command;
    Json args;
    const char* error_part;
  };
  // The paths cover a parent folder, a subfolder, a leading dot and an empty name. For `rid`, 999
  // has the right type but no store, while "1" is refused for its type.
  const Case cases[] = {
      {"load", {{"path", "../escape.json"}}, "invalid store path: ../escape.json"},
      {"load", {{"path", "a/b.json"}}, "invalid store path"},
      {"load", {{"path", ".hidden"}}, "invalid store path"},
      {"load", {{"path", ""}}, "invalid store path"},
      {"load", Json::object(), "missing required key `path` in store.load"},
      {"load", {{"path", "x.json"}, {"autoSave", "yes"}}, "`autoSave`"},
      {"load", {{"path", "x.json"}, {"defaults", 3}}, "`defaults`"},
      {"load", {{"path", "broken.json"}}, "failed to read store broken.json"},
      {"load", {{"path", "list.json"}}, "not a JSON object"},
      {"get", {{"rid", 999}, {"key", "a"}}, "store not loaded: 999"},
      {"get", {{"rid", "1"}, {"key", "a"}}, "expected an integer for `rid` in store.get"},
      {"get", {{"rid", rid}}, "missing required key `key`"},
      {"set", {{"rid", rid}, {"key", "a"}}, "missing required key `value`"},
      {"set", {{"rid", rid}, {"key", 5}, {"value", 1}}, "expected a string for `key`"},
  };
  for (const auto& c : cases) {
    auto r = p.call(std::string("plugin:store|") + c.command, c.args);
    // The assertion leaves the test if a call succeeds, since error() may be read only from a
    // refusal.
    ASSERT_FALSE(r) << c.command << " " << c.args.dump();
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  EXPECT_EQ(read_file(dir / "broken.json"), "{not json");
  // Joined to the store folder, "../escape.json" would land beside it, so that is where the test
  // looks.
  EXPECT_FALSE(fs::exists(dir.parent_path() / "escape.json"));
  EXPECT_FALSE(fs::exists(dir / "x.json"));
}

// The exit hook records its code and returns, so several exits can be tried in one run.
TEST(PluginServicesTest, ProcessExitTakesItsCodeAndRestartReportsAFailure) {
  std::vector<int> exits;
  const TempDir folder("orbana-installer-process");
  PluginServices p(folder.path().string(),
                   {[&](int code) { exits.push_back(code); }, [] { return std::string("No such file or directory"); }});
  EXPECT_TRUE(p.call("plugin:process|exit", {{"code", 7}}));
  EXPECT_TRUE(p.call("plugin:process|exit", Json::object()));
  EXPECT_TRUE(p.call("plugin:process|exit", {{"code", nullptr}}));
  // Just outside 0 to 255 on both sides, then a fraction and a string: none may be cut or
  // converted into a valid code.
  for (Json bad : {Json(-1), Json(256), Json(1.5), Json("3")}) {
    EXPECT_FALSE(p.call("plugin:process|exit", {{"code", bad}})) << bad.dump();
  }
  // A missing code and a null one both count as 0, and the four refused values did not reach the
  // hook.
  EXPECT_EQ(exits, (std::vector<int>{7, 0, 0}));
  auto r = p.call("plugin:process|restart", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to restart: No such file or directory");
}

// Forks, because a successful restart replaces the calling process; the parent judges it by its
// output and exit status.
TEST(PluginServicesTest, RestartRunsThisProgramAgainWithItsArguments) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    // Listing prints the matching test names and ends with 0 without running them, so the new
    // program does not fork again. The _exit below is reached only if the restart returns.
    restart_in_place({"again", "--gtest_list_tests", "--gtest_filter=PluginServicesTest.Restart*"});
    ::_exit(99);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reads to end of file before waiting, since a child blocked on a full pipe would not end. End
  // of file comes only because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(text.find("RestartRunsThisProgramAgainWithItsArguments"), std::string::npos) << text;
}

}  // namespace
}  // namespace orbana::installer::shell
