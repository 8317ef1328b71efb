/*
 * Drives the skill routes with whole requests and checks the answer together with what is left
 * behind: status, error text, rows in "skills" and files below the skills folder. Uploads are
 * built as zip archives in memory and sent as forms, so a test can give an archive exactly one
 * fault. A refusal has to leave neither a row nor a folder, and the refusal tests look for both
 * after their loops. Steps inside a test build on each other, as a binding must be cleared before
 * its skill can be deleted, so their order matters.
 */
#include "api/skill_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "api/test_skill_routes.h"
#include "service/skill/asset_name.h"
#include "service/skill/test_catalogue.h"

namespace orbana::api {
namespace {

namespace fs = std::filesystem;

using skill::testing::slurp;
using testing::Form;
using testing::kUnknownId;
using testing::zip_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Files = std::vector<std::string>;

// Fixture of the tests below; it adds one helper that stores a skill through the public route
// rather than through the store.
class SkillRoutesTest : public testing::CatalogueApiTest {
 protected:
  // `extra` is raw JSON spliced in before the closing brace, so it must begin with a comma, as in
  // `,"isPublic":true`. `name` is pasted in without escaping and may hold no quote or backslash.
  // The call itself expects 201, so using this helper is already an assertion that the name is
  // accepted.
  std::string create_skill(const std::string& name, const std::string& extra = "") {
    const Json s = call("POST", "/skills", 201,
                        R"({"name":")" + name + R"(","sourceType":"personal","supportedAgents":["claude_code"])" +
                            extra + "}");
    return s.value("id", "");
  }
};

// Walks one skill through its life: refused, created, updated, bound, unbound and deleted. The
// later steps need the row and the role made by the earlier ones.
TEST_P(SkillRoutesTest, CatalogueRoutesAnswerTheirStatusesAndTexts) {
  // A well-formed id that names nothing. It passes the id check and reaches the lookup, while "x"
  // below already fails as an id.
  const std::string unknown(kUnknownId);
  // Static sub-paths beat the parameter.
  EXPECT_EQ(call("GET", "/skills/tags", 200), Json::array());
  const Json builtin = call("GET", "/skills/tags/builtin", 200);
  ASSERT_TRUE(builtin.is_array() && !builtin.empty());
  EXPECT_EQ(builtin[0]["name"], "编程语言");
  EXPECT_EQ(builtin[0]["tags"][0], "Java");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/skills/x"}, {"PUT", "/skills/x"}, {"DELETE", "/skills/x"}, {"GET", "/skills/x/agents"}}) {
    // The id is refused with the same text whatever the method, even when the body alone would be
    // acceptable.
    EXPECT_EQ(error_of(method, path, 400, "{}"), "invalid id") << method << " " << path;
  }
  EXPECT_EQ(error_of("GET", "/agent-skills/x", 400), "invalid agent id");
  EXPECT_EQ(error_of("POST", "/agent-skills/x", 400, "{}"), "invalid agent id");
  // The agent id is well formed here, so the refusal can only come from the second id.
  EXPECT_EQ(error_of("DELETE", "/agent-skills/" + unknown + "/x", 400), "invalid skill id");

  // Creation: required fields, at least one supported agent, nothing stored
  // on refusal.
  for (const char* body : {R"({"name":"a","sourceType":"personal"})", R"({"name":"a","sourceType":"personal","supportedAgents":null})",
                           R"({"name":"a","sourceType":"personal","supportedAgents":[]})", R"({"sourceType":"x","supportedAgents":["c"]})",
                           "[1"}) {
    // Only some text is asked for, not its wording. The bodies cover supportedAgents absent, null
    // and empty, a missing name, and JSON that breaks off.
    EXPECT_FALSE(error_of("POST", "/skills", 400, body).empty()) << body;
  }
  EXPECT_EQ(rows("skills"), 0);
  const std::string id = create_skill("lint", R"(,"tags":["Go"],"isPublic":true)");
  // A taken name is a failure of the service and answers 500, unlike a name that breaks the naming
  // rule, which answers 400.
  EXPECT_EQ(error_of("POST", "/skills", 500, R"({"name":"lint","sourceType":"x","supportedAgents":["c"]})"),
            "技能名称已存在");
  // The tag list was empty before and now holds the tag of the one stored skill, so it is drawn
  // from the skills themselves.
  EXPECT_EQ(call("GET", "/skills/tags", 200), Json::parse(R"(["Go"])"));
  EXPECT_EQ(call("GET", "/skills/" + id, 200)["name"], "lint");
  EXPECT_EQ(error_of("GET", "/skills/" + unknown, 404), "skill not found");
  // Reading an unknown skill gives 404, but changing or deleting it gives 500. StartsWith leaves
  // the end of the text open.
  EXPECT_THAT(error_of("PUT", "/skills/" + unknown, 500, "{}"), StartsWith("技能不存在: "));
  EXPECT_THAT(error_of("DELETE", "/skills/" + unknown, 500), StartsWith("技能不存在: "));
  const Json updated = call("PUT", "/skills/" + id, 200, R"({"status":"inactive","tags":[]})");
  EXPECT_EQ(updated["status"], "inactive");
  // An emptied tag list drops the key from the answer; it does not come back as [].
  EXPECT_FALSE(updated.contains("tags"));

