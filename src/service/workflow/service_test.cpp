/*
 * Runs the workflow service on the repository fixture's database and checks what is stored, what
 * is refused and what is announced. Templates are mostly made through the service itself, while
 * direct SQL puts rows into states the service would not write. Projects and threads are created
 * through their own repositories, to give the delete guards something to count.
 */
#include "service/workflow/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repo/project_repository.h"
#include "repo/test_repo_fixture.h"
#include "repo/thread_repository.h"
#include "repo/workflow_template_repository.h"

namespace orbana::workflow {
namespace {

using repo::testing::RepoTest;
using Texts = std::vector<std::string>;

// Sets up a service without a routing listener; the test of the routing revision builds its own
// service over the same repository.
class WorkflowServiceTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked about here before base() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = std::make_unique<repo::WorkflowTemplateRepository>(base());
    projects_ = std::make_unique<repo::ProjectRepository>(base());
    svc_ = std::make_unique<Service>(*repo_);
  }

  // A failed create is recorded without stopping the test, which then goes on with a
  // default-constructed template.
  model::WorkflowTemplate create(CreateWorkflowTemplateRequest req) {
    auto t = svc_->create(ctx(), req);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : model::WorkflowTemplate{};
  }
  // The result is dereferenced unchecked, so id must name a template that exists.
  model::WorkflowTemplate stored(const Uuid& id) { return *svc_->get_by_id(ctx(), id); }
  // A failing ASSERT in this helper or in bind_thread leaves only the helper; the calling test
  // runs on, marked as failed.
  void bind_project(const Uuid& team) {
    model::Project p;
    p.id = Uuid::random();
    p.name = "p";
    p.workflow_template_id = team;
    ASSERT_TRUE(projects_->create(ctx(), p));
  }
  // A thread naming `team` as its own.
  void bind_thread(const Uuid& team) {
    model::Thread t;
    t.id = Uuid::random();
    t.name = "t";
    t.status = "idle";
    t.current_phase = "requirement";
    t.workflow_template_id = team;
    ASSERT_TRUE(repo::ThreadRepository(base()).create(ctx(), t));
  }

  // svc_ refers to *repo_. Members are destroyed in reverse order, so repo_ has to stay declared
  // before svc_.
  std::unique_ptr<repo::WorkflowTemplateRepository> repo_;
  std::unique_ptr<repo::ProjectRepository> projects_;
  std::unique_ptr<Service> svc_;
};

TEST_P(WorkflowServiceTest, ListsAreStoredAsJsonText) {
  const Uuid a = Uuid::random();
  const auto bare = create({.name = "bare"});
  EXPECT_EQ(stored(bare.id).agent_ids, "null");
  EXPECT_EQ(stored(bare.id).checkpoints, "null");
  // The stored text null reads back as an empty list, not as a parse error.
  EXPECT_EQ(svc_->get_agent_ids(ctx(), bare.id).value(), std::vector<Uuid>{});

  // checkpoints is given as an empty list here and was left out of bare, which shows the two
  // stored forms, [] and null, side by side.
  const auto full = create({.name = "full",
                            .agent_ids = Texts{a.to_string()},
                            .transitions = std::vector<model::Transition>{{a.to_string(), "b", "handoff", "hint", {}}},
                            .checkpoints = Texts{}});
  const auto s = stored(full.id);
  EXPECT_EQ(s.agent_ids, "[\"" + a.to_string() + "\"]");
  EXPECT_EQ(s.checkpoints, "[]");
  // The transition's last member was given as {} and comes out as null.
  EXPECT_EQ(s.transitions, R"([{"fromAgentId":")" + a.to_string() +
                               R"(","toAgentId":"b","type":"handoff","triggerHint":"hint","waitFor":null}])");
  EXPECT_FALSE(s.is_system);
  EXPECT_FALSE(s.is_default);

  // Empty texts and absent lists keep what is stored; [] empties.
  auto u = svc_->update(ctx(), full.id, {.name = "", .description = "d", .checkpoints = Texts{"qa"},
                                          .routable_teams = Texts{bare.id.to_string()}});
  ASSERT_TRUE(u) << u.error().message();
  // This update carries the agent list alone, so the description, checkpoints and routable teams
  // checked below must have survived from the update before it.
  auto u2 = svc_->update(ctx(), full.id, {.agent_ids = Texts{}});
  ASSERT_TRUE(u2);
  const auto after = stored(full.id);
  EXPECT_EQ(after.name, "full");
  EXPECT_EQ(after.description, "d");
  EXPECT_EQ(after.agent_ids, "[]");
  EXPECT_EQ(after.checkpoints, "[\"qa\"]");
  // Neither update named the transitions, so they must still equal the text stored at creation.
  EXPECT_EQ(after.transitions, s.transitions);
  EXPECT_EQ(after.routable_teams, "[\"" + bare.id.to_string() + "\"]");
}

