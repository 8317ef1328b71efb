/*
 * Exercises the invocation routes against an engine whose agent output is scripted. A script
 * pushed before the spawn decides what the run emits, and wait_cancel keeps the run open until it
 * is cancelled. Runs go on beside the test, so it polls with eventually or finished before it
 * checks a state the run has to reach. The thread, configuration, script and repositories come
 * from the fixture; the last test writes its rows straight to the repositories and starts no run.
 */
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
  // Listing and spawning share this path and differ only in the method.
  std::string invocations() const { return "/threads/" + thread_id_.to_string() + "/invocations"; }
};

TEST_P(InvocationRoutes, SpawnListReadAndCancel) {
  EXPECT_EQ(call("GET", "/invocations/running", 200), Json::parse(R"({"instances":[]})"));
  EXPECT_EQ(call("GET", invocations(), 200), Json::array());

  // The error names the binding's field, 'Input', not the JSON key "input".
  EXPECT_EQ(call("POST", invocations(), 400, Json{{"role", "developer"}})["error"],
            "Key: 'SpawnRequest.Input' Error:Field validation for 'Input' failed on the 'required' tag");
  // The body binds, since configId is plain text there; "abc" fails only when the handler parses
  // it as an id.
  EXPECT_EQ(call("POST", invocations(), 400, Json{{"role", "developer"}, {"input", "x"}, {"configId", "abc"}}),
            error("invalid config_id"));
  // A well-formed but unknown id gets past the handler and fails in the engine, hence 500 where
  // "abc" gave 400.
  const Json unknown = call("POST", invocations(), 500,
                            Json{{"role", "developer"}, {"input", "x"}, {"configId", std::string(kUnknownId)}});
  EXPECT_EQ(unknown["error"].get<std::string>().rfind("failed to get agent config: ", 0), 0u) << unknown;
  EXPECT_EQ(call("POST", invocations(), 500, Json{{"role", "nobody"}, {"input", "x"}})["error"],
            "failed to get default agent config: agent config not found");

  // No configuration given: the role's default one runs.
  script_->push({emit(agent::ChunkKind::Text, "working"), wait_cancel()});
  const Json inv = call("POST", invocations(), 201, Json{{"role", "developer"}, {"input", "do it"}});
  EXPECT_EQ(inv["status"], "pending");
  // The request named only a role, so this id shows which configuration the engine chose for it.
  EXPECT_EQ(inv["agentConfigId"], config_->id.to_string());
  const std::string id = inv["id"];
  // The spawn answers while the run is still "pending"; without this wait the running list below
  // could be read too early.
  ASSERT_TRUE(agent::testing::eventually([&] { return script_->running.load() == 1; }));

  const Json running = call("GET", "/invocations/running", 200);
  // Exactly one instance also shows that none of the refused posts above left a run behind.
  ASSERT_EQ(running["instances"].size(), 1u);
  EXPECT_EQ(running["instances"][0]["invocationId"], id);
  EXPECT_EQ(running["instances"][0]["agentName"], "Dev");
  EXPECT_EQ(call("GET", invocations(), 200)[0]["id"], id);
  EXPECT_EQ(call("GET", "/invocations/" + id, 200)["input"], "do it");

  EXPECT_EQ(call("POST", "/invocations/" + id + "/cancel", 200), Json::parse(R"({"next":null})"));
  // The cancelled status is read only after the run has ended, as the cancel request may answer
  // before that.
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
      {"GET", "/invocations/nope/blocks", 400, "invalid id"},
      {"GET", "/invocations/" + std::string(kUnknownId) + "/blocks", 404, "invocation not found"},
  };
  // Each request carries an empty object. For the spawn on a bad thread id that body lacks role
  // and input as well, yet the id error comes back, because the path is checked before the body.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.path, c.status, "{}"), error(c.error)) << c.method << " " << c.path;
  }
  // Cancelling an unknown run is 500, not 404. Only the start of its text is fixed, so it stands
  // outside the table, which compares whole errors.
  const Json cancel = call("POST", "/invocations/" + std::string(kUnknownId) + "/cancel", 500);
  EXPECT_EQ(cancel["error"].get<std::string>().rfind("failed to find invocation: ", 0), 0u) << cancel;
}

