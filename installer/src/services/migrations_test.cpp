#include <gtest/gtest.h>

#include "services/migrations.h"
#include "services/test_env.h"

namespace orbana::installer {
namespace {

using testing::write_file;
namespace fs = std::filesystem;

class MigrationsTest : public testing::Sandbox {
 protected:
  // A name with a dot that neither contains ".sql" nor starts with a small "v" becomes a plain
  // file, such as "readme.txt" and also "V2.0.0". Other names become version folders with one
  // script. An empty orbana.db is enough to make the install not fresh, as only its existence is
  // tested.
  std::string make_install(const std::vector<std::string>& entries, bool fresh) {
    const fs::path dir = root / "inst";
    for (const auto& e : entries) {
      if (e.find('.') != std::string::npos && e.rfind(".sql") == std::string::npos && e[0] != 'v') {
        write_file(dir / "sql-change" / e, "x");
      } else {
        write_file(dir / "sql-change" / e / "sqlite" / "001_init.sql", "select 1;");
      }
    }
    if (!fresh) write_file(dir / "data" / "sqlite" / "orbana.db", "");
    return dir.string();
  }
  // Directory order is unspecified, so results are sorted before comparing. This is plain text
  // order, not version order, and the expected lists follow it.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(MigrationsTest, PendingVersionsByBounds) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    bool fresh;
    Opt current, next;
    std::vector<std::string> entries, want;
  } cases[] = {
      {"fresh takes every v entry", true, "1.0.0", "1.0.0", {"v1.0.0", "v1.1.0", "readme.txt"}, {"v1.0.0", "v1.1.0"}},
      {"exclusive lower, inclusive upper", false, "1.0.0", "1.2.0",
       {"v1.0.0", "v1.1.0", "v1.2.0", "v1.3.0"}, {"v1.1.0", "v1.2.0"}},
      {"no new version takes all", false, "1.2.0", std::nullopt, {"v1.0.0", "v1.3.0"}, {"v1.0.0", "v1.3.0"}},
      {"no current: everything up to new", false, std::nullopt, "1.2.0",
       {"v1.0.0", "v1.2.0", "v1.10.0"}, {"v1.0.0", "v1.2.0"}},
      {"numeric components: 1.9.0 to 1.10.0", false, "1.9.0", "1.10.0", {"v1.9.0", "v1.10.0", "v1.11.0"}, {"v1.10.0"}},
      {"capital V never counts", true, std::nullopt, std::nullopt, {"V2.0.0", "v2.0.0"}, {"v2.0.0"}},
  };
  for (const auto& c : cases) {
    // Removes the tree of the previous case, whose entries or database would otherwise change the
    // result.
    fs::remove_all(root / "inst");
    const std::string dir = make_install(c.entries, c.fresh);
    auto p = find_pending_versions(*host, dir, c.current, c.next);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(sorted(p->names), c.want) << c.name;
  }
}

TEST_F(MigrationsTest, ChangesListOnlyVersionsWithFilesAndFreshIsLoggedPerEntry) {
  const fs::path dir = root / "inst";
  write_file(dir / "sql-change" / "v1.0.0" / "sqlite" / "a.sql", "");
  // An existing but empty sqlite folder keeps v1.1.0 among the names and out of the changes.
  fs::create_directories(dir / "sql-change" / "v1.1.0" / "sqlite");
  // Selection looks at the first letter only, so a plain file starting with "v" is listed too.
  write_file(dir / "sql-change" / "vnotes.txt", "");
  auto p = find_pending_versions(*host, dir.string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(sorted(p->names), (std::vector<std::string>{"v1.0.0", "v1.1.0", "vnotes.txt"}));
  EXPECT_EQ(p->changes, (std::vector<DbChange>{{"v1.0.0", {"a.sql"}}}));
  // The message is written for each of the three "v" entries, not once per call.
  EXPECT_EQ(shell.count_logged("Fresh install detected, will migrate all versions"), 3u);

  // The path exists, so the early empty return is passed and opening it as a directory fails.
  write_file(root / "file-install" / "sql-change", "not a folder");
  auto bad = find_pending_versions(*host, (root / "file-install").string(), std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "read sql-change dir");
}

TEST(VersionOrder, ComparesDotComponentsNumerically) {
  EXPECT_LT(compare_versions("1.9.0", "1.10.0"), 0);
  EXPECT_EQ(compare_versions("1.02.0", "1.2.0"), 0);
  // All shared components are equal here, so the missing third one decides.
  EXPECT_LT(compare_versions("1.2", "1.2.0"), 0);
  EXPECT_LT(compare_versions("2.0.0", "10.0.0"), 0);
  EXPECT_EQ(sort_versions({"v1.10.0", "v1.9.0", "v1.2.0"}), (std::vector<std::string>{"v1.2.0", "v1.9.0", "v1.10.0"}));
}

TEST_F(MigrationsTest, RunsTheProgramPerVersionAndStopsAtTheFirstFailure) {
  const fs::path dir = root / "inst";
  for (const char* v : {"v1.0.0", "v1.1.0", "v1.2.0"}) write_file(dir / "sql-change" / v / "sqlite" / "a.sql", "");
  // An empty list returns before the tool is looked for; the next line shows the result when the
  // tool is absent.
  EXPECT_EQ(*run_migrations(*host, dir.string(), "db", {}), "无需迁移");
  EXPECT_EQ(*run_migrations(*host, dir.string(), "db", {"v1.0.0"}), "跳过迁移：migrate.exe 未找到");

  const fs::path migrate = fake_tool("migrate.exe", "stdout  ✓ migrated 1 versions (0 -> 1)\\n\n", dir / "bin");
  auto ok = run_migrations(*host, dir.string(), "/x/orbana.db", {"v1.0.0", "vmissing"});
  ASSERT_TRUE(ok) << to_string(ok.error());
  // The missing folder is a skip and the call still succeeds. The tool's output appears trimmed.
  EXPECT_EQ(*ok, "版本 1.0.0 迁移成功: ✓ migrated 1 versions (0 -> 1)\n跳过版本 missing: 迁移目录不存在");
  // A single recorded call shows that the skipped version never reached the program.
  EXPECT_EQ(calls(migrate), "up\t--db\t/x/orbana.db\t--dir\t" + (dir / "sql-change" / "v1.0.0" / "sqlite").string() + "\n");

  write_file(migrate.string() + ".script", "stderr Error: 迁移失败\\n\nexit 1\n");
  // Clears the earlier record so that the check below sees only the calls of the failing run.
  fs::remove(migrate.string() + ".calls");
  auto failed = run_migrations(*host, dir.string(), "db", {"v1.1.0", "v1.2.0"});
  ASSERT_FALSE(failed);
  // Unlike the success message, the error text keeps the final line feed of stderr.
  EXPECT_EQ(to_string(failed.error()), "Process error: 版本 1.1.0 迁移失败: Error: 迁移失败\n");
  // Only v1.1.0 was started; v1.2.0 is not tried after the failure.
  EXPECT_EQ(calls(migrate), "up\t--db\tdb\t--dir\t" + (dir / "sql-change" / "v1.1.0" / "sqlite").string() + "\n");
  EXPECT_TRUE(shell.logged("Migration v1.1.0 failed with exit code: Some(1)"));
}

}  // namespace
}  // namespace orbana::installer
