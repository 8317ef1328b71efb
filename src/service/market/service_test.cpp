// The market service over a migrated SQLite file and real git repositories
// cloned by path; the cache on a fake clock.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "db/sqlite.h"
#include "log/logger.h"
#include "log/test_memory_sink.h"
#include "platform/pipe.h"
#include "repo/market_repository.h"
#include "repo/secret_box.h"
#include "repo/test_repo_fixture.h"
#include "repo/team_package_version_repository.h"
#include "service/market/cache.h"
#include "service/market/git_client.h"
#include "service/market/service.h"
#include "service/market/test_git.h"

namespace orbana::market {
namespace {

namespace fs = std::filesystem;
using testing::marketplace_text;
using testing::plugin;
using testing::write_repo;

class MarketServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& tmpl = repo::testing::sqlite_template();
    ASSERT_TRUE(tmpl.error.empty()) << tmpl.error;
    fs::copy_file(tmpl.file, dir_.path() / "orbana.db");
    auto d = db::open_sqlite((dir_.path() / "orbana.db").string(), background());
    ASSERT_TRUE(d) << d.error().message();
    db_ = std::move(*d);
    const db::BaseRepository base{*db_, "sqlite"};
    markets_ = std::make_unique<repo::MarketRepository>(base, box_);
    versions_ = std::make_unique<repo::TeamPackageVersionRepository>(base);
    sink_ = std::make_shared<log::testing::MemorySink>();
    logger_ = std::make_shared<log::Logger>(log::Level::Debug, std::vector<log::Output>{{sink_}}, nullptr);
    git_ = std::make_unique<GitClient>(logger_);
    svc_ = std::make_unique<Service>(*markets_, *versions_, *git_, temp(), logger_, cache_);
  }
  void TearDown() override {
    if (db_) db_->close();
  }

  std::string temp() const { return (dir_.path() / "data" / "temp").string(); }
  fs::path root() const { return dir_.path(); }
  static ContextPtr ctx() { return background(); }

  // A market whose repository (branch "main") offers `plugins`.
  model::Market add(const std::string& name, const std::vector<Json>& plugins) {
    EXPECT_EQ(write_repo(root() / name, "main", {{"marketplace.json", marketplace_text(plugins)}}), "");
    auto m = svc_->add_market(ctx(), {.name = name, .url = (root() / name).string(), .branch = ""});
    EXPECT_TRUE(m);
    return m ? *m : model::Market{};
  }
  void install(const std::string& name, const std::string& version) {
    model::TeamPackageVersion v;
    v.workflow_id = Uuid::random();
    v.name = name;
    v.version = version;
    v.last_synced_at = std::chrono::system_clock::now();
    ASSERT_TRUE(versions_->create(ctx(), v));
  }
  model::Market reload(const Uuid& id) { return **markets_->find_by_id(ctx(), id); }
  std::size_t clones() const { return sink_->count("cloning market repository"); }
  bool temp_is_empty() const { return !fs::exists(temp()) || fs::is_empty(temp()); }

  repo::testing::TempDir dir_{"orbana-market"};
  repo::SecretBox box_{repo::SecretBox::Key{}};
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<repo::MarketRepository> markets_;
  std::unique_ptr<repo::TeamPackageVersionRepository> versions_;
  std::shared_ptr<log::testing::MemorySink> sink_;
  std::shared_ptr<log::Logger> logger_;
  FakeClock clock_;
  MarketCache cache_{clock_};
  std::unique_ptr<GitClient> git_;
  std::unique_ptr<Service> svc_;
};

