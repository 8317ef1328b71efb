/*
 * Runs the registry service against loopback HTTP peers and a real repository, and checks both
 * what was stored and what each peer was asked. The fixture has three peers, standing for the API
 * host, the file host and a host the token must not reach. A test sets its routes, starts the
 * peers and the service together, stores registries through the service itself and then syncs
 * them. Peers record path and Authorization header, which is how the tests see where a token went.
 */
#include "service/skill/registry_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "http/test_http.h"
#include "repo/secret_box.h"
#include "service/skill/test_catalogue.h"
#include "service/skill/test_silent_peer.h"

namespace orbana::skill {
namespace {

using skill::testing::error_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Texts = std::vector<std::string>;

// A loopback peer that remembers what it was asked, and with which
// Authorization header.
class Peer {
 public:
  // Installed as middleware, so requests are recorded whether or not a route answers them.
  Peer() {
    server.router().use([this](http::RequestContext& c) {
      std::lock_guard lock(mu_);
      // A request without the header leaves the trailing space, so "/ok " in an expectation means
      // that no token was sent.
      seen_.push_back(c.request().path + " " + c.request().headers.get("Authorization"));
      // The lock lasts until this returns, so a route that called seen() on its own peer would
      // deadlock.
      c.next();
    });
  }
  void start() { server.start(); }
  // Returns a copy made under the lock, as requests may still be coming in while a test looks.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  http::testing::TestServer server;

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class RegistryServiceTest : public skill::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked about here before base() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    repo::SecretBox::Key key{};
    // Any fixed key does, as long as one box serves the whole test.
    key.fill(7);
    box = std::make_unique<repo::SecretBox>(key);
    registries = std::make_unique<repo::SkillRegistryRepository>(base(), *box);
  }

  // Starts the peers and the service over them.
  void start_peers() {
    // The peers start before the service is built, because its settings are made from their
    // addresses. Tests add their routes before calling this.
    api.start();
    files.start();
    foreign.start();
    // web_prefix is only stripped from registry urls, so its host need not exist. download_host
    // takes no scheme, hence the cut; what remains includes the port, which sets the file peer
    // apart from the others on the same loopback host.
    HostingService hosting{.web_prefix = "https://git.example/",
                           .api_base = api.server.url(""),
                           .download_host = files.server.url("").substr(std::string("http://").size())};
    svc = std::make_unique<RegistryService>(*registries, *skills, hosting);
  }

  // Stores a registry through create(), so its url check and defaults apply. A refusal is recorded
  // as a test failure and gives back an empty registry.
  model::SkillRegistry make(std::string name, std::string type, std::string url, std::string token = "") {
    CreateRegistryRequest req{.name = std::move(name), .type = std::move(type), .url = std::move(url)};
    // Without a token the auth map stays absent, which is not the same as an empty map.
    if (!token.empty()) req.auth_config = model::StringMap{{"token", token}};
    auto r = svc->create(ctx(), req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : model::SkillRegistry{};
  }

  std::unique_ptr<repo::SecretBox> box;
  std::unique_ptr<repo::SkillRegistryRepository> registries;
  Peer api, files, foreign;
  // Declared last so that it is destroyed first: the service keeps references to the repositories.
  std::unique_ptr<RegistryService> svc;
};

TEST_P(RegistryServiceTest, ApiSyncAddsThenUpdatesAndKeepsForeignSkillsTheirSource) {
  api.server.router().get("/skills.json", [](http::RequestContext& c) {
    // The null entry must be skipped without failing the answer, and "mine" collides with a skill
    // that exists before the sync.
    c.response().set_json(200, parse_json(R"({"skills":[
        {"name":"lint","description":"checks","tags":["Go"],"supported_agents":["claude_code"],"version":"1"},
        null,
        {"name":"mine","description":"from remote"}]})")
                                   .value());
  });
  start_peers();
  auto mine = add_skill("mine", "personal");
  auto reg = make("hub", "api", api.server.url("/skills.json"), "s3cret");

