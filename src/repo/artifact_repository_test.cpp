/*
 * Checks the artifact repository against a real store through the shared repository fixture: how
 * metadata survives a round trip, and in which order a thread's artifacts come back. The second
 * test also lays ReviewRepository over the same artifacts to check which of them it counts as
 * reviews.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "repo/artifact_repository.h"
#include "repo/test_conversation_data.h"
#include "repo/test_repo_fixture.h"
#include "repo/review_repository.h"

namespace orbana::repo {
namespace {

using namespace std::chrono_literals;
using testing::RepoTest;
using ::testing::ElementsAre;

class ArtifactRepoTest : public RepoTest {};

// Leaves path, content and metadata unset, so a test sets just the fields it is about.
model::Artifact make_artifact(const Uuid& thread, std::string type, std::string name, model::Time at) {
  model::Artifact a;
  a.id = Uuid::random();
  a.thread_id = thread;
  a.type = std::move(type);
  a.name = std::move(name);
  a.created_at = at;
  return a;
}

TEST_P(ArtifactRepoTest, MetadataRoundTripsAndAbsentMetadataIsStoredAsNull) {
  ArtifactRepository repo(base());
  const Uuid thread = Uuid::random();
  auto bare = make_artifact(thread, "review", "bare", testing::test_instant());
  ASSERT_TRUE(repo.create(ctx(), bare));
  // Reads the column directly, because find_by_id would report no metadata for the text null and
  // could not show what was stored.
  EXPECT_EQ(query_value<std::string>("SELECT metadata FROM artifacts WHERE id = ?", bare.id.to_string()), "null");

  auto got = repo.find_by_id(ctx(), bare.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->metadata);
  EXPECT_EQ(got->created_at, bare.created_at);
  EXPECT_EQ(got->path, "");
  // The empty path and content and the absent metadata must be left out of the JSON altogether,
  // not written as empty values.
  const Json j = model::to_json(*got);
  EXPECT_FALSE(j.contains("metadata"));
  EXPECT_FALSE(j.contains("path"));
  EXPECT_FALSE(j.contains("content"));

  auto full = make_artifact(thread, "doc", "full", testing::test_instant());
  full.path = "docs/a.md";
  full.content = "# A";
  full.metadata = Json{{"score", 7}, {"tags", {"x", "y"}}};
  ASSERT_TRUE(repo.create(ctx(), full));
  got = repo.find_by_id(ctx(), full.id);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->metadata);
  EXPECT_EQ(*got->metadata, *full.metadata);
  EXPECT_EQ(got->path, "docs/a.md");
  EXPECT_EQ(got->content, "# A");

  // Stored metadata that is not an object reads as none.
  exec("UPDATE artifacts SET metadata = '[1,2]' WHERE id = ?", full.id.to_string());
  got = repo.find_by_id(ctx(), full.id);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->metadata);
}

TEST_P(ArtifactRepoTest, ReviewsAreTheExactTypeReviewNewestFirst) {
  ArtifactRepository artifacts(base());
  ReviewRepository reviews(artifacts);
  const Uuid thread = Uuid::random();
  const auto t0 = testing::test_instant();
  // Inserted oldest first, so the expected order can't come from insertion order. "Review" with a
  // capital tests that the type is compared exactly, and the last artifact, newest of all, belongs
  // to another thread and must not appear.
  for (const auto& a : {make_artifact(thread, "review", "r1", t0), make_artifact(thread, "Review", "capital", t0 + 1s),
                        make_artifact(thread, "doc", "doc", t0 + 2s), make_artifact(thread, "review", "r2", t0 + 3s),
                        make_artifact(Uuid::random(), "review", "other", t0 + 4s)}) {
    ASSERT_TRUE(artifacts.create(ctx(), a));
  }
  auto all = artifacts.find_by_thread_id(ctx(), thread);
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> names;
  for (const auto& a : *all) names.push_back(a.name);
  // By time: r2 at 3 s, doc at 2 s, capital at 1 s, r1 at 0 s.
  EXPECT_THAT(names, ElementsAre("r2", "doc", "capital", "r1"));

  auto got = reviews.find_by_thread_id(ctx(), thread);
  ASSERT_TRUE(got) << got.error().message();
  names.clear();
  for (const auto& a : *got) names.push_back(a.name);
  EXPECT_THAT(names, ElementsAre("r2", "r1"));
}

// GoogleTest runs a TEST_P body only for the parameters its suite is instantiated with.
ORBANA_REPO_TEST_SUITE(ArtifactRepoTest);

}  // namespace
}  // namespace orbana::repo
