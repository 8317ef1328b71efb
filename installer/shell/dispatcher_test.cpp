// The dispatcher over the real command bodies, with a recording shell and
// registry stores in a temp sandbox.

#include "dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "services/test_env.h"

namespace orbana::installer::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// `count` tells three cases apart: 0 means the call was never answered, 1 is the normal case, and
// 2 or more means a reply got through twice. `ok` alone could not show this, because it is false
// both for a failure and for no answer.
struct Answer {
  bool ok = false;
  Json value;
  int count = 0;
};

// Collects the replies of calls by a numeric id; safe from any thread.
class Replies {
 public:
  // The Reply keeps a pointer to this object, so Replies must outlive each Reply made here,
  // including those held by tasks still queued in a dispatcher.
  Reply make(int id) {
    return Reply([this, id](bool ok, Json value) {
      std::lock_guard lock(mu_);
      auto& a = answers_[id];
      a.ok = ok;
      a.value = std::move(value);
      ++a.count;
    });
  }
  // Asking for an id that has no answer yet inserts an empty Answer for it, which size() then
  // counts. A test that checks size() must do so before it calls get().
  Answer get(int id) {
    std::lock_guard lock(mu_);
    return answers_[id];
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return answers_.size();
  }

 private:
  // Replies are sent from the dispatcher's worker threads while the test thread reads, so both
  // sides take this lock.
  std::mutex mu_;
  std::map<int, Answer> answers_;
};

// Each test gets a fresh sandbox, a recording shell and its own dispatcher. call() turns the
// asynchronous dispatch into a plain function call by waiting for idle before it reads the answer.
class DispatcherTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // With no window reported, the window commands still succeed but call nothing on the shell.
    // RepliesHaveTheContractsShapeByteForByte relies on that when it expects `window_calls` to be
    // empty.
    shell.window = false;
    // The preview renders the resource folder's configuration template.
    write_file(root / "resources" / "config.yaml.example",
               read_file(fs::path(ORBANA_SOURCE_DIR) / "configs" / "config.yaml.example"));
    shell.resources = (root / "resources").string();
    // Built last, because the dispatcher keeps using `host` and `state` by reference and command
    // bodies may read the resource folder set up above.
    dispatcher = std::make_unique<Dispatcher>(*host, state);
  }
  // The dispatcher goes first: its destructor finishes queued calls and joins the workers, which
  // may still use the sandbox. It also has to happen before the members are destroyed, since
  // `replies` is declared after `dispatcher` and would otherwise be gone while tasks still answer
  // into it.
  void TearDown() override {
    dispatcher.reset();
    Sandbox::TearDown();
  }

  // One call, waited for.
  Answer call(const std::string& name, Payload payload) {
    const int id = next_id++;
    EXPECT_TRUE(dispatcher->dispatch({name, std::move(payload), replies.make(id)})) << name;
    dispatcher->wait_idle();
    return replies.get(id);
  }

  AppState state{false};
  std::unique_ptr<Dispatcher> dispatcher;
  Replies replies;
  int next_id = 1;
};

Json contract() {
  auto j = parse_json(read_file(fs::path(ORBANA_SOURCE_DIR) / "installer" / "contract" / "commands.json"));
  EXPECT_TRUE(j.has_value());
  return j ? *j : Json();
}

// Rows are compared by index, so the order of commands and the order of argument keys must agree
// with the contract as well as their spelling.
TEST(DispatcherTable, MatchesTheContractThePageReads) {
  const Json c = contract();
  const auto& table = Dispatcher::table();
  ASSERT_EQ(c["commands"].size(), 37u);
  ASSERT_EQ(table.size(), 37u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Json& want = c["commands"][i];
    EXPECT_EQ(table[i].name, want["name"].get<std::string>());
    EXPECT_EQ(kind_name(table[i].kind), want["kind"].get<std::string>()) << table[i].name;
    std::vector<std::string> keys;
    for (const auto& a : want["args"]) keys.push_back(a["key"].get<std::string>());
    EXPECT_EQ(std::vector<std::string>(table[i].args.begin(), table[i].args.end()), keys) << table[i].name;
    names.insert(table[i].name);
  }
  // A set drops duplicates, so 37 here means that no name occurs twice in the table.
  EXPECT_EQ(names.size(), 37u);
}

