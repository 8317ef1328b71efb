/*
 * Exercises the digest with and without a folder, using real files in a temporary directory and a
 * clock that moves only when a test advances it. The fixture names a configuration folder but does
 * not create it, so each test decides whether it starts out missing, holding an empty file or
 * blocked by a plain file. Results are checked through the public methods and, where saving
 * matters, against the bytes and modes on disk.
 */
#include "service/agent/governance_digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/time.h"
#include "repo/test_repo_fixture.h"

namespace orbana::agent {
namespace {

namespace fs = std::filesystem;
using repo::testing::read_file_text;
using repo::testing::TempDir;

class GovernanceDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path the names below would be relative and land in the working directory, so
    // the test stops here.
    ASSERT_FALSE(dir_.path().empty());
    // Two levels that do not exist yet, so a save has to create the parent as well.
    configs_ = (dir_.path() / "data" / "configs").string();
    file_ = fs::path(configs_) / "governance_digest.yaml";
  }

  TempDir dir_{"orbana-digest"};
  log::Logger log_{log::Level::Fatal, {}, nullptr};
  FakeClock clock_;
  std::string configs_;
  fs::path file_;
};

TEST_F(GovernanceDigestTest, BuiltInTextAndVersionedBlock) {
  // The size counts UTF-8 bytes, not characters; the token estimate of 137 used below is 548 / 4.
  EXPECT_EQ(kGovernanceDigest.size(), 548u);
  EXPECT_EQ(std::count(kGovernanceDigest.begin(), kGovernanceDigest.end(), '\n'), 18);  // 19 lines
  EXPECT_NE(kGovernanceDigest.back(), '\n');
  EXPECT_NE(kGovernanceDigest.find("不需要 → 回复\"无需下游：{原因}\"\n"), std::string_view::npos);

  // Without a folder: the built-in text, updates change nothing.
  GovernanceDigest digest;
  EXPECT_EQ(digest.content(), kGovernanceDigest);
  EXPECT_TRUE(digest.update("ignored"));
  EXPECT_EQ(digest.build(), kGovernanceDigest);
  EXPECT_EQ(digest.build_with_version(),
            "<!-- GOVERNANCE_DIGEST_VERSION: v1.3.1 -->\n\n" + std::string(kGovernanceDigest) + "\n");
  // Comparing the dumped text also pins the key order and the absence of the file-only keys.
  EXPECT_EQ(dump_json(digest.status()),
            R"({"initialized":false,"source":"default","tokens":137,"version":"v1.3.1"})");
}

// A failed load still reports the file as the source; only the zero time shows that nothing was
// read.
TEST_F(GovernanceDigestTest, MissingFileKeepsBuiltInText) {
  GovernanceDigest digest(configs_, log_, clock_);
  EXPECT_EQ(digest.build(), kGovernanceDigest);
  const Json s = digest.status();
  EXPECT_EQ(s["source"], "config_file");
  EXPECT_EQ(s["initialized"], true);
  EXPECT_EQ(s["tokens"], 137);
  EXPECT_EQ(s["contentLength"], 548);
  EXPECT_EQ(s["configPath"], file_.string());
  EXPECT_EQ(s["lastModTime"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(fs::exists(file_));  // reading never creates it
}

// An empty file counts as a successful load: the content becomes empty and the time is set, while
// build() alone falls back.
TEST_F(GovernanceDigestTest, EmptyFileGivesEmptyContentButBuiltInPrompt) {
  fs::create_directories(configs_);
  { std::ofstream(file_) << ""; }
  GovernanceDigest digest(configs_, log_, clock_);
  EXPECT_EQ(digest.content(), "");
  EXPECT_EQ(digest.build(), kGovernanceDigest);
  const Json s = digest.status();
  EXPECT_EQ(s["tokens"], 0);
  EXPECT_EQ(s["contentLength"], 0);
  EXPECT_NE(s["lastModTime"], "0001-01-01T00:00:00Z");
}

TEST_F(GovernanceDigestTest, TokenLimit) {
  GovernanceDigest digest(configs_, log_, clock_);
  std::string chinese;
  // Three bytes each in UTF-8: 600 characters make 1800 bytes, so 450 tokens. The limit follows
  // bytes, not characters.
  for (int i = 0; i < 600; ++i) chinese += "规";
  struct Case {
    std::string text;
    bool accepted;
    std::size_t tokens;
  };
  // The order matters: the accepted first case creates the file, which the refused second case
  // then reads to show it is unchanged.
  const Case cases[] = {
      {std::string(2003, 'a'), true, 500},
      {std::string(2004, 'b'), false, 501},
      {chinese, true, 450},
  };
  for (const auto& c : cases) {
    const std::string before = digest.content();
    auto r = digest.update(c.text);
    // Must stop the test on a mismatch, since the branches below read error(), which exists only
    // on a refusal.
    ASSERT_EQ(r.has_value(), c.accepted) << c.text.size();
    if (c.accepted) {
      EXPECT_EQ(digest.content(), c.text);
      EXPECT_EQ(digest.status()["tokens"], c.tokens);
    } else {
      EXPECT_EQ(r.error().message(), "content exceeds 500 tokens limit");
      EXPECT_EQ(r.error().tokens(), c.tokens);
      EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
      EXPECT_EQ(digest.content(), before);
      EXPECT_EQ(read_file_text(file_), before);
    }
  }
}

TEST_F(GovernanceDigestTest, UpdateWritesFileThatSurvivesRestart) {
  GovernanceDigest digest(configs_, log_, clock_);
  // Multi-byte characters, a blank line and no final line feed show that the text is stored byte
  // for byte.
  const std::string text = "## 规则\n\n只说真话。";
  ASSERT_TRUE(digest.update(text));

  EXPECT_EQ(read_file_text(file_), text);
  struct stat st{};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(configs_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the write bits for group and others (0022) are tested, so a umask that narrows the mode
  // further still passes.
  EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);
  // Only the digest itself is left in the folder: the temporary file was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(configs_), fs::directory_iterator{}), 1);

  // Exact equality holds because the clock has not moved since the update.
  EXPECT_EQ(digest.status()["lastModTime"], format_rfc3339(clock_.now()));

  // A restart reads the file; the status time is the time of that start.
  clock_.advance(std::chrono::hours(30));
  // The 30 hours separate the two times, so the last check would fail if the time of the save were
  // reported instead of the time of this load.
  GovernanceDigest restarted(configs_, log_, clock_);
  EXPECT_EQ(restarted.content(), text);
  EXPECT_EQ(restarted.build_with_version(),
            "<!-- GOVERNANCE_DIGEST_VERSION: v1.3.1 -->\n\n" + text + "\n");
  EXPECT_EQ(restarted.status()["lastModTime"], format_rfc3339(clock_.now()));
}

TEST_F(GovernanceDigestTest, FailedSaveKeepsTheTextInUse) {
  // The configuration "folder" is a file: the digest cannot be written.
  fs::create_directories(fs::path(configs_).parent_path());
  { std::ofstream(configs_) << "not a folder"; }
  // Construction succeeds here too: the file cannot be opened below a plain file, so the built-in
  // text stays.
  GovernanceDigest digest(configs_, log_, clock_);
  auto r = digest.update("new rules");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  // The system's own wording has to survive the rebuilding of the error on its way up.
  EXPECT_NE(r.error().message().find("Not a directory"), std::string::npos) << r.error().message();
  EXPECT_EQ(digest.content(), kGovernanceDigest);
}

}  // namespace
}  // namespace orbana::agent
