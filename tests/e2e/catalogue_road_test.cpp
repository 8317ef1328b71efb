// The asset catalogue through the built server: a skill uploaded as a zip,
// a command and a subagent bound to it, all three bound to an agent role and
// read back; the skill cannot be deleted while anything binds it, and once
// unbound everywhere its deletion removes its folder. Uploads that would
// unpack far past their size, or hold what cannot be written, are refused
// as the client's fault before anything is written.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_server.h"
#include "service/packagefs/zip_writer.h"

namespace {

using namespace orbana::e2e;
using namespace orbana;

class CatalogueRoad : public AgentServer {
 protected:
  // `zip` uploaded to `route` as the form's file, beside a text field.
  Json upload_form(const std::string& route, const std::string& field, const std::string& value,
                   const std::string& zip, int want_status) {
    const std::string boundary = "road-boundary";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"\r\n\r\n" +
                       value + "\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload.zip\"\r\n"
                       "Content-Type: application/zip\r\n\r\n" +
                       zip + "\r\n--" + boundary + "--\r\n";
    auto r = call("POST", "/api/v1" + route, {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                  std::move(body));
    EXPECT_EQ(r.status, want_status) << r.body;
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_discarded() ? Json() : j;
  }
  Json upload(const std::string& name, const std::string& zip, int want_status = 201) {
    return upload_form("/skills/upload", "directory_name", name, zip, want_status);
  }
};

// An archive whose entries are `files`, each deflated; the entry named
// `bzip2_name` (if any) then claims the bzip2 method, in its local header
// and in the central directory.
std::string archive_with(const std::vector<std::pair<std::string, std::string>>& files,
                         const std::string& bzip2_name = {}) {
  packagefs::ZipWriter w;
  for (const auto& [name, content] : files) w.add_file(name, content);
  std::string zip = std::move(w).finish().value();
  if (bzip2_name.empty()) return zip;
  for (const auto& [sig, method_at] : {std::pair<std::string_view, std::size_t>{"PK\x03\x04", 8},
                                       std::pair<std::string_view, std::size_t>{"PK\x01\x02", 10}}) {
    const std::size_t name_at = sig[2] == '\x03' ? 30 : 46;
    for (auto at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 1)) {
      if (zip.compare(at + name_at, bzip2_name.size(), bzip2_name) == 0) zip[at + method_at] = 12;
    }
  }
  return zip;
}

// A skill upload of a few hundred kilobytes that would unpack to 180 MB
// (within the total, past the ratio) is refused before anything is written.
TEST_F(CatalogueRoad, AHighRatioSkillArchiveIsRefusedUnwritten) {
  migrate();
  start(config());
  const std::string zeros(60u << 20, '\0');
  const std::string zip = archive_with(
      {{"bomb/SKILL.md", "# Bomb\n"}, {"bomb/z0", zeros}, {"bomb/z1", zeros}, {"bomb/z2", zeros}});
  ASSERT_LT(zip.size(), 1u << 20);
  EXPECT_EQ(upload("bomb", zip, 400)["error"], "解压文件失败: 解压后大小超过压缩包的 100 倍");
  EXPECT_EQ(api("GET", "/skills", 200)["total"], 0);
  const fs::path skills = data() / "agent-assets" / "skills";
  EXPECT_TRUE(!fs::exists(skills) || fs::is_empty(skills));
  const auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

// A settings package with an entry the server cannot read or write is the
// client's fault: 400 naming the entry, never a path of the server, and no
// package is left.
TEST_F(CatalogueRoad, SettingsArchivesThatCannotBeWrittenAreRefusedWithoutServerPaths) {
  migrate();
  start(config());
  struct Case {
    std::string label;
    std::string zip;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an entry in bzip2", archive_with({{"a.json", "{}"}, {"b.json", "{}"}}, "b.json"),
       "解压文件失败: zip: unsupported compression algorithm"},
      {"an entry leading outside", archive_with({{"a.json", "{}"}, {"../escape.json", "{}"}}),
       "路径超出Settings目录范围"},
      {"a file where its own folder must go", archive_with({{"a", "x"}, {"a/b.json", "{}"}}),
       "创建文件失败: open a/b.json: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json refused = upload_form("/settings", "name", "pkg", c.zip, 400);
    EXPECT_EQ(refused.value("error", ""), c.error);
    EXPECT_EQ(refused.dump().find(data().string()), std::string::npos) << refused;
    EXPECT_EQ(api("GET", "/settings", 200)["total"], 0);
    EXPECT_FALSE(fs::exists(data() / "agent-assets" / "settings" / "pkg"));
  }
  EXPECT_FALSE(fs::exists(root_ / "escape.json"));
  EXPECT_FALSE(fs::exists(data() / "agent-assets" / "escape.json"));
  const auto exit = stop();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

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
