/*
 * Runs the copy and removal calls on real temporary folders and compares the resulting trees,
 * permission bits, skip reports and error texts. Small trees reached by path come first, then
 * chains of folders too deep for a path, which make_chain and bottom_of reach one open folder at a
 * time. DescriptorLimit lowers a limit of the whole process, so it lives in short blocks around
 * the calls under test. The last test drives detail::FolderCursor directly.
 */
#include "service/packagefs/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/pipe.h"
#include "service/packagefs/fs_ops.h"
#include "service/packagefs/test_files.h"

namespace orbana::packagefs {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::tree_of;
using testing::write_file;

// Gives 0 for a missing path, since st starts zeroed; the mask drops the file type bits.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(CopyDir, CopiesTheTreeWithModesAndEmptyFoldersButNoLinks) {
  TempDir src, dst, outside;
  write_file(src / "SKILL.md", "# skill");
  // New files start from 0666, so the execute bits expected below can only come from the source's
  // mode.
  write_file(src / "scripts/run.sh", "#!/bin/sh\n");
  ::chmod((src / "scripts/run.sh").c_str(), 0750);
  write_file(src / "private.txt", "p");
  ::chmod((src / "private.txt").c_str(), 0600);
  std::filesystem::create_directories(src / "empty/inner");
  write_file(outside / "secret", "outside");
  std::filesystem::create_symlink(outside / "secret", src / "link.md");
  std::filesystem::create_directory_symlink(outside.path(), src / "linkdir");
  // Opening a pipe for reading waits for a writer, so a copy that opened this entry before looking
  // at its type would hang here.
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
  // The comparison includes order and so expects the walk to go by name: "link.md" precedes
  // "linkdir" because "." sorts before "d".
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
  // The calls run while this list is built; the loop below only looks at their results. Each has
  // its own target, so a stray one can be traced to its case.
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
    // The text after the prefix is the system's own wording for the error, so only the start is
    // compared.
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(c.result.error().message().rfind(c.want, 0), 0u) << c.result.error().message();
    } else {
      EXPECT_EQ(c.result.error().message(), c.want);
    }
  }
  // A refused source must leave no target behind, which holds because the source is checked before
  // any target folder is made.
  for (const char* out : {"out1", "out2", "out3", "out4", "out5", "out6"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / out)) << out;
  }
}

TEST(CopyFile, MakesParentsTruncatesAndNeverWritesThroughALink) {
  TempDir dir, outside;
  write_file(dir / "a.md", "short");
  ::chmod((dir / "a.md").c_str(), 0640);
  // Longer than the new content: without truncation the file would read "shorth longer old
  // content".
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

  // create_directories accepts a link to an existing folder, so the refusal comes from opening the
  // target with O_NOFOLLOW.
  std::filesystem::create_directory_symlink(outside.path(), dir / "trapdir");
  EXPECT_FALSE(copy_dir(dir / "deep", dir / "trapdir"));
  // The one entry is "victim"; a copy through the link would have added "x".
  EXPECT_EQ(tree_of(outside.path()).size(), 1u);
}

