// Configuration generation through the built server: three agent roles with
// different bindings made over HTTP, one batch generation for the
// "open_code_acp" CLI, and each role's folder on disk matching the counts of
// the reply; the roles then name their folders.

#include <gtest/gtest.h>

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
  EXPECT_EQ(rec["env"].value("CLAUDE_CONFIG_DIR", ""), folder.string()) << rec["env"];
  EXPECT_FALSE(fs::exists(folder / "rules" / "old-rule.md")) << "the run saw a rule its role no longer binds";
  EXPECT_TRUE(fs::is_directory(folder / "skills"));

  const std::string new_rule =
      api("POST", "/rules", 201, Json{{"name", "new-rule"}, {"content", "be kind"}}).value("id", "");
  api("POST", "/agents/" + role + "/rules", 204, Json{{"ruleIds", Json::array({new_rule})}});
  rec = run_and_record(thread, "second");
  EXPECT_EQ(rec["env"].value("CLAUDE_CONFIG_DIR", ""), folder.string());
  EXPECT_EQ(slurp(folder / "rules" / "new-rule.md"), "be kind");

  api("PUT", "/rules/" + new_rule, 200, Json{{"content", "be brief"}});
  run_and_record(thread, "third");
  EXPECT_EQ(slurp(folder / "rules" / "new-rule.md"), "be brief");

  const auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

}  // namespace