  auto first = svc->sync(ctx(), reg.id);
  ASSERT_FALSE(first.error) << first.error->message();
  EXPECT_EQ(first.result->skills_added, 1);
  // "mine" counts as updated on the very first sync, since rows are matched by name and not by the
  // registry they came from.
  EXPECT_EQ(first.result->skills_updated, 1);
  // Exactly one request, with the token in the form "api" registries use.
  EXPECT_THAT(api.seen(), ElementsAre("/skills.json Bearer s3cret"));

  auto lint = skills->find_by_name(ctx(), "lint").value();
  EXPECT_EQ(lint.source_type, "federated");
  EXPECT_EQ(lint.source_registry_id, reg.id);
  EXPECT_TRUE(lint.is_public);
  EXPECT_EQ(lint.tags, Texts{"Go"});
  // Looked up by id to show that the old row was changed in place, with its source kept and only
  // its content taken over.
  auto updated = skills->find_by_id(ctx(), mine.id).value();
  EXPECT_EQ(updated.source_type, "personal");
  EXPECT_EQ(updated.description, "from remote");

  auto second = svc->sync(ctx(), reg.id);
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.result->skills_added, 0);
  // Nothing changed remotely, yet both rows count: each matched skill is written again on every
  // sync.
  EXPECT_EQ(second.result->skills_updated, 2);
  auto stored = registries->find_by_id(ctx(), reg.id).value();
  EXPECT_EQ(stored.sync_status, model::RegistrySyncStatus::Success);
  EXPECT_EQ(stored.skill_count, 2);
  EXPECT_TRUE(stored.last_sync_at.has_value());
  // The exact text also shows that empty "error" and "skipped" are left out.
  EXPECT_EQ(dump_json(to_json(*second.result)),
            R"({"registryId":")" + reg.id.to_string() +
                R"(","registryName":"hub","skillsAdded":0,"skillsUpdated":2,"skillsRemoved":0})");
}

TEST_P(RegistryServiceTest, FailedFetchesMarkTheRegistryFailedAndReturnTheirResult) {
  api.server.router().get("/denied", [](http::RequestContext& c) { c.response().set_json(401, Json::object()); });
  api.server.router().get("/huge", [](http::RequestContext& c) {
    // 17 MiB is just over the 16 MiB an answer may have, so the transfer fails before any parsing.
    c.response().set_data(200, "application/json", std::string(17u << 20, ' '));
  });
  start_peers();
  struct Case {
    std::string type, url, want;
  };
  int n = 0;
  // The cases fail at different stages: a bad status, an oversized body, three addresses that do
  // not parse (one with an unclosed bracket, one with a port above 65535), and two types that
  // never send a request. All of them can be created, so the fault shows only at the sync.
  for (const Case& c : {Case{"api", api.server.url("/denied"), "API 返回错误: 401"},
                        Case{"api", api.server.url("/huge"), "请求 API 失败: "},
                        Case{"api", "no address", "创建请求失败: "},
                        Case{"api", "http://[::1", "创建请求失败: parse \"http://[::1\": "},
                        Case{"api", "http://[::1]:99999/x", "创建请求失败: "},
                        Case{"gitlab", "group/repo", "GitLab 同步尚未实现"},
                        Case{"svn", "svn://x", "不支持的注册表类型: svn"}}) {
    // Numbered names, because create() refuses a name already in use.
    auto reg = make("r" + std::to_string(++n), c.type, c.url);
    auto out = svc->sync(ctx(), reg.id);
    ASSERT_TRUE(out.error) << c.url;
    EXPECT_THAT(out.error->message(), StartsWith(c.want));
    ASSERT_TRUE(out.result);
    // Callers may read the failure from either place, so both must carry the same text.
    EXPECT_EQ(out.result->error, out.error->message());
    auto stored = registries->find_by_id(ctx(), reg.id).value();
    EXPECT_EQ(stored.sync_status, model::RegistrySyncStatus::Failed);
    EXPECT_EQ(stored.skill_count, 0);
    EXPECT_TRUE(stored.last_sync_at.has_value());
  }
  // With no row there is no result to look at, only the error.
  EXPECT_THAT(svc->sync(ctx(), Uuid::random()).error->message(), StartsWith("注册表不存在: "));
}

