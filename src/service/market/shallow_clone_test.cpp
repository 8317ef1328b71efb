#include "service/market/shallow_clone.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orbana::market
