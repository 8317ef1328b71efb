// Configuration generation through the built server: three agent roles with
// different bindings made over HTTP, one batch generation for the
// "open_code_acp" CLI, and each role's folder on disk matching the counts of
// the reply; the roles then name their folders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "agent_server.h"
#include "db_file.h"
#include "service/packagefs/zip_writer.h"
#include "ws/test_ws_client.h"

namespace {

using namespace orbana::e2e;
using namespace orbana;

class ConfigGenRoad : public AgentServer {
 protected:
  std::string upload_skill(const std::string& name) {
    packagefs::ZipWriter w;
    w.add_folder(name + "/");
    w.add_file(name + "/SKILL.md", "# " + name + "\n");
    w.add_file(name + "/tools/check.sh", "echo ok\n");
    auto zip = std::move(w).finish();
    EXPECT_TRUE(zip);
    const std::string boundary = "road-boundary";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"directory_name\"\r\n\r\n" + name +
                       "\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"skill.zip\"\r\n"
                       "Content-Type: application/zip\r\n\r\n" +
                       zip.value_or("") + "\r\n--" + boundary + "--\r\n";
    auto r = call("POST", "/api/v1/skills/upload", {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                  std::move(body));
    EXPECT_EQ(r.status, 201) << r.body;
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_discarded() ? std::string() : j.value("id", "");
  }

  // Posts `content` to the thread and waits for the run it starts to end;
  // gives what the fake CLI recorded of its start.
  Json run_and_record(const std::string& thread, const std::string& content) {
    run_to_end(thread, content);
    const Json rec = Json::parse(slurp(root_ / "record.json"), nullptr, false);
    EXPECT_FALSE(rec.is_discarded());
    return rec;
  }

  // Posts `content` to the thread and waits for the run it starts to end.
  void run_to_end(const std::string& thread, const std::string& content) {
    const std::size_t before = api("GET", "/threads/" + thread + "/invocations", 200).size();
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", content}});
    Json runs;
    const bool ended = within(30s, [&] {
      runs = api("GET", "/threads/" + thread + "/invocations", 200);
      if (runs.size() != before + 1) return false;
      for (const auto& r : runs) {
        const std::string status = r.value("status", "");
        if (status == "pending" || status == "running") return false;
      }
      return true;
    });
    EXPECT_TRUE(ended) << runs;
  }

  // Posts `content` to the thread and waits until its runs have ended;
  // gives the reply of the last one.
  std::string reply_to(const std::string& thread, const std::string& content) {
    run_and_record(thread, content);
    return last_reply(thread);
  }

  std::string last_reply(const std::string& thread) {
    const Json page = api("GET", "/messages/thread/" + thread, 200);
    std::string reply;
    for (const auto& m : page["messages"]) {
      if (m["role"] == "agent") reply = m.value("content", "");
    }
    return reply;
  }

  // The server, started next, runs the fake Claude CLI in its
  // configuration mode, watching the rule "voice".
  void keep_a_cli_home() {
    env_.set("FAKE_CLI_MODE", "config");
    env_.set("FAKE_CLI_CONFIG_FILE", "rules/voice.md");
    env_.set("FAKE_CLI_RECORD", (root_ / "record.json").string());
    env_.set("FAKE_CLI_GATE", (root_ / "gate").string());
  }

  void generate(const std::string& role) {
    const Json made = api("POST", "/agents/batch-generate-config", 200,
                          Json{{"agentIds", Json::array({role})}, {"cliType", "claude_code"}});
    EXPECT_EQ(made["success"], 1) << made;
  }

  // A role on the fake CLI binding the rule "voice" that says `voice`;
  // gives the role and the rule.
  std::pair<std::string, std::string> voiced_role(const std::string& voice) {
    const std::string role =
        api("POST", "/agents", 201, Json{{"name", "Voiced"}, {"systemPrompt", "speak"}, {"baseAgentId", base_agent_id_}})
            .value("id", "");
    const std::string rule = api("POST", "/rules", 201, Json{{"name", "voice"}, {"content", voice}}).value("id", "");
    api("POST", "/agents/" + role + "/rules", 204, Json{{"ruleIds", Json::array({rule})}});
    return {role, rule};
  }

  // The server user's home as a person leaves it after installing the
  // Claude CLI: with `logged_in`, its login there, and `settings` (when
  // given) as its settings. The server started next runs with it as HOME,
  // and no token in its environment.
  fs::path person_home(bool logged_in, const std::string& settings = "") {
    const fs::path home = root_ / "home";
    fs::create_directories(home / ".claude");
    if (logged_in) write(home / ".claude" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"person-login"}})");
    if (!settings.empty()) write(home / ".claude" / "settings.json", settings);
    env_.set("HOME", home.string());
    for (const char* name : {"CLAUDE_CONFIG_DIR", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "XDG_CONFIG_HOME"}) {
      env_.unset(name);
    }
    return home;
  }

  // A role on a base agent of the fake Claude CLI that names no token and
  // no address, as the seeded "Claude Code" does; gives the role.
  std::string role_without_token(const std::string& name) {
    if (plain_base_.empty()) {
      plain_base_ = api("POST", "/base-agents", 201,
                        Json{{"name", "plain claude"}, {"type", "claude_code"}, {"cliPath", FAKE_CLAUDE_BIN}})
                        .value("id", "");
    }
    return api("POST", "/agents", 201, Json{{"name", name}, {"systemPrompt", "work"}, {"baseAgentId", plain_base_}})
        .value("id", "");
  }
  std::string plain_base_;

