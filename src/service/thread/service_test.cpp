/*
 * Tests the thread service and the removal of threads over the repositories of the RepoTest
 * fixture, not over mocks. The cases cover the choice of a team with its error texts, changes read
 * back from the store, and removal with and without a folder root. Removal is given no engine and
 * no human task service here, so its deletes of rows and folders are what gets exercised.
 */
#include "service/thread/service.h"
#include "service/thread/removal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repo/project_repository.h"
#include "repo/test_repo_fixture.h"
#include "repo/thread_repository.h"
#include "repo/workflow_template_repository.h"

namespace orbana::thread {
namespace {

using repo::testing::RepoTest;

class ThreadServiceTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the set-up would go on over a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    threads_ = std::make_unique<repo::ThreadRepository>(base());
    projects_ = std::make_unique<repo::ProjectRepository>(base());
    workflows_ = std::make_unique<repo::WorkflowTemplateRepository>(base());
    // No routing is passed, so update runs here with a null pointer and signals nobody.
    svc_ = std::make_unique<Service>(*threads_, *projects_, *workflows_);
  }

  Uuid add_template() {
    model::WorkflowTemplate t;
    t.id = Uuid::random();
    t.name = "team";
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(workflows_->create(ctx(), t));
    return t.id;
  }
  Uuid add_project(std::optional<Uuid> team) {
    model::Project p;
    p.id = Uuid::random();
    p.name = "p";
    p.type = "service";
    p.mode = "new";
    p.status = "draft";
    p.workflow_template_id = team;
    EXPECT_TRUE(projects_->create(ctx(), p));
    return p.id;
  }

  // The service keeps references to the repositories, so they are declared before it and destroyed
  // after it.
  std::unique_ptr<repo::ThreadRepository> threads_;
  std::unique_ptr<repo::ProjectRepository> projects_;
  std::unique_ptr<repo::WorkflowTemplateRepository> workflows_;
  std::unique_ptr<Service> svc_;
};

// A default exists for the whole table, so an override or binding that wrongly fell back would
// succeed and fail its case.
TEST_P(ThreadServiceTest, TeamPrecedenceNeverFallsBack) {
  const Uuid def = add_template();
  ASSERT_TRUE(workflows_->set_default(ctx(), def));
  const Uuid bound = add_template();
  const Uuid override_team = add_template();
  const Uuid gone = add_template();
  // Removed before a project is bound to it, so that project holds the id of a template that no
  // longer exists.
  ASSERT_TRUE(workflows_->remove(ctx(), gone));

  const Uuid with_binding = add_project(bound);
  const Uuid broken_binding = add_project(gone);
  const Uuid unbound = add_project(std::nullopt);

  struct Case {
    std::string name;
    Uuid project;
    std::optional<Uuid> override_id;
    Uuid team;          // expected binding when it succeeds
    std::string error;  // else the error
  };
  // The failing overrides use the project with a good binding: falling back would give that team
  // instead of the error.
  const std::vector<Case> cases = {
      {"override wins", with_binding, override_team, override_team, ""},
      {"project binding", with_binding, std::nullopt, bound, ""},
      {"default", unbound, std::nullopt, def, ""},
      {"missing override", with_binding, Uuid::random(), {}, "指定的工作流团队不存在"},
      {"nil override is looked up", with_binding, Uuid::nil(), {}, "指定的工作流团队不存在"},
      {"deleted binding", broken_binding, std::nullopt, {}, "项目绑定的工作流不存在，请重新配置"},
  };
  for (const auto& c : cases) {
    // All cases share the same assertions, so the name tells which one failed.
    SCOPED_TRACE(c.name);
    auto t = svc_->create(ctx(), c.project, "t", c.override_id);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << t.error().message();
      // Read back by id, so the stored binding is checked and not just the returned object.
      EXPECT_EQ(svc_->get_by_id(ctx(), t->id)->workflow_template_id, c.team);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.error);
    }
  }

  // Takes the default away directly in the table. The unbound project, which got the default team
  // above, must now be refused.
  exec("UPDATE workflow_templates SET is_default = 0");
  auto no_default = svc_->create(ctx(), unbound, "t", std::nullopt);
  ASSERT_FALSE(no_default);
  EXPECT_EQ(no_default.error().message(), "请先在项目设置中绑定工作流，或设置系统默认工作流");
  // The override exists, so the error can only come from the lookup of the project.
  auto no_project = svc_->create(ctx(), Uuid::random(), "t", override_team);
  ASSERT_FALSE(no_project);
  EXPECT_TRUE(no_project.error().message().starts_with("failed to find project: ")) << no_project.error().message();
}