// ---- trees deeper than any path ----------------------------------------------

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A chain of `depth` folders named "d" below `root`, with the file "f"
// holding `content` at its bottom; made relative to open folders, as no
// path reaches that far.
void make_chain(const std::string& root, int depth, std::string_view content) {
  platform::UniqueFd dir(::open(root.c_str(), kDirFlags));
  ASSERT_TRUE(dir);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0);
    // The child is opened from the old dir before the assignment replaces it, so no more than two
    // folders are held.
    dir = platform::UniqueFd(::openat(dir.get(), "d", kDirFlags));
    ASSERT_TRUE(dir);
  }
  platform::UniqueFd f(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(f);
  ASSERT_EQ(::write(f.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

// The bottom file of a chain of exactly `depth` folders, or "" when the
// tree is not that chain.
std::string bottom_of(const std::string& root, int depth) {
  platform::UniqueFd dir(::open(root.c_str(), kDirFlags));
  for (int i = 0; dir && i < depth; ++i) dir = platform::UniqueFd(::openat(dir.get(), "d", kDirFlags));
  if (!dir) return {};
  struct stat st {};
  // Another "d" here means the chain is deeper than asked, so it counts as a mismatch.
  if (::fstatat(dir.get(), "d", &st, AT_SYMLINK_NOFOLLOW) == 0) return {};
  platform::UniqueFd f(::openat(dir.get(), "f", O_RDONLY | O_CLOEXEC));
  if (!f) return {};
  char buf[64];
  const ssize_t n = ::read(f.get(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Besides the descriptors already open this counts ".", ".." and the one opendir itself uses, so
// with 4 open it returns 7.
std::size_t open_descriptors() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d != nullptr && ::readdir(d) != nullptr) ++n;
  if (d != nullptr) ::closedir(d);
  return n;
}

// The soft limit on open descriptors lowered to a few above what is open.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(std::size_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    struct rlimit lowered = old_;
    // The limit bounds descriptor numbers: with 0 to 3 open and a spare of 12 it becomes 7 + 12 =
    // 19, which leaves 4 to 18 free. Only the soft limit changes, so the destructor can raise it
    // again without privilege.
    lowered.rlim_cur = open_descriptors() + spare;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  bool ok() const { return ok_; }

 private:
  struct rlimit old_ {};
  bool ok_ = false;
};

// A tree thousands of folders deep, far past any path's length, copies and
// goes away within a handful of descriptors.
TEST(CopyDir, DeepTreesTakeAFewDescriptorsWhateverTheirDepth) {
  // 2100 times two characters is 4200, above the 4096 of Linux's PATH_MAX.
  constexpr int kDepth = 2100;  // "d/" each: past any path's length
  TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  std::filesystem::create_directories(src);
  make_chain(src, kDepth, "bottom");
  // Sits beside the second "d", which sorts first, so it is reached only after the walk has
  // climbed back from the bottom; a climb that ended in a wrong folder would show here.
  write_file(src + "/d/side.txt", "side");
  {
    DescriptorLimit limit(12);
    ASSERT_TRUE(limit.ok());
    auto st = copy_dir(src, dst);
    ASSERT_TRUE(st) << st.error().message().substr(0, 200);
  }
  EXPECT_EQ(bottom_of(dst, kDepth), "bottom");
  EXPECT_EQ(read_file(dst + "/d/side.txt"), "side");

  platform::UniqueFd top(::open(dir.path().c_str(), kDirFlags));
  ASSERT_TRUE(top);
  {
    DescriptorLimit limit(12);
    ASSERT_TRUE(limit.ok());
    for (const char* name : {"src", "dst"}) {
      auto st = remove_tree_at(top.get(), name, name);
      // EXPECT rather than ASSERT, so "dst" is still removed when "src" fails.
      EXPECT_TRUE(st) << st.error().message().substr(0, 200);
    }
  }
  EXPECT_TRUE(tree_of(dir.path()).empty());
}

// The walk climbs back only into the folder it came down from: a folder
// moved away meanwhile stops it rather than lead it into another tree.
TEST(FolderCursor, ClimbsBackOnlyToTheFolderItCameFrom) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b/c");
  std::filesystem::create_directories(dir / "elsewhere");
  auto down = [](detail::FolderCursor& cur, const char* name) {
    platform::UniqueFd child(::openat(cur.fd(), name, kDirFlags));
    ASSERT_TRUE(child);
    ASSERT_TRUE(cur.down(std::move(child), name));
  };
  detail::FolderCursor cur(platform::UniqueFd(::open((dir / "a").c_str(), kDirFlags)));
  down(cur, "b");
  down(cur, "c");
  EXPECT_EQ(cur.depth(), 2u);
  ASSERT_TRUE(cur.up("c"));
  struct stat here {}, b {};
  ::fstat(cur.fd(), &here);
  ::stat((dir / "a/b").c_str(), &b);
  EXPECT_EQ(here.st_ino, b.st_ino);

  down(cur, "c");
  // The cursor's descriptor stays on "c" after the rename, but its ".." now leads to "elsewhere",
  // which up must notice and refuse.
  ASSERT_EQ(::rename((dir / "a/b/c").c_str(), (dir / "elsewhere/c").c_str()), 0);
  auto moved = cur.up("c");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(moved.error().message(), "open c/..: folder moved during the walk");
}

}  // namespace
}  // namespace orbana::packagefs