  // The thread's newest run (the list is newest first).
  Json last_run(const std::string& thread) {
    const Json runs = api("GET", "/threads/" + thread + "/invocations", 200);
    return runs.empty() ? Json() : runs[0];
  }

  // What the fake CLI in configuration mode said it read at its start,
  // as JSON (null when it found no file).
  static Json read_at_start(const std::string& reply) {
    const auto from = reply.find("start=");
    const auto to = reply.find(" end=");
    if (from == std::string::npos || to == std::string::npos) return Json("no reply: " + reply);
    return Json::parse(reply.substr(from + 6, to - from - 6), nullptr, false);
  }

  static std::string remembered(const std::string& reply) {
    const auto at = reply.find("remembered=");
    return at == std::string::npos ? "no reply: " + reply : reply.substr(at + 11);
  }

  // Every file below `dir` with its bytes and its change time.
  static std::map<std::string, std::string> files_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out[e.path().string()] = slurp(e.path()) + "@" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
  }

  // Binds the rule "voice" saying `voice` to `role`; gives the rule.
  std::string bind_voice(const std::string& role, const std::string& voice) {
    const std::string rule = api("POST", "/rules", 201, Json{{"name", "voice"}, {"content", voice}}).value("id", "");
    api("POST", "/agents/" + role + "/rules", 204, Json{{"ruleIds", Json::array({rule})}});
    return rule;
  }

  // Posts `content` and waits for the run to end; gives its status.
  std::string run_status(const std::string& thread, const std::string& content) {
    run_and_record(thread, content);
    return last_run(thread).value("status", "");
  }

  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  // Entries directly inside a folder.
  static std::int64_t entries(const fs::path& dir) {
    std::int64_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
  }
};