TEST_P(RegistryServiceTest, GithubSyncDownloadsMarkdownFilesAndSendsTheTokenOnlyToTheHostingService) {
  // Both registries below must resolve to this path, one from a page address and one from a bare
  // repository path.
  const std::string listing_path = "/repos/team/skills/contents/skills";
  api.server.router().get(listing_path, [this](http::RequestContext& c) {
    Json listing = Json::array();
    auto entry = [](std::string name, std::string type, std::string url) {
      return Json{{"name", name}, {"path", "skills/" + name}, {"download_url", url}, {"type", type}};
    };
    // Of the six entries, a.md is the plain case. b.MD fails the ending by case, c.txt by its
    // ending and d by its type, so none of these three is downloaded.
    listing.push_back(entry("a.md", "file", files.server.url("/raw/a.md")));
    listing.push_back(entry("b.MD", "file", files.server.url("/raw/b.MD")));
    listing.push_back(entry("c.txt", "file", files.server.url("/raw/c.txt")));
    listing.push_back(entry("d", "dir", files.server.url("/raw/d")));
    // A listing can point anywhere; this file is fetched, but from a host that must not see the
    // token.
    listing.push_back(entry("e.md", "file", foreign.server.url("/raw/e.md")));
    // Its address answers 404, so f.md is left out while the sync still succeeds.
    listing.push_back(entry("f.md", "file", files.server.url("/raw/missing.md")));
    c.response().set_json(200, listing);
  });
  files.server.router().get("/raw/a.md", [](http::RequestContext& c) { c.response().set_text(200, "# A\nbody"); });
  files.server.router().get("/raw/missing.md", [](http::RequestContext& c) { c.response().set_text(404, "no"); });
  foreign.server.router().get("/raw/e.md", [](http::RequestContext& c) { c.response().set_text(200, "E"); });
  start_peers();

  auto by_page = make("page", "github", "https://git.example/team/skills", "tok");
  auto by_name = make("name", "github", "team/skills", "tok");
  auto out = svc->sync(ctx(), by_page.id);
  ASSERT_FALSE(out.error) << out.error->message();
  // a.md and e.md; the missing file neither counts nor fails the sync.
  EXPECT_EQ(out.result->skills_added, 2);
  ASSERT_FALSE(svc->sync(ctx(), by_name.id).error);

  // One listing for each of the two syncs, with the "token" scheme in place of "Bearer".
  EXPECT_THAT(api.seen(), ElementsAre(listing_path + " token tok", listing_path + " token tok"));
  // Downloads follow the listing's order, and the 404 was asked for with the token too, as its
  // host is the configured one.
  EXPECT_THAT(files.seen(), ElementsAre("/raw/a.md token tok", "/raw/missing.md token tok", "/raw/a.md token tok",
                                        "/raw/missing.md token tok"));
  // Fetched in both syncs, each time with an empty Authorization.
  EXPECT_THAT(foreign.seen(), ElementsAre("/raw/e.md ", "/raw/e.md "));
  auto a = skills->find_by_name(ctx(), "a").value();
  // The whole file becomes the description, heading included.
  EXPECT_EQ(a.description, "# A\nbody");
  EXPECT_EQ(a.tags, std::nullopt);
  EXPECT_EQ(skills->find_by_name(ctx(), "e").value().description, "E");
}