// A cancelled run keeps no reply message: its blocks are read through its
// own route, after it ended as while it ran.
TEST_P(InvocationRoutes, ARunsBlocksAreReadWithoutItsReply) {
  script_->push({emit(agent::ChunkKind::Text, "half a thought"), wait_cancel()});
  const std::string id = call("POST", invocations(), 201, Json{{"role", "developer"}, {"input", "go"}})["id"];
  const std::string blocks = "/invocations/" + id + "/blocks";
  // Polling the route itself proves that the block can be read while the run is open, and makes
  // sure it is stored before the cancel.
  ASSERT_TRUE(agent::testing::eventually([&] { return call("GET", blocks, 200)["total"] == 1; }));
  call("POST", "/invocations/" + id + "/cancel", 200);
  ASSERT_TRUE(finished(*Uuid::parse(id)));

  const Json read = call("GET", blocks, 200);
  EXPECT_EQ(read["total"], 1);
  EXPECT_EQ(read["hasMore"], false);
  ASSERT_EQ(read["blocks"].size(), 1u);
  EXPECT_EQ(read["blocks"][0]["type"], "text");
  EXPECT_EQ(read["blocks"][0]["content"], "half a thought");
}

// A run of many blocks gives its newest, in order, each text bounded as
// the thread's list bounds a run's output.
TEST_P(InvocationRoutes, ARunsBlocksAreBounded) {
  model::AgentInvocation inv;
  inv.id = Uuid::random();
  inv.thread_id = thread_id_;
  inv.agent_config_id = config_->id;
  inv.role = "developer";
  inv.status = model::InvocationStatus::Cancelled;
  ASSERT_TRUE(invocations_->create(ctx(), inv));
  std::vector<model::InvocationContentBlock> rows;
  // Ids run from text-0 to text-249 with timestamps 1000 to 1249, so a higher number is a newer
  // block.
  for (int i = 0; i < 250; ++i) {
    model::InvocationContentBlock b;
    b.id = "text-" + std::to_string(i);
    b.invocation_id = inv.id.to_string();
    b.type = "text";
    // Only the newest block is oversized, 200 KiB against the 64 KiB bound; being newest, it is in
    // every answer whatever the limit.
    b.content = i == 249 ? std::string(200 * 1024, 'x') : "block " + std::to_string(i);
    b.timestamp = 1000 + i;
    rows.push_back(std::move(b));
  }
  ASSERT_TRUE(blocks_->batch_upsert(ctx(), rows));
  const std::string path = "/invocations/" + inv.id.to_string() + "/blocks";

  struct Case {
    std::string query;
    std::size_t given;
  };
  // No limit and a limit of 0 both fall back to 200, and 9999 is capped to 200; only 5 is taken as
  // given.
  for (const Case& c : {Case{"", 200}, Case{"?limit=5", 5}, Case{"?limit=0", 200}, Case{"?limit=9999", 200}}) {
    SCOPED_TRACE(c.query);
    const Json read = call("GET", path + c.query, 200);
    EXPECT_EQ(read["total"], 250);
    EXPECT_EQ(read["hasMore"], true);
    ASSERT_EQ(read["blocks"].size(), c.given);
    // The oldest of the given blocks comes first: of 250, a limit of 5 starts at text-245 and 200
    // starts at text-50.
    EXPECT_EQ(read["blocks"][0]["id"], "text-" + std::to_string(250 - c.given));
    const std::string last = read["blocks"].back()["content"];
    EXPECT_LE(last.size(), 64u * 1024);
    // An x at both ends shows that the cut fell in the middle, keeping the head and the tail.
    EXPECT_EQ(last.front(), 'x');
    EXPECT_EQ(last.back(), 'x');
  }
}

ORBANA_ENGINE_TEST_SUITE(InvocationRoutes);

}  // namespace
}  // namespace orbana::api
