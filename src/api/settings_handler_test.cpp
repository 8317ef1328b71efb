/*
 * Drives the settings routes over the API fixture and checks replies, table rows and the files
 * left under the assets folder. The upload test goes from refused forms to a created package and
 * reads it back; the other follows one package through paging, binding, unbinding and deletion.
 * Within a test the steps share one database and folder, so row counts and later requests depend
 * on what came before. The two extension helpers are checked directly, without the fixture.
 */
#include "api/settings_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/test_skill_routes.h"

namespace orbana::api {
namespace {

namespace fs = std::filesystem;

using testing::Form;
using testing::kUnknownId;
using testing::zip_of;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Files = std::vector<std::string>;

class SettingsRoutesTest : public testing::CatalogueApiTest {
 protected:
  // Uploads `zip` as a package and returns the reply's JSON. `status` is the expected answer, so
  // refusals go through the same helper with 400 or 500.
  Json create(const std::string& name, const std::string& zip, int status = 201,
              const std::string& file_name = "pkg.zip") {
    return form_call("/settings", {.fields = {{"name", name}, {"description", "d"}}, .file_name = file_name,
                                   .file_data = zip},
                     status);
  }
};

TEST(SettingsContentType, ByExactExtensionOfTheLastElement) {
  // The pairs that matter most: "b.MD" shows that letter case counts, "dir.md/file" that a
  // folder's dot does not, and "x\\y.json" that a backslash separates too.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a/b.md", "text/markdown"},     {"b.MD", "text/plain"},          {"c.txt", "text/plain"},
      {"d.yml", "text/yaml"},          {"e.yaml", "text/yaml"},         {"f.json", "application/json"},
      {"g", "text/plain"},             {"dir.md/file", "text/plain"},   {"x\\y.json", "application/json"},
      {"archive.tar.gz", "text/plain"}};
  for (const auto& [path, want] : cases) EXPECT_EQ(settings_content_type(path), want) << path;
  EXPECT_EQ(upload_extension("A.ZIP"), ".zip");
  EXPECT_EQ(upload_extension("dir.zip/file"), "");
  EXPECT_EQ(upload_extension("x.zip.bak"), ".bak");
}

TEST_P(SettingsRoutesTest, CreateFromAZipAndBrowseIt) {
  // The form has a file but no name, the next one a name but no file; together they fix which text
  // answers which gap.
  EXPECT_EQ(form_call("/settings", {.file_name = "a.zip", .file_data = zip_of({{"a", "1"}})}, 400)["error"],
            "name is required");
  EXPECT_EQ(form_call("/settings", {.fields = {{"name", "n"}}}, 400)["error"], "请选择要上传的文件");
  EXPECT_EQ(create("n", zip_of({{"a", "1"}}), 400, "n.zip.bak")["error"], "只支持 .zip 格式的文件");
  EXPECT_EQ(create("n", zip_of({{"a", "1"}}), 400, "zip")["error"], "只支持 .zip 格式的文件");
  // The file name is "pkg.zip" here, so the extension check passes and the archive reader is what
  // refuses.
  EXPECT_THAT(create("n", "not a zip", 400)["error"].get<std::string>(), StartsWith("解压文件失败: "));
  std::vector<std::pair<std::string, std::string>> many;
  // 1001 empty files, one past the bound of 1000: the count alone is at fault, not the size.
  for (int i = 0; i < 1001; ++i) many.emplace_back("f" + std::to_string(i), "");
  EXPECT_EQ(create("n", zip_of(many), 400)["error"], "解压文件失败: ZIP 文件数量超过限制 (最大 1000 个文件)");
  // An entry whose data turns out broken after a good one fails the whole
  // package, and what was written goes.
  packagefs::ZipWriter broken;
  broken.add_file("good.txt", "good");
  // The size is right (3 bytes) but the checksum is not, so the entry opens without complaint and
  // fails once its data is read, after good.txt has had its turn.
  broken.add_raw({.name = "bad.txt", .data = "bad", .crc32 = 1, .size = 3});
  EXPECT_EQ(create("broken", std::move(broken).finish().value(), 400)["error"], "解压文件失败: zip: checksum error");
  EXPECT_FALSE(std::filesystem::exists(assets() + "/settings/broken"));
  // A name over 100 bytes once composed is the caller's fault, answered as
  // the store answers other over-long values; 100 bytes pass. A name that
  // composes to 100 bytes passes however long its decomposed spelling.
  for (const std::string& name : {std::string(101, 'n'), std::string(300, 'n'), std::string(5000, 'n'),
                                   std::string(99, 'n') + "\xC3\xA9"}) {
    // The last name is 99 letters and one two-byte character: 100 characters but 101 bytes, which
    // shows that bytes are counted.
    EXPECT_EQ(create(name, zip_of({{"a", "1"}}), 400)["error"], "name is too long: at most 100 bytes") << name.size();
  }
  // None of the refusals so far has left a row; the two creations that follow account for the 2
  // expected further down.
  EXPECT_EQ(rows("settings"), 0);
  EXPECT_EQ(create(std::string(100, 'n'), zip_of({{"a", "1"}}), 201)["name"], std::string(100, 'n'));
  std::string decomposed(98, 'n');
  decomposed += "e\xCC\x81";  // 101 bytes, 100 composed
  // The reply carries the composed spelling: 98 letters and two bytes for the accented one, where
  // the request sent three.
  EXPECT_EQ(create(decomposed, zip_of({{"a", "1"}}), 201)["name"], std::string(98, 'n') + "\xC3\xA9");
  // Other refused names keep the folder rule's text, as the client's fault.
  EXPECT_THAT(create("-x", zip_of({{"a", "1"}}), 400)["error"].get<std::string>(), HasSubstr("路径超出Settings目录范围"));
  EXPECT_EQ(rows("settings"), 2);

  // Entries inside one top folder land in that sub-folder of the package.
  const Json s = create("vscode", zip_of({{"top/", ""},
                                          {"top/settings.json", R"({"a":1})"},
                                          {"top/notes/Readme.MD", "# r"},
                                          {"top/guide.md", "# g"}}),
                        201, "VSCODE.ZIP");
  EXPECT_EQ(s["name"], "vscode");
  const std::string id = s["id"];
  EXPECT_EQ(testing::files_below(assets() + "/settings/vscode"),
            (Files{"top/guide.md", "top/notes/Readme.MD", "top/settings.json"}));
  // A duplicate name is not counted as the client's fault, hence 500 where the refused names above
  // get 400.
  EXPECT_THAT(create("vscode", zip_of({{"a", "1"}}), 500)["error"].get<std::string>(), HasSubstr("Settings名称已存在"));

  const Json dir = call("GET", "/settings/" + id + "/directory?path=top", 200);
  // settings.json and guide.md; Readme.MD lies one level deeper and shows up through "notes"
  // alone.
  EXPECT_EQ(dir["files"].size(), 2u) << dir;
  EXPECT_EQ(dir["subdirs"][0]["name"], "notes");

  struct Read {
    std::string path, type, body;
  };
  for (const auto& r : std::vector<Read>{{"top/settings.json", "application/json", R"({"a":1})"},
                                         {"top/guide.md", "text/markdown", "# g"},
                                         {"top/notes/Readme.MD", "text/plain", "# r"}}) {
    // Uses raw because the body is the file itself, not JSON, and the headers are checked as well.
    auto resp = raw("GET", "/settings/" + id + "/file?path=" + r.path);
    EXPECT_EQ(resp.status, 200) << r.path << ": " << resp.body;
    EXPECT_EQ(resp.headers.get("Content-Type"), r.type) << r.path;
    EXPECT_EQ(resp.headers.get("X-Content-Type-Options"), "nosniff") << r.path;
    EXPECT_EQ(resp.headers.get("Content-Security-Policy"), "sandbox; default-src 'none'") << r.path;
    EXPECT_EQ(resp.body, r.body);
  }
  EXPECT_EQ(error_of("GET", "/settings/" + id + "/file", 400), "path is required");
  // The path leads out of the package. The text is only required to be there, so its wording may
  // change.
  EXPECT_FALSE(error_of("GET", "/settings/" + id + "/file?path=../../x", 500).empty());
  EXPECT_EQ(error_of("GET", "/settings/x/file?path=a", 400), "invalid id");
}

TEST_P(SettingsRoutesTest, ReadsBindingsAndPaging) {
  const std::string unknown(kUnknownId);
  // The archive holds a single folder entry and no file, which still makes a package: the folder
  // exists and no file lies below it.
  const std::string id = create("pkg", zip_of({{"only/", ""}}))["id"];
  EXPECT_TRUE(fs::is_directory(assets() + "/settings/pkg"));
  EXPECT_EQ(testing::files_below(assets() + "/settings/pkg"), Files{});
  EXPECT_EQ(call("GET", "/settings/" + id, 200)["name"], "pkg");
  EXPECT_EQ(error_of("GET", "/settings/" + unknown, 404), "settings not found");
  EXPECT_EQ(error_of("GET", "/settings/x/agents", 400), "invalid id");

  const Json page = call("GET", "/settings?page_size=500", 200);
  EXPECT_EQ(page["pageSize"], 500);
  EXPECT_FALSE(page.contains("page_size"));
  // "pageSize" is the reply's key, not a query parameter, so the 5 is ignored and the default of
  // 20 comes back.
  EXPECT_EQ(call("GET", "/settings?pageSize=5", 200)["pageSize"], 20);

  const auto role = add_role("Writer");
  const std::string path = "/agent-roles/" + role.id.to_string() + "/settings";
  EXPECT_EQ(error_of("GET", "/agent-roles/x/settings", 400), "invalid agent id");
  EXPECT_EQ(error_of("DELETE", path + "/x", 400), "invalid settings id");
  EXPECT_THAT(error_of("POST", path, 400, "{}"), HasSubstr("'required' tag"));
  // A 204 has no body, which the helper returns as a null Json.
  EXPECT_EQ(call("POST", path, 204, R"({"settingsIds":[")" + id + R"("]})"), Json());
  EXPECT_EQ(call("GET", path, 200)["count"], 1);
  EXPECT_EQ(call("GET", "/settings/" + id + "/agents", 200)[0]["name"], "Writer");
  // Must run while the binding exists: the refusal names the role that holds the package. After
  // the unbinding below, the same request succeeds.
  EXPECT_THAT(error_of("DELETE", "/settings/" + id, 409), HasSubstr("Writer"));
  // The id is well formed but bound to nothing, so this gets past the path check and fails in the
  // service.
  EXPECT_EQ(error_of("DELETE", path + "/" + unknown, 500), "绑定关系不存在");
  EXPECT_EQ(call("DELETE", path + "/" + id, 204), Json());
  EXPECT_EQ(call("GET", path, 200), Json::parse(R"({"settings":[],"count":0})"));
  EXPECT_EQ(call("DELETE", "/settings/" + id, 204), Json());
  // Deleting the package takes its folder along with its row.
  EXPECT_FALSE(fs::exists(assets() + "/settings/pkg"));
}

// Cases written with TEST_P run only when their suite is instantiated, so this line must stay with
// the fixture's name.
ORBANA_API_SQLITE_TEST_SUITE(SettingsRoutesTest);

}  // namespace
}  // namespace orbana::api