  // Role bindings: replace, empty list clears, unbinding the unbound passes.
  const auto role = add_role("Builder");
  const std::string role_path = "/agent-skills/" + role.id.to_string();
  // An absent skillIds is refused while an empty list is accepted further down: absent is a
  // mistake, empty means "bind nothing".
  EXPECT_THAT(error_of("POST", role_path, 400, "{}"), HasSubstr("'required' tag"));
  // A 204 has no body, which compares equal to a null Json.
  EXPECT_EQ(call("POST", role_path, 204, R"({"skillIds":[")" + id + R"("]})"), Json());
  const Json bound = call("GET", role_path, 200);
  EXPECT_EQ(bound["count"], 1);
  EXPECT_EQ(bound["skills"][0]["id"], id);
  EXPECT_EQ(call("GET", "/skills/" + id + "/agents", 200)[0]["name"], "Builder");
  // A bound skill cannot be deleted; the 409 text lists the roles that hold it. The same delete
  // passes at the end, once the empty list has cleared the binding.
  EXPECT_EQ(error_of("DELETE", "/skills/" + id, 409), "无法删除技能：该技能已被以下Agent绑定：Builder");
  EXPECT_EQ(call("DELETE", role_path + "/" + unknown, 204), Json());
  EXPECT_EQ(call("POST", role_path, 204, R"({"skillIds":[]})"), Json());
  EXPECT_EQ(call("GET", role_path, 200), Json::parse(R"({"skills":[],"count":0})"));
  // An agent or skill that does not exist has no bindings, so these two reads give empty results
  // and not 404.
  EXPECT_EQ(call("GET", "/agent-skills/" + unknown, 200), Json::parse(R"({"skills":[],"count":0})"));
  EXPECT_EQ(call("GET", "/skills/" + unknown + "/agents", 200), Json::array());
  EXPECT_EQ(call("DELETE", "/skills/" + id, 204), Json());
  EXPECT_EQ(rows("skills"), 0);
}

// Separates the page size that is echoed from the number of rows that is returned.
TEST_P(SkillRoutesTest, ListPagesFromTheRouteAndFiltersPassThrough) {
  // 102 rows are just more than the 100 that one page returns, so the cap shows; two of them are
  // "platform" for the filter check. They go straight into the store, which spares 102 requests.
  for (int i = 0; i < 102; ++i) {
    model::Skill s;
    s.id = Uuid::random();
    s.name = "s" + std::to_string(i);
    s.source_type = i < 2 ? "platform" : "personal";
    s.status = "active";
    s.created_at = s.updated_at = std::chrono::system_clock::now();
    ASSERT_TRUE(skills->create(ctx(), s));
  }
  const Json big = call("GET", "/skills?page_size=500", 200);
  // The answer repeats the requested 500, yet carries only 100 of the 102 rows.
  EXPECT_EQ(big["page_size"], 500);
  EXPECT_EQ(big["page"], 1);
  EXPECT_EQ(big["total"], 102);
  EXPECT_EQ(big["data"].size(), 100u);
  // Numbers out of range are replaced, page -3 by 1 and size 0 by 20, whereas a page that is no
  // number is refused below.
  const Json defaults = call("GET", "/skills?page=-3&page_size=0", 200);
  EXPECT_EQ(defaults["page"], 1);
  EXPECT_EQ(defaults["page_size"], 20);
  EXPECT_EQ(call("GET", "/skills?source_type=platform", 200)["total"], 2);
  EXPECT_FALSE(error_of("GET", "/skills?page=two", 400).empty());
}

// --- Upload ---------------------------------------------------------------

TEST_P(SkillRoutesTest, UploadWritesTheArchiveBelowTheSkillFolder) {
  // An entry whose name ends in "/" is a folder. `want` lists the files relative to the skill
  // folder in sorted order.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    Files want;
  };
  // The stripped root is the first part of the skill file's path, not its direct parent:
  // "pkg/sub/skill.md" gives "pkg", so the file lands at "sub/skill.md". "other/y.txt" does not
  // lie below "pkg" and keeps its whole path.
  const std::vector<Case> cases{
      {"skill file at the top: nothing stripped",
       {{"SKILL.md", "# t"}, {"docs/", ""}, {"docs/a.md", "a"}},
       {"SKILL.md", "docs/a.md"}},
      {"root folder stripped, outsiders kept whole",
       {{"pkg/", ""}, {"pkg/sub/skill.md", "# t"}, {"pkg/x.txt", "x"}, {"other/y.txt", "y"}},
       {"other/y.txt", "sub/skill.md", "x.txt"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own name, since a taken one is refused. The second case becomes "up1",
    // which the check after the loop reads.
    const std::string name = "up" + std::to_string(n++);
    // The upper-case "s.ZIP" shows that the extension is matched in any letter case.
    const Json s = form_call("/skills/upload",
                             {.fields = {{"directory_name", name}, {"description", "d"}, {"source_type", "platform"}},
                              .file_name = "s.ZIP",
                              .file_data = zip_of(c.entries)},
                             201);
    EXPECT_EQ(s["name"], name);
    EXPECT_EQ(s["sourceType"], "platform");
    EXPECT_EQ(s["isPublic"], true);
    EXPECT_EQ(testing::files_below(skills_dir() + "/" + name), c.want);
  }
  EXPECT_EQ(slurp(skills_dir() + "/up1/x.txt"), "x");
}

// The refused uploads that carry a directory name use "a", so one look for that folder after the
// loop covers them all.
TEST_P(SkillRoutesTest, UploadRefusalsWriteNoRow) {
  const std::string good = zip_of({{"SKILL.md", "# t"}});
  // 1001 files and the skill file make 1002 entries, over the limit of 1000, though the archive is
  // otherwise well formed.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 1001; ++i) many.emplace_back("f" + std::to_string(i) + ".txt", "");
  many.emplace_back("SKILL.md", "# t");
  // One file 12,000 folders deep: a few kilobytes that would ask for as
  // many folders, and as many descriptors to copy them.
  std::string deep;
  // The path is 24,001 bytes with its "f", so the 1024-byte limit on length refuses it; the error
  // text shows just its first 200 bytes.
  for (int i = 0; i < 12000; ++i) deep += "a/";
  std::string too_deep;
  // With the "f" this path has 65 parts but only 129 bytes, so it passes the length limit and
  // meets the limit of 64 levels.
  for (int i = 0; i < 64; ++i) too_deep += "a/";
  packagefs::ZipWriter with_fifo;
  with_fifo.add_file("SKILL.md", "# t");
  // The upper 16 bits of the external attributes carry the Unix mode, file type included, hence
  // the shift.
  with_fifo.add_raw({.name = "pipe", .external_attributes = static_cast<std::uint32_t>(S_IFIFO | 0644) << 16,
                     .version_made_by = 0x0314});
  const std::string fifo_zip = *std::move(with_fifo).finish();
  // The skill file comes first and is valid, so the last entry alone can cause the refusal.
  const auto leading_out = [](const std::string& entry) {
    return Form{.fields = {{"directory_name", "a"}},
                .file_name = "x.zip",
                .file_data = zip_of({{"pkg/SKILL.md", "# t"}, {"pkg/x.txt", "x"}, {entry, "no"}})};
  };
  struct Case {
    std::string name;
    Form form;
    int status;
    std::string text;  // the error's beginning
  };
  // Each form is meant to fail at one check: the archives behind a bad file name or a missing
  // directory name are good ones. The last file is 6 MiB against a limit of 5 MiB.
  const std::vector<Case> cases{
      {"no file", {.fields = {{"directory_name", "a"}}}, 400, "请选择要上传的文件"},
      {"further extension", {.fields = {{"directory_name", "a"}}, .file_name = "x.zip.bak", .file_data = good}, 400,
       "只支持 .zip 格式的文件"},
      {"no extension", {.fields = {{"directory_name", "a"}}, .file_name = "zip", .file_data = good}, 400,
       "只支持 .zip 格式的文件"},
      {"not a zip", {.fields = {{"directory_name", "a"}}, .file_name = "x.zip", .file_data = "plain"}, 400,
       "解压文件失败: "},
      {"over the package limits",
       {.fields = {{"directory_name", "a"}}, .file_name = "x.zip", .file_data = zip_of(many)},
       400,
       "解压文件失败: ZIP 文件数量超过限制 (最大 1000 个文件)"},
      {"12,000 folders deep",
       {.fields = {{"directory_name", "a"}}, .file_name = "x.zip", .file_data = zip_of({{"SKILL.md", "# t"}, {deep + "f", "x"}})},
       400,
       "解压文件失败: 文件 " + deep.substr(0, 200) + "... 路径长度超过限制 (最大 1024 字节)"},
      {"65 folders deep",
       {.fields = {{"directory_name", "a"}}, .file_name = "x.zip", .file_data = zip_of({{"SKILL.md", "# t"}, {too_deep + "f", "x"}})},
       400,
       "解压文件失败: 文件 " + too_deep + "f 路径层级超过限制 (最大 64 层)"},
      {"a pipe", {.fields = {{"directory_name", "a"}}, .file_name = "x.zip", .file_data = fifo_zip}, 400,
       "解压文件失败: 文件 pipe 不是普通文件或目录"},
      {"an entry climbing out below the root", leading_out("pkg/../../escape.txt"), 400,
       "解压文件失败: 检测到路径遍历攻击: pkg/../../escape.txt"},
      {"an entry climbing out", leading_out("../up.txt"), 400, "解压文件失败: 检测到路径遍历攻击: ../up.txt"},
      {"an absolute entry", leading_out("/abs.txt"), 400, "解压文件失败: 检测到路径遍历攻击: /abs.txt"},
      {"an entry with a drive", leading_out("C:/drive.txt"), 400, "解压文件失败: 检测到路径遍历攻击: C:/drive.txt"},
      {"no skill file",
       {.fields = {{"directory_name", "a"}}, .file_name = "x.zip", .file_data = zip_of({{"dir/readme.md", "r"}})},
       400,
       "未找到 SKILL.md 文件"},
      {"empty skill file",
       {.fields = {{"directory_name", "a"}}, .file_name = "x.zip", .file_data = zip_of({{"Skill.MD", ""}})},
       400,
       "未找到 SKILL.md 文件"},
      {"no directory name", {.file_name = "x.zip", .file_data = good}, 400, "目录名不能为空"},
      {"size over the limit",
       {.fields = {{"directory_name", "a"}}, .file_name = "x.zip", .file_data = std::string(6u << 20, 'z')},
       400,
       "文件大小超过限制，最大允许 5MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json j = form_call("/skills/upload", c.form, c.status);
    EXPECT_THAT(j.value("error", ""), StartsWith(c.text));
  }
  EXPECT_EQ(rows("skills"), 0);
  EXPECT_FALSE(fs::exists(skills_dir() + "/a"));
  // Below skills_dir()/a, "pkg/../../escape.txt" would reach the skills folder as it stands, and
  // one level higher once "pkg" is stripped. So both places are looked at.
  EXPECT_FALSE(fs::exists(assets() + "/escape.txt"));
  EXPECT_FALSE(fs::exists(skills_dir() + "/escape.txt"));

  // A taken name answers the service's text and writes nothing.
  create_skill("taken");
  EXPECT_EQ(form_call("/skills/upload",
                      {.fields = {{"directory_name", "taken"}}, .file_name = "x.zip", .file_data = good}, 500)["error"],
            "技能名称已存在");
  EXPECT_FALSE(fs::exists(skills_dir() + "/taken"));
}

TEST_P(SkillRoutesTest, AFailedUploadLeavesNoRowAndNoFilesSoARetrySucceeds) {
  packagefs::ZipWriter w;
  w.add_file("SKILL.md", "# t");
  const std::string data = "0123456789";
  // The entry holds ten bytes but declares four, with a checksum that fits those four. The size is
  // thus the only untruth, and it shows when the entry's data is read.
  w.add_raw({.name = "big.bin",
             .method = packagefs::kMethodStored,
             .data = data,
             .crc32 = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), 4)),
             .size = 4});
  auto zip = std::move(w).finish();
  ASSERT_TRUE(zip);
  EXPECT_EQ(form_call("/skills/upload", {.fields = {{"directory_name", "liar"}}, .file_name = "l.zip", .file_data = *zip},
                      400)["error"],
            "解压文件失败: zip: entry data longer than its declared size");
  EXPECT_EQ(rows("skills"), 0);
  EXPECT_FALSE(fs::exists(skills_dir() + "/liar"));
  // fs::is_empty throws for a path that does not exist, so this also asks that the folder is
  // there.
  EXPECT_TRUE(fs::is_empty(skills_dir() + "/.temp"));

