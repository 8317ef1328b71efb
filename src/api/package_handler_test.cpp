/*
 * Drives the team and asset package routes of a test server through export, import preview and
 * confirmed import, with multipart uploads built in memory. The fixture extends the catalogue one:
 * mount builds the services and both handlers on the base's repositories and folders, and the
 * cases check the answers against row counts and files on disk. Several refusals are followed by
 * checks that nothing was stored, with counts taken before the uploads. An exported zip is fed
 * back into the import routes, which ties the two directions together. One case reads the response
 * from a raw socket to see the headers as sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/asset_package_handler.h"
#include "api/package_transfer.h"
#include "api/test_skill_routes.h"
#include "api/team_package_handler.h"
#include "http/server.h"
#include "repo/base_agent_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/assetpackage/service.h"
#include "service/teampackage/service.h"

namespace orbana::api {
namespace {

namespace fs = std::filesystem;
using testing::Form;
using testing::zip_of;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The team and asset package handlers beside the catalogue ones, with the
// upload budget of a real server: its body cap.
class PackageRoutesTest : public testing::CatalogueApiTest {
 protected:
  // The base's mount comes first because the services below are built on its repositories. A fatal
  // assertion in it ends only the base function, hence the check before those pointers are used.
  void mount(http::RouteGroup& api) override {
    CatalogueApiTest::mount(api);
    if (HasFatalFailure()) return;
    workflows = std::make_unique<repo::WorkflowTemplateRepository>(base());
    const teampackage::CatalogueRepos catalogue{*skills,  *commands,        *subagents,       *rules,
                                                *settings, *command_skills, *subagent_skills};
    const auto folders = teampackage::CatalogueFolders::under(assets());
    base_agents = std::make_unique<repo::BaseAgentRepository>(base(), *box_);
    roles = std::make_unique<agent::ConfigService>(*agents, *base_agents, plugins);
    team_svc = std::make_unique<teampackage::Service>(
        teampackage::Repos{*workflows, *agents, catalogue, *agent_skills, *agent_commands, *agent_subagents,
                           *agent_rules, *agent_settings},
        *roles, folders, logger_);
    asset_svc = std::make_unique<assetpackage::Service>(catalogue, *settings_svc, folders, logger_);
    const std::uint64_t body_cap = http::ServerOptions{}.max_body_size;
    // gate_options is virtual and is read here, once the fixture is fully built, so a derived
    // fixture's override takes effect.
    imports = std::make_unique<teampackage::ImportGate>(gate_options());
    const PackageRoutes routes{
        .max_form_size = body_cap, .imports = *imports, .slow = slow, .faults = faults, .stopping = background()};
    asset_handler = std::make_unique<AssetPackageHandler>(*asset_svc, routes);
    team_handler = std::make_unique<TeamPackageHandler>(*team_svc, routes);
    asset_handler->register_routes(api);
    team_handler->register_routes(api);
  }

  // The handlers outlast the base's teardown because their routes are registered with its router;
  // dropping them first would leave those routes with handlers that are gone.
  void TearDown() override {
    CatalogueApiTest::TearDown();
    team_handler.reset();
    asset_handler.reset();
  }

  model::Command add_command(const std::string& name) {
    model::Command c;
    c.id = Uuid::random();
    c.name = name;
    c.description = "about " + name;
    c.created_at = c.updated_at = std::chrono::system_clock::now();
    EXPECT_TRUE(commands->create(ctx(), c));
    fs::create_directories(assets() + "/commands");
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the command is used. Its text, "# deploy" for deploy, is what the asset case expects back
    // after an import. The name becomes a file name and must not hold a slash.
    std::ofstream(assets() + "/commands/" + name + ".md") << "# " << name << "\n";
    return c;
  }

  // A team of one role bound to one command.
  model::WorkflowTemplate add_team(const std::string& name) {
    const auto role = add_role(name + "-role");
    const auto command = add_command(name + "-command");
    EXPECT_TRUE(agent_commands->create(
        ctx(), {Uuid::random(), role.id, command.id, std::chrono::system_clock::now()}));
    model::WorkflowTemplate t;
    t.id = Uuid::random();
    t.name = name;
    t.description = "team " + name;
    t.agent_ids = R"([")" + role.id.to_string() + R"("])";
    t.created_at = t.updated_at = std::chrono::system_clock::now();
    EXPECT_TRUE(workflows->create(ctx(), t));
    return t;
  }

  // A package from another installation: team `team` with role "r-<team>"
  // bound to command "c-<team>", which the package carries.
  static std::string team_package(const std::string& team) {
    // The name is pasted into the JSON as it stands, so it must hold nothing that needs escaping.
    // The id p1 means something only inside the manifest, where it ties the workflow to its role.
    // For Alpha this gives role r-Alpha and command c-Alpha, whose file is
    // assets/commands/c-Alpha.md.
    const std::string manifest = R"({"exportedAt":"2026-01-01T00:00:00Z",
      "workflow":{"name":")" + team + R"(","agentIds":["p1"]},
      "roles":[{"id":"p1","name":"r-)" + team + R"(","role":"developer","bindings":{"commands":["c-)" + team +
                                 R"("]}}],
      "assets":{"commands":[{"name":"c-)" + team + R"("}]}})";
    return zip_of({{"manifest.json", manifest}, {"assets/commands/c-" + team + ".md", "# c\n"}});
  }

  Json upload(const std::string& path, const std::string& file_name, const std::string& data, int status,
              std::vector<std::pair<std::string, std::string>> fields = {}) {
    return form_call(path, {.fields = std::move(fields), .file_name = file_name, .file_data = data}, status);
  }

  http::ClientResponse export_team(const std::string& body) { return raw("POST", "/team-packages/export", body); }

  // One line per result, as in "command c-Alpha success", in the order the answer lists them;
  // comparing the list therefore checks the order too.
  static std::vector<std::string> statuses(const Json& result) {
    std::vector<std::string> out;
    for (const auto& d : result["details"]) out.push_back(d["assetType"].get<std::string>() + " " +
                                                          d["name"].get<std::string>() + " " +
                                                          d["status"].get<std::string>());
    return out;
  }

  // Members are destroyed in reverse order, so each is declared after what it is built from: the
  // handlers go before the services and the gate, and roles before plugins.
  std::unique_ptr<repo::WorkflowTemplateRepository> workflows;
  std::unique_ptr<repo::BaseAgentRepository> base_agents;
  agent::AdapterRegistry plugins;
  std::unique_ptr<agent::ConfigService> roles;
  std::unique_ptr<teampackage::Service> team_svc;
  std::unique_ptr<assetpackage::Service> asset_svc;
  virtual teampackage::ImportGate::Options gate_options() { return {}; }

  std::unique_ptr<teampackage::ImportGate> imports;
  OutsideSlots slow{OutsideSlots::Limits{}};
  FaultPoints faults;
  std::unique_ptr<TeamPackageHandler> team_handler;
  std::unique_ptr<AssetPackageHandler> asset_handler;
};

TEST(QuotedHeaderText, DropsControlsAndEscapesQuoting) {
  // Names in ordinary or non-ASCII letters pass unchanged, quotes and backslashes gain a
  // backslash, and controls vanish. The last input has six characters written out and a length of
  // 7, which takes in the terminating zero as a control too; only "tab" is left of it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"team-Backend-20261215-010203.zip", "team-Backend-20261215-010203.zip"},
      {"team-Ω 团队.zip", "team-Ω 团队.zip"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\"\r\nX-Injected: 1", "a\\\"X-Injected: 1"},
      {std::string("t\tab\x7f\x01", 7), "tab"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoted_header_text(in), want) << in;
}

// The file checks come before anything else on all four upload routes and
// change nothing when they refuse.
TEST_P(PackageRoutesTest, UploadChecksOnEveryImportRoute) {
  const auto teams_before = rows("workflow_templates");
  const auto roles_before = rows("agent_configs");
  const std::string good = team_package("T");
  std::string traversal = zip_of({{"../evil.txt", "x"}});
  struct Case {
    std::string label;
    std::string file_name;  // no file part when empty
    std::string data;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string error;  // a prefix
  };
  // The order of checks shows in the cases: the file name is judged before a bad confirm is
  // parsed, and a bad name is reported even when the archive is good. Only the last extension
  // counts, in any letter case, since Team.Zip gets as far as the path check while team.zip.bak
  // does not.
  const std::vector<Case> cases{
      {"no file part", "", "", {{"confirm", "{}"}}, 400, "请选择要上传的文件"},
      {"another extension last", "team.zip.bak", good, {}, 400, "只支持 .zip 格式的文件"},
      {"no dot", "zip", good, {}, 400, "只支持 .zip 格式的文件"},
      {"dot only in the folder part", "pkg.zip\\team", good, {}, 400, "只支持 .zip 格式的文件"},
      {"name before a bad confirm", "team.txt", good, {{"confirm", "[]"}}, 400, "只支持 .zip 格式的文件"},
      {"not a zip", "team.zip", "plain text", {}, 400, "解压 ZIP 失败: "},
      {"an entry leaving the folder", "Team.Zip", traversal, {}, 400,
       "解压 ZIP 失败: 检测到路径遍历攻击: ../evil.txt"},
  };
  for (const std::string kind : {"/team-packages", "/asset-packages"}) {
    for (const std::string route : {"/import", "/import/confirm"}) {
      const std::string path = kind + route;
      EXPECT_EQ(error_of("POST", path, 400, "{}"), "请选择要上传的文件") << path << ": not a form";
      // Seven cases on each of four routes; the error is matched as a prefix since the unzip text
      // goes on with its own detail, and a size of 1 shows that no partial result comes along with
      // it.
      for (const auto& c : cases) {
        const Json j = upload(path, c.file_name, c.data, c.status, c.fields);
        EXPECT_THAT(j["error"].get<std::string>(), StartsWith(c.error)) << path << ": " << c.label;
        EXPECT_EQ(j.size(), 1u) << path << ": " << c.label;
      }
    }
  }
  EXPECT_EQ(rows("workflow_templates"), teams_before);
  EXPECT_EQ(rows("agent_configs"), roles_before);
  EXPECT_EQ(rows("commands"), 0);
}

// A disk that unpacking would leave with less than the reserve refuses
// every import before anything is written.
class PackageRoutesOnAFullDiskTest : public PackageRoutesTest {
 protected:
  teampackage::ImportGate::Options gate_options() override {
    // Half the 64-bit range is far more than any disk has free, so the gate refuses wherever the
    // test runs, and adding a package's size to it cannot wrap round to a small number.
    return {.reserve = std::numeric_limits<std::uint64_t>::max() / 2};
  }
};

TEST_P(PackageRoutesOnAFullDiskTest, ImportsAreRefusedWith503) {
  const auto teams_before = rows("workflow_templates");
  // This is the kind of package that the team import case gets accepted, and previews are refused
  // as well as confirms, so the 503 comes from the gate and not from the content.
  const std::string good = team_package("T");
  for (const std::string path :
       {"/team-packages/import", "/team-packages/import/confirm", "/asset-packages/import", "/asset-packages/import/confirm"}) {
    EXPECT_EQ(upload(path, "team.zip", good, 503)["error"], teampackage::kImportDiskText) << path;
  }
  EXPECT_EQ(rows("workflow_templates"), teams_before);
}

// googletest ties a TEST_P to the fixture it names, so only the case above runs with the full
// disk; the PackageRoutesTest cases are not inherited.
ORBANA_API_SQLITE_TEST_SUITE(PackageRoutesOnAFullDiskTest);

// A form far beyond the multipart parser's own default budget still
// reaches the service: the route's budget is the server's body cap.
TEST_P(PackageRoutesTest, LargeUploadsAreParsedWhole) {
  // 70 MiB of one letter is no archive, so the unzip error proves that the form was accepted and
  // its file handed on; a form refused for its size would not get that far.
  const std::string big(70u << 20, 'z');
  EXPECT_THAT(upload("/team-packages/import", "big.zip", big, 400)["error"].get<std::string>(),
              StartsWith("解压 ZIP 失败: "));
}

TEST_P(PackageRoutesTest, TeamImportWithDefaultAndChosenConfirms) {
  const auto teams_before = rows("workflow_templates");
  const std::string pkg = team_package("Alpha");

  const Json preview = upload("/team-packages/import", "ALPHA.ZIP", pkg, 200);
  EXPECT_EQ(preview["workflow"], Json::parse(R"({"name":"Alpha","exists":false})"));
  EXPECT_EQ(preview["roles"], Json::parse(R"([{"name":"r-Alpha","exists":false}])"));
  EXPECT_EQ(preview["assets"]["commands"], Json::parse(R"([{"name":"c-Alpha","exists":false}])"));

  // A confirm that is not the record's JSON imports nothing.
  for (const std::string bad : {"[]", "not json", R"({"roleActions":"all"})"}) {
    // A wrong outer type, text that does not parse and a field of the wrong type each fail the
    // whole confirm: none falls back to the defaults that an absent or empty one gets.
    EXPECT_THAT(upload("/team-packages/import/confirm", "a.zip", pkg, 400, {{"confirm", bad}})["error"]
                    .get<std::string>(),
                StartsWith("解析确认参数失败: "))
        << bad;
  }
  EXPECT_EQ(upload("/team-packages/import/confirm", "a.zip", pkg, 400, {{"confirm", "[]"}})["error"],
            "解析确认参数失败: json: cannot unmarshal array into TeamPackageImportConfirm");
  EXPECT_EQ(rows("workflow_templates"), teams_before);
  EXPECT_EQ(rows("commands"), 0);

  // Without a confirm (and with an empty one) everything is overwritten and
  // the team created.
  for (const auto& [team, fields] :
       std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
           {"Alpha", {}}, {"Beta", {{"confirm", ""}}}, {"Gamma", {{"confirm", "{}"}}}}) {
    // Each form of missing choice gets a team of its own, so the three imports share no names and
    // each has to create its command, role and workflow, listed in that order.
    const Json r = upload("/team-packages/import/confirm", team + ".zip", team_package(team), 200, fields);
    EXPECT_EQ(statuses(r), (std::vector<std::string>{"command c-" + team + " success",
                                                     "role r-" + team + " success",
                                                     "workflow " + team + " success"}))
        << r;
    EXPECT_EQ(r["success"], 3) << team;
  }
  EXPECT_EQ(rows("workflow_templates"), teams_before + 3);
  EXPECT_EQ(upload("/team-packages/import", "a.zip", pkg, 200)["workflow"]["exists"], true);

  // Choices reach the import.
  const Json skipped = upload(
      "/team-packages/import/confirm", "a.zip", team_package("Delta"), 200,
      {{"confirm",
        R"({"mode":"overwrite","workflowAction":"skip","assetActions":[{"assetType":"command","name":"c-Delta","action":"skip"}]})"}});
  // The workflow and the command are the two skipped; the role is not mentioned in the confirm and
  // is not counted. Skipping something the catalogue lacks leaves it absent, so the team count
  // stays at three more and c-Delta has no row.
  EXPECT_EQ(skipped["skipped"], 2) << skipped;
  EXPECT_EQ(rows("workflow_templates"), teams_before + 3);
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM commands WHERE name = 'c-Delta'"), 0);
}

TEST_P(PackageRoutesTest, TeamExportDownloadsAndRefusals) {
  const auto team = add_team("Backend");
  const auto r = export_team(R"({"workflowId":")" + team.id.to_string() + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string disposition = r.headers.get("Content-Disposition");
  EXPECT_TRUE(RE2::FullMatch(disposition, R"(attachment; filename="team-Backend-\d{8}-\d{6}\.zip")")) << disposition;
  EXPECT_EQ(r.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.get("Content-Security-Policy"), "sandbox; default-src 'none'");

  // The download is the team: uploaded here it previews as present.
  const Json preview = upload("/team-packages/import", "x.zip", r.body, 200);
  EXPECT_EQ(preview["workflow"], Json::parse(R"({"name":"Backend","exists":true})"));
  EXPECT_EQ(preview["assets"]["commands"], Json::parse(R"([{"name":"Backend-command","exists":true}])"));

  EXPECT_THAT(error_of("POST", "/team-packages/export", 400, "{}"), HasSubstr("'WorkflowID' failed on the 'required'"));
  EXPECT_EQ(error_of("POST", "/team-packages/export", 400, ""), "EOF");
  EXPECT_THAT(error_of("POST", "/team-packages/export", 500, R"({"workflowId":"x"})"), StartsWith("无效的工作流ID: "));
  EXPECT_THAT(error_of("POST", "/team-packages/export", 500,
                       R"({"workflowId":")" + std::string(testing::kUnknownId) + R"("})"),
              StartsWith("获取工作流失败: "));
}

// Read over a raw socket: the header block exactly as it goes out.
TEST_P(PackageRoutesTest, ATeamNameCannotAddAHeader) {
  // The quote would end the quoted filename and the CR LF would start a new header line if the
  // name went out unchanged.
  const auto team = add_team("a\"\r\nX-Injected: 1");
  const std::string body = R"({"workflowId":")" + team.id.to_string() + R"("})";
  http::testing::RawSocket sock(server_->server().port());
  ASSERT_TRUE(sock.connected());
  ASSERT_TRUE(sock.send_all("POST /api/v1/team-packages/export HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
  const std::string head = sock.read_head();
  ASSERT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));

  std::vector<std::string> names;
  std::string disposition;
  std::size_t length = 0;
  // Starts after the status line and takes one line per turn until the empty line that ends the
  // head. The value starts two characters past the colon, which steps over the space.
  for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
    const auto end = head.find("\r\n", at);
    const std::string line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    const auto colon = line.find(':');
    names.push_back(line.substr(0, colon));
    if (names.back() == "Content-Disposition") disposition = line.substr(colon + 2);
    if (names.back() == "Content-Length") length = std::stoul(line.substr(colon + 2));
  }
  // The list is complete and in order, so a header added through the name would show up as an
  // extra entry.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Description", "Content-Type", "Content-Disposition",
                                             "Content-Transfer-Encoding", "Expires", "Cache-Control", "Pragma",
                                             "X-Content-Type-Options", "Content-Security-Policy", "Date",
                                             "Content-Length", "Connection"}));
  // The name comes out on one line as a, backslash, quote, X-Injected: 1. CR and LF are dropped
  // and the quote is escaped, so the text stays inside the filename.
  EXPECT_TRUE(RE2::FullMatch(disposition, R"(attachment; filename="team-a\\"X-Injected: 1-\d{8}-\d{6}\.zip")"))
      << disposition;
  const std::string zip = sock.read_exact(length);
  EXPECT_EQ(zip.size(), length);
  EXPECT_EQ(zip.substr(0, 2), "PK");
  EXPECT_THAT(head, HasSubstr("Content-Description: File Transfer\r\nContent-Type: application/zip\r\n"));
  EXPECT_THAT(head, HasSubstr("Content-Transfer-Encoding: binary\r\nExpires: 0\r\nCache-Control: must-revalidate\r\n"
                              "Pragma: public\r\n"));
}

TEST_P(PackageRoutesTest, AssetExportPreviewAndImport) {
  // An empty body is refused, but {} below is a valid request for nothing, unlike the team export,
  // which needs an id.
  EXPECT_EQ(error_of("POST", "/asset-packages/export", 400, ""), "EOF");
  EXPECT_THAT(error_of("POST", "/asset-packages/export", 400, R"({"commandIds":"x"})"),
              HasSubstr("cannot unmarshal string"));

  // Nothing chosen: a package with the manifest alone, named without quotes.
  const auto empty = raw("POST", "/asset-packages/export", "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  const std::string disposition = empty.headers.get("Content-Disposition");
  EXPECT_TRUE(RE2::FullMatch(disposition, R"(attachment; filename=asset-[0-9A-Za-z.-]+\.zip)")) << disposition;
  EXPECT_EQ(empty.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(empty.headers.get("Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_EQ(upload("/asset-packages/import", "e.zip", empty.body, 200),
            Json::parse(R"({"assets":{"skills":[],"commands":[],"subagents":[],"rules":[],"settings":[]}})"));

  const auto command = add_command("deploy");
  const auto pkg = raw("POST", "/asset-packages/export", R"({"commandIds":[")" + command.id.to_string() + R"("]})");
  ASSERT_EQ(pkg.status, 200) << pkg.body;
  EXPECT_EQ(upload("/asset-packages/import", "P.ZIP", pkg.body, 200)["assets"]["commands"],
            Json::parse(R"([{"name":"deploy","exists":true}])"));

  // Changed after the export, so the text on disk now tells which copy is in place: "changed here"
  // for the local one, "# deploy" for the packaged one.
  std::ofstream(assets() + "/commands/deploy.md") << "changed here\n";
  for (const std::string bad : {"[]", "{", R"({"assetActions":{}})"}) {
    EXPECT_THAT(upload("/asset-packages/import/confirm", "p.zip", pkg.body, 400, {{"confirm", bad}})["error"]
                    .get<std::string>(),
                StartsWith("解析确认参数失败: "))
        << bad;
  }
  const Json skipped =
      upload("/asset-packages/import/confirm", "p.zip", pkg.body, 200,
             {{"confirm", R"({"assetActions":[{"assetType":"command","name":"deploy","action":"skip"}]})"}});
  EXPECT_EQ(statuses(skipped), std::vector<std::string>{"command deploy skipped"});
  EXPECT_EQ(testing::files_below(assets() + "/commands"), std::vector<std::string>{"deploy.md"});
  // Read after the bad confirms and the skip together, so it shows that none of them touched the
  // file.
  std::ifstream changed(assets() + "/commands/deploy.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(changed), {}), "changed here\n");

  // Without a confirm the package's copy overwrites the local one.
  const Json over = upload("/asset-packages/import/confirm", "p.zip", pkg.body, 200);
  EXPECT_EQ(statuses(over), std::vector<std::string>{"command deploy success"});
  std::ifstream restored(assets() + "/commands/deploy.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), "# deploy\n");
  // Overwriting keeps to the existing command and does not add a second row under the same name.
  EXPECT_EQ(rows("commands"), 1);
}

ORBANA_API_SQLITE_TEST_SUITE(PackageRoutesTest);

}  // namespace
}  // namespace orbana::api