// What a sync stores of a description is cut at a character's edge, for
// either type; a "github" sync stops once its files pass their total.
TEST_P(RegistryServiceTest, DescriptionsAreCutAndAGithubSyncStopsAtItsTotal) {
  // "é" straddles the bound, so the cut falls before it.
  const std::string long_text = std::string(kMaxStoredDescriptionBytes - 1, 'x') + "\xC3\xA9" + "tail";
  api.server.router().get("/skills.json", [&](http::RequestContext& c) {
    c.response().set_json(200, Json{{"skills", Json::array({Json{{"name", "long"}, {"description", long_text}}})}});
  });
  const std::string listing_path = "/repos/team/big/contents/skills";
  // 33554432 / 1048575 is 32 in whole numbers, plus 1 gives 33. After 32 files the total is
  // 33554400, still 32 bytes under the bound, so the last file is the one that passes it.
  const int files_needed = static_cast<int>(kMaxSyncDownloadBytes / (kMaxSkillFileBytes - 1)) + 1;
  api.server.router().get(listing_path, [&](http::RequestContext& c) {
    Json listing = Json::array();
    for (int i = 0; i < files_needed; ++i) {
      const std::string name = "f" + std::to_string(i) + ".md";
      listing.push_back(
          Json{{"name", name}, {"type", "file"}, {"download_url", files.server.url("/raw/" + name)}});
    }
    c.response().set_json(200, listing);
  });
  // One byte under the cap for a single file, so that the total is what stops the sync and not the
  // files' own size.
  const std::string file(kMaxSkillFileBytes - 1, 'f');
  files.server.router().get("/raw/:name", [&](http::RequestContext& c) { c.response().set_text(200, file); });
  start_peers();

  auto hub = make("hub", "api", api.server.url("/skills.json"));
  ASSERT_FALSE(svc->sync(ctx(), hub.id).error);
  // The bound falls after the first byte of "é", so the whole character goes and 16383 bytes
  // remain.
  EXPECT_EQ(skills->find_by_name(ctx(), "long").value().description,
            long_text.substr(0, kMaxStoredDescriptionBytes - 1));

  auto big = make("big", "github", "team/big");
  auto out = svc->sync(ctx(), big.id);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "GitHub 同步下载总量超过限制 (最大 32 MB)");
  EXPECT_EQ(registries->find_by_id(ctx(), big.id).value().sync_status, model::RegistrySyncStatus::Failed);
  // f0.md was downloaded without trouble, but nothing is written unless the whole fetch succeeds.
  EXPECT_FALSE(skills->find_by_name(ctx(), "f0"));
}

TEST_P(RegistryServiceTest, CreateUpdateAndSyncAllFollowStatusAndCredentials) {
  api.server.router().get("/ok", [](http::RequestContext& c) { c.response().set_json(200, Json{{"skills", Json::array()}}); });
  start_peers();
  auto ok = make("ok", "api", api.server.url("/ok"), "t1");
  EXPECT_EQ(ok.sync_interval, 3600);
  EXPECT_EQ(ok.sync_status, model::RegistrySyncStatus::Pending);
  // The url "x" is enough here: the call gets past the url check and is refused for its name.
  EXPECT_EQ(error_of(svc->create(ctx(), {.name = "ok", .type = "api", .url = "x"})), "注册表名称已存在");
  auto broken = make("broken", "gitlab", "g/r");
  auto off = make("off", "api", api.server.url("/ok"));

  // Only the interval is given, so the absent auth map must leave the token alone; the next update
  // gives an empty map, which must clear it.
  ASSERT_TRUE(svc->update(ctx(), ok.id, {.sync_interval = 60}));
  EXPECT_EQ(registries->find_by_id(ctx(), ok.id)->auth_config, (model::StringMap{{"token", "t1"}}));
  ASSERT_TRUE(svc->update(ctx(), ok.id, {.auth_config = model::StringMap{}}));
  EXPECT_EQ(registries->find_by_id(ctx(), ok.id)->auth_config, model::StringMap{});
  EXPECT_EQ(registries->find_by_id(ctx(), ok.id)->sync_interval, 60);
  // A disabled registry is out of sync_all's reach, though it keeps its row.
  ASSERT_TRUE(svc->update(ctx(), off.id, {.status = "disabled"}));

  auto all = svc->sync_all(ctx());
  ASSERT_TRUE(all) << all.error().message();
  std::map<std::string, std::string> errors;
  for (const auto& r : *all) errors[r.registry_name] = r.error;
  // "off" is missing altogether, and the failure of "broken" appears only as its own entry while
  // the call as a whole succeeds.
  EXPECT_EQ(errors, (std::map<std::string, std::string>{{"ok", ""}, {"broken", "GitLab 同步尚未实现"}}));
  // A single request also proves that "off", which has the same url, was not fetched.
  EXPECT_THAT(api.seen(), ElementsAre("/ok ")) << "an emptied auth map sends no header";
  EXPECT_EQ(registries->find_by_id(ctx(), broken.id)->sync_status, model::RegistrySyncStatus::Failed);
}