TEST_F(MarketServiceTest, AddStoresDefaultsAndUpdateChangesOnlyWhatIsGiven) {
  auto m = svc_->add_market(ctx(), {.name = "m", .url = "/nowhere", .branch = ""});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->branch, "main");
  EXPECT_TRUE(m->enabled);
  EXPECT_FALSE(m->auto_update);
  EXPECT_EQ(m->check_interval, "24h");
  EXPECT_FALSE(m->last_synced_at);

  auto refused = svc_->update_market(ctx(), m->id, {.name = "renamed", .check_interval = "24h"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid cron expression: 24h (format: min hour day month weekday)");
  EXPECT_EQ(reload(m->id).name, "m");  // nothing stored

  auto u = svc_->update_market(ctx(), m->id,
                               {.name = "", .branch = "dev", .check_interval = "*/30 * * * *", .enabled = false});
  ASSERT_TRUE(u) << u.error().message();
  const auto stored = reload(m->id);
  EXPECT_EQ(stored.name, "m");
  EXPECT_EQ(stored.url, "/nowhere");
  EXPECT_EQ(stored.branch, "dev");
  EXPECT_EQ(stored.check_interval, "*/30 * * * *");
  EXPECT_FALSE(stored.enabled);

  ASSERT_TRUE(svc_->update_market(ctx(), m->id, {.check_interval = ""}));
  EXPECT_EQ(reload(m->id).check_interval, "*/30 * * * *");

  auto missing = svc_->update_market(ctx(), Uuid::random(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "market not found");
}

TEST_F(MarketServiceTest, RefreshRecordsEachOutcomeOnTheRow) {
  auto m = add("market", {plugin("a", "1.0"), plugin("b", "1.0", "", "", "plugin")});
  auto mp = svc_->refresh_market(ctx(), m.id);
  ASSERT_TRUE(mp) << mp.error().message();
  EXPECT_EQ(mp->plugins.size(), 2u);
  EXPECT_TRUE(reload(m.id).last_synced_at);
  EXPECT_EQ(reload(m.id).last_error, "");
  EXPECT_EQ(sink_->count("market refreshed successfully"), 1u);
  EXPECT_TRUE(temp_is_empty());

  ASSERT_TRUE(svc_->update_market(ctx(), m.id, {.branch = "missing"}));
  auto failed = svc_->refresh_market(ctx(), m.id);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("git clone failed: exit status 128, output: "))
      << failed.error().message();
  EXPECT_NE(failed.error().message().find("missing"), std::string::npos);  // git's own words
  EXPECT_FALSE(reload(m.id).last_synced_at);
  EXPECT_EQ(reload(m.id).last_error, failed.error().message());
  EXPECT_TRUE(temp_is_empty());  // a failed clone leaves no folder

  auto unknown = svc_->refresh_market(ctx(), Uuid::random());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "market not found");
}

// A git host that accepts the connection and never answers cannot hold a
// refresh: the clone's time limit or the caller's ends it, and the outcome
// is recorded.
TEST_F(MarketServiceTest, ARefreshAgainstASilentHostEndsAtTheCloneLimit) {
  platform::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(silent);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent.get(), 16), 0);  // the kernel accepts; nobody reads or answers
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/r.git";
  // Ended by the clone's own limit, then by the caller's time (the record
  // is written after that time is over).
  for (const bool callers_time : {false, true}) {
    SCOPED_TRACE(callers_time ? "the caller's time" : "the clone's limit");
    GitClient git(logger_, "git", callers_time ? std::chrono::seconds(60) : std::chrono::seconds(1));
    Service svc(*markets_, *versions_, git, temp(), logger_, cache_);
    auto m = svc.add_market(ctx(), {.name = callers_time ? "silent 2" : "silent", .url = url, .branch = ""});
    ASSERT_TRUE(m);
    const ScopedContext call(ctx(), callers_time ? std::chrono::seconds(1) : std::chrono::seconds(60));
    const auto start = std::chrono::steady_clock::now();
    auto r = svc.refresh_market(call, m->id);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
    EXPECT_EQ(reload(m->id).last_error, r.error().message());
    EXPECT_TRUE(temp_is_empty());
  }
}