// Follows one thread from its first values through changes of status, phase and team to its
// removal, reading it back from the store after the changes.
TEST_P(ThreadServiceTest, StatusPhaseTeamAndDelete) {
  const Uuid team = add_template();
  const Uuid project = add_project(team);
  auto created = svc_->create(ctx(), project, "login page", std::nullopt);
  ASSERT_TRUE(created);
  auto t = *svc_->get_by_id(ctx(), created->id);
  EXPECT_EQ(t.name, "login page");
  EXPECT_EQ(t.status, "idle");
  EXPECT_EQ(t.current_phase, "requirement");
  EXPECT_EQ(t.current_agent, "");
  EXPECT_EQ(t.depth, 0);
  EXPECT_FALSE(t.abort_token.has_value());

  // The status is free text, so a word the service does not set itself is stored as given.
  ASSERT_TRUE(svc_->update_status(ctx(), t.id, "archived"));
  ASSERT_TRUE(svc_->set_phase(ctx(), t.id, "review", "reviewer-1"));
  t = *svc_->get_by_id(ctx(), t.id);
  EXPECT_EQ(t.status, "archived");
  EXPECT_EQ(t.current_phase, "review");
  EXPECT_EQ(t.current_agent, "reviewer-1");
  ASSERT_TRUE(svc_->set_phase(ctx(), t.id, "done", ""));
  EXPECT_EQ(svc_->get_by_id(ctx(), t.id)->current_agent, "");

  auto missing_team = svc_->update(ctx(), t.id, Uuid::random());
  ASSERT_FALSE(missing_team);
  EXPECT_EQ(missing_team.error().message(), "指定的工作流团队不存在");
  // The refused update must leave the first team in place.
  EXPECT_EQ(svc_->get_by_id(ctx(), t.id)->workflow_template_id, team);
  auto unbound = svc_->update(ctx(), t.id, std::nullopt);
  ASSERT_TRUE(unbound);
  EXPECT_FALSE(svc_->get_by_id(ctx(), t.id)->workflow_template_id.has_value());

  // Changing a missing thread is an error, unlike removing one.
  EXPECT_FALSE(svc_->update_status(ctx(), Uuid::random(), "x"));
  ASSERT_EQ(svc_->get_by_project_id(ctx(), project)->size(), 1u);
  // With both pointers left null, ending the work does nothing and succeeds, so this comes down to
  // deleting the row.
  ASSERT_TRUE(Removal({.threads = *threads_, .projects = *projects_}).remove_thread(ctx(), t.id));
  EXPECT_TRUE(is_not_found(svc_->get_by_id(ctx(), t.id).error()));
}

// A chat's thread has no project: its runs work in a folder of their own,
// which goes with the thread and leaves other threads' folders alone.
TEST_P(ThreadServiceTest, RemovingAThreadRemovesItsOwnWorkFolder) {
  // Made through the repository, because Service::create needs a project.
  model::Thread chat;
  chat.name = "chat";
  ASSERT_TRUE(threads_->create(ctx(), chat));
  // The random id in the name keeps runs that share the temporary directory apart.
  const auto root = std::filesystem::temp_directory_path() / ("own-folders-" + Uuid::random().to_string());
  const auto mine = root / chat.id.to_string();
  const auto other = root / Uuid::random().to_string();
  // A folder inside the thread's own one shows that the removal is recursive.
  std::filesystem::create_directories(mine / "src");
  std::filesystem::create_directories(other);

  ASSERT_TRUE(Removal({.threads = *threads_, .projects = *projects_, .own_folders_root = root.string()})
                  .remove_thread(ctx(), chat.id));
  EXPECT_FALSE(std::filesystem::exists(mine));
  EXPECT_TRUE(std::filesystem::exists(other));
  // The EXPECT checks above do not end the test, so the folders are cleared even when one of them
  // fails.
  std::filesystem::remove_all(root);
}

// TEST_P only defines the cases; they run once the suite is instantiated with its parameters.
ORBANA_REPO_TEST_SUITE(ThreadServiceTest);

}  // namespace
}  // namespace orbana::thread
