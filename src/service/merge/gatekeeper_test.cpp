/*
 * Checks the merge gate at two levels: the line parser on plain strings, and the whole decision
 * against repositories on a test database. GatekeeperTest stores artifacts through add, and
 * check_merge reads back those of type "review" for one thread. Each table case uses a thread of
 * its own, so rows left by earlier cases do not reach its counts. The last test also breaks the
 * store on purpose to see the wrapped error.
 */
#include "service/merge/gatekeeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "repo/artifact_repository.h"
#include "repo/test_repo_fixture.h"
#include "repo/review_repository.h"
#include "repo/thread_repository.h"

namespace orbana::merge {
namespace {

using repo::testing::RepoTest;

// Runs one line per case through the parser, with an empty grade meaning that no issue may come
// out, then one text of several lines to check order and line splitting.
TEST(ParseReviewIssuesTest, GradeMustOpenTheTrimmedLine) {
  struct Case {
    std::string line;
    std::string grade;  // empty: not an issue
    std::string description;
  };
  const std::vector<Case> cases = {
      {"P1: null deref in parser", "P1", " null deref in parser"},
      {"   P2\xEF\xBC\x9A" "缺少测试", "P2", "缺少测试"},          // indented, full-width colon
      {"P3: trailing spaces   \r", "P3", " trailing spaces"},  // CRLF line
      {"\xE3\x80\x80P2: ideographic indent", "P2", " ideographic indent"},
      {"\tP1:", "P1", ""},
      {"P1:P1\xEF\xBC\x9A" "twice", "P1", "twice"},
      {"p1: lower case", "", ""},
      {"- P1: bulleted", "", ""},
      {"P1 missing colon", "", ""},
      {"P4: no such grade", "", ""},
      {"Summary: P1: not at the start", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto issues = parse_review_issues(c.line);
    if (c.grade.empty()) {
      EXPECT_TRUE(issues.empty());
      continue;
    }
    // Must be an ASSERT: the lines below index issues[0], which an empty result does not have.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].grade, c.grade);
    EXPECT_EQ(issues[0].description, c.description);
    EXPECT_EQ(issues[0].status, "open");
    EXPECT_EQ(issues[0].line, 0);
  }
  // CRLF endings, a line without a grade in the middle and no newline at the end: the three graded
  // lines must still come out, in text order rather than by grade.
  const auto several = parse_review_issues("P2: a\r\nnoise\r\nP1: b\r\nP3: c");
  ASSERT_EQ(several.size(), 3u);
  EXPECT_EQ(several[0].grade + several[1].grade + several[2].grade, "P2P1P3");
  EXPECT_EQ(several[2].description, " c");
}

// Wires a Gatekeeper to real repositories. The gate is declared last, so it is destroyed before
// the repositories it holds references to.
class GatekeeperTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that call, so it has to be
    // checked here before base() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    artifacts_ = std::make_unique<repo::ArtifactRepository>(base());
    reviews_ = std::make_unique<repo::ReviewRepository>(*artifacts_);
    threads_ = std::make_unique<repo::ThreadRepository>(base());
    gate_ = std::make_unique<Gatekeeper>(*reviews_, *artifacts_, *threads_);
  }

  // Each artifact a second newer than the one before, so "newest first" is
  // certain whatever the stored time's precision.
  void add(const Uuid& thread, std::string type, std::string content) {
    model::Artifact a;
    a.id = Uuid::random();
    a.thread_id = thread;
    a.type = std::move(type);
    a.name = "r";
    a.content = std::move(content);
    a.created_at = std::chrono::system_clock::now() + std::chrono::seconds(++seq_);
    // A failed ASSERT leaves only add, not the test that called it; the caller goes on and fails
    // later on its counts.
    ASSERT_TRUE(artifacts_->create(ctx(), a));
  }
  // Builds n graded lines: lines("P2:", 2) gives "P2: issue 0" and "P2: issue 1", each ended by a
  // newline.
  static std::string lines(const std::string& prefix, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += prefix + " issue " + std::to_string(i) + "\n";
    return out;
  }