// A registry's token goes only to the origin it was given for: a url moved
// to another scheme, host or port loses it unless the move brings its own.
TEST_P(RegistryServiceTest, ATokenDoesNotFollowItsUrlToAnotherOrigin) {
  // Both peers serve the new path, so each case can sync after its move. "/first" needs no route,
  // as no sync happens before the url changes.
  for (Peer* p : {&api, &foreign}) {
    p->server.router().get("/list", [](http::RequestContext& c) { c.response().set_json(200, Json{{"skills", Json::array()}}); });
  }
  start_peers();
  struct Case {
    std::string name;
    Peer* moved_to;
    std::optional<model::StringMap> auth;  // given with the move
    std::string sent;
  };
  // The second case gives a map without a token: it replaces the stored one, so the old token must
  // not come back. The last case changes only the path, which keeps the origin and therefore the
  // token.
  const std::vector<Case> cases{
      {"another port", &foreign, std::nullopt, ""},
      {"another port, other keys given", &foreign, model::StringMap{{"user", "u"}}, ""},
      {"another port with a new token", &foreign, model::StringMap{{"token", "fresh"}}, "Bearer fresh"},
      {"same origin", &api, std::nullopt, "Bearer old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = make("r-" + std::to_string(&c - cases.data()), "api", api.server.url("/first"), "old");
    // Url and auth map go in one update, since a token given later would come after the old one
    // was dropped.
    ASSERT_TRUE(svc->update(ctx(), reg.id, {.url = c.moved_to->server.url("/list"), .auth_config = c.auth}));
    ASSERT_FALSE(svc->sync(ctx(), reg.id).error);
    // Fatal on purpose: back() on an empty list is undefined.
    ASSERT_FALSE(c.moved_to->seen().empty());
    EXPECT_EQ(c.moved_to->seen().back(), "/list " + c.sent);
  }
}

// The token goes to an "api" registry's url as libcurl reads it; an address
// that parsers could read as different hosts is refused and stores nothing.
// A "github" registry's token never goes to its url.
TEST_P(RegistryServiceTest, UrlsATokenGoesToMustNameOneHost) {
  start_peers();
  // The address holds a single backslash. Some parsers take it for a "/" and go to "new", others
  // read "new\" as user information and go to "old".
  EXPECT_EQ(error_of(svc->create(ctx(), {.name = "a", .type = "api", .url = "http://new\\@old/list"})),
            "invalid url: \"\\\" is not allowed");
  EXPECT_EQ(error_of(svc->create(ctx(), {.name = "b", .type = "api", .url = "http://me:pw@old/list"})),
            "invalid url: user information (\"name@\") is not allowed");
  // The refusal comes before anything reaches the store.
  EXPECT_FALSE(registries->find_by_name(ctx(), "a"));
  auto reg = make("c", "api", api.server.url("/list"), "old");
  // "%2e" decodes to ".", so a parser that decodes hosts would see another name than one that does
  // not.
  EXPECT_EQ(error_of(svc->update(ctx(), reg.id, {.url = "http://evil%2eexample/list"})),
            "invalid url: \"%\" is not allowed in the host");
  // The refused update must leave the stored address as it was.
  EXPECT_EQ(registries->find_by_id(ctx(), reg.id)->url, api.server.url("/list"));
  // The same backslash is accepted here; make() itself reports a failure if it is not.
  make("d", "github", "https://git.example/o\\r");
}

// Registries whose hosts never answer hold sync_all for its limit in all,
// not for each one's own 30 seconds in turn; each is marked failed. One
// registry's sync has the same limit.
TEST_P(RegistryServiceTest, SyncAllWaitsOnSilentHostsWithinOneLimit) {
  start_peers();
  skill::testing::SilentPeer silent;
  ASSERT_NE(silent.port(), 0);
  const auto first = make("first", "api", silent.url("/one"));
  const auto second = make("second", "api", silent.url("/two"));
  // A second service over the same repositories, with a limit of 1.5 s. The hosting settings can
  // stay at their defaults, as only "api" registries are synced.
  const RegistryService limited(*registries, *skills, {}, Clock::system(), std::chrono::milliseconds(1500));

  const auto started = std::chrono::steady_clock::now();
  // The first host uses up the limit and the second then fails at once, so two hosts take about
  // 1.5 s together.
  auto all = limited.sync_all(ctx());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(all) << all.error().message();
  // The lower bound is the service's own limit, which no load shortens;
  // one wait of 30 s a host, the fault this guards, passes the ceiling.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(20)) << "each of the hosts waited on its own";
  ASSERT_EQ(all->size(), 2u);
  for (const auto& r : *all) {
    SCOPED_TRACE(r.registry_name);
    EXPECT_THAT(r.error, HasSubstr("context deadline exceeded"));
  }
  // The stamps are written although the limit has run out, because the store is used under the
  // caller's context.
  for (const auto& r : {first, second}) {
    EXPECT_EQ(registries->find_by_id(ctx(), r.id)->sync_status, model::RegistrySyncStatus::Failed) << r.name;
  }

  const auto one_started = std::chrono::steady_clock::now();
  // A separate call gets a fresh limit, so this one waits about 1.5 s again, well under the 30 s a
  // single request may take.
  const auto one = limited.sync(ctx(), first.id);
  EXPECT_LT(std::chrono::steady_clock::now() - one_started, std::chrono::seconds(10));
  ASSERT_TRUE(one.error);
  EXPECT_THAT(one.error->message(), HasSubstr("context deadline exceeded"));
}

// Names that are not one plain folder name never become catalogue rows.
TEST_P(RegistryServiceTest, SyncLeavesOutSkillsWhoseNamesCannotNameAFolder) {
  api.server.router().get("/skills.json", [](http::RequestContext& c) {
    c.response().set_json(200, parse_json(R"({"skills":[{"name":".ssh"},{"name":"a/b"},{"name":".."},
        {"name":"C:x"},{"name":"x\\y"},{"name":"nul\u0000"},{"name":""},{"name":"fine"}]})").value());
  });
  start_peers();
  auto out = svc->sync(ctx(), make("hub", "api", api.server.url("/skills.json")).id);
  // Unusable names are dropped without failing the sync.
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.result->skills_added, 1);
  model::SkillListQuery everything;
  everything.page = 1;
  everything.page_size = 50;
  auto all = skills->list(ctx(), everything);
  ASSERT_TRUE(all);
  // Listing the whole catalogue shows that no refused name was stored in some altered form either.
  ASSERT_EQ(all->items.size(), 1u);
  EXPECT_EQ(all->items[0].name, "fine");
}

