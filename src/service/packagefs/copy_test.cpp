#include "service/packagefs/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "service/packagefs/test_files.h"

namespace orbana::packagefs {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::tree_of;
using testing::write_file;

mode_t mode_of(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(CopyDir, CopiesTheTreeWithModesAndEmptyFoldersButNoLinks) {
  TempDir src, dst, outside;
  write_file(src / "SKILL.md", "# skill");
  write_file(src / "scripts/run.sh", "#!/bin/sh\n");
  ::chmod((src / "scripts/run.sh").c_str(), 0750);
  write_file(src / "private.txt", "p");
  ::chmod((src / "private.txt").c_str(), 0600);
  std::filesystem::create_directories(src / "empty/inner");
  write_file(outside / "secret", "outside");
  std::filesystem::create_symlink(outside / "secret", src / "link.md");
  std::filesystem::create_directory_symlink(outside.path(), src / "linkdir");
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);

  // Files already in the target stay unless the copy brings their name.
  write_file(dst / "t/old.txt", "old");
  write_file(dst / "t/SKILL.md", "stale");

  std::vector<std::pair<std::string, std::string>> skipped;
  auto st = copy_dir(src.path(), dst / "t", [&](const std::string& path, std::string_view why) {
    skipped.emplace_back(path, std::string(why));
  });
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(tree_of(dst / "t"), (std::map<std::string, std::string>{{"SKILL.md", "# skill"},
                                                                     {"empty", "/"},
                                                                     {"empty/inner", "/"},
                                                                     {"old.txt", "old"},
                                                                     {"private.txt", "p"},
                                                                     {"scripts", "/"},
                                                                     {"scripts/run.sh", "#!/bin/sh\n"}}));
  EXPECT_EQ(mode_of(dst / "t/scripts/run.sh"), 0750u);
  EXPECT_EQ(mode_of(dst / "t/private.txt"), 0600u);
  EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{
                         {src / "fifo", "not a regular file"},
                         {src / "link.md", "symbolic link"},
                         {src / "linkdir", "symbolic link"},
                     }));
}

TEST(CopyHelpers, RefuseWrongSources) {
  TempDir dir;
  write_file(dir / "file.md", "f");
  std::filesystem::create_directories(dir / "folder");
  std::filesystem::create_symlink(dir / "folder", dir / "folder-link");
  std::filesystem::create_symlink(dir / "file.md", dir / "file-link");

  struct Case {
    std::string label;
    Status result;
    std::string want;  // the whole text, or its start when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"dir from a file", copy_dir(dir / "file.md", dir / "out1"), "源路径不是目录"},
      {"dir from a link to a folder", copy_dir(dir / "folder-link", dir / "out2"), "源路径不是目录"},
      {"dir from nothing", copy_dir(dir / "missing", dir / "out3"), "stat " + (dir / "missing") + ": "},
      {"file from a folder", copy_file(dir / "folder", dir / "out4"), "源路径是目录"},
      {"file from a link", copy_file(dir / "file-link", dir / "out5"), "源路径不是普通文件"},
      {"file from nothing", copy_file(dir / "missing", dir / "out6"), "stat " + (dir / "missing") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.result);
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(c.result.error().message().rfind(c.want, 0), 0u) << c.result.error().message();
    } else {
      EXPECT_EQ(c.result.error().message(), c.want);
    }
  }
  for (const char* out : {"out1", "out2", "out3", "out4", "out5", "out6"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / out)) << out;
  }
}

TEST(CopyFile, MakesParentsTruncatesAndNeverWritesThroughALink) {
  TempDir dir, outside;
  write_file(dir / "a.md", "short");
  ::chmod((dir / "a.md").c_str(), 0640);
  write_file(dir / "deep/x/a.md", "a much longer old content");
  ASSERT_TRUE(copy_file(dir / "a.md", dir / "deep/x/a.md"));
  EXPECT_EQ(read_file(dir / "deep/x/a.md"), "short");
  EXPECT_EQ(mode_of(dir / "deep/x/a.md"), 0640u);
  ASSERT_TRUE(copy_file(dir / "a.md", dir / "new/y/z.md"));
  EXPECT_EQ(read_file(dir / "new/y/z.md"), "short");

  write_file(outside / "victim", "keep");
  std::filesystem::create_symlink(outside / "victim", dir / "trap.md");
  EXPECT_FALSE(copy_file(dir / "a.md", dir / "trap.md"));
  EXPECT_EQ(read_file(outside / "victim"), "keep");

  std::filesystem::create_directory_symlink(outside.path(), dir / "trapdir");
  EXPECT_FALSE(copy_dir(dir / "deep", dir / "trapdir"));
  EXPECT_EQ(tree_of(outside.path()).size(), 1u);
}

}  // namespace
}  // namespace orbana::packagefs
