// The asset catalogue through the built server: a skill uploaded as a zip,
// a command and a subagent bound to it, all three bound to an agent role and
// read back; the skill cannot be deleted while anything binds it, and once
// unbound everywhere its deletion removes its folder.

#include <gtest/gtest.h>

#include <string>

#include "agent_server.h"
#include "service/packagefs/zip_writer.h"

namespace {

using namespace orbana::e2e;
using namespace orbana;

class CatalogueRoad : public AgentServer {
 protected:
  Json upload(const std::string& name, const std::string& zip) {
    const std::string boundary = "road-boundary";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"directory_name\"\r\n\r\n" + name +
                       "\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"skill.zip\"\r\n"
                       "Content-Type: application/zip\r\n\r\n" +
                       zip + "\r\n--" + boundary + "--\r\n";
    auto r = call("POST", "/api/v1/skills/upload", {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                  std::move(body));
    EXPECT_EQ(r.status, 201) << r.body;
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_discarded() ? Json() : j;
  }
};

TEST_F(CatalogueRoad, BoundSkillIsKeptUntilUnboundEverywhere) {
  migrate();
  start(config());

  packagefs::ZipWriter w;
  w.add_folder("road/");
  w.add_file("road/SKILL.md", "# Road\n");
  w.add_file("road/tools/check.sh", "echo ok\n");
  auto zip = std::move(w).finish();
  ASSERT_TRUE(zip);
  const std::string skill = upload("road-skill", *zip).value("id", "");
  ASSERT_FALSE(skill.empty());
  const fs::path folder = data() / "agent-assets" / "skills" / "road-skill";
  EXPECT_EQ(slurp(folder / "tools" / "check.sh"), "echo ok\n");

  const std::string command =
      api("POST", "/commands", 201, Json{{"name", "road-cmd"}, {"content", "run it"}}).value("id", "");
  const std::string subagent =
      api("POST", "/subagents", 201, Json{{"name", "road-agent"}, {"content", "you help"}}).value("id", "");
  api("POST", "/commands/" + command + "/skills", 204, Json{{"skillIds", Json::array({skill})}});
  api("POST", "/subagents/" + subagent + "/skills", 204, Json{{"skillIds", Json::array({skill})}});

  const Json roles = api("GET", "/agents", 200);
  ASSERT_FALSE(roles.empty());
  const std::string role = roles[0]["id"];
  const std::string role_name = roles[0]["name"];
  api("POST", "/agent-skills/" + role, 204, Json{{"skillIds", Json::array({skill})}});
  api("POST", "/agents/" + role + "/commands", 204, Json{{"commandIds", Json::array({command})}});
  api("POST", "/agents/" + role + "/subagents", 204, Json{{"subagentIds", Json::array({subagent})}});

  EXPECT_EQ(api("GET", "/agent-skills/" + role, 200)["skills"][0]["id"], skill);
  EXPECT_EQ(api("GET", "/agents/" + role + "/commands", 200)["commands"][0]["name"], "road-cmd");
  EXPECT_EQ(api("GET", "/agents/" + role + "/subagents", 200)["subagents"][0]["name"], "road-agent");
  EXPECT_EQ(api("GET", "/commands/" + command + "/skills", 200)["count"], 1);
  EXPECT_EQ(api("GET", "/subagents/" + subagent + "/skills", 200)["count"], 1);

  EXPECT_EQ(api("DELETE", "/skills/" + skill, 409)["error"], "无法删除技能：该技能已被以下Agent绑定：" + role_name);
  api("DELETE", "/agent-skills/" + role + "/" + skill, 204);
  EXPECT_EQ(api("DELETE", "/skills/" + skill, 409)["error"], "无法删除技能：该技能已被以下子代理绑定：road-agent");
  api("DELETE", "/subagents/" + subagent + "/skills/" + skill, 204);
  EXPECT_EQ(api("DELETE", "/skills/" + skill, 409)["error"], "无法删除技能：该技能已被以下命令绑定：road-cmd");
  api("DELETE", "/commands/" + command + "/skills/" + skill, 204);
  EXPECT_TRUE(fs::exists(folder));

  api("DELETE", "/skills/" + skill, 204);
  EXPECT_FALSE(fs::exists(folder));
  api("GET", "/skills/" + skill, 404);
  const auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

}  // namespace
