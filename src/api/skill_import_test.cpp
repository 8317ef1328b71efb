/*
 * Drives the two import routes end to end: one clones a repository with real git, the other
 * fetches an archive from an outside skills directory. The repository tests build local
 * repositories, have git's own URL rewriting lead the clone to them, and then compare the answer,
 * the skill folder, the `.temp` clone area and the row count. The directory tests aim the client
 * at a loopback server that records request targets and hands out an archive set by the test. Each
 * fixture passes its hosts, git program or directory address through import_options(), so what an
 * override reads must exist before the base fixture asks for it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "api/test_skill_routes.h"
#include "http/test_http.h"
#include "platform/git_command.h"
#include "platform/process.h"
#include "service/skill/test_catalogue.h"

namespace orbana::api {
namespace {

namespace fs = std::filesystem;

using skill::testing::slurp;
using skill::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Files = std::vector<std::string>;

// --- Repository import with real git --------------------------------------

constexpr std::string_view kGitHost = "git.example.test";

class RepoImportTest : public testing::CatalogueApiTest {
 protected:
  void SetUp() override {
    repos_ = std::make_unique<repo::testing::TempDir>("orbana-skill-repos");
    ASSERT_FALSE(repos_->path().empty());
    // Clones of https://git.example.test/<name> read the repositories made
    // here; nothing leaves the machine.
    const std::string config = repos_->path().string() + "/gitconfig";
    write_file(config, "[url \"file://" + repos_->path().string() + "/\"]\n\tinsteadOf = https://" +
                           std::string(kGitHost) + "/\n");
    ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // The base set-up comes last: RepoLoginTest's import_options() writes its wrapper below
    // repos_, and git has to find its settings in the environment by the time a route runs it.
    CatalogueApiTest::SetUp();
  }
  // The variables belong to the whole process; dropping them keeps a later test from inheriting
  // this one's config path.
  void TearDown() override {
    CatalogueApiTest::TearDown();
    ::unsetenv("GIT_CONFIG_GLOBAL");
    ::unsetenv("GIT_CONFIG_NOSYSTEM");
  }
  // With this single host allowed, even a github.com address is turned away, although the refusal
  // text names GitHub.
  SkillImportOptions import_options() override { return {.repo_hosts = {std::string(kGitHost)}}; }

  // Identity and signing are given as options because the global config made in SetUp holds
  // nothing but the URL rewrite, and a commit needs an author. A failing ASSERT leaves this helper
  // only: the caller goes on with the failure recorded.
  void git(const std::string& dir, std::vector<std::string> args) {
    std::vector<std::string> full{"-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.test",
                                  "-c", "commit.gpgsign=false"};
    full.insert(full.end(), args.begin(), args.end());
    platform::ProcessSpec launch;
    launch.program = "git";
    launch.args = std::move(full);
    // git explains failures on stderr; merged into the output, the reason shows up in the
    // assertion message below.
    launch.stderr_to_stdout = true;
    auto run = platform::run_capture(launch, background(), std::chrono::seconds(30));
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(run->status.success()) << run->out;
  }

  // A repository named `name` holding `files` (plus symbolic links).
  void make_repo(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                 const std::vector<std::pair<std::string, std::string>>& links = {}) {
    const std::string dir = repos_->path().string() + "/" + name;
    fs::create_directories(dir);
    for (const auto& [path, content] : files) write_file(dir + "/" + path, content);
    // Links follow the files since a link such as "assets/dir-link" needs the folder that
    // "assets/a.txt" brought into being.
    for (const auto& [path, target] : links) fs::create_symlink(target, dir + "/" + path);
    git(dir, {"init", "-q"});
    git(dir, {"add", "-A"});
    // A clone carries committed content only, so files left uncommitted would not reach the
    // import.
    git(dir, {"commit", "-q", "-m", "init"});
  }

  Json import(const std::string& url, int status) {
    return call("POST", "/skills/import/repo", status, dump_json(Json{{"repoUrl", url}}));
  }

  Files temp_left() { return testing::files_below(skills_dir() + "/.temp"); }

  std::unique_ptr<repo::testing::TempDir> repos_;
};

TEST_P(RepoImportTest, CopiesTheCloneWithoutGitFilesOrLinks) {
  // The assets folder's own path holds ".git" (see the fixture).
  ASSERT_NE(assets().find(".git"), std::string::npos);
  make_repo("good",
            {{"SKILL.md", "# Repo Skill\n\n## Description\n\nFrom git.\n"},
             {".gitignore", "x"},
             {".github/workflow.yml", "w"},
             {"assets/a.txt", "a"},
             {"assets/.gitkeep", ""},
             {"scripts/run.sh", "#!/bin/sh\n"}},
            {{"leak", "/etc/hostname"}, {"assets/dir-link", "/etc"}});
  // make_repo() has already committed run.sh, so the execute bit needs a second commit before a
  // clone can carry it.
  fs::permissions(repos_->path() / "good/scripts/run.sh", fs::perms::owner_exec, fs::perm_options::add);
  git((repos_->path() / "good").string(), {"add", "-A"});
  git((repos_->path() / "good").string(), {"commit", "-q", "-m", "exec"});

  const Json s = import("https://" + std::string(kGitHost) + "/good", 201);
  EXPECT_EQ(s["name"], "Repo Skill");
  EXPECT_EQ(s["description"], "From git.");
  EXPECT_EQ(s["sourceType"], "personal");
  EXPECT_EQ(s["isPublic"], true);
  // The folder is named after the title in SKILL.md, not after the repository "good".
  const std::string folder = skills_dir() + "/Repo Skill";
  EXPECT_EQ(testing::files_below(folder), (Files{"SKILL.md", "assets/a.txt", "scripts/run.sh"}));
  EXPECT_EQ(slurp(folder + "/assets/a.txt"), "a");
  EXPECT_NE(fs::status(folder + "/scripts/run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  // The clone's folder must go while its parent stays; is_empty() also notices a leftover folder
  // without files, which a list of files may not show.
  EXPECT_EQ(temp_left(), Files{});
  EXPECT_TRUE(fs::is_directory(skills_dir() + "/.temp"));
  EXPECT_TRUE(fs::is_empty(skills_dir() + "/.temp"));

  // A second import of the same repository: the name is taken.
  EXPECT_EQ(import("https://" + std::string(kGitHost) + "/good", 500)["error"], "技能名称已存在");
  // The name is known only once SKILL.md has been cloned, so this refusal too has a clone to clear
  // away.
  EXPECT_TRUE(fs::is_empty(skills_dir() + "/.temp"));
}

TEST_P(RepoImportTest, RefusalsLeaveNoCloneBehind) {
  EXPECT_EQ(error_of("POST", "/skills/import/repo", 400, "{}"), "请输入仓库地址");
  // A body that does not parse gets the same answer as one without repoUrl.
  EXPECT_EQ(error_of("POST", "/skills/import/repo", 400, "{"), "请输入仓库地址");
  // Wrong scheme, wrong host, and the allowed host as the mere start of a longer one: a prefix
  // comparison that stopped before the slash would let "git.example.test.evil" through.
  for (const std::string& url : {"http://" + std::string(kGitHost) + "/good", std::string("https://github.com/a/b"),
                                "https://" + std::string(kGitHost) + ".evil/x"}) {
    EXPECT_EQ(import(url, 400)["error"], "仅支持 GitHub 和 Gitee 仓库地址") << url;
  }
  // Refused before git starts: no clone folder was ever made.
  EXPECT_FALSE(fs::exists(skills_dir() + "/.temp"));

  make_repo("nested", {{"sub/SKILL.md", "# Deep"}});
  EXPECT_EQ(import("https://" + std::string(kGitHost) + "/nested", 400)["error"], "仓库根目录未找到 SKILL.md 文件");
  // A linked SKILL.md counts as absent; following it would read the server's own /etc/hostname
  // into a skill.
  make_repo("linked", {{"real.md", "# Linked"}}, {{"SKILL.md", "/etc/hostname"}});
  EXPECT_EQ(import("https://" + std::string(kGitHost) + "/linked", 400)["error"], "仓库根目录未找到 SKILL.md 文件");
  // What follows the prefix is up to git, so the text is compared no further.
  EXPECT_THAT(import("https://" + std::string(kGitHost) + "/absent", 400)["error"].get<std::string>(),
              StartsWith("克隆仓库失败: "));
  EXPECT_TRUE(fs::is_empty(skills_dir() + "/.temp"));
  EXPECT_EQ(rows("skills"), 0);
}

// git follows a redirect of its first request by default: an allowed host
// answering with one must not send the clone (and the server's request) to
// another address.
TEST_P(RepoImportTest, ARedirectFromTheAllowedHostIsNotFollowed) {
  // Declared ahead of `elsewhere`, these two outlive the server whose handler writes to them.
  std::mutex mu;
  std::vector<std::string> elsewhere_seen;
  http::testing::TestServer elsewhere;
  // Middleware instead of a route, so a request for any path is noted.
  elsewhere.router().use([&](http::RequestContext& c) {
    std::lock_guard lock(mu);
    elsewhere_seen.push_back(c.request().target);
    c.response().set_text(404, "no");
  });
  elsewhere.start();
  http::testing::TestServer allowed;
  allowed.router().get("/*path", [&](http::RequestContext& c) {
    c.response().redirect(302, elsewhere.url("/stolen" + c.request().target));
  });
  allowed.start();
  // The allowed host's "redir" repository is served over plain HTTP here.
  std::ofstream(std::string(std::getenv("GIT_CONFIG_GLOBAL")), std::ios::app)
      << "[url \"" << allowed.url("/redir") << "\"]\n\tinsteadOf = https://" << kGitHost << "/redir\n";

  // git prefers the longest insteadOf match, so the "/redir" rule just added beats the fixture's
  // rule for the whole host and this clone goes to `allowed`.
  EXPECT_THAT(import("https://" + std::string(kGitHost) + "/redir", 400)["error"].get<std::string>(),
              StartsWith("克隆仓库失败: "));
  std::lock_guard lock(mu);
  // This is the check that counts: `elsewhere` answers 404, so the import would fail even if git
  // had followed the redirect.
  EXPECT_EQ(elsewhere_seen, std::vector<std::string>{});
  EXPECT_EQ(rows("skills"), 0);
  EXPECT_TRUE(fs::is_empty(skills_dir() + "/.temp"));
}

ORBANA_API_SQLITE_TEST_SUITE(RepoImportTest);

// An allowed host written with a login. The git run records its arguments
// and the login git's credential helpers give it for that host, then clones.
class RepoLoginTest : public RepoImportTest {
 protected:
  // The wrapper appends its arguments to `argv`, one a line, and the answer of `git credential
  // fill` to `login`, then becomes the real git through exec, so the exit status is git's own. The
  // inner git gets none of the wrapper's arguments: a login can reach it only through inherited
  // settings.
  SkillImportOptions import_options() override {
    const fs::path dir = repos_->path();
    std::ofstream(dir / "git-wrapper") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (dir / "argv").string()
                                       << "'\nprintf 'protocol=https\\nhost=" << kGitHost
                                       << "\\n\\n' | git credential fill >> '" << (dir / "login").string()
                                       << "' 2>&1\nexec git \"$@\"\n";
    fs::permissions(dir / "git-wrapper", fs::perms::owner_all);
    // "%40" is an escaped "@"; left plain, it could be taken for the end of the login.
    return {.repo_hosts = {"user:s3cr%40t@" + std::string(kGitHost)}, .git_program = (dir / "git-wrapper").string()};
  }
};

// git's command line is readable by every local user: the password reaches
// git through a credential helper instead, escapes decoded.
TEST_P(RepoLoginTest, TheLoginStaysOffGitsCommandLine) {
  make_repo("private", {{"SKILL.md", "# Private Skill\n"}});
  // The rewrite rule matches the address without a login, so this clone works only if the login
  // was taken off first.
  EXPECT_EQ(import("https://user:s3cr%40t@" + std::string(kGitHost) + "/private", 201)["name"], "Private Skill");
  const std::string argv = slurp((repos_->path() / "argv").string());
  // The line break pins the end of the argument: the bare address, nothing after it.
  EXPECT_THAT(argv, HasSubstr("https://" + std::string(kGitHost) + "/private\n"));
  // "s3cr" begins both the escaped and the decoded password, so either form would be caught.
  EXPECT_THAT(argv, Not(HasSubstr("s3cr")));
  const std::string login = slurp((repos_->path() / "login").string());
  EXPECT_THAT(login, HasSubstr("username=user\npassword=s3cr@t\n"));
  EXPECT_TRUE(fs::is_empty(skills_dir() + "/.temp"));
}

ORBANA_API_SQLITE_TEST_SUITE(RepoLoginTest);

// --- The outside skills directory ------------------------------------------

// A loopback skills directory: a listing, a search and a download.
class Directory {
 public:
  Directory() {
    server.router().get("/api/v1/skills", [this](http::RequestContext& c) {
      record(c);
      const std::string search = c.request().query.get("search");
      // has() marks the plain listing, which an empty search value alone would not tell apart.
      if (!c.request().query.has("search")) {
        return c.response().set_data(200, "application/json", R"({"data":[{"id":"1","name":"a","extra":{"k":true}}]})");
      }
      if (search == "missing") return c.response().set_data(200, "application/json", R"({"data":[]})");
      if (search == "broken") return c.response().set_data(503, "text/plain", "down");
      // The slash in the id is deliberate: unescaped it would split into two path segments and
      // miss the `:id` route.
      c.response().set_data(200, "application/json",
                            R"({"data":[{"id":"x/y","name":"Dir Skill","description":"from the directory"}]})");
    });
    server.router().get("/api/v1/skills/:id/download", [this](http::RequestContext& c) {
      record(c);
      // Read at request time, so a test may set `archive` after the server has started, but before
      // it imports.
      c.response().set_data(200, "application/zip", archive);
    });
    server.start();
  }
  // Hands out a copy made under the lock, as handlers may still be adding entries.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  http::testing::TestServer server;
  std::string archive;

 private:
  void record(http::RequestContext& c) {
    std::lock_guard lock(mu_);
    seen_.push_back(c.request().target);
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class DirectoryImportTest : public testing::CatalogueApiTest {
 protected:
  SkillImportOptions import_options() override { return {.directory_base_url = directory.server.url("")}; }
  Json import(const std::string& body, int status) {
    return call("POST", "/skills/import/federated", status, body);
  }
  // Up as soon as the fixture object exists, so its address is ready without a SetUp of its own.
  Directory directory;
};

TEST_P(DirectoryImportTest, ListsAndImportsWithEscapedAddresses) {
  EXPECT_EQ(import("{}", 400)["error"], "请选择联邦源");
  EXPECT_EQ(import(R"({"registryId":"r"})", 200), Json::parse(R"({"skills":[{"id":"1","name":"a","extra":{"k":true}}]})"));

  // The root folder is stripped: "pkg/lib/x.py" lands as "lib/x.py".
  directory.archive = testing::zip_of({{"pkg/", ""}, {"pkg/SKILL.md", "# s"}, {"pkg/lib/x.py", "x"}});
  const Json s = import(R"({"registryId":"r","skillName":"a b"})", 201);
  // Name and description come from the search hit, not from the archive, whose SKILL.md is titled
  // "s".
  EXPECT_EQ(s["name"], "Dir Skill");
  EXPECT_EQ(s["description"], "from the directory");
  EXPECT_EQ(s["sourceType"], "federated");
  EXPECT_EQ(s["isPublic"], true);
  EXPECT_EQ(testing::files_below(skills_dir() + "/Dir Skill"), (Files{"SKILL.md", "lib/x.py"}));
  // The refused request never got here; the listing took one request and the import two, with "a
  // b" sent as "a+b" and "x/y" as "x%2Fy".
  EXPECT_THAT(directory.seen(),
              ElementsAre("/api/v1/skills", "/api/v1/skills?search=a+b", "/api/v1/skills/x%2Fy/download"));

  EXPECT_EQ(import(R"({"registryId":"r","skillName":"missing"})", 500)["error"], "下载技能失败: 未找到技能: missing");
  EXPECT_EQ(import(R"({"registryId":"r","skillName":"broken"})", 500)["error"],
            "下载技能失败: 获取技能元数据失败: HTTP 503");
  EXPECT_EQ(rows("skills"), 1);
}

// The archive is the directory host's: one past the limits or leading out is
// its fault (502), and nothing of it is kept.
TEST_P(DirectoryImportTest, AnArchiveOverTheLimitsOrLeadingOutWritesNoRowAndNoFiles) {
  // One entry over the limit of 1000, all empty so that size plays no part.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 1001; ++i) many.emplace_back("f" + std::to_string(i), "");
  directory.archive = testing::zip_of(many);
  EXPECT_EQ(import(R"({"registryId":"r","skillName":"big"})", 502)["error"],
            "解压技能包失败: ZIP 文件数量超过限制 (最大 1000 个文件)");
  // The harmless entry comes first, so unpacking entry by entry would already have written a file
  // before meeting "../evil".
  directory.archive = testing::zip_of({{"pkg/SKILL.md", "# s"}, {"../evil", "e"}});
  EXPECT_EQ(import(R"({"registryId":"r","skillName":"out"})", 502)["error"],
            "解压技能包失败: 检测到路径遍历攻击: ../evil");
  EXPECT_FALSE(fs::exists(skills_dir() + "/../evil"));
  EXPECT_EQ(rows("skills"), 0);
  // Both imports would have used this folder, since the directory answers "big" and "out" alike
  // with "Dir Skill".
  EXPECT_FALSE(fs::exists(skills_dir() + "/Dir Skill"));
}

ORBANA_API_SQLITE_TEST_SUITE(DirectoryImportTest);

}  // namespace
}  // namespace orbana::api
