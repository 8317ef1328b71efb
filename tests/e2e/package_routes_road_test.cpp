// A team carried between two installations over the package routes alone:
// installation A (its own data folder and database) builds a team over the
// API and downloads it from POST /team-packages/export; installation B, a
// second server process on a fresh database, previews and imports the
// upload and then lists the team, its role and its command. B then adds a
// market (a git repository cloned by path) offering the same package from a
// repository served by `git daemon` on loopback, lists the offer, syncs it
// and finds nothing left to update.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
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
// says why: whichever road cloned it (the package list, a preview, an
// install, their batches, a refresh), its record keeps the refusal, and
// neither the record nor an answer shows where the server keeps its files.
TEST_F(PackageRoutesRoad, AMarketTooLargeToCheckOutSaysWhyItOffersNothing) {
  migrate();
  start(config());
  ASSERT_EQ(market::testing::write_wide_repo(root_ / "market", "main", std::string(8 << 20, 'w'), 40), "");
  const std::string refusal = "repository too large to check out: more than 256 MB in files";
  const Json package{{"packageName", "wide team"}};
  const Json item{{"name", "wide team"}};
  struct Road {
    std::string method;
    std::string route;
    Json body;  // "marketId" added (to each of "packages")
    int status;
  };
  const std::vector<Road> roads = {
      {"GET", "/markets/packages?forceRefresh=true", nullptr, 200},
      {"POST", "/team-package-sync/preview", package, 502},
      {"POST", "/team-package-sync/sync", package, 502},
      {"POST", "/team-package-sync/preview-batch", Json{{"packages", Json::array({item, item})}}, 200},
      {"POST", "/team-package-sync/sync-batch", Json{{"packages", Json::array({item})}}, 200},
      {"POST", "/markets/:id/refresh", nullptr, 502},
  };
  for (auto road : roads) {
    SCOPED_TRACE(road.route);
    // A market of its own, added just before: what its record says, this
    // road wrote. The package list reads the markets added so far, so it
    // comes first.
    const std::string id =
        api("POST", "/markets", 200, Json{{"name", road.route}, {"url", (root_ / "market").string()}})["id"];
    if (road.body.contains("packages")) {
      for (auto& p : road.body["packages"]) p["marketId"] = id;
    } else if (!road.body.is_null()) {
      road.body["marketId"] = id;
    }
    if (const auto at = road.route.find(":id"); at != std::string::npos) road.route.replace(at, 3, id);
    const Json answer = api(road.method, road.route, road.status, road.body);
    EXPECT_EQ(answer.dump().find(data().string()), std::string::npos) << answer;
    if (road.status == 502) {
      EXPECT_NE(answer.value("error", "").find(refusal), std::string::npos) << answer;
    }

    std::string last_error;
    const Json markets = api("GET", "/markets", 200);
    for (const auto& m : markets["data"]) {
      if (m.value("id", "") == id) last_error = m.value("lastError", "");
    }
    EXPECT_NE(last_error.find(refusal), std::string::npos) << last_error;
    EXPECT_EQ(last_error.find(data().string()), std::string::npos) << last_error;
  }
  EXPECT_EQ(api("GET", "/markets/packages", 200)["total"], 0);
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

// A team package is one manifest: a role or team of it past a bound the
// routes keep fails as its own item of the import, naming the bound, and
// is not stored; the others go in. The routes refuse the same with 400.
TEST_F(PackageRoutesRoad, ImportsKeepTheBoundsTheRoutesKeep) {
  migrate();
  start(config());
  const auto many = [](std::size_t n, std::size_t bytes = 36) {
    Json out = Json::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(bytes, 'a' + static_cast<char>(i % 26)));
    return out;
  };
  const auto package = [](Json workflow, Json roles) {
    packagefs::ZipWriter w;
    w.add_file("manifest.json", dump_json(Json{{"exportedAt", "2026-01-01T00:00:00Z"},
                                               {"workflow", std::move(workflow)},
                                               {"roles", std::move(roles)}}));
    return std::move(w).finish().value();
  };
  const auto role = [](std::string name, std::string prompt, Json patterns = nullptr, std::string description = "") {
    return Json{{"id", Uuid::random().to_string()}, {"name", std::move(name)},   {"role", "developer"},
                {"description", std::move(description)}, {"systemPrompt", std::move(prompt)},
                {"mentionPatterns", std::move(patterns)}};
  };
  const auto transition = [](std::string hint) {
    return Json{{"fromAgentId", "a"}, {"toAgentId", "b"}, {"type", "handoff"}, {"triggerHint", std::move(hint)}};
  };
  const Json fine_team{{"id", Uuid::random().to_string()}, {"name", "bounded team"}};

  // Roles: each past one bound, beside one within all of them.
  const Json roles = Json::array({
      role("bounded role", std::string(64 << 10, 'p'), many(200, 128), std::string(4 << 10, 'd')),
      role("many patterns", "p", many(201, 8)),
      role("long pattern", "p", Json::array({std::string(129, 'm')})),
      role("long prompt", std::string((64 << 10) + 1, 'p')),
      role("long description", "p", nullptr, std::string((4 << 10) + 1, 'd')),
  });
  const std::map<std::string, std::string> role_refusals = {
      {"many patterns", "too many mentionPatterns: at most 200 allowed"},
      {"long pattern", "mentionPatterns is too long: at most 128 bytes"},
      {"long prompt", "systemPrompt is too long: at most 65536 bytes"},
      {"long description", "description is too long: at most 4096 bytes"},
  };
  const Json imported = upload("/team-packages/import/confirm", package(fine_team, roles), 200);
  for (const auto& d : imported["details"]) {
    const std::string name = d.value("name", "");
    SCOPED_TRACE(name);
    const auto refusal = role_refusals.find(name);
    if (refusal == role_refusals.end()) {
      EXPECT_EQ(d.value("status", ""), "success") << d;
      continue;
    }
    EXPECT_EQ(d.value("status", ""), "failed") << d;
    EXPECT_EQ(d.value("message", ""), "创建 Role 记录失败: " + refusal->second);
  }
  EXPECT_EQ(imported["failed"], role_refusals.size()) << imported;

  // Teams: one package each.
  struct TeamCase {
    const char* name;
    Json team;
    std::string refusal;
  };
  const std::vector<TeamCase> teams = {
      {"many roles", Json{{"agentIds", many(201)}}, "too many agentIds: at most 200 allowed"},
      {"many transitions", Json{{"transitions", Json::array()}}, "too many transitions: at most 200 allowed"},
      {"many checkpoints", Json{{"checkpoints", many(201, 4)}}, "too many checkpoints: at most 200 allowed"},
      {"long hint", Json{{"transitions", Json::array({transition(std::string(1025, 'h'))})}},
       "triggerHint is too long: at most 1024 bytes"},
  };
  for (auto c : teams) {
    SCOPED_TRACE(c.name);
    if (c.team.contains("transitions") && c.team["transitions"].empty()) {
      for (int i = 0; i < 201; ++i) c.team["transitions"].push_back(transition("next"));
    }
    c.team["id"] = Uuid::random().to_string();
    c.team["name"] = c.name;
    const Json result = upload("/team-packages/import/confirm", package(c.team, Json::array()), 200);
    ASSERT_EQ(result["details"].size(), 1u) << result;
    EXPECT_EQ(result["details"][0].value("status", ""), "failed");
    EXPECT_EQ(result["details"][0].value("message", ""), "创建 Team 记录失败: " + c.refusal);
  }

  std::set<std::string> stored;
  for (const auto& r : api("GET", "/agents", 200)) stored.insert(r.value("name", ""));
  for (const auto& t : api("GET", "/workflows", 200)) stored.insert(t.value("name", ""));
  EXPECT_TRUE(stored.count("bounded role") && stored.count("bounded team"));
  for (const auto& [name, refusal] : role_refusals) EXPECT_FALSE(stored.count(name)) << name;
  for (const auto& c : teams) EXPECT_FALSE(stored.count(c.name)) << c.name;

  // The routes: the same bounds, the same texts.
  struct RouteCase {
    std::string method;
    std::string route;
    Json body;
    std::string error;
  };
  const std::string bounded_team_id = [&] {
    for (const auto& t : api("GET", "/workflows", 200)) {
      if (t.value("name", "") == "bounded team") return t.value("id", "");
    }
    return std::string();
  }();
  const std::vector<RouteCase> routes = {
      {"POST", "/agents", role("r", std::string((64 << 10) + 1, 'p')), "systemPrompt is too long: at most 65536 bytes"},
      {"POST", "/agents", role("r", "p", Json::array({std::string(129, 'm')})),
       "mentionPatterns is too long: at most 128 bytes"},
      {"POST", "/workflows", Json{{"name", "t"}, {"transitions", Json::array({transition(std::string(1025, 'h'))})}},
       "triggerHint is too long: at most 1024 bytes"},
      {"PUT", "/workflows/" + bounded_team_id, Json{{"description", std::string((4 << 10) + 1, 'd')}},
       "description is too long: at most 4096 bytes"},
  };
  for (const auto& c : routes) {
    SCOPED_TRACE(c.route);
    EXPECT_EQ(api(c.method, c.route, 400, c.body).value("error", ""), c.error);
  }
  const Exit stopped = stop();
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

// A project's texts and a rule's, a command's and a subagent's description
// and content keep their bounds on every road that writes them: the routes
// answer 400 naming the bound; an asset package or a team package fails
// each asset past a bound as its own item with the same text, leaves a
// local asset of that name as it was, and puts the others in. A text at
// its bound goes in on every road; a content's bound is the upload size of
// its kind (2 MiB unless configured), and an export of contents at it
// imports back, the same bytes.
TEST_F(PackageRoutesRoad, ProjectAndCatalogueTextsKeepTheirBoundsOnEveryRoad) {
  migrate();
  start(config());
  fs::create_directories(root_ / "project");
  const std::string folder = (root_ / "project").string();
  // Text no archive shrinks a hundredfold, which the package roads refuse.
  std::string at_content(2 << 20, 'c');
  std::mt19937 letters(7);
  for (char& ch : at_content) ch = static_cast<char>('a' + letters() % 26);
  const std::string past_content = at_content + "c";
  const std::string at_description((4 << 10), 'd');
  const std::string past_description((4 << 10) + 1, 'd');
  const std::string content_refusal = "content is too long: at most 2097152 bytes";
  const std::string description_refusal = "description is too long: at most 4096 bytes";

  const std::string project =
      api("POST", "/projects", 201, Json{{"name", "bounded"}, {"localPath", folder}, {"description", at_description}})
          .value("id", "");
  const std::string rule =
      api("POST", "/rules", 201, Json{{"name", "kept-rule"}, {"description", "short"}, {"content", "kept"}})
          .value("id", "");
  api("POST", "/commands", 201, Json{{"name", "at-bound"}, {"description", at_description}, {"content", at_content}});
  const std::string subagent =
      api("POST", "/subagents", 201, Json{{"name", "kept-agent"}, {"content", "kept"}}).value("id", "");

  struct RouteCase {
    std::string method;
    std::string route;
    Json body;
    std::string error;
  };
  const std::vector<RouteCase> routes = {
      {"POST", "/projects", Json{{"name", "p"}, {"localPath", folder}, {"description", past_description}},
       description_refusal},
      {"PUT", "/projects/" + project, Json{{"name", "p"}, {"localPath", folder}, {"description", past_description}},
       description_refusal},
      {"PUT", "/projects/" + project,
       Json{{"name", "p"}, {"localPath", folder}, {"repositoryUrl", "https://h/" + std::string(2048, 'u')}},
       "repositoryUrl is too long: at most 2048 bytes"},
      {"POST", "/rules", Json{{"name", "r"}, {"content", past_content}}, content_refusal},
      {"POST", "/rules", Json{{"name", "r"}, {"description", past_description}}, description_refusal},
      {"PUT", "/rules/" + rule, Json{{"content", past_content}}, content_refusal},
      {"POST", "/commands", Json{{"name", "c"}, {"content", past_content}}, content_refusal},
      {"POST", "/commands", Json{{"name", "c"}, {"description", past_description}}, description_refusal},
      {"POST", "/subagents", Json{{"name", "s"}, {"content", past_content}}, content_refusal},
      {"PUT", "/subagents/" + subagent, Json{{"description", past_description}}, description_refusal},
  };
  for (const auto& c : routes) {
    SCOPED_TRACE(c.method + " " + c.route + " " + c.error);
    EXPECT_EQ(api(c.method, c.route, 400, c.body).value("error", ""), c.error);
  }
  EXPECT_EQ(api("GET", "/projects/" + project, 200).value("description", ""), at_description);
  EXPECT_EQ(api("GET", "/rules/" + rule, 200).value("content", ""), "kept");
  EXPECT_EQ(api("GET", "/subagents/" + subagent, 200).value("description", ""), "");

  // The package roads: per kind one asset at its bounds, one past the
  // content's, one past the description's, and one that would replace a
  // local asset of its name.
  struct ItemCase {
    std::string kind;  // the manifest's list and the package's folder
    std::string name;
    std::string description;
    std::string content;
    std::string refusal;  // "" when it goes in
  };
  std::vector<ItemCase> items;
  for (const std::string kind : {"rules", "commands", "subagents"}) {
    const std::string k = kind.substr(0, 1);
    items.push_back({kind, k + "-at-bound", at_description, at_content, ""});
    items.push_back({kind, k + "-long-content", "d", past_content, content_refusal});
    items.push_back({kind, k + "-long-description", past_description, "c", description_refusal});
  }
  items.push_back({"rules", "kept-rule", "d", past_content, content_refusal});
  items.push_back({"subagents", "kept-agent", past_description, "c", description_refusal});
  const auto package = [&](const std::string& prefix, Json head) {
    Json assets{{"rules", Json::array()}, {"commands", Json::array()}, {"subagents", Json::array()}};
    packagefs::ZipWriter w;
    for (const auto& i : items) {
      assets[i.kind].push_back(Json{{"name", i.name}, {"description", i.description}});
      w.add_file(prefix + i.kind + "/" + i.name + ".md", i.content);
    }
    head["assets"] = assets;
    w.add_file("manifest.json", dump_json(head));
    return std::move(w).finish().value();
  };
  const auto expect_items = [&](const Json& result) {
    ASSERT_EQ(result["details"].size(), items.size()) << result.dump().substr(0, 400);
    std::map<std::string, Json> by_name;
    for (const auto& d : result["details"]) by_name[d.value("name", "")] = d;
    for (const auto& i : items) {
      SCOPED_TRACE(i.kind + " " + i.name);
      const Json& d = by_name[i.name];
      EXPECT_EQ(d.value("status", ""), i.refusal.empty() ? "success" : "failed") << d;
      if (!i.refusal.empty()) EXPECT_EQ(d.value("message", ""), i.refusal);
    }
  };
  const auto stored_contents = [&] {
    std::map<std::string, std::size_t> sizes;  // name -> content bytes
    for (const std::string kind : {"rules", "commands", "subagents"}) {
      const Json page = api("GET", "/" + kind + "?page_size=100", 200);
      for (const auto& r : page["data"]) {
        sizes[r.value("name", "")] = r.value("content", "").size();
      }
    }
    return sizes;
  };
  const Json assets = upload("/asset-packages/import/confirm", package("", Json{{"exportedAt", "2026-01-01T00:00:00Z"}}), 200);
  expect_items(assets);
  for (const auto& [name, bytes] : stored_contents()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name.find("-long-"), std::string::npos);
    if (name.ends_with("-at-bound")) EXPECT_EQ(bytes, at_content.size());
  }
  EXPECT_EQ(api("GET", "/rules/" + rule, 200).value("content", ""), "kept");
  EXPECT_EQ(api("GET", "/subagents/" + subagent, 200).value("description", ""), "");

  // A team package's assets come through the same steps.
  for (auto& i : items) {
    if (i.refusal.empty()) i.name += "-in-team";
  }
  const Json team = upload("/team-packages/import/confirm",
                           package("assets/", Json{{"exportedAt", "2026-01-01T00:00:00Z"},
                                                   {"workflow", Json{{"id", Uuid::random().to_string()},
                                                                     {"name", "team of bounded assets"}}},
                                                   {"roles", Json::array()}}),
                           200);
  Json asset_details = Json::array();
  for (const auto& d : team["details"]) {
    const std::string type = d.value("assetType", "");
    if (type == "rule" || type == "command" || type == "subagent") asset_details.push_back(d);
  }
  expect_items(Json{{"details", asset_details}});
  const auto after_team = stored_contents();
  for (const std::string kind : {"r", "c", "s"}) EXPECT_EQ(after_team.at(kind + "-at-bound-in-team"), at_content.size());
  EXPECT_EQ(api("GET", "/rules/" + rule, 200).value("content", ""), "kept");

  // What is held at the bound is exported, changed, and imported back
  // from its export whole.
  Json asked = Json::object();
  std::vector<std::string> exported;  // "/<kind>/<id>"
  for (const auto& [kind, key] : {std::pair{"rules", "ruleIds"}, std::pair{"commands", "commandIds"},
                                  std::pair{"subagents", "subagentIds"}}) {
    const Json page = api("GET", std::string("/") + kind + "?page_size=100", 200);
    for (const auto& r : page["data"]) {
      if (r.value("name", "").ends_with("-at-bound")) {
        asked[key].push_back(r.value("id", ""));
        exported.push_back(std::string("/") + kind + "/" + r.value("id", ""));
      }
    }
  }
  ASSERT_EQ(exported.size(), 3u);
  const auto zip = call("POST", "/api/v1/asset-packages/export", {{"Content-Type", "application/json"}}, dump_json(asked));
  ASSERT_EQ(zip.status, 200) << zip.body.substr(0, 300);
  for (const auto& path : exported) api("PUT", path, 200, Json{{"content", "changed"}});
  const Json back = upload("/asset-packages/import/confirm", zip.body, 200);
  EXPECT_EQ(back.value("failed", -1), 0) << back.dump().substr(0, 600);
  // Each is there again under its name (an overwrite makes it anew).
  std::size_t back_whole = 0;
  for (const std::string kind : {"rules", "commands", "subagents"}) {
    const Json page = api("GET", "/" + kind + "?page_size=100", 200);
    for (const auto& r : page["data"]) {
      if (!r.value("name", "").ends_with("-at-bound")) continue;
      SCOPED_TRACE(kind + " " + r.value("name", ""));
      EXPECT_TRUE(r.value("content", "") == at_content);
      ++back_whole;
    }
  }
  EXPECT_EQ(back_whole, exported.size());
  const Exit stopped = stop();
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

}  // namespace
