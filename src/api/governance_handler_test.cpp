/*
 * Runs the governance routes over a real digest in a temporary folder and checks both the answers
 * and the file on disk. serve() builds digest, handler and server afresh, so calling it again in a
 * test acts as a restart that reads the file anew. call() checks the status code and returns the
 * parsed body, and file_text() gives the stored bytes.
 */
#include "api/governance_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "http/test_http.h"
#include "repo/test_repo_fixture.h"
#include "service/agent/governance_digest.h"

namespace orbana::api {
namespace {

namespace fs = std::filesystem;

class GovernanceHandlerTest : public ::testing::Test {
 protected:
  // The folder is only named here, not created; the digest has to cope with its absence.
  void SetUp() override { configs_ = dir_.path() / "configs"; }

  // Serves the routes over a digest on configs_, or over the built-in text
  // only; a second call is a restart.
  void serve(bool over_folder = true) {
    // Torn down from the outside in: the routes point at the handler, and the handler holds a
    // reference to the digest that is replaced next.
    server_.reset();
    handler_.reset();
    digest_ = over_folder ? std::make_unique<agent::GovernanceDigest>(configs_.string(), log_, Clock::system())
                          : std::make_unique<agent::GovernanceDigest>();
    handler_ = std::make_unique<GovernanceHandler>(*digest_);
    server_ = std::make_unique<http::testing::TestServer>();
    auto api = server_->router().group("/api/v1");
    handler_->register_routes(api);
    // A fatal assertion only leaves serve() itself, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    ASSERT_TRUE(server_->router().status());
    server_->start();
  }

  Json call(const std::string& method, const std::string& path, int want_status, std::string body = {}) {
    auto r = server_->call(method, "/api/v1/governance" + path, std::move(body));
    EXPECT_EQ(r.status, want_status) << method << " " << path << ": " << r.body;
    // With exceptions turned off, text that is not JSON gives a discarded value, which the next
    // check reports along with the body.
    auto j = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }
  std::string file_text() {
    // Binary mode keeps line ends as stored, so the comparison is byte for byte.
    std::ifstream in(configs_ / std::string(agent::kGovernanceDigestFileName), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  repo::testing::TempDir dir_{"orbana-governance"};
  fs::path configs_;
  log::Logger log_{log::Level::Fatal, {}, nullptr};
  std::unique_ptr<agent::GovernanceDigest> digest_;
  std::unique_ptr<GovernanceHandler> handler_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(GovernanceHandlerTest, UpdatesRoundTripThroughTheFile) {
  ASSERT_NO_FATAL_FAILURE(serve());
  Json got = call("GET", "/digest", 200);
  EXPECT_EQ(got["content"], std::string(agent::kGovernanceDigest));
  // Tied to the built-in text: an edit there that changes its token count must change this number
  // too.
  EXPECT_EQ(got["status"]["tokens"], 137);
  // The source is config_file although no file has been written yet; a configured folder is
  // enough.
  EXPECT_EQ(got["status"]["source"], "config_file");

  // Text beyond ASCII shows that bytes are counted, not characters: these 22 characters are 36
  // bytes in UTF-8, which gives 36 / 4 = 9 tokens.
  const std::string text = "## 规则\n完成后 @reviewer 复查";
  // The member "extra" is unknown to the binding and must not cause a refusal.
  const Json updated = call("PUT", "/digest", 200, dump_json(Json{{"content", text}, {"extra", 1}}));
  EXPECT_EQ(updated["message"], "Governance digest updated successfully");
  EXPECT_EQ(updated["status"]["contentLength"], text.size());
  EXPECT_EQ(updated["status"]["tokens"], text.size() / 4);
  EXPECT_EQ(updated["status"]["source"], "config_file");
  EXPECT_EQ(file_text(), text);
  EXPECT_EQ(call("GET", "/digest", 200)["content"], text);
  // The status route answers the bare status object.
  EXPECT_EQ(call("GET", "/digest/status", 200), updated["status"]);

  // An empty text in use: the built-in one is answered, the status says 0.
  std::ofstream(configs_ / std::string(agent::kGovernanceDigestFileName), std::ios::trunc).flush();
  ASSERT_NO_FATAL_FAILURE(serve());
  got = call("GET", "/digest", 200);
  EXPECT_EQ(got["content"], std::string(agent::kGovernanceDigest));
  EXPECT_EQ(got["status"]["contentLength"], 0);
}

TEST_F(GovernanceHandlerTest, RefusalsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(serve());
  for (const std::string body : {"", "not json", "{}", R"({"content":""})", R"({"content":5})"}) {
    EXPECT_EQ(call("PUT", "/digest", 400, body), Json({{"error", "content is required"}})) << body;
  }
  // 2004 / 4 is 501 tokens, one over the limit. 2003 / 4 rounds down to 500, so the update further
  // down is the longest ASCII text that passes.
  EXPECT_EQ(call("PUT", "/digest", 400, dump_json(Json{{"content", std::string(2004, 'x')}})),
            Json({{"error", "content exceeds 500 tokens limit"}}));
  EXPECT_EQ(call("GET", "/digest", 200)["content"], std::string(agent::kGovernanceDigest));
  EXPECT_FALSE(fs::exists(configs_ / std::string(agent::kGovernanceDigestFileName)));
  call("PUT", "/digest", 200, dump_json(Json{{"content", std::string(2003, 'x')}}));

  // A file that cannot be written is the server's failure, and the text in
  // use stays the one written last.
  fs::remove_all(configs_);
  // A plain file in the folder's place makes the write fail even for a user whom file permissions
  // would not stop.
  std::ofstream(configs_) << "a file where the folder should be";
  const Json failed = call("PUT", "/digest", 500, R"({"content":"not written"})");
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
  EXPECT_EQ(call("GET", "/digest", 200)["content"], std::string(2003, 'x'));
}

TEST_F(GovernanceHandlerTest, WithoutAFolderTheBuiltInTextIsServed) {
  // A digest built without a folder reports itself as not initialized but still has a text to
  // serve.
  ASSERT_NO_FATAL_FAILURE(serve(false));
  const Json status = call("GET", "/digest/status", 200);
  EXPECT_EQ(status["initialized"], false);
  EXPECT_EQ(status["source"], "default");
  EXPECT_EQ(call("GET", "/digest", 200)["content"], std::string(agent::kGovernanceDigest));
}

}  // namespace
}  // namespace orbana::api