// Credentials written in a market's address reach git, but are sealed at
// rest and never written to a log line or an error text.
TEST_F(MarketServiceTest, CredentialsInTheAddressAreSealedAtRestAndNeverShown) {
  const std::string url = "http://me:s3cret@127.0.0.1:1/r.git";  // nothing listens on port 1
  auto m = svc_->add_market(ctx(), {.name = "private", .url = url, .branch = ""});
  ASSERT_TRUE(m);
  auto row = db_->query_one(ctx(), "SELECT url FROM markets WHERE id = ?", m->id.to_string());
  ASSERT_TRUE(row);
  std::string stored;
  ASSERT_TRUE(row->scan(stored));
  EXPECT_TRUE(repo::SecretBox::is_sealed(stored)) << stored;
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_EQ(reload(m->id).url, url) << "plain in the record, for the clone";

  auto r = svc_->refresh_market(ctx(), m->id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << r.error().message();
  EXPECT_EQ(reload(m->id).last_error.find("s3cret"), std::string::npos);
  EXPECT_EQ(sink_->text().find("s3cret"), std::string::npos) << sink_->text();
  EXPECT_NE(sink_->text().find("http://***@127.0.0.1:1/r.git"), std::string::npos) << sink_->text();

  // The masked form sent back (as a client showing it would) keeps the
  // credentials; a new address replaces them.
  ASSERT_TRUE(svc_->update_market(ctx(), m->id, {.url = "http://***@127.0.0.1:1/r.git"}));
  EXPECT_EQ(reload(m->id).url, url);
  ASSERT_TRUE(svc_->update_market(ctx(), m->id, {.url = "http://127.0.0.1:1/open.git"}));
  EXPECT_EQ(reload(m->id).url, "http://127.0.0.1:1/open.git");
}

TEST_F(MarketServiceTest, MarketplaceFileIsCappedAt64KiBBeforeReading) {
  // A file of exactly `size` bytes: a valid document padded with spaces.
  auto file_of = [](std::size_t size) {
    std::string text = marketplace_text({plugin("a", "1")});
    text.append(size - text.size(), ' ');
    return text;
  };
  const fs::path repo = root() / "big";
  ASSERT_EQ(write_repo(repo, "main", {{"marketplace.json", file_of(65536)}}), "");
  EXPECT_TRUE(git_->parse_marketplace_json(repo.string()));

  ASSERT_EQ(write_repo(repo, "main", {{"marketplace.json", file_of(65537)}}), "");
  auto big = git_->parse_marketplace_json(repo.string());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "marketplace.json too large: 65537 bytes (max 64KB)");

  fs::remove(repo / "marketplace.json");
  auto missing = git_->parse_marketplace_json(repo.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "marketplace.json not found: lstat marketplace.json: No such file or directory");

  // A link is not followed out of the clone.
  std::ofstream(root() / "outside.json") << marketplace_text({});
  fs::create_symlink(root() / "outside.json", repo / "marketplace.json");
  auto linked = git_->parse_marketplace_json(repo.string());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().message().starts_with("read marketplace.json: open marketplace.json: "))
      << linked.error().message();

  fs::remove(repo / "marketplace.json");
  std::ofstream(repo / "marketplace.json") << R"({"plugins": [{"name": 1}]})";
  auto typed = git_->parse_marketplace_json(repo.string());
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().message().starts_with("parse marketplace.json: ")) << typed.error().message();
}

TEST_F(MarketServiceTest, TeamPackagesCarryTheirInstalledState) {
  install("older", "1.9.9");
  install("same", "1.2");
  install("newer", "v2.0.0");  // reads as 0.0.0 by this rule
  auto m = add("market", {plugin("older", "1.10.0", "git://x/older", "pkg"), plugin("same", "1.2.0"),
                          plugin("newer", "1.0.0"), plugin("fresh", "1.0"), plugin("tool", "1.0", "", "", "plugin"),
                          plugin("teams", "1.0", "", "", "teams")});
  const auto off = add("off", {plugin("hidden", "1.0")});
  ASSERT_TRUE(svc_->update_market(ctx(), off.id, {.enabled = false}));

  auto list = svc_->get_team_packages(ctx(), false);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ((*list)->size(), 4u);
  const auto& p = **list;
  EXPECT_EQ(p[0].name, "older");
  EXPECT_EQ(p[0].local_status, "update");
  EXPECT_EQ(p[0].local_version, "1.9.9");
  EXPECT_EQ(p[0].market_id, m.id.to_string());
  EXPECT_EQ(p[0].market_name, "market");
  EXPECT_EQ(p[0].repository, "git://x/older");
  EXPECT_EQ(p[0].source, "pkg");
  EXPECT_TRUE(p[0].last_imported_at);
  EXPECT_EQ(p[1].local_status, "latest");
  EXPECT_EQ(p[2].local_status, "update");
  EXPECT_EQ(p[3].name, "fresh");
  EXPECT_EQ(p[3].local_status, "new");
  EXPECT_EQ(p[3].local_version, "");
  const Json j = to_json(p[3]);
  EXPECT_FALSE(j.contains("lastImportedAt"));
  EXPECT_EQ(dump_json(j),
            R"({"name":"fresh","version":"1.0","description":"about","marketId":")" + m.id.to_string() +
                R"(","marketName":"market","repository":"","source":"","localVersion":"","localStatus":"new"})");
  EXPECT_EQ(clones(), 1u);  // the disabled market is not cloned
}

