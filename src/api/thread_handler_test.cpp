/*
 * Drives the /threads routes end to end: requests go through the mounted handler into real
 * services and repositories on a test database, and the tests compare status codes, exact error
 * texts and stored rows. The fixture builds the whole chain in mount and offers helpers that
 * insert a project or a team directly through the repositories. Within a test the steps share one
 * database, so later checks lean on what earlier calls stored.
 */
#include "api/thread_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/test_api_fixture.h"
#include "repo/message_repository.h"
#include "repo/project_repository.h"
#include "repo/thread_repository.h"
#include "repo/workflow_template_repository.h"

namespace orbana::api {
namespace {

using testing::kSeedTeam;
using testing::kUnknownId;

class ThreadHandlerTest : public testing::ApiTest {
 protected:
  // Builds from the bottom up: repositories, then the services made from them, then the handler,
  // which keeps references to both services. The routes capture the handler's address, so it has
  // to stay in its unique_ptr until the base fixture has been torn down.
  void mount(http::RouteGroup& api) override {
    threads_ = std::make_unique<repo::ThreadRepository>(base());
    projects_ = std::make_unique<repo::ProjectRepository>(base());
    workflows_ = std::make_unique<repo::WorkflowTemplateRepository>(base());
    service_ = std::make_unique<thread::Service>(*threads_, *projects_, *workflows_);
    removal_ = std::make_unique<thread::Removal>(thread::Removal::Deps{.threads = *threads_, .projects = *projects_});
    handler_ = std::make_unique<ThreadHandler>(*service_, *removal_);
    handler_->register_routes(api);
  }
  void TearDown() override {
    // The base goes first, while the handler its routes point to still exists. The rest is then
    // released in the reverse of the order in mount, so nothing outlives what it refers to.
    ApiTest::TearDown();
    handler_.reset();
    removal_.reset();
    service_.reset();
    workflows_.reset();
    projects_.reset();
    threads_.reset();
  }

  // Inserts the project through the repository, as this fixture mounts only the thread routes.
  // Returns the id as text, ready to be put in a path.
  std::string add_project() {
    model::Project p;
    p.id = Uuid::random();
    p.name = "p";
    p.type = "service";
    p.mode = "new";
    p.status = "draft";
    EXPECT_TRUE(projects_->create(ctx(), p));
    return p.id.to_string();
  }
  std::string add_team() {
    model::WorkflowTemplate t;
    t.id = Uuid::random();
    t.name = "team";
    EXPECT_TRUE(workflows_->create(ctx(), t));
    return t.id.to_string();
  }

  std::unique_ptr<repo::ThreadRepository> threads_;
  std::unique_ptr<repo::ProjectRepository> projects_;
  std::unique_ptr<repo::WorkflowTemplateRepository> workflows_;
  std::unique_ptr<thread::Service> service_;
  std::unique_ptr<thread::Removal> removal_;
  std::unique_ptr<ThreadHandler> handler_;
};

TEST_P(ThreadHandlerTest, CreateNamesUnnamedThreadsAndNeverRefusesTheBody) {
  const std::string project = add_project();
  const std::string team = add_team();
  struct Case {
    std::string body;
    std::string name;
    // A view into the local string above or the seed constant, both of which outlive the table.
    std::string_view team;
  };
  const Case cases[] = {
      {"", "新任务", kSeedTeam},
      {"{}", "新任务", kSeedTeam},
      {R"({"name":""})", "新任务", kSeedTeam},
      {R"({"name":"Login page"})", "Login page", kSeedTeam},
      {R"({"name":"Login page","workflowTemplateId":")" + team + "\"}", "Login page", team},
      // Not bindable: the name falls back, the readable team is kept.
      {R"({"name":5,"workflowTemplateId":")" + team + "\"}", "新任务", team},
      {R"({"name":"x","workflowTemplateId":"nope"})", "新任务", kSeedTeam},
      {"not json", "新任务", kSeedTeam},
  };
  for (const auto& c : cases) {
    // Every body, even "not json", must give 201. A new thread also starts as "idle" in phase
    // "requirement", whatever the body says.
    const Json t = call("POST", "/threads/project/" + project, 201, c.body);
    EXPECT_EQ(t["name"], c.name) << c.body;
    EXPECT_EQ(t["workflowTemplateId"], c.team) << c.body;
    EXPECT_EQ(t["status"], "idle") << c.body;
    EXPECT_EQ(t["currentPhase"], "requirement") << c.body;
  }
  const Json list = call("GET", "/threads/project/" + project, 200);
  // Eight accepted bodies must have stored eight threads. This has to run before the refused
  // creates below, and the count is an ASSERT as the remaining checks build on it.
  ASSERT_EQ(list.size(), std::size(cases));

