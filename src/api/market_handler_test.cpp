#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/market_handler.h"
#include "api/test_skill_routes.h"
#include "api/team_package_sync_handler.h"
#include "config/config.h"
#include "repo/base_agent_repository.h"
#include "repo/market_repository.h"
#include "repo/team_package_version_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/market/service.h"
#include "service/market/test_git.h"
#include "service/teampackage/service.h"
#include "service/teampackagesync/service.h"

namespace orbana::api {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The market and package sync handlers over real services, markets read
// from git repositories made in a temp folder (by path).
class MarketRoutesTest : public testing::CatalogueApiTest {
 protected:
  void mount(http::RouteGroup& api) override {
    CatalogueApiTest::mount(api);
    if (HasFatalFailure()) return;
    repos_ = std::make_unique<repo::testing::TempDir>("orbana-market-repos");
    data_ = std::make_unique<repo::testing::TempDir>("orbana-market-data");
    workflows = std::make_unique<repo::WorkflowTemplateRepository>(base());
    markets = std::make_unique<repo::MarketRepository>(base(), *box_);
    versions = std::make_unique<repo::TeamPackageVersionRepository>(base());
    const teampackage::CatalogueRepos catalogue{*skills,  *commands,        *subagents,       *rules,
                                                *settings, *command_skills, *subagent_skills};
    base_agents = std::make_unique<repo::BaseAgentRepository>(base(), *box_);
    roles = std::make_unique<agent::ConfigService>(*agents, *base_agents, plugins);
    team_svc = std::make_unique<teampackage::Service>(
        teampackage::Repos{*workflows, *agents, catalogue, *agent_skills, *agent_commands, *agent_subagents,
                           *agent_rules, *agent_settings},
        *roles, teampackage::CatalogueFolders::under(assets()), logger_);
    cache = std::make_unique<market::MarketCache>();
    market_git = std::make_unique<market::GitClient>(logger_);
    market_svc = std::make_unique<market::Service>(*markets, *versions, *market_git, data() + "/temp", logger_, *cache);
    sync_git = std::make_unique<teampackagesync::GitClient>(data(), logger_);
    sync_svc = std::make_unique<teampackagesync::SyncService>(
        teampackagesync::SyncDeps{*versions, *workflows, *agents, *skills, *commands, *subagents, *rules, *settings,
                                  *team_svc, *market_svc, *sync_git},
        logger_);
    market_handler = std::make_unique<MarketHandler>(*market_svc, cfg, logger_, outside_waits);
    sync_handler = std::make_unique<TeamPackageSyncHandler>(*sync_svc, logger_, outside_waits);
    sync_handler->register_routes(api);
    market_handler->register_routes(api);
  }

  void TearDown() override {
    CatalogueApiTest::TearDown();
    market_handler.reset();
    sync_handler.reset();
  }

  std::string data() const { return data_->path().string(); }

  // A market repository on branch "main" whose marketplace file offers
  // `teams` (team packages) and one plugin of another category; committed
  // again on each call.
  std::string market_repo(const std::string& name, const std::vector<std::string>& teams) {
    const fs::path dir = repos_->path() / name;
    std::vector<Json> plugins;
    for (const auto& t : teams) {
      plugins.push_back(market::testing::plugin(t, "1.0.0", "https://git.example.test/" + t, "./"));
    }
    plugins.push_back(market::testing::plugin("a-tool", "1.0.0", "", "", "tool"));
    EXPECT_EQ(market::testing::write_repo(dir, "main",
                                          {{"marketplace.json", market::testing::marketplace_text(plugins, name)}}),
              "");
    return dir.string();
  }

  Json add(const std::string& name, const std::string& url, int status = 200) {
    return call("POST", "/markets", status, dump_json(Json{{"name", name}, {"url", url}}));
  }

  std::vector<std::string> offered(const std::string& query) {
    std::vector<std::string> out;
    const Json j = call("GET", "/markets/packages" + query, 200);
    EXPECT_EQ(j["total"], j["data"].size()) << j;
    for (const auto& p : j["data"]) out.push_back(p["name"]);
    return out;
  }

