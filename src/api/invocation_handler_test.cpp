#include "api/invocation_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "api/test_routes.h"

namespace orbana::api {
namespace {

using agent::testing::emit;
using agent::testing::wait_cancel;
using testing::RoutesTest;

using testing::kUnknownId;

class InvocationRoutes : public RoutesTest {
 protected:
  std::string invocations() const { return "/threads/" + thread_id_.to_string() + "/invocations"; }
};

TEST_P(InvocationRoutes, SpawnListReadAndCancel) {
  EXPECT_EQ(call("GET", "/invocations/running", 200), Json::parse(R"({"instances":[]})"));
  EXPECT_EQ(call("GET", invocations(), 200), Json::array());

  EXPECT_EQ(call("POST", invocations(), 400, Json{{"role", "developer"}})["error"],
            "Key: 'SpawnRequest.Input' Error:Field validation for 'Input' failed on the 'required' tag");
  EXPECT_EQ(call("POST", invocations(), 400, Json{{"role", "developer"}, {"input", "x"}, {"configId", "abc"}}),
            error("invalid config_id"));
  const Json unknown = call("POST", invocations(), 500,
                            Json{{"role", "developer"}, {"input", "x"}, {"configId", std::string(kUnknownId)}});
  EXPECT_EQ(unknown["error"].get<std::string>().rfind("failed to get agent config: ", 0), 0u) << unknown;
  EXPECT_EQ(call("POST", invocations(), 500, Json{{"role", "nobody"}, {"input", "x"}})["error"],
            "failed to get default agent config: agent config not found");

  // No configuration given: the role's default one runs.
  script_->push({emit(agent::ChunkKind::Text, "working"), wait_cancel()});
  const Json inv = call("POST", invocations(), 201, Json{{"role", "developer"}, {"input", "do it"}});
  EXPECT_EQ(inv["status"], "pending");
  EXPECT_EQ(inv["agentConfigId"], config_->id.to_string());
  const std::string id = inv["id"];
  ASSERT_TRUE(agent::testing::eventually([&] { return script_->running.load() == 1; }));

  const Json running = call("GET", "/invocations/running", 200);
  ASSERT_EQ(running["instances"].size(), 1u);
  EXPECT_EQ(running["instances"][0]["invocationId"], id);
  EXPECT_EQ(running["instances"][0]["agentName"], "Dev");
  EXPECT_EQ(call("GET", invocations(), 200)[0]["id"], id);
  EXPECT_EQ(call("GET", "/invocations/" + id, 200)["input"], "do it");

  EXPECT_EQ(call("POST", "/invocations/" + id + "/cancel", 200), Json::parse(R"({"next":null})"));
  ASSERT_TRUE(finished(*Uuid::parse(id)));
  EXPECT_EQ(call("GET", "/invocations/" + id, 200)["status"], "cancelled");
  // Cancelling an ended run changes nothing and is fine.
  EXPECT_EQ(call("POST", "/invocations/" + id + "/cancel", 200), Json::parse(R"({"next":null})"));
  EXPECT_EQ(call("GET", "/invocations/running", 200), Json::parse(R"({"instances":[]})"));
}

TEST_P(InvocationRoutes, BadAndUnknownIds) {
  struct Case {
    const char* method;
    std::string path;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"GET", "/invocations/nope", 400, "invalid id"},
      {"POST", "/invocations/nope/cancel", 400, "invalid id"},
      {"GET", "/threads/nope/invocations", 400, "invalid thread id"},
      {"POST", "/threads/nope/invocations", 400, "invalid thread id"},
      {"GET", "/invocations/" + std::string(kUnknownId), 404, "invocation not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.path, c.status, "{}"), error(c.error)) << c.method << " " << c.path;
  }
  const Json cancel = call("POST", "/invocations/" + std::string(kUnknownId) + "/cancel", 500);
  EXPECT_EQ(cancel["error"].get<std::string>().rfind("failed to find invocation: ", 0), 0u) << cancel;
}

ORBANA_ENGINE_TEST_SUITE(InvocationRoutes);

}  // namespace
}  // namespace orbana::api