// The names differ from a real one by case, a space or the naming style, or belong to the plugin
// calls. The flag must stay false after dispatch() returns: a Reply destroyed unanswered would
// send a failure, so this shows that the call's Reply was released first.
TEST_F(DispatcherTest, OnlyExactNamesAreHandled) {
  for (const char* name : {"Check_installed", "check_installed ", " check_installed", "checkInstalled", "CHECK_INSTALLED",
                           "", "plugin:event|listen"}) {
    bool answered = false;
    EXPECT_FALSE(dispatcher->dispatch({name, Json::object(), Reply([&](bool, Json) { answered = true; })})) << name;
    EXPECT_FALSE(answered) << name;
  }
  EXPECT_EQ(command_not_found("checkInstalled"), "Command checkInstalled not found");
  EXPECT_TRUE(call("check_installed", Json::object()).ok);
}

TEST_F(DispatcherTest, ArgumentsAreReadStrictlyBeforeTheBodyRuns) {
  struct Case {
    const char* name;
    const char* payload;
    bool ok;
    const char* mentions;  // in the failure text, or in the reply text
  };
  // The cases pin these rules: null equals absent for an optional argument but fails a required
  // one; numbers and texts are not converted into each other; a port must be a whole number that
  // fits 16 bits, so 70000 fails because the limit is 65535; unknown keys such as `webPort` are
  // ignored; and a command without arguments accepts a payload of another shape.
  const Case cases[] = {
      {"get_disk_space", "{}", false, "`path` for command `get_disk_space`"},
      {"get_disk_space", R"({"path":7})", false, "`path`"},
      {"get_disk_space", R"({"path":null})", false, "`path`"},
      {"get_disk_space", R"({"path":"/"})", true, "\"free\":10737418240"},
      {"generate_config_preview", "{}", true, "port: 26305"},
      {"generate_config_preview", R"({"serverPort":null,"database":null,"installDir":null})", true, "port: 26305"},
      {"generate_config_preview", R"({"serverPort":8080})", true, "port: 8080"},
      {"generate_config_preview", R"({"serverPort":70000})", false, "`serverPort`"},
      {"generate_config_preview", R"({"serverPort":-1})", false, "`serverPort`"},
      {"generate_config_preview", R"({"serverPort":26305.5})", false, "`serverPort`"},
      {"generate_config_preview", R"({"serverPort":"8080"})", false, "`serverPort`"},
      {"generate_config_preview", R"({"database":{}})", false, "`database`"},
      {"generate_config_preview", R"({"database":{"type":"sqlite"},"webPort":5})", true, "sqlite"},
      {"run_uninstall", R"({"installDir":"/nowhere","keepData":"true"})", false, "`keepData`"},
      {"run_uninstall", R"({"installDir":"/nowhere"})", false, "missing required key keepData"},
      {"run_uninstall", R"({"keepData":true})", false, "`installDir`"},
      {"uninstall", R"({"keepData":1})", false, "`keepData`"},
      {"start_installation", R"({"config":{"installDir":"/x","database":{"type":"sqlite"}}})", false, "installMode"},
      {"start_installation", R"({"config":null})", false, "`config`"},
      {"select_directory", R"({"defaultPath":3})", false, "`defaultPath`"},
      {"check_installed", R"([1,2,3])", true, "\"installed\":false"},
      {"is_launcher_mode", R"("anything")", true, "false"},
  };
  for (const auto& c : cases) {
    auto payload = parse_json(c.payload);
    ASSERT_TRUE(payload) << c.payload;
    Answer a = call(c.name, *payload);
    EXPECT_EQ(a.count, 1) << c.name << " " << c.payload;
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.payload << " -> " << write_json(a.value);
    // A text reply is searched as it is, because serialising it would add quotes and escapes.
    // Other values are searched in their JSON form.
    const std::string text = a.value.is_string() ? a.value.get<std::string>() : write_json(a.value);
    EXPECT_NE(text.find(c.mentions), std::string::npos) << c.name << " " << c.payload << " -> " << text;
  }
  // Failed argument reads ran no body: no progress was reported, nothing asked.
  EXPECT_TRUE(shell.events.empty());
  // One case passes a number as `defaultPath`; the outer optional being empty shows that the
  // picker was not opened for it.
  EXPECT_FALSE(shell.pick_start.has_value());
}