  config::Config cfg;
  std::unique_ptr<repo::testing::TempDir> repos_;
  std::unique_ptr<repo::testing::TempDir> data_;
  std::unique_ptr<repo::WorkflowTemplateRepository> workflows;
  std::unique_ptr<repo::MarketRepository> markets;
  std::unique_ptr<repo::TeamPackageVersionRepository> versions;
  std::unique_ptr<repo::BaseAgentRepository> base_agents;
  agent::AdapterRegistry plugins;
  std::unique_ptr<agent::ConfigService> roles;
  std::unique_ptr<teampackage::Service> team_svc;
  std::unique_ptr<market::MarketCache> cache;
  std::unique_ptr<market::GitClient> market_git;
  std::unique_ptr<market::Service> market_svc;
  std::unique_ptr<teampackagesync::GitClient> sync_git;
  std::unique_ptr<teampackagesync::SyncService> sync_svc;
  std::unique_ptr<MarketHandler> market_handler;
  std::unique_ptr<TeamPackageSyncHandler> sync_handler;
};

TEST_P(MarketRoutesTest, MarketsAreAddedChangedAndDeleted) {
  EXPECT_EQ(call("GET", "/markets", 200), Json::parse(R"({"data":[],"total":0})"));
  EXPECT_THAT(error_of("POST", "/markets", 400, R"({"name":"n"})"), HasSubstr("'URL' failed on the 'required' tag"));
  const Json m = add("Team market", "/srv/market.git");
  EXPECT_EQ(m["branch"], "main");
  EXPECT_EQ(m["enabled"], true);
  const std::string id = m["id"];

  // Bad ids are refused before the body is read.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/markets/x"}, {"DELETE", "/markets/x"}, {"POST", "/markets/x/refresh"}}) {
    EXPECT_EQ(error_of(method, path, 400, "not json"), "invalid market id") << method << " " << path;
  }
  const std::string unknown(testing::kUnknownId);
  EXPECT_EQ(error_of("PUT", "/markets/" + unknown, 500, "{}"), "market not found");
  EXPECT_EQ(error_of("POST", "/markets/" + unknown + "/refresh", 500), "market not found");
  EXPECT_EQ(error_of("PUT", "/markets/" + id, 500, R"({"checkInterval":"24h"})"),
            "invalid cron expression: 24h (format: min hour day month weekday)");
  EXPECT_THAT(error_of("PUT", "/markets/" + id, 400, R"({"enabled":"yes"})"), HasSubstr("cannot unmarshal string"));
  const Json changed = call("PUT", "/markets/" + id, 200, R"({"checkInterval":"*/30 * * * *","name":""})");
  EXPECT_EQ(changed["checkInterval"], "*/30 * * * *");
  EXPECT_EQ(changed["name"], "Team market");

  EXPECT_EQ(call("DELETE", "/markets/" + unknown, 200), Json::parse(R"({"message":"market deleted"})"));
  EXPECT_EQ(call("GET", "/markets", 200)["total"], 1);
  EXPECT_EQ(call("DELETE", "/markets/" + id, 200), Json::parse(R"({"message":"market deleted"})"));
  EXPECT_EQ(call("GET", "/markets", 200)["data"], Json::array());

  // Failures are logged under the operation's name.
  EXPECT_GT(sink_->count("update market failed"), 0u) << sink_->text();
}

// Credentials in a market's address are never answered.
TEST_P(MarketRoutesTest, AnswersMaskTheCredentialsOfAnAddress) {
  const Json added = add("private", "https://me:s3cret@git.example/m.git");
  EXPECT_EQ(added["url"], "https://***@git.example/m.git");
  const std::string id = added["id"];
  EXPECT_EQ(call("GET", "/markets", 200)["data"][0]["url"], "https://***@git.example/m.git");
  EXPECT_EQ(call("PUT", "/markets/" + id, 200, R"({"name":"renamed"})")["url"], "https://***@git.example/m.git");
  EXPECT_EQ(markets->find_by_id(background(), *Uuid::parse(id)).value()->url, "https://me:s3cret@git.example/m.git");
}

TEST_P(MarketRoutesTest, TheDefaultMarketComesFromTheConfiguration) {
  EXPECT_EQ(call("GET", "/markets/default", 200), Json::parse(R"({"name":"","url":"","branch":""})"));
  EXPECT_EQ(error_of("POST", "/markets/default", 400), "默认市场URL未配置");
  EXPECT_EQ(rows("markets"), 0);

  cfg.market.url = "/srv/official.git";
  const Json first = call("POST", "/markets/default", 200);
  EXPECT_EQ(first["name"], "Orbana官方市场");
  EXPECT_EQ(first["branch"], "main");
  cfg.market = {.name = "Ours", .url = "/srv/official.git", .branch = "stable"};
  const Json second = call("POST", "/markets/default", 200);
  EXPECT_EQ(second["name"], "Ours");
  EXPECT_EQ(second["branch"], "stable");
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(call("GET", "/markets", 200)["total"], 2);
  EXPECT_EQ(call("GET", "/markets/default", 200),
            Json::parse(R"({"name":"Ours","url":"/srv/official.git","branch":"stable"})"));
}

