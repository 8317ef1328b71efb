#pragma once
// For the handler tests: a migrated database (repo/test_repo_fixture.h)
// and the real router over loopback, with a call helper that checks the
// status and reads the JSON answer.
//
//   class ThingHandlerTest : public api::testing::ApiTest {
//     void mount(http::RouteGroup& api) override { handler_->register_routes(api); }
//   };

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "http/test_http.h"
#include "repo/test_repo_fixture.h"

namespace orbana::api::testing {

inline constexpr std::string_view kUnknownId = "0b6f3b8e-7d3c-4a55-9a0e-5f1c2d3e4f50";
// The default team the schema seeds.
inline constexpr std::string_view kSeedTeam = "00000000-0000-4000-8000-000000000201";

// Writes `text` to `p`, making its folders first.
inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The answer's JSON after checking its status; Json() for an empty body.
inline Json answer_json(const http::ClientResponse& r, const std::string& method, const std::string& path,
                        int want_status) {
  EXPECT_EQ(r.status, want_status) << method << " " << path << ": " << r.body;
  if (r.body.empty()) return Json();
  auto j = Json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

class ApiTest : public repo::testing::RepoTest {
 protected:
  // Builds the handlers over base() and mounts them on /api/v1.
  virtual void mount(http::RouteGroup& api) = 0;

  void SetUp() override {
    RepoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = std::make_unique<http::testing::TestServer>();
    auto api = server_->router().group("/api/v1");
    mount(api);
    ASSERT_TRUE(server_->router().status()) << server_->router().status().error().message();
    server_->start();
  }
  // Subclasses reset their handlers after calling this: the server goes
  // first, so no request is still running on them.
  void TearDown() override {
    server_.reset();
    RepoTest::TearDown();
  }

  http::ClientResponse raw(const std::string& method, const std::string& path, std::string body = {},
                           http::Headers headers = {}) {
    return server_->call(method, "/api/v1" + path, std::move(body), std::move(headers));
  }

  // The answer's JSON; Json() for an empty body.
  Json call(const std::string& method, const std::string& path, int want_status, std::string body = {}) {
    return answer_json(raw(method, path, std::move(body)), method, path, want_status);
  }

  // {"error": text}, checked to be the only key.
  std::string error_of(const std::string& method, const std::string& path, int want_status, std::string body = {}) {
    const Json j = call(method, path, want_status, std::move(body));
    EXPECT_TRUE(j.is_object() && j.size() == 1 && j.contains("error") && j["error"].is_string())
        << method << " " << path << ": " << j;
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }

  std::unique_ptr<http::testing::TestServer> server_;
};

}  // namespace orbana::api::testing

// The handlers whose SQL is the repositories' own run on SQLite; the MySQL
// side of those repositories is tested with them.
#define ORBANA_API_SQLITE_TEST_SUITE(suite)                                        \
  INSTANTIATE_TEST_SUITE_P(Db, suite, ::testing::Values("sqlite"),                 \
                           [](const ::testing::TestParamInfo<std::string>& info) { \
                             return info.param;                                    \
                           })
