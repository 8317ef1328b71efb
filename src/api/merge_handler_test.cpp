#include "api/merge_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/test_api_fixture.h"

namespace orbana::api {
namespace {

using testing::kUnknownId;

class MergeHandlerTest : public testing::ApiTest {
 protected:
  void mount(http::RouteGroup& api) override {
    artifacts_ = std::make_unique<repo::ArtifactRepository>(base());
    reviews_ = std::make_unique<repo::ReviewRepository>(*artifacts_);
    threads_ = std::make_unique<repo::ThreadRepository>(base());
    gatekeeper_ = std::make_unique<merge::Gatekeeper>(*reviews_, *artifacts_, *threads_);
    handler_ = std::make_unique<MergeHandler>(*gatekeeper_);
    handler_->register_routes(api);
  }
  void TearDown() override {
    ApiTest::TearDown();
    handler_.reset();
    gatekeeper_.reset();
    threads_.reset();
    reviews_.reset();
    artifacts_.reset();
  }

  std::unique_ptr<repo::ArtifactRepository> artifacts_;
  std::unique_ptr<repo::ReviewRepository> reviews_;
  std::unique_ptr<repo::ThreadRepository> threads_;
  std::unique_ptr<merge::Gatekeeper> gatekeeper_;
  std::unique_ptr<MergeHandler> handler_;
};

TEST_P(MergeHandlerTest, CheckReadsTheReviewsAndTheEchoesReadNothing) {
  const std::string thread(kUnknownId);
  EXPECT_EQ(call("GET", "/threads/" + thread + "/merge/check", 200)["decision"], "allow");

  model::Artifact review;
  review.id = Uuid::random();
  review.thread_id = *Uuid::parse(thread);
  review.type = "review";
  review.name = "r";
  review.content = "P1: SQL built from user input\nP3: naming";
  review.created_at = std::chrono::system_clock::now();
  ASSERT_TRUE(artifacts_->create(ctx(), review));
  const Json blocked = call("GET", "/threads/" + thread + "/merge/check", 200);
  EXPECT_EQ(blocked["decision"], "block");
  EXPECT_EQ(blocked["p1Issues"], 1);
  EXPECT_EQ(blocked["unresolved"].size(), 1u);

  // Whatever the check says, and for an upper-case id, the echo is fixed.
  std::string upper = thread;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(dump_json(call("POST", "/threads/" + upper + "/merge/approve", 200)),
            R"({"status":"approved","threadId":")" + thread + "\"}");
  EXPECT_EQ(dump_json(call("GET", "/threads/" + upper + "/merge/handover", 200)),
            R"({"status":"handover","threadId":")" + thread + "\"}");

  for (const auto& [method, route] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "check"}, {"POST", "approve"}, {"GET", "handover"}}) {
    EXPECT_EQ(error_of(method, "/threads/nope/merge/" + route, 400), "invalid thread id") << route;
  }
  exec("DROP TABLE artifacts");
  EXPECT_EQ(error_of("GET", "/threads/" + thread + "/merge/check", 500).rfind("failed to get reviews: ", 0), 0u);
  EXPECT_EQ(call("POST", "/threads/" + thread + "/merge/approve", 200)["status"], "approved");
}

ORBANA_API_SQLITE_TEST_SUITE(MergeHandlerTest);

}  // namespace
}  // namespace orbana::api