TEST_F(ConfigGenRoad, BatchGenerationWritesEachRolesFolder) {
  migrate();
  start(config());

  const Json roles = api("GET", "/agents", 200);
  ASSERT_FALSE(roles.empty()) << "the schema seeds agent roles";
  const std::string first = roles[0]["id"];
  const std::string second =
      api("POST", "/agents", 201, Json{{"name", "Reviewer"}, {"systemPrompt", "review"}}).value("id", "");
  const std::string third =
      api("POST", "/agents", 201, Json{{"name", "Idle"}, {"systemPrompt", "wait"}}).value("id", "");

  const std::string skill = upload_skill("road-skill");
  const std::string helper = upload_skill("helper-skill");
  const std::string command =
      api("POST", "/commands", 201, Json{{"name", "road-cmd"}, {"content", "run it"}}).value("id", "");
  const std::string subagent =
      api("POST", "/subagents", 201, Json{{"name", "road-agent"}, {"content", "you help"}}).value("id", "");
  const std::string rule = api("POST", "/rules", 201, Json{{"name", "road-rule"}, {"content", "be kind"}}).value("id", "");
  api("POST", "/commands/" + command + "/skills", 204, Json{{"skillIds", Json::array({helper})}});
  api("POST", "/agent-skills/" + first, 204, Json{{"skillIds", Json::array({skill})}});
  api("POST", "/agents/" + first + "/commands", 204, Json{{"commandIds", Json::array({command})}});
  api("POST", "/agents/" + first + "/subagents", 204, Json{{"subagentIds", Json::array({subagent})}});
  api("POST", "/agents/" + second + "/rules", 204, Json{{"ruleIds", Json::array({rule})}});

  const Json r = api("POST", "/agents/batch-generate-config", 200,
                     Json{{"agentIds", {first, second, third}}, {"cliType", "open_code_acp"}});
  EXPECT_EQ(r["total"], 3);
  EXPECT_EQ(r["success"], 3) << r;
  ASSERT_EQ(r["results"].size(), 3u);
  EXPECT_EQ(r["results"][0]["skillsCount"], 2);  // its own and its command's
  EXPECT_EQ(r["results"][0]["commandsCount"], 1);
  EXPECT_EQ(r["results"][0]["subagentsCount"], 1);
  EXPECT_EQ(r["results"][1]["rulesCount"], 1);

  for (const auto& item : r["results"]) {
    const std::string id = item["agentId"];
    SCOPED_TRACE(id);
    const fs::path folder = data() / "agent-configs" / id;
    EXPECT_EQ(entries(folder / "skills"), item["skillsCount"].get<std::int64_t>());
    EXPECT_EQ(entries(folder / "commands"), item["commandsCount"].get<std::int64_t>());
    EXPECT_EQ(entries(folder / "agents"), item["subagentsCount"].get<std::int64_t>());
    EXPECT_EQ(entries(folder / "rules"), item["rulesCount"].get<std::int64_t>());
    EXPECT_EQ(api("GET", "/agents/" + id, 200)["configPath"], folder.string());
  }
  const fs::path first_folder = data() / "agent-configs" / first;
  EXPECT_EQ(slurp(first_folder / "skills" / "helper-skill" / "tools" / "check.sh"), "echo ok\n");
  EXPECT_TRUE(fs::exists(first_folder / "agents" / "road-agent.md"));
  EXPECT_TRUE(fs::exists(first_folder / "commands" / "road-cmd.md"));

  const auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

// A role's runs are pointed at a folder that holds what the role binds at
// the run's start: a rule unbound and deleted after the folder was made is
// gone from it, a rule bound later is in it, and a bound rule's edit
// reaches it. A bound rule cannot be deleted (409).
TEST_F(ConfigGenRoad, EachRunGetsTheFolderOfWhatItsRoleBindsNow) {
  claude_replies_in_two_deltas("done", "", 1, 1);
  env_.set("FAKE_CLI_RECORD", (root_ / "record.json").string());
  migrate();
  start(config());
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  const std::string role =
      api("POST", "/agents", 201, Json{{"name", "Ruled"}, {"systemPrompt", "follow the rules"}, {"baseAgentId", base_agent_id_}})
          .value("id", "");
  const std::string thread = team_thread(role, "Ruled team");

  const std::string old_rule =
      api("POST", "/rules", 201, Json{{"name", "old-rule"}, {"content", "be loud"}}).value("id", "");
  api("POST", "/agents/" + role + "/rules", 204, Json{{"ruleIds", Json::array({old_rule})}});
  const Json made = api("POST", "/agents/batch-generate-config", 200,
                        Json{{"agentIds", Json::array({role})}, {"cliType", "claude_code"}});
  ASSERT_EQ(made["success"], 1) << made;
  const fs::path folder = data() / "agent-configs" / role;
  ASSERT_TRUE(fs::exists(folder / "rules" / "old-rule.md"));

  EXPECT_EQ(api("DELETE", "/rules/" + old_rule, 409)["error"], "无法删除规约：该规约已被以下Agent绑定：Ruled");
  api("POST", "/agents/" + role + "/rules", 204, Json{{"ruleIds", Json::array()}});
  api("DELETE", "/rules/" + old_rule, 204);
  EXPECT_EQ(api("GET", "/agents/" + role + "/config/preview", 200)["rulesCount"], 0);

  Json rec = run_and_record(thread, "first");
  EXPECT_EQ(rec["env"].value("CLAUDE_CONFIG_DIR", ""), fs::canonical(folder).string()) << rec["env"];
  EXPECT_FALSE(fs::exists(folder / "rules" / "old-rule.md")) << "the run saw a rule its role no longer binds";
  EXPECT_TRUE(fs::is_directory(folder / "skills"));

  const std::string new_rule =
      api("POST", "/rules", 201, Json{{"name", "new-rule"}, {"content", "be kind"}}).value("id", "");
  api("POST", "/agents/" + role + "/rules", 204, Json{{"ruleIds", Json::array({new_rule})}});
  rec = run_and_record(thread, "second");
  EXPECT_EQ(rec["env"].value("CLAUDE_CONFIG_DIR", ""), fs::canonical(folder).string());
  EXPECT_EQ(slurp(folder / "rules" / "new-rule.md"), "be kind");

  api("PUT", "/rules/" + new_rule, 200, Json{{"content", "be brief"}});
  run_and_record(thread, "third");
  EXPECT_EQ(slurp(folder / "rules" / "new-rule.md"), "be brief");

  const auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

// Two threads run one role while its rule changes: the first run, started
// while the rule said "Say ONE.", reads that to its end, though the second
// run, started after the edit, reads "Say TWO."; once the first has ended
// its generation is gone.
TEST_F(ConfigGenRoad, ARunReadsTheFolderItStartedWithWhileAnotherRunOfItsRoleStarts) {
  keep_a_cli_home();
  migrate();
  start(config());
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  const auto [role, rule] = voiced_role("Say ONE.");
  generate(role);
  const std::string first_thread = team_thread(role, "First team");
  const std::string second_thread = team_thread(role, "Second team");

  api("POST", "/messages/thread/" + first_thread, 201, Json{{"content", "[[wait]] first"}});
  ASSERT_TRUE(within(30s, [&] { return fs::exists(root_ / "gate.waiting"); }));
  api("PUT", "/rules/" + rule, 200, Json{{"content", "Say TWO."}});
  EXPECT_EQ(reply_to(second_thread, "second"), "start=Say TWO. end=Say TWO. held=Say TWO. remembered=");

  write(root_ / "gate", "");
  Json runs;
  ASSERT_TRUE(within(30s, [&] {
    runs = api("GET", "/threads/" + first_thread + "/invocations", 200);
    return runs.size() == 1 && runs[0].value("status", "") == "completed";
  })) << runs;
  EXPECT_EQ(last_reply(first_thread), "start=Say ONE. end=Say ONE. held=Say ONE. remembered=");

  // The run's hold is let go just after its ending is stored.
  std::int64_t generations = 0;
  EXPECT_TRUE(within(10s, [&] {
    generations = 0;
    for (const auto& e : fs::directory_iterator(data() / "agent-configs" / ("." + role))) {
      if (e.is_directory() && e.path().filename().string().starts_with("gen-")) ++generations;
    }
    return generations == 1;
  })) << generations << ": a generation no run reads is removed";

  const auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

// The CLI keeps its transcript in its configuration folder and reads it
// back when the thread's next run resumes its session: after a binding
// change, and after a restart with nothing changed, which writes nothing.
TEST_F(ConfigGenRoad, WhatTheCliKeepsInItsFolderOutlivesRewritesAndRestarts) {
  keep_a_cli_home();
  migrate();
  start(config());
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  const auto [role, rule] = voiced_role("Say ONE.");
  generate(role);
  const std::string thread = team_thread(role, "Remembering team");

  EXPECT_EQ(reply_to(thread, "first"), "start=Say ONE. end=Say ONE. held=Say ONE. remembered=");

  const std::string extra = api("POST", "/rules", 201, Json{{"name", "extra"}, {"content", "be brief"}}).value("id", "");
  api("POST", "/agents/" + role + "/rules", 204, Json{{"ruleIds", Json::array({rule, extra})}});
  EXPECT_EQ(reply_to(thread, "second"), "start=Say ONE. end=Say ONE. held=Say ONE. remembered=first;");
  EXPECT_TRUE(fs::exists(fs::path(api("GET", "/agents/" + role, 200).value("configPath", "")) / "rules" / "extra.md"));

  auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
  const std::size_t logged_before = slurp(data() / "logs" / "server.log").size();
  const fs::path generation = fs::canonical(data() / "agent-configs" / role);
  start(config());
  EXPECT_EQ(reply_to(thread, "third"), "start=Say ONE. end=Say ONE. held=Say ONE. remembered=first;second;");
  EXPECT_EQ(fs::canonical(data() / "agent-configs" / role), generation) << "a restart with nothing changed rewrote it";
  const std::string logged_after = slurp(data() / "logs" / "server.log").substr(logged_before);
  EXPECT_EQ(logged_after.find("Agent配置已过期，重新生成"), std::string::npos);

  exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

// A role never generated, with a rule bound: its first run gets the folder
// of what it binds.
TEST_F(ConfigGenRoad, ARoleNeverGeneratedGetsItsFolderAtItsFirstRun) {
  keep_a_cli_home();
  migrate();
  start(config());
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  const auto [role, rule] = voiced_role("Say ONE.");
  const std::string thread = team_thread(role, "New team");
  ASSERT_FALSE(api("GET", "/agents/" + role, 200).contains("configPath")) << "never generated";

  EXPECT_EQ(reply_to(thread, "first"), "start=Say ONE. end=Say ONE. held=Say ONE. remembered=");
  EXPECT_EQ(api("GET", "/agents/" + role, 200).value("configPath", ""), (data() / "agent-configs" / role).string());

  const auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

// The Claude CLI set up in the server user's own home, and a role on a base
// agent that names no token: the role runs with that login and the person's
// settings with nothing bound, with a rule bound, with a settings package
// bound over the person's settings, with everything unbound again and after
// a restart; its first binding keeps its conversation; no bound run writes
// into the person's home.
TEST_F(ConfigGenRoad, ARoleKeepsTheLoginSettingsAndSessionOfTheServerUsersHome) {
  const std::string mine = R"({"env":{"FROM":"person"},"model":"mine","permissions":{"allow":["Read"]}})";
  const fs::path home = person_home(true, mine);
  env_.set("FAKE_CLI_MODE", "config");
  env_.set("FAKE_CLI_CONFIG_FILE", "settings.json");
  env_.set("FAKE_CLI_RECORD", (root_ / "record.json").string());
  migrate();
  start(config());
  const std::string role = role_without_token("Homed");
  const std::string thread = team_thread(role, "Home team");

  std::string reply = reply_to(thread, "first");
  EXPECT_EQ(last_run(thread).value("status", ""), "completed") << last_run(thread);
  EXPECT_EQ(read_at_start(reply), Json::parse(mine)) << reply;
  const auto person_files = files_of(home);

  const std::string rule = api("POST", "/rules", 201, Json{{"name", "style"}, {"content", "be kind"}}).value("id", "");
  api("POST", "/agents/" + role + "/rules", 204, Json{{"ruleIds", Json::array({rule})}});
  reply = reply_to(thread, "second");
  EXPECT_EQ(last_run(thread).value("status", ""), "completed") << last_run(thread);
  EXPECT_EQ(read_at_start(reply), Json::parse(mine)) << reply;
  EXPECT_EQ(remembered(reply), "first;") << "the first binding cut the conversation";

  const std::string zip = [] {
    packagefs::ZipWriter w;
    w.add_file("settings.json", R"({"model":"team","permissions":{"deny":["Bash"]}})");
    return std::move(w).finish().value_or("");
  }();
  const std::string boundary = "settings-boundary";
  auto made = call("POST", "/api/v1/settings", {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                   "--" + boundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nteam\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"team.zip\"\r\n"
                       "Content-Type: application/zip\r\n\r\n" +
                       zip + "\r\n--" + boundary + "--\r\n");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string package = Json::parse(made.body).value("id", "");
  api("POST", "/agent-roles/" + role + "/settings", 204, Json{{"settingsIds", Json::array({package})}});
  reply = reply_to(thread, "third");
  EXPECT_EQ(read_at_start(reply),
            Json::parse(R"({"env":{"FROM":"person"},"model":"team","permissions":{"allow":["Read"],"deny":["Bash"]}})"))
      << reply;

  api("POST", "/agents/" + role + "/rules", 204, Json{{"ruleIds", Json::array()}});
  api("DELETE", "/agent-roles/" + role + "/settings/" + package, 204);
  reply = reply_to(thread, "fourth");
  EXPECT_EQ(last_run(thread).value("status", ""), "completed") << last_run(thread);
  EXPECT_EQ(read_at_start(reply), Json::parse(mine)) << reply;

  auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
  start(config());
  reply = reply_to(thread, "fifth");
  EXPECT_EQ(last_run(thread).value("status", ""), "completed") << last_run(thread);
  EXPECT_EQ(remembered(reply), "first;second;third;fourth;");
  EXPECT_EQ(files_of(home), person_files) << "a bound run wrote into the person's home";

  exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

// A CLI without a login says so only in its closing result: those words
// are the run's error, with advice about logging in, not the network.
TEST_F(ConfigGenRoad, ACliWithoutALoginFailsInItsOwnWords) {
  person_home(false);
  migrate();
  start(config());
  const std::string thread = team_thread(role_without_token("Stranger"), "Stranger team");
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "hello"}});
  Json run;
  ASSERT_TRUE(within(30s, [&] {
    run = last_run(thread);
    return run.value("status", "") == "failed";
  })) << run;
  const std::string output = run.value("output", "");
  EXPECT_NE(output.find("错误详情: adapter execution failed: CLI error: Not logged in · Please run /login"), std::string::npos)
      << output;
  EXPECT_NE(output.find("错误类型: cli_login"), std::string::npos) << output;
  EXPECT_NE(output.find("/login"), output.rfind("/login")) << "the advice says how to log in";
  EXPECT_EQ(output.find("网络"), std::string::npos) << output;

  const auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

// Every kind of login the person may have reaches a role that binds
// something and ran before they logged in, at its next run, and so does a
// changed key: the login file, the state file's key, a key in the settings.
TEST_F(ConfigGenRoad, EveryLoginOfThePersonReachesARoleThatRanBeforeIt) {
  const fs::path home = person_home(false);
  write(home / ".claude.json", R"({"numStartups":1})");
  env_.set("FAKE_CLI_MODE", "config");
  env_.set("FAKE_CLI_CONFIG_FILE", "CLAUDE.md");
  env_.set("FAKE_CLI_RECORD", (root_ / "record.json").string());
  migrate();
  start(config());
  const std::string role = role_without_token("Early");
  bind_voice(role, "be kind");
  const std::string thread = team_thread(role, "Early team");

  struct Case {
    const char* kind;  // where the fake CLI reports it found the login
    std::function<void(const std::string& key)> log_in;
  };
  const Case cases[] = {
      {"state", [&](const std::string& key) { write(home / ".claude.json", Json{{"numStartups", 1}, {"primaryApiKey", key}}.dump()); }},
      {"oauth",
       [&](const std::string& key) {
         write(home / ".claude" / ".credentials.json", Json{{"claudeAiOauth", {{"accessToken", key}}}}.dump());
       }},
      {"settings",
       [&](const std::string& key) {
         write(home / ".claude" / "settings.json", Json{{"env", {{"ANTHROPIC_API_KEY", key}}}}.dump());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::remove(home / ".claude" / ".credentials.json");
    fs::remove(home / ".claude" / "settings.json");
    write(home / ".claude.json", R"({"numStartups":1})");
    EXPECT_EQ(run_status(thread, "before"), "failed") << "no login yet";

    c.log_in(std::string("sk-first-") + c.kind);
    Json rec = run_and_record(thread, "after");
    EXPECT_EQ(last_run(thread).value("status", ""), "completed") << last_run(thread);
    EXPECT_EQ(rec["home"]["login"][c.kind], std::string("sk-first-") + c.kind) << rec["home"];

    c.log_in(std::string("sk-second-") + c.kind);
    rec = run_and_record(thread, "changed");
    EXPECT_EQ(last_run(thread).value("status", ""), "completed") << last_run(thread);
    EXPECT_EQ(rec["home"]["login"][c.kind], std::string("sk-second-") + c.kind) << rec["home"];
  }

  const auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

// The person's CLAUDE.md, agents, commands and skills reach a role that
// binds nothing and one that binds a rule and an agent of a name the
// person also has (the role's wins); an edit of the person's reaches the
// next run; unbinding gives back exactly what the person set up.
TEST_F(ConfigGenRoad, ThePersonsSetUpReachesEveryRoleUnderItsBindings) {
  const fs::path home = person_home(true);
  write(home / ".claude" / "CLAUDE.md", "person memory");
  write(home / ".claude" / "agents" / "helper.md", "person helper");
  write(home / ".claude" / "agents" / "shared.md", "person shared");
  write(home / ".claude" / "commands" / "mine.md", "person command");
  write(home / ".claude" / "skills" / "tidy" / "SKILL.md", "# tidy");
  env_.set("FAKE_CLI_MODE", "config");
  env_.set("FAKE_CLI_CONFIG_FILE", "CLAUDE.md");
  env_.set("FAKE_CLI_RECORD", (root_ / "record.json").string());
  migrate();
  start(config());
  const std::string plain = team_thread(role_without_token("Plain"), "Plain team");
  const std::string role = role_without_token("Bound");
  const std::string bound = team_thread(role, "Bound team");

  const Json persons = run_and_record(plain, "first")["home"];
  EXPECT_EQ(persons["CLAUDE.md"], "person memory") << persons;
  EXPECT_EQ(persons["agents"], Json({{"helper.md", "person helper"}, {"shared.md", "person shared"}}));
  EXPECT_EQ(persons["commands"], Json({{"mine.md", "person command"}}));
  EXPECT_EQ(persons["skills"], Json({{"tidy", "# tidy"}}));

  bind_voice(role, "be kind");
  const std::string agent = api("POST", "/subagents", 201, Json{{"name", "shared"}, {"content", "role shared"}}).value("id", "");
  api("POST", "/agents/" + role + "/subagents", 204, Json{{"subagentIds", Json::array({agent})}});
  Json seen = run_and_record(bound, "first")["home"];
  EXPECT_EQ(last_run(bound).value("status", ""), "completed") << last_run(bound);
  EXPECT_EQ(seen["CLAUDE.md"], "person memory") << seen;
  EXPECT_EQ(seen["agents"]["helper.md"], "person helper") << seen;
  EXPECT_NE(seen["agents"].value("shared.md", "").find("role shared"), std::string::npos) << seen;
  EXPECT_EQ(seen["commands"], persons["commands"]);
  EXPECT_EQ(seen["skills"], persons["skills"]);
  EXPECT_EQ(seen["rules"], Json({{"voice.md", "be kind"}}));

  write(home / ".claude" / "CLAUDE.md", "person memory, edited");
  write(home / ".claude" / "commands" / "later.md", "later command");
  seen = run_and_record(bound, "second")["home"];
  EXPECT_EQ(seen["CLAUDE.md"], "person memory, edited");
  EXPECT_EQ(seen["commands"]["later.md"], "later command") << seen;

  api("POST", "/agents/" + role + "/rules", 204, Json{{"ruleIds", Json::array()}});
  api("POST", "/agents/" + role + "/subagents", 204, Json{{"subagentIds", Json::array()}});
  EXPECT_EQ(run_and_record(bound, "third")["home"], run_and_record(plain, "second")["home"])
      << "unbinding did not give back the person's set-up";

  const auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

// An OpenCode role is given its bound rule as OpenCode reads instructions,
// over the person's own AGENTS.md and the instructions of their
// opencode.json; the preview counts what it is given, and unbinding gives
// back what the person set up.
TEST_F(ConfigGenRoad, AnOpenCodeRoleIsGivenItsRulesOverThePersonsInstructions) {
  const fs::path home = person_home(true);
  write(home / ".config" / "opencode" / "AGENTS.md", "person agents");
  write(home / ".config" / "opencode" / "opencode.json", R"({"instructions":["~/notes/*.md"]})");
  write(home / "notes" / "a.md", "person note");
  env_.set("FAKE_CLI_MODE", "instructions");
  migrate();
  start(config());
  ASSERT_NO_FATAL_FAILURE(use_cli("open_code", FAKE_OPENCODE_BIN));
  const std::string role =
      api("POST", "/agents", 201, Json{{"name", "Coder"}, {"systemPrompt", "code"}, {"baseAgentId", base_agent_id_}})
          .value("id", "");
  const std::string thread = team_thread(role, "Open team");
  const auto given = [&](const std::string& content) {
    run_to_end(thread, content);
    return Json::parse(last_reply(thread), nullptr, false);
  };
  const Json persons = Json::array({"person agents", "person note"});
  EXPECT_EQ(given("unbound"), persons);

  const std::string voice = api("POST", "/rules", 201, Json{{"name", "voice"}, {"content", "Say ONE."}}).value("id", "");
  const std::string tone = api("POST", "/rules", 201, Json{{"name", "tone"}, {"content", "Be calm."}}).value("id", "");
  api("POST", "/agents/" + role + "/rules", 204, Json{{"ruleIds", Json::array({voice, tone})}});
  const Json bound = given("bound");
  EXPECT_EQ(bound, Json::array({"person agents", "person note", "Be calm.", "Say ONE."})) << bound;
  EXPECT_EQ(api("GET", "/agents/" + role + "/config/preview", 200)["rulesCount"], bound.size() - persons.size());

  api("POST", "/agents/" + role + "/rules", 204, Json{{"ruleIds", Json::array()}});
  EXPECT_EQ(given("unbound again"), persons);

  const auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

// Whether `text` holds 8 bytes or more of `secret` in a row: plainly, or
// with every byte escaped as the fakes write it.
bool holds_piece_of(std::string text, const std::string& secret) {
  constexpr std::size_t kPiece = 8;
  const std::string plain = text;
  std::erase(text, '\\');
  for (std::size_t i = 0; i + kPiece <= secret.size(); ++i) {
    std::string escaped;
    char buf[8];
    for (const unsigned char c : secret.substr(i, kPiece)) {
      std::snprintf(buf, sizeof buf, "u%04x", c);
      escaped += buf;
    }
    if (plain.find(secret.substr(i, kPiece)) != std::string::npos || text.find(escaped) != std::string::npos) return true;
  }
  return false;
}

// A CLI that repeats each secret its home holds (the login's access and
// refresh tokens, the state file's key, a key in the settings), whole, in
// pieces, escaped, in a tool's input and result and on standard error:
// for a role that binds nothing (the person's home itself) and for one
// that binds a rule (its folder), no road shows 8 bytes of any: the
// browser's frames, the run and its error, the messages and their blocks,
// the database and the log.
TEST_F(ConfigGenRoad, ThePersonsSecretsAreMaskedOnEveryRoad) {
  // No 8 bytes of any is an ordinary word the log or the store holds.
  const std::vector<std::string> secrets = {"oat-Qx7Lm2Vb9Kd4", "ort-Hy4Kd8Pn3Wq1", "api-Wz5Tc1Rf6Ms8",
                                            "env-Jm3Nq7Xs2Bv9"};
  const fs::path home = person_home(false);
  write(home / ".claude" / ".credentials.json",
        Json{{"claudeAiOauth", {{"accessToken", secrets[0]}, {"refreshToken", secrets[1]}}}}.dump());
  write(home / ".claude.json", Json{{"primaryApiKey", secrets[2]}}.dump());
  write(home / ".claude" / "settings.json", Json{{"env", {{"ANTHROPIC_AUTH_TOKEN", secrets[3]}}}}.dump());
  env_.set("FAKE_CLI_MODE", "leak-home");
  migrate();
  start(config());
  const std::string plain_role = role_without_token("Plain");
  const std::string bound_role = role_without_token("Bound");
  bind_voice(bound_role, "be kind");

  for (const auto& role : {plain_role, bound_role}) {
    SCOPED_TRACE(role == plain_role ? "binds nothing" : "binds a rule");
    const std::string thread = team_thread(role, "Leaky team " + role);
    orbana::ws::testing::WsTestClient browser(port_, "/api/v1/ws?threadId=" + thread + "&userId=u1");
    ASSERT_EQ(browser.status(), 101);
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", "sign in"}});
    std::string frames, said;
    bool ended = false;
    for (const auto until = std::chrono::steady_clock::now() + 30s; !ended && std::chrono::steady_clock::now() < until;) {
      const auto text = browser.next_within(500ms);
      if (!text) continue;
      frames += *text + "\n";
      const Json e = Json::parse(*text, nullptr, false);
      if (!e.is_object()) continue;
      if (e.value("type", "") == "agent_output_chunk" && e["payload"].value("chunkType", "") == "text") {
        said += e["payload"].value("chunk", "");
      }
      ended = e.value("type", "") == "agent_status" && e["payload"].value("status", "") == "failed";
    }
    EXPECT_TRUE(ended) << frames;
    EXPECT_NE(said.find("Signing in with **** now."), std::string::npos) << said;
    Json run;
    ASSERT_TRUE(within(30s, [&] {
      run = last_run(thread);
      return run.value("status", "") == "failed";
    })) << run;
    EXPECT_NE(run.value("output", "").find("401: token **** was refused"), std::string::npos) << run;
    const std::string shown = frames + orbana::dump_json(run) + orbana::dump_json(api("GET", "/messages/thread/" + thread, 200));
    for (const auto& secret : secrets) EXPECT_FALSE(holds_piece_of(shown, secret)) << secret << "\n" << shown;
  }

  const auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
  for (const auto& file : fs::directory_iterator(data() / "sqlite")) {
    for (const auto& secret : secrets) EXPECT_FALSE(holds_piece_of(slurp(file.path()), secret)) << file.path();
  }
  const std::string logged = slurp(data() / "logs" / "server.log");
  for (const auto& secret : secrets) EXPECT_FALSE(holds_piece_of(logged, secret)) << secret;
}

// The file routes refuse the CLIs' homes as folders, the person's and every
// role's: the Claude CLI's folder with its login, settings, backups of the
// state file and session transcripts, the state file and the backups
// beside it, OpenCode's folders with its login store, and the roles' root,
// whatever path reaches them (basePath "/", a role's folder, a link in a
// project), as they refuse the seal key. The person's other files are
// answered.
TEST_F(ConfigGenRoad, TheFileRoutesRefuseTheCliHomes) {
  const fs::path home = person_home(true, R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-settings-secret"}})");
  write(home / ".claude.json", R"({"primaryApiKey":"sk-state-secret"})");
  write(home / ".claude.json.backup", R"({"primaryApiKey":"sk-state-secret"})");
  write(home / ".claude" / "backups" / ".claude.json.backup.1797585394652", R"({"primaryApiKey":"sk-state-secret"})");
  write(home / ".claude" / "projects" / "-work-p" / "s-1.jsonl", R"({"said":"sk-repeated-secret"})");
  write(home / ".local" / "share" / "opencode" / "auth.json", R"({"anthropic":{"type":"api","key":"sk-opencode-login"}})");
  write(home / ".config" / "opencode" / "opencode.json", R"({"provider":{"p":{"options":{"apiKey":"sk-oc-key"}}}})");
  write(home / "notes.md", "plain notes");
  keep_a_cli_home();
  migrate();
  start(config());
  const std::string role = role_without_token("Filed");
  bind_voice(role, "be kind");
  const std::string thread = team_thread(role, "Filed team");
  run_and_record(thread, "first");
  const fs::path folder = data() / "agent-configs" / role;
  const fs::path store = data() / "agent-configs" / ("." + role);
  ASSERT_TRUE(fs::exists(store / "cli" / ".claude.json"));
  // As the CLI keeps backups of its state file in its home.
  write(store / "cli" / "backups" / ".claude.json.backup.1797585394653", R"({"primaryApiKey":"sk-state-secret"})");
  run_and_record(thread, "second");
  fs::create_directories(home / "project");
  fs::create_directory_symlink(home / ".claude", home / "project" / "linked-home");

  const auto query = [](const std::string& route, const fs::path& path) {
    std::string escaped;
    for (const unsigned char c : path.string()) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      escaped += std::isalnum(c) != 0 ? std::string(1, static_cast<char>(c)) : std::string(buf);
    }
    return "/api/v1/files/" + route + "?basePath=%2F&path=" + escaped;
  };
  for (const fs::path& path :
       {home / ".claude" / ".credentials.json", home / ".claude" / "settings.json",
        home / ".claude" / "backups" / ".claude.json.backup.1797585394652",
        home / ".claude" / "projects" / "-work-p" / "s-1.jsonl", home / ".claude.json", home / ".claude.json.backup",
        home / ".local" / "share" / "opencode" / "auth.json", home / ".config" / "opencode" / "opencode.json",
        home / "project" / "linked-home" / "backups" / ".claude.json.backup.1797585394652",
        folder / ".credentials.json", folder / "settings.json", folder / "rules" / "voice.md",
        folder / ".claude.json", folder / "backups" / ".claude.json.backup.1797585394653",
        store / "cli" / ".claude.json", data() / "configs" / "secret.key"}) {
    SCOPED_TRACE(path.string());
    ASSERT_TRUE(fs::exists(path));
    const auto content = call("GET", query("content", path));
    EXPECT_EQ(content.status, 400) << content.body;
    EXPECT_EQ(Json::parse(content.body, nullptr, false).value("error", ""), "无效的路径") << content.body;
    const auto image = call("GET", query("image", path));
    EXPECT_EQ(image.status, 400) << image.body;
    EXPECT_EQ(image.body.find("sk-"), std::string::npos) << image.body;
  }
  for (const char* route : {"content", "image"}) {
    const auto answer = call("GET", query(route, home / "notes.md"));
    EXPECT_EQ(answer.status, 200) << route << ": " << answer.body;
  }

  const auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

// What carries the person's secrets keeps their mode: the merged settings
// as the person's file, the role's state file as the CLI's, and the
// folders that hold them are the server user's alone.
TEST_F(ConfigGenRoad, TheGenerationKeepsThePersonsModes) {
  const fs::path home = person_home(true, R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-settings-secret"}})");
  write(home / ".claude.json", R"({"primaryApiKey":"sk-state-secret"})");
  fs::permissions(home / ".claude" / "settings.json", fs::perms(0640));
  keep_a_cli_home();
  migrate();
  start(config());
  const std::string role = role_without_token("Private");
  bind_voice(role, "be kind");
  run_and_record(team_thread(role, "Private team"), "first");
  const fs::path generation = fs::canonical(data() / "agent-configs" / role);
  const fs::path store = data() / "agent-configs" / ("." + role);

  EXPECT_EQ(mode_of(generation / "settings.json"), 0640u);
  EXPECT_EQ(mode_of(store / "cli" / ".claude.json"), 0600u);
  EXPECT_EQ(mode_of(generation), 0700u);
  EXPECT_EQ(mode_of(store), 0700u);

  const auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

// A login the CLI refreshes in a role's folder (a new file renamed over the
// link to the person's) is the person's while the run still goes, and the
// role's folder links it again; an emptied login, as a CLI writes when its
// refresh fails, never replaces the person's. The role's next run reads
// the person's login either way.
TEST_F(ConfigGenRoad, ALoginTheCliRefreshesIsThePersonsAtOnce) {
  struct Case {
    const char* name;
    const char* refreshed_to;
    const char* persons_after;
  };
  const Case cases[] = {
      {"a refresh", "sk-after-refresh", "sk-after-refresh"},
      {"an emptied login", "", "sk-before-refresh"},
  };
  const fs::path home = person_home(false);
  keep_a_cli_home();
  env_.set("FAKE_CLI_REFRESH_FROM", "sk-before-refresh");
  migrate();
  std::string rule;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(home / ".claude" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"sk-before-refresh"}})");
    env_.set("FAKE_CLI_REFRESH_TO", c.refreshed_to);
    fs::remove(root_ / "gate");
    fs::remove(root_ / "gate.waiting");
    start(config());
    const std::string role = role_without_token(std::string("Fresh ") + c.name);
    if (rule.empty()) {
      rule = bind_voice(role, "be kind");
    } else {
      api("POST", "/agents/" + role + "/rules", 204, Json{{"ruleIds", Json::array({rule})}});
    }
    const std::string thread = team_thread(role, std::string("Fresh team ") + c.name);
    const fs::path login = data() / "agent-configs" / role / ".credentials.json";
    const auto persons = [&] {
      const Json j = Json::parse(slurp(home / ".claude" / ".credentials.json"), nullptr, false);
      return j.is_object() ? j["claudeAiOauth"].value("accessToken", "") : std::string("<unreadable>");
    };

    api("POST", "/messages/thread/" + thread, 201, Json{{"content", "[[wait]] first"}});
    ASSERT_TRUE(within(30s, [&] { return fs::exists(root_ / "gate.waiting"); }));
    EXPECT_TRUE(within(10s, [&] { return fs::is_symlink(login) && persons() == c.persons_after; }))
        << persons() << ", the run still waiting";
    write(root_ / "gate", "");
    ASSERT_TRUE(within(30s, [&] {
      const Json run = last_run(thread);
      return run.is_object() && run.value("status", "") == "completed";
    })) << last_run(thread);

    EXPECT_EQ(run_and_record(thread, "second")["home"]["login"]["oauth"], c.persons_after);
    EXPECT_EQ(persons(), c.persons_after);
    EXPECT_TRUE(fs::is_symlink(login));
    const auto exit = stop();
    EXPECT_EQ(exit.code, 0) << exit.err;
  }
}

}  // namespace