  // Lenient reading stops at the id's form: a well-formed id of no known team is kept and then
  // refused by the service.
  EXPECT_EQ(error_of("POST", "/threads/project/" + project, 500,
                     R"({"workflowTemplateId":")" + std::string(kUnknownId) + "\"}"),
            "指定的工作流团队不存在");
  // With no default template left, a create that names no team has nothing to fall back on and
  // fails. The cases above needed the seeded default, so this step must stay after them.
  exec("UPDATE workflow_templates SET is_default = 0");
  EXPECT_EQ(error_of("POST", "/threads/project/" + project, 500), "请先在项目设置中绑定工作流，或设置系统默认工作流");
  EXPECT_EQ(error_of("POST", "/threads/project/nope", 400), "invalid project id");
  EXPECT_EQ(error_of("GET", "/threads/project/nope", 400), "invalid project id");
  EXPECT_EQ(call("GET", "/threads/project/" + add_project(), 200), Json::array());
}

// Takes one thread through its changes in order: status and phase are set and read back, then the
// team is unbound, bound to a new one and refused an unknown one.
TEST_P(ThreadHandlerTest, StatusPhaseAndTeamChanges) {
  const std::string project = add_project();
  const std::string id = call("POST", "/threads/project/" + project, 201, R"({"name":"T"})")["id"];

  auto r = raw("PUT", "/threads/" + id + "/status", R"({"status":"archived"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty()) << r.body;
  r = raw("PUT", "/threads/" + id + "/phase", R"({"phase":"review","agent":"reviewer"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty()) << r.body;
  Json t = call("GET", "/threads/" + id, 200);
  EXPECT_EQ(t["status"], "archived");
  EXPECT_EQ(t["currentPhase"], "review");
  EXPECT_EQ(t["currentAgent"], "reviewer");

  // The names in the message come from the binding, not from the JSON key: "Status", though the
  // body says "status".
  EXPECT_EQ(error_of("PUT", "/threads/" + id + "/status", 400, "{}"),
            "Key: 'UpdateStatusRequest.Status' Error:Field validation for 'Status' failed on the 'required' tag");
  EXPECT_EQ(error_of("PUT", "/threads/" + id + "/phase", 400, R"({"agent":"x"})"),
            "Key: 'SetPhaseRequest.Phase' Error:Field validation for 'Phase' failed on the 'required' tag");

  // An update without a team unbinds the thread.
  t = call("PUT", "/threads/" + id, 200, "{}");
  EXPECT_FALSE(t.contains("workflowTemplateId")) << t;
  const std::string team = add_team();
  EXPECT_EQ(call("PUT", "/threads/" + id, 200, R"({"workflowTemplateId":")" + team + "\"}")["workflowTemplateId"],
            team);
  // A 500 and not a 404: the service does not report an unknown team as NotFound, which
  // reply_thread_error would turn into "thread not found".
  EXPECT_EQ(error_of("PUT", "/threads/" + id, 500, R"({"workflowTemplateId":")" + std::string(kUnknownId) + "\"}"),
            "指定的工作流团队不存在");
  // Unlike create, update refuses a template id of the wrong type.
  EXPECT_FALSE(error_of("PUT", "/threads/" + id, 400, R"({"workflowTemplateId":7})").empty());

  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/threads/x"}, {"PUT", "/threads/x"}, {"DELETE", "/threads/x"},
           {"PUT", "/threads/x/status"}, {"PUT", "/threads/x/phase"}}) {
    // The id is checked before the body. The status and phase routes would refuse {} for its
    // missing field, yet the answer is about the id.
    EXPECT_EQ(error_of(method, path, 400, "{}"), "invalid id") << method << " " << path;
  }
}

