/*
 * Sends requests through the /workflows routes and checks status codes, JSON bodies and exact
 * error texts. The fixture builds repository, service and handler on the test database and
 * registers the routes. One test follows a template through create, update and reads; the other
 * walks through refused deletes and default changes until each is lifted. Both rely on a seeded
 * template that starts out as the default, and take ids from create responses for later paths.
 */
#include "api/workflow_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/test_api_fixture.h"
#include "repo/project_repository.h"
#include "repo/workflow_template_repository.h"

namespace orbana::api {
namespace {

using testing::kSeedTeam;
using testing::kUnknownId;

class WorkflowHandlerTest : public testing::ApiTest {
 protected:
  void mount(http::RouteGroup& api) override {
    workflows_ = std::make_unique<repo::WorkflowTemplateRepository>(base());
    service_ = std::make_unique<workflow::Service>(*workflows_);
    handler_ = std::make_unique<WorkflowHandler>(*service_);
    handler_->register_routes(api);
  }
  // The handler must outlive the router, so the base teardown runs before it is released. The rest
  // go in reverse order of creation, each user before what it was built on.
  void TearDown() override {
    ApiTest::TearDown();
    handler_.reset();
    service_.reset();
    workflows_.reset();
  }

  std::unique_ptr<repo::WorkflowTemplateRepository> workflows_;
  std::unique_ptr<workflow::Service> service_;
  std::unique_ptr<WorkflowHandler> handler_;
};

TEST_P(WorkflowHandlerTest, CreateUpdateAndReadTemplates) {
  EXPECT_EQ(error_of("POST", "/workflows", 400, R"({"description":"d"})"),
            "Key: 'CreateWorkflowTemplateRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag");
  EXPECT_FALSE(error_of("POST", "/workflows", 400, R"({"name":"x","transitions":[1]})").empty());

  const Json created = call("POST", "/workflows", 201, R"({"name":"Web team","agentIds":["a","b"],
      "transitions":[{"fromAgentId":"a","toAgentId":"b","type":"handoff","waitFor":[]},{"toAgentId":"a"}],
      "basedOn":"x"})");
  EXPECT_EQ(created["agentIds"], Json::parse(R"(["a","b"])"));
  EXPECT_EQ(created["checkpoints"], nullptr);  // left out: the JSON null
  // Strings left out come back as "", but waitFor keeps the difference between an empty array that
  // was sent and a field that was not: [] against null.
  EXPECT_EQ(created["transitions"], Json::parse(R"([
      {"fromAgentId":"a","toAgentId":"b","type":"handoff","triggerHint":"","waitFor":[]},
      {"fromAgentId":"","toAgentId":"a","type":"","triggerHint":"","waitFor":null}])"));
  EXPECT_EQ(created["isSystem"], false);
  const std::string id = created["id"];

  // Empty values are not treated alike: the empty name keeps "Web team", while the empty agentIds
  // replaces ["a","b"].
  const Json updated = call("PUT", "/workflows/" + id, 200, R"({"name":"","agentIds":[],"routableTeams":["t"]})");
  EXPECT_EQ(updated["name"], "Web team");
  EXPECT_EQ(updated["agentIds"], Json::array());
  EXPECT_EQ(updated["routableTeams"], Json::parse(R"(["t"])"));
  EXPECT_EQ(call("GET", "/workflows/" + id, 200)["routableTeams"], Json::parse(R"(["t"])"));

  const Json list = call("GET", "/workflows", 200);
  // The new template plus the seeded one.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id);  // newest first

  EXPECT_EQ(error_of("GET", "/workflows/" + std::string(kUnknownId), 404), "workflow template not found");
  // rfind with position 0 can match only at the start, so 0 means the text begins with this
  // prefix; whatever follows is left open.
  EXPECT_EQ(error_of("PUT", "/workflows/" + std::string(kUnknownId), 500, "{}").rfind(
                "failed to find workflow template: ", 0),
            0u);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/workflows/x"}, {"PUT", "/workflows/x"}, {"DELETE", "/workflows/x"}, {"PUT", "/workflows/x/default"}}) {
    EXPECT_EQ(error_of(method, path, 400, "{}"), "invalid id") << method << " " << path;
  }
}

TEST_P(WorkflowHandlerTest, DeleteAndDefaultAnswerTheirRefusals) {
  const std::string a = call("POST", "/workflows", 201, R"({"name":"A"})")["id"];
  const std::string b = call("POST", "/workflows", 201, R"({"name":"B"})")["id"];

  // While the seeded team is the default, that refusal wins with a 400. Once A takes over below,
  // the same delete fails with a 500 for being a system template.
  EXPECT_EQ(error_of("DELETE", "/workflows/" + std::string(kSeedTeam), 400),
            "该工作流是系统默认工作流，请先设置其他工作流为默认");
  EXPECT_EQ(error_of("PUT", "/workflows/" + std::string(kUnknownId) + "/default", 500),
            "workflow template not found: " + std::string(kUnknownId));
  // The failed switch to an unknown id must not have cleared the old default.
  EXPECT_EQ(call("GET", "/workflows/" + std::string(kSeedTeam), 200)["isDefault"], true);

  const Json chosen = call("PUT", "/workflows/" + a + "/default", 200);
  EXPECT_EQ(chosen["id"], a);
  EXPECT_EQ(chosen["isDefault"], true);
  // The seeded team is a system template and no longer the default.
  EXPECT_EQ(error_of("DELETE", "/workflows/" + std::string(kSeedTeam), 500),
            "cannot delete system template or template not found");

  repo::ProjectRepository projects(base());
  // Two projects are bound to B, which gives the 2 in the refusal below.
  for (int i = 0; i < 2; ++i) {
    model::Project p;
    p.id = Uuid::random();
    p.name = "p";
    p.type = "service";
    p.mode = "new";
    p.status = "draft";
    p.workflow_template_id = *Uuid::parse(b);
    ASSERT_TRUE(projects.create(ctx(), p));
  }
  EXPECT_EQ(error_of("DELETE", "/workflows/" + b, 400), "该工作流已被 2 个项目绑定，无法删除");
  EXPECT_EQ(error_of("DELETE", "/workflows/" + std::string(kUnknownId), 500).rfind(
                "failed to find workflow template: ", 0),
            0u);

  // With no project bound any more, the same delete of B succeeds.
  exec("UPDATE projects SET workflow_template_id = NULL");
  auto r = raw("DELETE", "/workflows/" + b);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(error_of("GET", "/workflows/" + b, 404), "workflow template not found");
}

ORBANA_API_SQLITE_TEST_SUITE(WorkflowHandlerTest);

}  // namespace
}  // namespace orbana::api