// A row stored decomposed, before names were stored composed, is the same
// skill as the remote's name in either spelling: updated, never doubled.
TEST_P(RegistryServiceTest, SyncMatchesARowStoredDecomposed) {
  api.server.router().get("/skills.json", [](http::RequestContext& c) {
    c.response().set_json(200, parse_json(R"({"skills":[{"name":"caf\u00e9","description":"composed"},
        {"name":"re\u0301sume\u0301","description":"decomposed"}]})").value());
  });
  start_peers();
  // "\xCC\x81" is U+0301 in UTF-8, so both rows are stored decomposed.
  const auto cafe = add_skill("cafe\xCC\x81");
  const auto resume = add_skill("re\xCC\x81sume\xCC\x81");
  auto out = svc->sync(ctx(), make("hub", "api", api.server.url("/skills.json")).id);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.result->skills_added, 0);
  EXPECT_EQ(out.result->skills_updated, 2);
  model::SkillListQuery everything;
  everything.page = 1;
  everything.page_size = 50;
  auto all = skills->list(ctx(), everything);
  ASSERT_TRUE(all);
  // A missed match would show here as a third row.
  EXPECT_EQ(all->items.size(), 2u);
  // Read by the ids of the original rows, so the new text must have landed on them and not on
  // replacements.
  EXPECT_EQ(skills->find_by_id(ctx(), cafe.id).value().description, "composed");
  EXPECT_EQ(skills->find_by_id(ctx(), resume.id).value().description, "decomposed");
}

// The cases are TEST_P, which run only for a suite that has been instantiated.
ORBANA_REPO_TEST_SUITE(RegistryServiceTest);

}  // namespace
}  // namespace orbana::skill