// The payload's type matters at the first argument read. A command that reads no arguments never
// notices that it got bytes.
TEST_F(DispatcherTest, RawBytesFailOnlyCommandsThatTakeArguments) {
  Answer a = call("get_disk_space", RawBytes{"\x01\x02"});
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.value.get<std::string>().find("bytes payload"), std::string::npos);
  EXPECT_TRUE(call("get_startup_action", RawBytes{"x"}).ok);
}

TEST_F(DispatcherTest, RepliesHaveTheContractsShapeByteForByte) {
  shell.window = false;
  host->disk_space = [](std::string_view) { return DiskSpaceInfo{1, 2}; };
  struct Case {
    const char* name;
    const char* payload;
    const char* reply;
  };
  const Case cases[] = {
      {"is_launcher_mode", "{}", "false"},
      {"get_install_dir", "{}", "null"},
      {"get_disk_space", R"({"path":"/"})", R"({"free":1,"total":2})"},
      {"check_installed", "{}", R"({"installed":false,"installDir":null,"version":null,"hasData":null})"},
      {"get_service_status", "{}", R"({"status":"stopped"})"},
      {"get_startup_action", "{}", R"("install")"},
      {"window_close", "{}", "null"},
      {"window_minimize", "{}", "null"},
      {"clean_registry", "{}", R"({"success":true})"},
  };
  // Besides the exact bytes, the keys are compared with the contract's sample reply. Both sides
  // are collected into vectors, so the order of the keys has to match too.
  const Json c = contract();
  for (const auto& k : cases) {
    Answer a = call(k.name, *parse_json(k.payload));
    ASSERT_TRUE(a.ok) << k.name << " " << write_json(a.value);
    EXPECT_EQ(write_json(a.value), k.reply) << k.name;
    // The sample the page's fake bridge answers with has the same keys.
    for (const auto& entry : c["commands"]) {
      if (entry["name"] != k.name || !entry["reply"].is_object()) continue;
      std::vector<std::string> want, got;
      for (auto it = entry["reply"].begin(); it != entry["reply"].end(); ++it) want.push_back(it.key());
      for (auto it = a.value.begin(); it != a.value.end(); ++it) got.push_back(it.key());
      EXPECT_EQ(got, want) << k.name;
    }
  }
  EXPECT_TRUE(shell.window_calls.empty());
}

// An expected problem, such as a missing configuration, is an answer with ok true and `success`
// false inside the value. A failed reply is left for unreadable arguments and bodies that throw.
TEST_F(DispatcherTest, ExpectedFailuresStayInsideASuccessfulReply) {
  Answer a = call("read_existing_config", Json{{"installDir", (root / "nothing-here").string()}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["success"], false);
  EXPECT_TRUE(a.value["error"].is_string());
  Answer u = call("uninstall", Json{{"keepData", false}});
  ASSERT_TRUE(u.ok);
  EXPECT_EQ(write_json(u.value), R"({"error":"未安装","success":false})");
}

TEST_F(DispatcherTest, ABodyThatThrowsGivesOneFailure) {
  // The return type is spelled out because a body that just throws would otherwise be deduced as
  // void and not fit the `disk_space` hook.
  host->disk_space = [](std::string_view) -> DiskSpaceInfo { throw std::runtime_error("disk query exploded"); };
  Answer a = call("get_disk_space", Json{{"path", "/"}});
  EXPECT_EQ(a.count, 1);
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.value.get<std::string>().find("disk query exploded"), std::string::npos);
}