  int seq_ = 0;
  std::unique_ptr<repo::ArtifactRepository> artifacts_;
  std::unique_ptr<repo::ReviewRepository> reviews_;
  std::unique_ptr<repo::ThreadRepository> threads_;
  std::unique_ptr<Gatekeeper> gate_;
};

// Pins the thresholds: 3 P2 issues allow, 4 make it conditional even when split 1 and 3 over two
// reviews, and one P1 blocks with a P2 beside it. Nine P3 issues, or P1 lines in an artifact of
// type "notes", change nothing.
TEST_P(GatekeeperTest, DecisionTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> artifacts;  // type, content
    std::string decision;
    std::string summary;
    std::int64_t p1, p2, p3;
    std::vector<std::string> recommendations;
  };
  const std::vector<Case> cases = {
      {"no reviews", {}, "allow", "评审通过，允许合并", 0, 0, 0, {}},
      {"p1 blocks",
       {{"review", "P1: leak in pool\r\n  P2\xEF\xBC\x9A" "naming\r\np1: not graded\r\n"}},
       "block",
       "存在 1 个未解决的 P1 问题，阻止合并",
       1,
       1,
       0,
       {"请优先修复所有 P1 级别的问题"}},
      {"three p2", {{"review", lines("P2:", 3)}}, "allow", "评审通过，允许合并", 0, 3, 0, {}},
      {"four p2 over two reviews",
       {{"review", lines("P2:", 1)}, {"review", lines("P2:", 3)}},
       "conditional",
       "存在 4 个未解决的 P2 问题，建议修复后合并",
       0,
       4,
       0,
       {"建议修复主要的 P2 问题以提高代码质量"}},
      {"p3 only", {{"review", lines("P3:", 9)}}, "allow", "评审通过，允许合并", 0, 0, 9, {}},
      {"notes ignored", {{"notes", lines("P1:", 2)}}, "allow", "评审通过，允许合并", 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid thread = Uuid::random();  // no thread row needed: only reviews are read
    for (const auto& [type, content] : c.artifacts) add(thread, type, content);
    auto r = gate_->check_merge(ctx(), thread);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->decision, c.decision);
    EXPECT_EQ(r->summary, c.summary);
    EXPECT_EQ(r->p1_issues, c.p1);
    EXPECT_EQ(r->p2_issues, c.p2);
    EXPECT_EQ(r->p3_issues, c.p3);
    EXPECT_EQ(r->recommendations, c.recommendations);
    // The P2 and P3 issues are counted but not listed, so the list is as long as the P1 count.
    EXPECT_EQ(r->unresolved.size(), static_cast<std::size_t>(c.p1));
    const Json j = to_json(*r);
    // An empty list has to be written as [] and not as null.
    EXPECT_TRUE(j["unresolved"].is_array());
    EXPECT_TRUE(j["recommendations"].is_array());
    EXPECT_EQ(j["resolvedP1"], 0);
    EXPECT_EQ(j["resolvedP2"], 0);
  }
}

// Issues follow the reviews from newest to oldest, and line order within each review. The P2 line
// "x" is missing from the list because only P1 issues are kept.
TEST_P(GatekeeperTest, NewerReviewsIssuesComeFirst) {
  const Uuid thread = Uuid::random();
  add(thread, "review", "P1: old a\nP1: old b");
  add(thread, "review", "P1: new a\nP2: x\nP1: new b");
  auto r = gate_->check_merge(ctx(), thread);
  ASSERT_TRUE(r);
  std::vector<std::string> order;
  for (const auto& i : r->unresolved) order.push_back(i.description);
  EXPECT_EQ(order, (std::vector<std::string>{" new a", " new b", " old a", " old b"}));
  EXPECT_EQ(r->summary, "存在 4 个未解决的 P1 问题，阻止合并");
  EXPECT_EQ(dump_json(to_json(r->unresolved[0])),
            R"({"id":"","grade":"P1","description":" new a","file":"","line":0,"status":"open"})");

  // Makes reading the reviews fail. It has to come last, since nothing in this test can read or
  // add artifacts afterwards.
  exec("DROP TABLE artifacts");
  auto broken = gate_->check_merge(ctx(), thread);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("failed to get reviews: ")) << broken.error().message();
}

ORBANA_REPO_TEST_SUITE(GatekeeperTest);

}  // namespace
}  // namespace orbana::merge