TEST_F(MarketServiceTest, CacheServesFiveMinutesThenRebuildsAndStandsInForFailures) {
  add("market", {plugin("a", "1.0")});
  auto first = svc_->get_team_packages(ctx(), false);
  ASSERT_TRUE(first);
  auto again = svc_->get_team_packages(ctx(), false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());  // the same list, not rebuilt
  EXPECT_EQ(clones(), 1u);

  clock_.advance(std::chrono::minutes(5));
  auto rebuilt = svc_->get_team_packages(ctx(), false);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt->get(), first->get());
  EXPECT_EQ(clones(), 2u);

  // Every market failing: the list cached earlier stands in, forced or not.
  fs::remove_all(root() / "market");
  auto stale = svc_->get_team_packages(ctx(), true);
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_EQ(stale->get(), rebuilt->get());
  EXPECT_EQ(sink_->count("using expired cache due to all markets failed"), 1u);

  // Without anything cached the failures give an empty list, not an error.
  ASSERT_TRUE(svc_->refresh_packages(ctx()));
  auto none = svc_->get_team_packages(ctx(), false);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->empty());
}

TEST_F(MarketServiceTest, AnEmptyListIsNotCached) {
  add("market", {plugin("tool", "1.0", "", "", "plugin")});
  for (int i = 0; i < 2; ++i) {
    auto list = svc_->get_team_packages(ctx(), false);
    ASSERT_TRUE(list);
    EXPECT_TRUE((*list)->empty());
  }
  EXPECT_EQ(clones(), 2u);
  EXPECT_FALSE(cache_.get_expired_team_packages());
}

TEST(MarketCache, FreshUntilTheTtlThenOnlyAsAFallback) {
  FakeClock clock;
  MarketCache cache(clock, std::chrono::minutes(5));
  EXPECT_FALSE(cache.get_team_packages());
  EXPECT_FALSE(cache.get_expired_team_packages());
  auto list = std::make_shared<const std::vector<MarketPackage>>(1);
  cache.set_team_packages(list);
  clock.advance(std::chrono::minutes(5) - std::chrono::nanoseconds(1));
  EXPECT_EQ(cache.get_team_packages(), list);
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(cache.get_team_packages());
  EXPECT_EQ(cache.get_expired_team_packages(), list);
  cache.invalidate_team_packages();
  EXPECT_FALSE(cache.get_expired_team_packages());
}


// The password travels to git through a credential helper: neither git's
// command line (readable by every local user) nor the clone's remote holds
// it, and the server still gets the login, percent escapes decoded.
TEST_F(MarketServiceTest, CloneLogsInWithoutPuttingTheCredentialsOnGitsCommandLine) {
  ASSERT_EQ(write_repo(root() / "served" / "market", "main", {{"marketplace.json", marketplace_text({})}}), "");
  testing::GitHttpServer server(root() / "served", "Basic dXNlcjpzM2NyQHQ=");  // user:s3cr@t
  ASSERT_TRUE(server.ready());
  // Records the arguments of every git the client runs, then runs git.
  const fs::path wrapper = root() / "git-wrapper";
  std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (root() / "argv").string()
                         << "'\nexec git \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);

  GitClient git(logger_, wrapper.string());
  auto dir = git.clone(ctx(), server.url("market", "user:s3cr%40t"), "main", temp());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_GT(server.authorized(), 0);
  std::ifstream argv_file(root() / "argv");
  const std::string argv((std::istreambuf_iterator<char>(argv_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(argv.find(server.url("market")), std::string::npos) << argv;
  EXPECT_EQ(argv.find("s3cr"), std::string::npos) << argv;
  std::ifstream config_file(fs::path(*dir) / ".git" / "config");
  const std::string config((std::istreambuf_iterator<char>(config_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(config.find(server.url("market")), std::string::npos) << config;
  EXPECT_EQ(config.find("s3cr"), std::string::npos) << config;
  git.cleanup(*dir);

  // A wrong password is refused by the server, and the clone fails.
  auto refused = git.clone(ctx(), server.url("market", "user:wrong"), "main", temp());
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace orbana::market