TEST_P(MarketRoutesTest, RefreshAndPackageListing) {
  const std::string repo = market_repo("market-one", {"alpha"});
  const std::string id = add("One", repo)["id"];
  EXPECT_EQ(call("POST", "/markets/" + id + "/refresh", 200),
            Json::parse(R"({"message":"market refreshed","plugins":2})"));
  EXPECT_EQ(offered(""), std::vector<std::string>{"alpha"});

  // A new offer shows only once the list is rebuilt: "true" exactly forces it.
  market_repo("market-one", {"alpha", "beta"});
  EXPECT_EQ(offered("?forceRefresh=TRUE"), std::vector<std::string>{"alpha"});
  EXPECT_EQ(offered("?forceRefresh=1"), std::vector<std::string>{"alpha"});
  EXPECT_EQ(offered("?forceRefresh=true"), (std::vector<std::string>{"alpha", "beta"}));
  const Json listed = call("GET", "/markets/packages", 200);
  EXPECT_EQ(listed["data"][0]["localStatus"], "new");
  EXPECT_EQ(listed["data"][0]["marketId"], id);

  market_repo("market-one", {"gamma"});
  EXPECT_EQ(call("POST", "/markets/packages/refresh", 200), Json::parse(R"({"message":"packages refreshed"})"));
  EXPECT_EQ(offered(""), std::vector<std::string>{"gamma"});

  // A market that cannot be cloned: the refresh fails with git's text.
  const std::string broken = add("Broken", repos_->path().string() + "/absent")["id"];
  EXPECT_THAT(error_of("POST", "/markets/" + broken + "/refresh", 500), StartsWith("git clone failed: "));
  EXPECT_GT(sink_->count("refresh market failed"), 0u) << sink_->text();
}

TEST_P(MarketRoutesTest, SyncRoutesBindThenLeaveRefusalsToTheService) {
  EXPECT_EQ(call("GET", "/team-package-sync/local-versions", 200), Json::parse(R"({"data":null,"total":0})"));
  EXPECT_EQ(call("GET", "/team-package-sync/check-update", 200),
            Json::parse(R"({"needUpdate":[],"newPackages":[],"removed":[]})"));

  for (const std::string path : {"/team-package-sync/preview", "/team-package-sync/sync"}) {
    EXPECT_THAT(error_of("POST", path, 400, R"({"marketId":"m"})"), HasSubstr("'PackageName' failed on the 'required'"))
        << path;
    EXPECT_EQ(error_of("POST", path, 500, R"({"packageName":"alpha"})"), "marketId is required") << path;
    EXPECT_THAT(error_of("POST", path, 500, R"({"packageName":"alpha","marketId":"x"})"),
                StartsWith("invalid market id: "))
        << path;
  }
  EXPECT_THAT(error_of("POST", "/team-package-sync/sync", 400, R"({"packageName":"a","confirm":[]})"),
              HasSubstr("cannot unmarshal array"));
  EXPECT_GT(sink_->count("preview package failed"), 0u) << sink_->text();

  EXPECT_EQ(call("POST", "/team-package-sync/preview-batch", 200, R"({"packages":[]})"),
            Json::parse(R"({"previews":[],"totalConflicts":0,"successCount":0,"failedCount":0})"));
  EXPECT_THAT(error_of("POST", "/team-package-sync/preview-batch", 400, R"({"packages":{}})"),
              HasSubstr("cannot unmarshal object"));

  const std::string repo = market_repo("market-two", {"alpha"});
  const std::string id = add("Two", repo)["id"];
  const Json batch = call("POST", "/team-package-sync/preview-batch", 200,
                          R"({"packages":[{"name":"missing","marketId":")" + id + R"("},{"name":"alpha"}]})");
  EXPECT_EQ(batch["failedCount"], 2) << batch;
  EXPECT_EQ(batch["previews"][0], (Json{{"name", "missing"}, {"data", nullptr},
                                        {"error", "package not found in marketplace: missing"}}));
  EXPECT_EQ(batch["previews"][1]["error"], "marketId is required");

  const Json synced = call("POST", "/team-package-sync/sync-batch", 200,
                           R"({"packages":[{"name":"missing","marketId":")" + id + R"("}]})");
  EXPECT_EQ(synced["results"][0]["data"], nullptr) << synced;
  EXPECT_EQ(synced["results"][0]["error"], "package not found in marketplace: missing");
  EXPECT_EQ(synced["failedCount"], 1);
}

// Whether a process whose command line holds `needle` is running.
bool process_with(const std::string& needle) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process may end while it is read (ESRCH): it then counts as gone.
    const int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmd;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmd.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (cmd.find(needle) != std::string::npos && cmd.find("git") != std::string::npos) found = true;
  }
  ::closedir(d);
  return found;
}

TEST_P(MarketRoutesTest, AClientThatHangsUpEndsTheClone) {
  // A listener that accepts and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = "git://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/silent-market";
  const std::string id = add("Silent", address)["id"];

  {
    http::testing::RawSocket client(server_->server().port());
    ASSERT_TRUE(client.send_all("POST /api/v1/markets/" + id +
                                "/refresh HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!process_with("silent-market") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(process_with("silent-market")) << "git never started";
  }  // the client hangs up

  const auto hung_up = std::chrono::steady_clock::now();
  while (process_with("silent-market") && std::chrono::steady_clock::now() - hung_up < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - hung_up, std::chrono::seconds(1));
  ::close(listener);
}

ORBANA_API_SQLITE_TEST_SUITE(MarketRoutesTest);

}  // namespace
}  // namespace orbana::api
