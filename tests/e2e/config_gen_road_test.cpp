// Configuration generation through the built server: three agent roles with
// different bindings made over HTTP, one batch generation for the
// "open_code_acp" CLI, and each role's folder on disk matching the counts of
// the reply; the roles then name their folders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "agent_server.h"
#include "db_file.h"
#include "service/packagefs/zip_writer.h"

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
    const Json rec = Json::parse(slurp(root_ / "record.json"), nullptr, false);
    EXPECT_FALSE(rec.is_discarded());
    return rec;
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
    for (const char* name : {"CLAUDE_CONFIG_DIR", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}) env_.unset(name);
    return home;
  }

  // A role on a base agent of the fake Claude CLI that names no token and
  // no address, as the seeded "Claude Code" does; gives the role.
  std::string role_without_token(const std::string& name) {
    const std::string base =
        api("POST", "/base-agents", 201, Json{{"name", "plain claude"}, {"type", "claude_code"}, {"cliPath", FAKE_CLAUDE_BIN}})
            .value("id", "");
    return api("POST", "/agents", 201, Json{{"name", name}, {"systemPrompt", "work"}, {"baseAgentId", base}}).value("id", "");
  }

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

  std::int64_t generations = 0;
  for (const auto& e : fs::directory_iterator(data() / "agent-configs" / ("." + role))) {
    if (e.is_directory() && e.path().filename().string().starts_with("gen-")) ++generations;
  }
  EXPECT_EQ(generations, 1) << "a generation no run reads is removed";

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

}  // namespace
