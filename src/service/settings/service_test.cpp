/*
 * Runs the settings service over real folders and symbolic links on disk, and compares its answers
 * with the rows and files left behind. The fixture gives every test a service rooted in one
 * folder, with a second folder beside it that nothing may reach. Tests describe a package as
 * in-memory streams, create it through the service, then look at the disk directly instead of
 * relying on the returned value alone. Refusals are compared by their exact text, so a changed
 * message fails here too.
 */
#include "service/settings/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/test_env.h"
#include "service/skill/test_catalogue.h"

namespace orbana::settings {
namespace {

namespace fs = std::filesystem;
using skill::testing::error_of;
using skill::testing::slurp;
using skill::testing::write_file;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// One text answers both a path that leaves the package and a name the folder rule refuses, so a
// match does not tell which check fired.
constexpr std::string_view kOutside = "路径超出Settings目录范围";

// Streams that live as long as the request that points at them.
struct Files {
  // Held by pointer so that a stream keeps its address when the vector grows; the entries in
  // `data` point at these objects.
  std::vector<std::unique_ptr<std::istringstream>> streams;
  std::vector<FileData> data;
  // Returns the object itself so calls chain on a temporary, which lives until the full
  // expression, and with it the creation, has ended. Streams are read to their end, so one object
  // serves one creation.
  Files& add(std::string path, std::string body) {
    streams.push_back(std::make_unique<std::istringstream>(std::move(body)));
    data.push_back({std::move(path), streams.back().get()});
    return *this;
  }
};

class SettingsServiceTest : public skill::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's own SetUp, so it has to be
    // asked for here before the repositories are dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    // A sibling of the settings root, so a link to it leads out of every package.
    outside = assets() + "/outside";
    fs::create_directories(outside);
    svc = std::make_unique<Service>(*settings, *agent_settings, *agents, root(), logger_);
  }
  std::string root() const { return assets() + "/settings"; }

  Result<model::Settings> create(std::string name, const Files& files) {
    // Copies the list of entries but not the streams, which `files` still owns during the call.
    return svc->create_from_file(ctx(), {.name = std::move(name), .files = files.data});
  }
  // Every path below the folder, sorted.
  static std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // The iterator lists a link to a folder without entering it, so files behind a link never show
    // up. A missing folder sets `ec` and yields an empty list.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      out.push_back(it->path().lexically_relative(dir).string());
    }
    // Directory order is unspecified; sorting lets the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string outside;
  std::unique_ptr<Service> svc;
};

TEST_P(SettingsServiceTest, PathsThatLeadOutAreRefusedAndLeaveNothingBehind) {
  // A folder left by an earlier installation, with a link that leads out.
  write_file(root() + "/kept/old.txt", "old");
  fs::create_symlink(outside, root() + "/kept/out");
  fs::create_symlink(outside, root() + "/linked");

  struct Case {
    std::string name, relative;
  };
  // "ok/../../x" climbs out only once cleaned, and "../pkgx/y" would pass a bare prefix
  // comparison, since "pkgx" begins with "pkg". "a/b" and ".." fail as names. The last two cases
  // are lexically fine and are caught only by following the links on disk.
  for (const Case& c : {Case{"pkg", "../x"}, Case{"pkg", "ok/../../x"}, Case{"pkg", "../pkgx/y"},
                        Case{"a/b", "x"}, Case{"..", "x"}, Case{"linked", "x"}, Case{"kept", "out/x"}}) {
    SCOPED_TRACE(c.name + " " + c.relative);
    // A good file comes before the bad one, so a creation that wrote files before checking all the
    // paths could leave "first.txt" behind.
    EXPECT_EQ(error_of(create(c.name, Files().add("first.txt", "1").add(c.relative, "bad"))), kOutside);
  }
  EXPECT_EQ(rows("settings"), 0);
  EXPECT_TRUE(tree(outside).empty());
  // The exact list also proves that no "pkg" folder was made.
  EXPECT_THAT(tree(root()), ElementsAre("kept", "kept/old.txt", "kept/out", "linked"));
  EXPECT_EQ(slurp(root() + "/kept/old.txt"), "old");
}

