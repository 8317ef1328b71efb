/*
 * Drives the artifact routes over HTTP against a real repository, in one test that goes from an
 * empty thread through creation and reading to failures. The steps share one thread id and build
 * on each other: the list count relies on exactly two accepted posts, and the table is dropped
 * last because the routes cannot work after that.
 */
#include "api/artifact_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/test_api_fixture.h"

namespace orbana::api {
namespace {

using testing::kUnknownId;

class ArtifactHandlerTest : public testing::ApiTest {
 protected:
  void mount(http::RouteGroup& api) override {
    // The handler keeps a reference to the repository, so the repository must exist first.
    repo_ = std::make_unique<repo::ArtifactRepository>(base());
    handler_ = std::make_unique<ArtifactHandler>(*repo_);
    handler_->register_routes(api);
  }
  void TearDown() override {
    // The routes hold the handler's address and the handler refers to the repository, so after the
    // fixture's own teardown the handler goes before the repository.
    ApiTest::TearDown();
    handler_.reset();
    repo_.reset();
  }

  std::unique_ptr<repo::ArtifactRepository> repo_;
  std::unique_ptr<ArtifactHandler> handler_;
};

TEST_P(ArtifactHandlerTest, CreateListAndGet) {
  // The thread is not looked up: artifacts may come before it is read back.
  const std::string thread = std::string(kUnknownId);
  // A thread without artifacts gives an empty array, not 404.
  EXPECT_EQ(call("GET", "/threads/" + thread + "/artifacts", 200), Json::array());
  EXPECT_EQ(error_of("POST", "/threads/" + thread + "/artifacts", 400, R"({"name":"r"})"),
            "Key: 'CreateArtifactRequest.Type' Error:Field validation for 'Type' failed on the 'required' tag");
  EXPECT_FALSE(error_of("POST", "/threads/" + thread + "/artifacts", 400, R"({"type":"review","metadata":[1]})")
                   .empty());

  const Json bare = call("POST", "/threads/" + thread + "/artifacts", 201, R"({"type":"doc","name":"notes"})");
  EXPECT_EQ(bare["threadId"], thread);
  // Fields left empty are missing from the reply instead of appearing as "" or null.
  EXPECT_FALSE(bare.contains("path"));
  EXPECT_FALSE(bare.contains("content"));
  EXPECT_FALSE(bare.contains("metadata"));

  const Json review = call("POST", "/threads/" + thread + "/artifacts", 201,
                           R"({"type":"review","name":"r1","content":"P1: leak","metadata":{"z":1,"a":[true]}})");
  // Comparing the text also checks the key order: a reader that sorted keys would put "a" before
  // "z".
  EXPECT_EQ(dump_json(review["metadata"]), R"({"z":1,"a":[true]})");
  const std::string id = review["id"];
  const Json got = call("GET", "/artifacts/" + id, 200);
  EXPECT_EQ(got["content"], "P1: leak");
  EXPECT_EQ(got["metadata"], review["metadata"]);

  // An agent wrote the content: the answers carrying it never run.
  for (const std::string& path : {"/artifacts/" + id, "/threads/" + thread + "/artifacts"}) {
    const auto r = raw("GET", path);
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.headers.get("Content-Security-Policy"), "sandbox; default-src 'none'") << path;
  }

  const Json list = call("GET", "/threads/" + thread + "/artifacts", 200);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id);  // newest first

  EXPECT_EQ(error_of("GET", "/artifacts/" + std::string(kUnknownId), 404), "artifact not found");
  EXPECT_EQ(error_of("GET", "/artifacts/x", 400), "invalid id");
  EXPECT_EQ(error_of("GET", "/threads/x/artifacts", 400), "invalid thread id");
  EXPECT_EQ(error_of("POST", "/threads/x/artifacts", 400, R"({"type":"doc"})"), "invalid thread id");

  // Without the table each repository call fails, which reaches the 500 replies.
  exec("DROP TABLE artifacts");
  EXPECT_FALSE(error_of("GET", "/threads/" + thread + "/artifacts", 500).empty());
  EXPECT_FALSE(error_of("POST", "/threads/" + thread + "/artifacts", 500, R"({"type":"doc"})").empty());
}

ORBANA_API_SQLITE_TEST_SUITE(ArtifactHandlerTest);

}  // namespace
}  // namespace orbana::api