  // The retry is not refused as a taken name.
  const Json s = form_call("/skills/upload",
                           {.fields = {{"directory_name", "liar"}}, .file_name = "l.zip",
                            .file_data = zip_of({{"SKILL.md", "# t"}})},
                           201);
  EXPECT_EQ(s["name"], "liar");
  EXPECT_EQ(slurp(skills_dir() + "/liar/SKILL.md"), "# t");
  EXPECT_TRUE(fs::is_empty(skills_dir() + "/.temp"));
}

// Sends each name through both the create route and the upload route, which must refuse it with
// the same text.
TEST_P(SkillRoutesTest, NamesThatAreNotOnePlainFolderNameAreRefused) {
  const std::string good = zip_of({{"SKILL.md", "# t"}});
  // The explicit length keeps the NUL inside "a\0b"; a plain literal would end at "a". The list
  // also holds dot names, separators, colons, control and invisible characters, a leading dot or
  // dash, and names too long for one folder.
  for (const std::string& name : std::vector<std::string>{"..", ".", "a/b", "C:x", "x:y", "x\\..\\..\\y", std::string("a\0b", 3), ".ssh",
                                 "tab\there", "del\x7f", "report\u202egpj.md", "zero\u200bwidth", "-rf",
                                 std::string(300, 'a'), std::string(10000, 'a')}) {
    SCOPED_TRACE(name);
    Json body{{"name", name}, {"sourceType", "personal"}, {"supportedAgents", {"claude_code"}}};
    EXPECT_EQ(error_of("POST", "/skills", 400, dump_json(body)), skill::kSkillNameRuleText);
    EXPECT_EQ(form_call("/skills/upload", {.fields = {{"directory_name", name}}, .file_name = "x.zip", .file_data = good},
                        400)["error"],
              skill::kSkillNameRuleText);
  }
  EXPECT_EQ(rows("skills"), 0);
  EXPECT_EQ(testing::files_below(assets()), Files{});
  // Names of other scripts and inner dots stay allowed.
  create_skill("代码审查 v1.2");
  // Only a name that is ".." as a whole is refused, not one that contains it. The helper expects
  // 201, so no further check is needed.
  create_skill("a..b");
}

