// A team carried between two installations over the package routes alone:
// installation A (its own data folder and database) builds a team over the
// API and downloads it from POST /team-packages/export; installation B, a
// second server process on a fresh database, previews and imports the
// upload and then lists the team, its role and its command. B then adds a
// market (a git repository cloned by path) offering the same package from a
// repository served by `git daemon` on loopback, lists the offer, syncs it
// and finds nothing left to update.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_server.h"
#include "service/market/test_git.h"
#include "base/uuid.h"
#include "service/packagefs/zip.h"
#include "service/packagefs/zip_writer.h"

namespace {

using namespace orbana::e2e;
using namespace orbana;

class PackageRoutesRoad : public AgentServer {
 protected:
  // The configuration of `config()` with every data path under `folder`.
  std::string config_under(const fs::path& folder) const {
    std::string yaml = config();
    const std::string from = data().string();
    for (auto at = yaml.find(from); at != std::string::npos; at = yaml.find(from, at + 1)) {
      yaml.replace(at, from.size(), folder.string());
    }
    return yaml;
  }
};

TEST_F(PackageRoutesRoad, ATeamExportedByOneServerIsImportedByAnother) {
  // Installation A.
  const fs::path a = root_ / "installation-a";
  fs::create_directories(a / "sqlite");
  const Exit made = run_to_end(MIGRATE_BIN, {"up", "--db", (a / "sqlite" / "orbana.db").string(), "--dir",
                                             std::string(ORBANA_SOURCE_DIR) + "/sql-change/v1.0.0/sqlite"});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  start(config_under(a));
  const std::string command = api("POST", "/commands", 201, Json{{"name", "road-deploy"}, {"content", "ship it"}})["id"];
  const std::string role =
      api("POST", "/agents", 201, Json{{"name", "road lead"}, {"role", "developer"}, {"systemPrompt", "You lead."}})["id"];
  api("POST", "/agents/" + role + "/commands", 204, Json{{"commandIds", Json::array({command})}});
  const std::string team =
      api("POST", "/workflows", 201, Json{{"name", "road team"}, {"agentIds", Json::array({role})}})["id"];
  const auto download = call("POST", "/api/v1/team-packages/export", {{"Content-Type", "application/json"}},
                             dump_json(Json{{"workflowId", team}}));
  ASSERT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(download.headers.get("Content-Disposition").rfind("attachment; filename=\"team-road team-", 0), 0u)
      << download.headers.get("Content-Disposition");
  Exit stopped = stop();
  ASSERT_EQ(stopped.code, 0) << stopped.err;

  // Installation B.
  migrate();
  start(config());
  const Json preview = upload("/team-packages/import", download.body, 200);
  EXPECT_EQ(preview["workflow"], Json::parse(R"({"name":"road team","exists":false})"));
  EXPECT_EQ(preview["roles"], Json::parse(R"([{"name":"road lead","exists":false}])"));
  EXPECT_EQ(preview["assets"]["commands"], Json::parse(R"([{"name":"road-deploy","exists":false}])"));

  const Json result = upload("/team-packages/import/confirm", download.body, 200);
  EXPECT_EQ(result["failed"], 0) << result;
  EXPECT_EQ(result["success"], 3) << result;

  const Json* carried = nullptr;
  const Json teams = api("GET", "/workflows", 200);
  for (const auto& t : teams) {
    if (t.value("name", "") == "road team") carried = &t;
  }
  ASSERT_NE(carried, nullptr) << teams;
  ASSERT_EQ((*carried)["agentIds"].size(), 1u) << *carried;
  const std::string new_role = (*carried)["agentIds"][0];
  EXPECT_EQ(api("GET", "/agents/" + new_role, 200)["systemPrompt"], "You lead.");
  EXPECT_EQ(api("GET", "/agents/" + new_role + "/commands", 200)["commands"][0]["name"], "road-deploy");
  EXPECT_EQ(slurp(data() / "agent-assets" / "commands" / "road-deploy.md"), "ship it");
  EXPECT_EQ(upload("/team-packages/import", download.body, 200)["workflow"]["exists"], true);

  // The same package offered by a market.
  market::testing::GitDaemon daemon(root_ / "served");
  ASSERT_TRUE(daemon.ready());
  ASSERT_TRUE(packagefs::extract_zip(download.body, (root_ / "served" / "team-repo" / "team").string()));
  ASSERT_EQ(market::testing::write_repo(root_ / "served" / "team-repo", "master", {}), "");
  ASSERT_EQ(market::testing::write_repo(
                root_ / "market", "main",
                {{"marketplace.json", market::testing::marketplace_text({market::testing::plugin(
                                          "road team", "1.0.0", daemon.url("team-repo"), "team")})}}),
            "");
  const std::string market_id =
      api("POST", "/markets", 200, Json{{"name", "road market"}, {"url", (root_ / "market").string()}})["id"];
  const Json offered = api("GET", "/markets/packages", 200);
  ASSERT_EQ(offered["total"], 1) << offered;
  EXPECT_EQ(offered["data"][0]["name"], "road team");
  EXPECT_EQ(offered["data"][0]["localStatus"], "new");

  const Json synced =
      api("POST", "/team-package-sync/sync", 200, Json{{"packageName", "road team"}, {"marketId", market_id}});
  EXPECT_EQ(synced["failed"], 0) << synced;
  EXPECT_EQ(api("GET", "/team-package-sync/local-versions", 200)["data"][0]["version"], "1.0.0");
  EXPECT_EQ(api("GET", "/team-package-sync/check-update", 200)["needUpdate"], Json::array());
  EXPECT_EQ(api("GET", "/markets/packages?forceRefresh=true", 200)["data"][0]["localStatus"], "latest");
  stopped = stop();
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

// A package repository of a few kilobytes whose tree would check out to
// hundreds of megabytes is refused from the objects its clone fetched,
// before a file of it is written: the market's fault, answered 502.
TEST_F(PackageRoutesRoad, APackageRepositoryTooLargeToCheckOutIsItsHostsFault) {
  migrate();
  start(config());
  market::testing::GitDaemon daemon(root_ / "served");
  ASSERT_TRUE(daemon.ready());
  ASSERT_EQ(market::testing::write_wide_repo(root_ / "served" / "wide-repo", "master", std::string(8 << 20, 'w'), 40),
            "");
  ASSERT_EQ(market::testing::write_repo(
                root_ / "market", "main",
                {{"marketplace.json", market::testing::marketplace_text({market::testing::plugin(
                                          "wide team", "1.0.0", daemon.url("wide-repo"), "team")})}}),
            "");
  const std::string market_id =
      api("POST", "/markets", 200, Json{{"name", "wide market"}, {"url", (root_ / "market").string()}})["id"];
  for (const std::string route : {"/team-package-sync/preview", "/team-package-sync/sync"}) {
    SCOPED_TRACE(route);
    const Json refused = api("POST", route, 502, Json{{"packageName", "wide team"}, {"marketId", market_id}});
    EXPECT_NE(refused.value("error", "").find("repository too large to check out: more than 256 MB in files"),
              std::string::npos)
        << refused.dump();
  }
  const Exit stopped = stop();
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

// A market whose repository is too large to check out offers nothing, and
// says why: its record keeps the refusal, and neither the record nor the
// refresh's answer shows where the server keeps its files.
TEST_F(PackageRoutesRoad, AMarketTooLargeToCheckOutSaysWhyItOffersNothing) {
  migrate();
  start(config());
  ASSERT_EQ(market::testing::write_wide_repo(root_ / "market", "main", std::string(8 << 20, 'w'), 40), "");
  const std::string id = api("POST", "/markets", 200, Json{{"name", "wide"}, {"url", (root_ / "market").string()}})["id"];
  const std::string refusal = "repository too large to check out: more than 256 MB in files";

  EXPECT_EQ(api("GET", "/markets/packages?forceRefresh=true", 200)["total"], 0);
  const Json listed = api("GET", "/markets", 200)["data"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  const std::string last_error = listed[0].value("lastError", "");
  EXPECT_NE(last_error.find(refusal), std::string::npos) << listed;
  EXPECT_EQ(last_error.find(data().string()), std::string::npos) << last_error;

  const Json refreshed = api("POST", "/markets/" + id + "/refresh", 502);
  EXPECT_NE(refreshed.value("error", "").find(refusal), std::string::npos) << refreshed;
  EXPECT_EQ(refreshed.dump().find(data().string()), std::string::npos) << refreshed;
  const Exit stopped = stop();
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

// Lists past their bound are refused before any work, naming the bound; a
// package without its manifest is the client's fault, told without a path
// of the server.
TEST_F(PackageRoutesRoad, OverlongListsAndPackagesWithoutManifestAreRefusedAsTheClientsFault) {
  migrate();
  start(config());
  auto ids = [](std::size_t n) {
    Json out = Json::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back(Uuid::random().to_string());
    return out;
  };
  Json packages = Json::array();
  for (int i = 0; i < 21; ++i) packages.push_back(Json{{"name", "p" + std::to_string(i)}, {"marketId", ""}});
  const std::string over = ": at most 200 allowed";
  struct Case {
    std::string route;
    Json body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/agents/batch-generate-config", Json{{"agentIds", ids(201)}}, "too many agentIds" + over},
      {"/agents/batch-update-base-agent", Json{{"agentIds", ids(201)}, {"baseAgentId", Uuid::random().to_string()}},
       "too many agentIds" + over},
      {"/agents/batch-delete", Json{{"ids", ids(201)}}, "too many ids" + over},
      {"/asset-packages/export", Json{{"ruleIds", ids(201)}}, "too many ruleIds" + over},
      {"/team-package-sync/preview-batch", Json{{"packages", packages}}, "too many packages: at most 20 allowed"},
      {"/team-package-sync/sync-batch", Json{{"packages", packages}}, "too many packages: at most 20 allowed"},
      {"/workflows", Json{{"name", "crowd"}, {"agentIds", ids(201)}}, "too many agentIds" + over},
      {"/agents", Json{{"name", "echo"}, {"systemPrompt", "p"}, {"mentionPatterns", ids(201)}},
       "too many mentionPatterns" + over},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    EXPECT_EQ(api("POST", c.route, 400, c.body).value("error", ""), c.error);
  }
  // A batch body far past what its list may fill is refused from its head,
  // before it is read or parsed.
  const std::string padding(4 << 20, 'x');
  for (const std::string route :
       {"/asset-packages/export", "/team-package-sync/preview-batch", "/team-package-sync/sync-batch"}) {
    SCOPED_TRACE(route);
    EXPECT_EQ(api("POST", route, 413, Json{{"packages", Json::array()}, {"pad", padding}}).value("error", ""),
              "request body too large");
  }
  const Json at_bound = api("POST", "/agents/batch-generate-config", 200, Json{{"agentIds", ids(200)}});
  EXPECT_EQ(at_bound.dump().find("too many"), std::string::npos) << at_bound.dump().substr(0, 200);

  packagefs::ZipWriter w;
  w.add_file("readme.txt", "no manifest here");
  const std::string no_manifest = std::move(w).finish().value();
  for (const std::string route : {"/team-packages/import", "/team-packages/import/confirm", "/asset-packages/import"}) {
    SCOPED_TRACE(route);
    const Json refused = upload(route, no_manifest, 400);
    EXPECT_EQ(refused.value("error", ""), "读取 manifest 失败: manifest.json not found");
  }
  const Exit stopped = stop();
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

}  // namespace