// Package names follow the skills' rule: one name in two spellings is one
// package, and a name no list shows honestly makes no folder.
TEST_P(SettingsServiceTest, NamesAreStoredComposedAndHiddenCharactersRefused) {
  auto pkg = create("cafe\xCC\x81", Files().add("a.txt", "a"));
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(pkg->name, "caf\xC3\xA9");
  EXPECT_EQ(pkg->directory_path, root() + "/caf\xC3\xA9");
  // The composed spelling meets the row created from the decomposed one, so the two count as one
  // name.
  EXPECT_EQ(error_of(create("caf\xC3\xA9", Files())), "Settings名称已存在");
  // The first literal is split because a hex escape takes every hex digit that follows, and "b" is
  // one.
  for (const char* name : {"a\xE2\x80\x8B" "b", "-x", "report\xE2\x80\xAEgpj"}) {
    EXPECT_EQ(error_of(create(name, Files().add("a.txt", "a"))), kOutside) << name;
  }
  EXPECT_THAT(tree(root()), ElementsAre("caf\xC3\xA9", "caf\xC3\xA9/a.txt"));
}

TEST_P(SettingsServiceTest, ListingAndReadingStayInsideThePackage) {
  // Modification times carry the local offset, so the zone is fixed to make the "+08:00" below
  // predictable.
  testing_support::ScopedTz tz("Asia/Shanghai");
  // The backslash is taken as a separator: "inner.json" is later found inside "sub".
  auto pkg = create("pkg", Files().add("top.txt", "hello").add("sub\\inner.json", "{}")).value();
  EXPECT_EQ(pkg.directory_path, root() + "/pkg");
  auto sibling = create("pkgx", Files().add("secret", "s")).value();
  auto empty = create("empty", Files()).value();
  // Added after the creation, so the listing and reading checks have to deal with the link
  // themselves.
  fs::create_symlink(outside, root() + "/pkg/out");
  write_file(outside + "/leak.txt", "leak");

  auto top = svc->read_directory_content(ctx(), pkg.id, "");
  ASSERT_TRUE(top) << top.error().message();
  const Json j = to_json(*top);
  EXPECT_EQ(j["path"], "");
  ASSERT_EQ(j["files"].size(), 2u);  // the link is listed, not followed
  EXPECT_EQ(j["files"][0]["name"], "out");
  EXPECT_EQ(j["files"][1]["name"], "top.txt");
  EXPECT_EQ(j["files"][1]["size"], 5);
  EXPECT_THAT(j["files"][1]["modTime"].get<std::string>(), MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\+08:00)"));
  EXPECT_EQ(dump_json(j["subdirs"]), R"([{"name":"sub","path":"sub"}])");

  auto sub = svc->read_directory_content(ctx(), pkg.id, "sub").value();
  EXPECT_EQ(sub.path, "sub");
  ASSERT_EQ(sub.files.size(), 1u);
  EXPECT_EQ(sub.files[0].name, "inner.json");
  // A package without files still has a folder to list, and its lists are written as empty arrays.
  EXPECT_EQ(dump_json(to_json(svc->read_directory_content(ctx(), empty.id, "").value())),
            R"({"path":"","files":[],"subdirs":[]})");

  // The file as an answer would send it.
  auto read = [&](const Uuid& id, const std::string& path) -> Result<std::string> {
    auto body = svc->open_file(ctx(), id, path);
    if (!body) return tl::unexpected(body.error());
    std::string out(body->length(), '\0');
    // Reads from offset 0 whatever the descriptor's position; fewer bytes than the announced
    // length become an error.
    if (::pread(body->fd(), out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return fail("short read");
    return out;
  };
  struct Case {
    std::string path, list_error, read_error;
  };
  // "top.txt" opens but cannot be listed, and the empty path, the package folder itself, is the
  // reverse.
  for (const Case& c : {Case{"../pkgx", std::string(kOutside), std::string(kOutside)},
                        Case{"out", std::string(kOutside), std::string(kOutside)},
                        Case{"out/leak.txt", std::string(kOutside), std::string(kOutside)},
                        Case{"missing", "目录不存在", "文件不存在"},
                        Case{"top.txt", "路径不是目录", ""},
                        Case{"", "", "路径是目录，不是文件"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_of(svc->read_directory_content(ctx(), pkg.id, c.path)), c.list_error);
    EXPECT_EQ(error_of(read(pkg.id, c.path)), c.read_error);
  }
  // Dot segments are accepted as long as the cleaned path stays inside the package.
  EXPECT_EQ(read(pkg.id, "./sub/../top.txt").value(), "hello");
  EXPECT_EQ(read(sibling.id, "secret").value(), "s");
}

TEST_P(SettingsServiceTest, AFailedCreationTakesBackOnlyWhatItWrote) {
  write_file(root() + "/kept/old.txt", "old");
  // "kept" has a folder but no row, so the name is free and the folder is reused; the failure must
  // spare the old file and leave no "new" folder.
  EXPECT_EQ(error_of(create("kept", Files().add("new/a.txt", "a").add("../x", "b"))), kOutside);
  EXPECT_THAT(tree(root()), ElementsAre("kept", "kept/old.txt"));

  // A path given twice is no error: the later content wins.
  auto made = create("fresh", Files().add("a.txt", "1").add("a.txt", "2"));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(slurp(root() + "/fresh/a.txt"), "2");
  EXPECT_EQ(error_of(create("fresh", Files().add("b.txt", "x"))), "Settings名称已存在");
  EXPECT_FALSE(fs::exists(root() + "/fresh/b.txt"));
}

TEST_P(SettingsServiceTest, BoundPackagesAreNotDeletedAndBindingsReplaceTheSet) {
  auto amy = add_role("amy");
  auto bob = add_role("bob");
  auto pkg = create("pkg", Files().add("a", "1")).value();
  auto other = create("other", Files()).value();
  ASSERT_TRUE(svc->bind_settings(ctx(), amy.id, {pkg.id, other.id}));
  ASSERT_TRUE(svc->bind_settings(ctx(), bob.id, {pkg.id}));

  const std::string refusal = "无法删除Settings：该Settings已被以下Agent绑定：";
  // Either order of the two role names is accepted.
  EXPECT_THAT(error_of(svc->remove(ctx(), pkg.id)), AnyOf(refusal + "amy、bob", refusal + "bob、amy"));
  EXPECT_TRUE(fs::exists(root() + "/pkg/a"));

  const Uuid unknown = Uuid::random();
  // Position 0 means the message starts with this text; what follows the colon is not compared.
  EXPECT_EQ(error_of(svc->bind_settings(ctx(), amy.id, {unknown})).find("Settings " + unknown.to_string() + " 不存在: "), 0u);
  // The failed binding leaves the earlier two in place, so the set is not cleared before the ids
  // are checked.
  EXPECT_EQ(svc->get_bound_settings(ctx(), amy.id)->size(), 2u);
  EXPECT_EQ(error_of(svc->unbind_settings(ctx(), amy.id, unknown)), "绑定关系不存在");

  // An empty list clears the role's whole set, while the next call drops a single binding; with
  // both gone the package can be removed.
  ASSERT_TRUE(svc->bind_settings(ctx(), amy.id, {}));
  ASSERT_TRUE(svc->unbind_settings(ctx(), bob.id, pkg.id));
  EXPECT_TRUE(svc->get_bound_agents(ctx(), pkg.id)->empty());
  ASSERT_TRUE(svc->remove(ctx(), pkg.id));
  EXPECT_FALSE(fs::exists(root() + "/pkg"));
  EXPECT_TRUE(fs::exists(root() + "/other"));
  EXPECT_EQ(rows("settings"), 1);
}

ORBANA_REPO_TEST_SUITE(SettingsServiceTest);

}  // namespace
}  // namespace orbana::settings
