/*
 * Runs tables of inputs and expected texts through both path rule sets, then checks the drive
 * listing. The path checks are pure text work, so the Windows rules are tested on other systems
 * too. The letter probe is given made-up answers, while the listing of roots is run against the
 * real machine and checked only for properties that do not depend on its disks.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace orbana::platform {
namespace {

struct Pair {
  std::string in;
  std::string want;
};

TEST(WinPathTest, Clean) {
  // In "C:\proj\..\..\..\x" the first ".." removes "proj" and the other two are dropped at the
  // root. In "a\b\..\..\.." two of them use up "b" and "a", and the third stays because the path
  // has no root.
  const std::vector<Pair> cases = {
      {"", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"D:/work/", "D:\\work"},
      {"c:\\a\\\\b\\.\\c\\", "c:\\a\\b\\c"},
      {"C:\\proj\\..\\..\\..\\x", "C:\\x"},
      {"\\..\\..\\Windows", "\\Windows"},
      {"..\\..\\Windows", "..\\..\\Windows"},
      {"a\\b\\..\\..\\..", ".."},
      {"\\", "\\"},
      {"//", "\\"},
      {"C:foo\\..", "C:."},
      {"src/main.go", "src\\main.go"},
      {"/", "\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(winpath::clean(c.in), c.want) << c.in;
}

TEST(WinPathTest, JoinParentExt) {
  EXPECT_EQ(winpath::join("C:\\proj\\", "\\src"), "C:\\proj\\src");
  // The text to be cleaned is "C:/proj\..\proj2\a", so the ".." that opens the second side removes
  // the last element of the first.
  EXPECT_EQ(winpath::join("C:/proj", "..\\proj2\\a"), "C:\\proj2\\a");
  EXPECT_EQ(winpath::join("\\src", "main.go"), "\\src\\main.go");
  EXPECT_EQ(winpath::join("C:\\proj", ""), "C:\\proj");

  const std::vector<Pair> parents = {
      {"C:\\", "C:\\"}, {"D:\\work", "D:\\"}, {"C:\\a\\b", "C:\\a"}, {"a", "."}, {"\\a", "\\"}, {"C:a", "C:."},
  };
  for (const auto& c : parents) EXPECT_EQ(winpath::parent(c.in), c.want) << c.in;

  // Only the last dot counts, so "dist.tar.gz" gives ".gz"; a name that begins with its only dot
  // is all extension, and a final dot gives just ".".
  const std::vector<Pair> exts = {
      {"LOGO.PNG", ".PNG"},       {"icons/app.svg", ".svg"}, {"dist.tar.gz", ".gz"}, {"Makefile", ""},
      {"a.b\\Makefile", ""},      {"a.b/Makefile", ""},      {"x.", "."},          {".env", ".env"},
  };
  for (const auto& c : exts) EXPECT_EQ(winpath::ext(c.in), c.want) << c.in;
  EXPECT_EQ(winpath::volume("d:\\x"), "d:");
  EXPECT_EQ(winpath::volume("1:\\x"), "");
}

TEST(PosixPathTest, CleanJoinParentExt) {
  const std::vector<Pair> cleans = {
      {"", "."},       {"/", "/"},           {"//a//b/", "/a/b"}, {"/../../etc", "/etc"},
      {"../a/..", ".."}, {"a/./b/../c", "a/c"}, {"\\x\\..", "\\x\\.."},  // a backslash is an ordinary byte
  };
  for (const auto& c : cleans) EXPECT_EQ(posixpath::clean(c.in), c.want) << c.in;
  EXPECT_EQ(posixpath::join("/srv/proj/", "/src"), "/srv/proj/src");
  EXPECT_EQ(posixpath::join("/srv/proj", "../proj2/a"), "/srv/proj2/a");
  EXPECT_EQ(posixpath::parent("/"), "/");
  EXPECT_EQ(posixpath::parent("/work"), "/");
  EXPECT_EQ(posixpath::parent("/a/b/"), "/a/b");
  EXPECT_EQ(posixpath::parent("a"), ".");
  EXPECT_EQ(posixpath::ext("a.b/Makefile"), "");
  EXPECT_EQ(posixpath::ext("dir\\x.png"), ".png");
}

TEST(DrivesTest, LettersInOrderAndTheRootsOfThisMachine) {
  const std::set<std::string> present = {"D:", "C:", "Z:"};
  // The set looks up by std::string, so the view has to be copied into one first.
  EXPECT_EQ(probe_drive_letters([&](std::string_view d) { return present.contains(std::string(d)); }),
            (std::vector<std::string>{"C:", "D:", "Z:"}));
  EXPECT_TRUE(probe_drive_letters([](std::string_view) { return false; }).empty());

  auto drives = list_drives();
  // These two assertions stop the test, because the lines after them read the list and its first
  // element.
  ASSERT_TRUE(drives) << drives.error().message();
  ASSERT_FALSE(drives->empty());
  EXPECT_EQ(drives->front(), "/");
  // A set drops repeats, so equal sizes mean that no root is listed twice.
  EXPECT_EQ(std::set<std::string>(drives->begin(), drives->end()).size(), drives->size());
}

}  // namespace
}  // namespace orbana::platform