TEST_P(SkillRoutesTest, UploadSourceTypeDecidesVisibility) {
  const std::string good = zip_of({{"SKILL.md", "# t"}});
  // Each case gives the sent type, the stored type and the visibility. An unknown type such as
  // "odd" becomes "personal", and only "personal" stays private.
  const std::vector<std::tuple<std::string, std::string, bool>> cases{
      {"", "personal", false}, {"odd", "personal", false}, {"personal", "personal", false},
      {"platform", "platform", true}, {"federated", "federated", true}};
  int n = 0;
  for (const auto& [given, stored, is_public] : cases) {
    Form f{.fields = {{"directory_name", "v" + std::to_string(n++)}}, .file_name = "a.zip", .file_data = good};
    // An empty first value means that the form leaves the field out, not that it sends an empty
    // one.
    if (!given.empty()) f.fields.emplace_back("source_type", given);
    const Json s = form_call("/skills/upload", f, 201);
    EXPECT_EQ(s["sourceType"], stored) << given;
    EXPECT_EQ(s["isPublic"], is_public) << given;
  }
}

// TEST_P bodies run only once their suite is instantiated, so this line has to stay.
ORBANA_API_SQLITE_TEST_SUITE(SkillRoutesTest);

}  // namespace
}  // namespace orbana::api
