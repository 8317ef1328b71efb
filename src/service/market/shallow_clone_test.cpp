#include "service/market/shallow_clone.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "base/peer_fault.h"
#include "base/test_env.h"
#include "service/market/test_git.h"

namespace orbana::market {
namespace {

namespace fs = std::filesystem;

std::size_t files_below(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename() != ".git";
  return n;
}

// A tree past the checkout bounds is refused from the objects fetched, as
// the other host's fault, before a file of it is written; one within them
// is checked out.
TEST(ShallowClone, ChecksOutOnlyATreeWithinTheBounds) {
  testing_support::TempDir root("orbana-clone");
  struct Case {
    const char* name;
    std::string content;
    std::size_t copies;
    std::string refusal;  // empty: checked out
  };
  const Case cases[] = {
      {"many copies of one large file", std::string(8 << 20, 'z'), 40,
       "repository too large to check out: more than 256 MB in files"},
      {"many empty files", "", kMaxCheckoutFiles + 1, "repository too large to check out: more than 20000 files"},
      {"a few small files", "hello", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = root.path() / c.name;
    ASSERT_EQ(testing::write_wide_repo(repo, "main", c.content, c.copies), "");
    const fs::path into = root.path() / (std::string(c.name) + " clone");
    const CloneRun run =
        run_clone(background(), {.url = "file://" + repo.string(), .branch = "main"}, into.string(), "git");
    if (c.refusal.empty()) {
      ASSERT_FALSE(run.failure) << run.failure->message() << run.output;
      EXPECT_EQ(files_below(into), c.copies);
      continue;
    }
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(run.failure->message(), c.refusal);
    EXPECT_TRUE(run.failure->has_code(kPeerFault));
    EXPECT_EQ(files_below(into), 0u);
  }
}

// The checkout was sized from the blobs: a tree's own .gitattributes must
// not make it write more (line endings, an encoding, "$Id$" expanded to
// 40 hex digits), so every file comes out byte for byte as committed.
TEST(ShallowClone, ChecksOutEachBlobAsCommittedWhateverTheTreesAttributes) {
  testing_support::TempDir root("orbana-clone-attrs");
  std::string content;
  for (int i = 0; i < 4096; ++i) content += "$Id$\n";
  const char* const attributes[] = {
      "data.txt text eol=crlf",
      "data.txt ident",
      "data.txt working-tree-encoding=UTF-16",
      "data.txt text eol=crlf ident working-tree-encoding=UTF-32",
      "data.txt filter=grow",
  };
  for (std::size_t i = 0; i < std::size(attributes); ++i) {
    const std::string attribute = attributes[i];
    SCOPED_TRACE(attribute);
    const fs::path repo = root.path() / ("repo" + std::to_string(i));
    // Committed as it is: the repository's own info/attributes outranks
    // the tree's when git adds the files.
    ASSERT_EQ(testing::write_repo(repo, "main", {{"data.txt", content}}), "");
    fs::create_directories(repo / ".git" / "info");
    std::ofstream(repo / ".git" / "info" / "attributes") << "* -text -ident -filter -working-tree-encoding\n";
    ASSERT_EQ(testing::write_repo(repo, "main", {{".gitattributes", attribute + "\n"}}), "");
    const fs::path into = repo.string() + " clone";
    const std::string url = "file://" + repo.string();
    const CloneRequest req{.url = url, .branch = "main", .base_dir = {}};
    // As a filter the server's own git configuration knows (git-lfs's).
    ::setenv("GIT_CONFIG_COUNT", "1", 1);
    ::setenv("GIT_CONFIG_KEY_0", "filter.grow.smudge", 1);
    ::setenv("GIT_CONFIG_VALUE_0", "sed p", 1);
    const CloneRun run = run_clone(background(), req, into.string(), "git");
    for (const char* name : {"GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"}) ::unsetenv(name);
    ASSERT_FALSE(run.failure) << run.failure->message() << run.output;
    std::ifstream in(into / "data.txt", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written.size(), content.size());
    EXPECT_TRUE(written == content);
  }
}

}  // namespace
}  // namespace orbana::market