TEST_P(WorkflowServiceTest, AgentIdsSkipTextsThatAreNoIds) {
  const Uuid a = Uuid::random();
  const auto t = create({.name = "t"});
  struct Case {
    std::string stored;
    std::vector<Uuid> ids;
    bool fails;
  };
  // Texts that are no id, empty texts and null elements are skipped, leaving only a. [1] is valid
  // JSON with the wrong kind of element and {broken is no JSON at all; both must fail with the
  // same prefix.
  const std::vector<Case> cases = {
      {"[\"not-an-id\",\"" + a.to_string() + "\"]", {a}, false},
      {"[null,\"" + a.to_string() + "\",\"\"]", {a}, false},
      {"null", {}, false},
      {"[1]", {}, true},
      {"{broken", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Written by SQL because the service encodes a list of strings and could not store values such
    // as [1] or broken JSON.
    exec("UPDATE workflow_templates SET agent_ids = ? WHERE id = ?", c.stored, t.id.to_string());
    auto ids = svc_->get_agent_ids(ctx(), t.id);
    if (c.fails) {
      ASSERT_FALSE(ids);
      EXPECT_TRUE(ids.error().message().starts_with("failed to unmarshal agent IDs: ")) << ids.error().message();
    } else {
      ASSERT_TRUE(ids) << ids.error().message();
      EXPECT_EQ(*ids, c.ids);
    }
  }
  // An unknown template is an error, not an empty list of ids.
  EXPECT_FALSE(svc_->get_agent_ids(ctx(), Uuid::random()));
}

// A page holds the teams at the revision it read them at: every stored
// change moves it on, a refused one leaves it.
TEST_P(WorkflowServiceTest, EveryStoredChangeMovesTheRoutingRevision) {
  events::RoutingChanges routing(nullptr);
  Service svc(*repo_, &routing);
  std::string seen = routing.revision();
  // Compares with the last revision seen and then remembers the new one, so each call answers only
  // for the steps since the previous call.
  const auto moved = [&] {
    const std::string now = routing.revision();
    const bool changed = now != seen;
    seen = now;
    return changed;
  };
  auto made = svc.create(ctx(), {.name = "t"});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(moved()) << "create";
  ASSERT_TRUE(svc.update(ctx(), made->id, {.agent_ids = Texts{"a"}}));
  EXPECT_TRUE(moved()) << "update";
  ASSERT_TRUE(svc.set_default(ctx(), made->id));
  EXPECT_TRUE(moved()) << "set default";
  // made has just become the default, which is why its removal is refused.
  EXPECT_FALSE(svc.remove(ctx(), made->id));
  EXPECT_FALSE(svc.update(ctx(), Uuid::random(), {.name = "x"}));
  // One check covers both refusals above: either of them moving the revision would fail it.
  EXPECT_FALSE(moved()) << "refused";
  auto other = svc.create(ctx(), {.name = "other"});
  ASSERT_TRUE(other);
  // Uses up the move caused by creating other, so that the last check sees the removal alone.
  moved();
  ASSERT_TRUE(svc.remove(ctx(), other->id));
  EXPECT_TRUE(moved()) << "remove";
}

TEST_P(WorkflowServiceTest, DeleteGuardsAndDefault) {
  const auto def = create({.name = "def"});
  const auto bound = create({.name = "bound"});
  const auto free = create({.name = "free"});
  const auto sys = create({.name = "sys"});
  // create always stores is_system as false, so the flag has to be set by SQL.
  exec("UPDATE workflow_templates SET is_system = 1 WHERE id = ?", sys.id.to_string());
  auto set = svc_->set_default(ctx(), def.id);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_TRUE(set->is_default);
  // Bound twice so that the message has to carry a real count, 2, and not just the fact of being
  // bound.
  bind_project(bound.id);
  bind_project(bound.id);
  const auto used = create({.name = "used"});
  bind_thread(used.id);
  // The system template gets a thread too. Its expected error below is still the system one, which
  // shows that the thread count is passed over for it.
  bind_thread(sys.id);

  struct Case {
    std::string name;
    Uuid id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"default", def.id, "该工作流是系统默认工作流，请先设置其他工作流为默认"},
      {"bound twice", bound.id, "该工作流已被 2 个项目绑定，无法删除"},
      {"system, used by a thread", sys.id, "cannot delete system template or template not found"},
      {"used by a thread", used.id, "该工作流正被 1 个线程使用，无法删除"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc_->remove(ctx(), c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // A refused delete must leave the template readable.
    EXPECT_TRUE(svc_->get_by_id(ctx(), c.id));
  }
  // The delete itself leaves a template that a thread took up meanwhile.
  EXPECT_TRUE(is_not_found(repo_->remove(ctx(), used.id).error()));
  EXPECT_TRUE(svc_->get_by_id(ctx(), used.id));
  ASSERT_TRUE(svc_->remove(ctx(), free.id));
  EXPECT_FALSE(svc_->get_by_id(ctx(), free.id));
  // The second delete of the same id already fails at the lookup, before any guard is reached.
  EXPECT_TRUE(is_not_found(svc_->remove(ctx(), free.id).error()));

  const Uuid unknown = Uuid::random();
  auto refused = svc_->set_default(ctx(), unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "workflow template not found: " + unknown.to_string());
  // A refused switch must not have cleared the old default on the way.
  EXPECT_TRUE(stored(def.id).is_default);
  // Exactly one default, including the installation's seeded team.
  const auto all = svc_->list(ctx());
  ASSERT_TRUE(all);
  int defaults = 0;
  // is_default adds 1 when true and 0 when false, so the sum is the number of defaults.
  for (const auto& t : *all) defaults += t.is_default;
  EXPECT_EQ(defaults, 1);
}

ORBANA_REPO_TEST_SUITE(WorkflowServiceTest);

}  // namespace
}  // namespace orbana::workflow