// A thread or project that does not exist is answered 404 and nothing is
// stored.
TEST_P(ThreadHandlerTest, MissingThreadsAndProjects) {
  const std::string project = add_project();
  const std::string id = call("POST", "/threads/project/" + project, 201, R"({"name":"T"})")["id"];
  const std::string unknown(kUnknownId);
  struct Case {
    const char* method;
    std::string path;
    std::string body;
  };
  // The team in the last row exists, so the thread is the only thing missing there. The "bogus"
  // row shows that an odd status text does not change the answer.
  const Case cases[] = {
      {"PUT", "/threads/" + unknown + "/status", R"({"status":"archived"})"},
      {"PUT", "/threads/" + unknown + "/status", R"({"status":"bogus"})"},
      {"PUT", "/threads/" + unknown + "/phase", R"({"phase":"review"})"},
      {"PUT", "/threads/" + unknown, "{}"},
      {"PUT", "/threads/" + unknown, R"({"workflowTemplateId":")" + add_team() + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    EXPECT_EQ(error_of(c.method, c.path, 404, c.body), "thread not found");
  }
  EXPECT_EQ(error_of("POST", "/threads/project/" + unknown, 404, R"({"name":"lost"})"), "project not found");
  // The one row is the thread created at the top; the refused create for the unknown project left
  // none behind.
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM threads"), 1);
  // The refused changes must not have reached the thread that does exist.
  const Json t = call("GET", "/threads/" + id, 200);
  EXPECT_EQ(t["status"], "idle");
  EXPECT_EQ(t["currentPhase"], "requirement");
}

// A thread's status is any text its caller files it under, stored and read
// back as given.
TEST_P(ThreadHandlerTest, AThreadTakesAnyStatusText) {
  const std::string id = call("POST", "/threads/project/" + add_project(), 201, R"({"name":"T"})")["id"];
  // "IDLE" and the closing "idle" would read back alike if the text were folded to one case.
  for (const char* status : {"bogus", "IDLE", "in review", "待验收", "idle"}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(raw("PUT", "/threads/" + id + "/status", dump_json(Json{{"status", status}})).status, 200);
    EXPECT_EQ(call("GET", "/threads/" + id, 200)["status"], status);
  }
}

TEST_P(ThreadHandlerTest, DeleteRemovesTheThreadWithItsMessages) {
  const std::string id = call("POST", "/threads/project/" + add_project(), 201)["id"];
  // The message is written through its own repository, since no route mounted here stores one.
  repo::MessageRepository messages(base());
  model::Message m;
  m.thread_id = *Uuid::parse(id);
  m.role = model::MessageRole::User;
  m.content = "hello";
  m.message_type = "text";
  ASSERT_TRUE(messages.create(ctx(), m));

  EXPECT_EQ(raw("DELETE", "/threads/" + id).status, 204);
  EXPECT_EQ(error_of("GET", "/threads/" + id, 404), "thread not found");
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM messages WHERE thread_id = ?", id), 0);
  EXPECT_EQ(raw("DELETE", "/threads/" + std::string(kUnknownId)).status, 204);

  // Without the table the message delete must fail. The thread is already gone by now, so the 500
  // also shows that messages are deleted without looking for the thread first.
  exec("DROP TABLE messages");
  // rfind with position 0 tests for a prefix, which leaves the database's own wording after the
  // colon open.
  EXPECT_EQ(error_of("DELETE", "/threads/" + id, 500).rfind("failed to delete thread messages: ", 0), 0u);
}

ORBANA_API_SQLITE_TEST_SUITE(ThreadHandlerTest);

}  // namespace
}  // namespace orbana::api