TEST(ReplyTest, AnUnansweredReplyFailsOnceAndLaterAnswersAreIgnored) {
  std::vector<std::pair<bool, Json>> sent;
  {
    Reply r([&](bool ok, Json v) { sent.emplace_back(ok, std::move(v)); });
    // Both objects die at the end of the block, yet one failure is expected: after the move, `r`
    // must stay silent and `moved` alone sends.
    Reply moved = std::move(r);
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].first);
  EXPECT_EQ(sent[0].second, "the command ended without a reply");
  sent.clear();
  {
    Reply r([&](bool ok, Json v) { sent.emplace_back(ok, std::move(v)); });
    // The first answer wins. Neither the two calls after it nor the destructor adds a second
    // entry.
    r.ok(1);
    r.fail("late");
    r.ok(2);
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, 1);
}

TEST_F(DispatcherTest, ConcurrentAsyncCallsAreEachAnsweredOnce) {
  constexpr int kCalls = 200;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      // Each thread takes every fourth id, so thread 1 sends 1, 5, 9 up to 197. The four threads
      // cover 0 to 199 without overlap, 50 calls each, and the id's parity picks the command.
      for (int i = t; i < kCalls; i += 4) {
        const char* name = i % 2 ? "open_console" : "window_close";
        EXPECT_TRUE(dispatcher->dispatch({name, Json::object(), replies.make(i)}));
      }
    });
  }
  // The callers are joined first; otherwise the dispatcher could be idle for a moment while calls
  // were still to come.
  for (auto& c : callers) c.join();
  dispatcher->wait_idle();
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    Answer a = replies.get(i);
    EXPECT_EQ(a.count, 1) << i;
    if (i % 2) {
      EXPECT_EQ(a.value, "Install directory not set") << i;
    } else {
      EXPECT_TRUE(a.ok) << i;
    }
  }
}

TEST_F(DispatcherTest, SyncCommandsRunOneAtATimeInArrivalOrderOffTheCallersThread) {
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  host->disk_space = [&](std::string_view p) {
    // A non-zero old value means that another probe is still between fetch_add and fetch_sub. The
    // short sleep keeps each probe inside long enough for an overlap to show.
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (std::this_thread::get_id() == caller) on_caller = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      std::lock_guard lock(mu);
      order.emplace_back(p);
    }
    inside.fetch_sub(1);
    return DiskSpaceInfo{};
  };
  std::vector<std::string> sent;
  for (int i = 0; i < 30; ++i) {
    sent.push_back("/p" + std::to_string(i));
    ASSERT_TRUE(dispatcher->dispatch({"get_disk_space", Json{{"path", sent.back()}}, replies.make(i)}));
  }
  dispatcher->wait_idle();
  // One thread sends all 30 calls, so the order of sending is also the order of arrival.
  EXPECT_EQ(order, sent);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(on_caller);
}

TEST_F(DispatcherTest, FolderPickerCancelRepliesNullAndNullStartIsAbsent) {
  shell.picked = std::nullopt;
  Answer a = call("select_directory", Json{{"defaultPath", nullptr}});
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  // `pick_start` is an optional inside an optional: the outer one says that the picker was asked,
  // the inner one whether it got a start folder.
  ASSERT_TRUE(shell.pick_start.has_value());
  EXPECT_FALSE(shell.pick_start->has_value());

  shell.picked = (home / "Orbana").string();
  // The picker opens in the folder that holds the suggested one.
  Answer b = call("select_directory", Json{{"defaultPath", (home / "Orbana").string()}});
  EXPECT_EQ(b.value, (home / "Orbana").string());
  EXPECT_EQ(*shell.pick_start, std::optional<std::string>(home.string()));
}

TEST_F(DispatcherTest, CheckAllDependenciesProbesTheFourToolsInOrder) {
  // PATH names one folder without the tools, so the result does not depend on what the machine has
  // installed.
  setenv("PATH", (root / "bin").c_str(), 1);  // none of the tools
  Answer a = call("check_all_dependencies", Json::object());
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.value.size(), 4u);
  const char* keys[] = {"node", "git", "claude", "opencode"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(a.value[i]["key"], keys[i]);
    EXPECT_EQ(a.value[i]["installed"], false);
    EXPECT_TRUE(a.value[i]["version"].is_null());
  }
}

}  // namespace
}  // namespace orbana::installer::shell
