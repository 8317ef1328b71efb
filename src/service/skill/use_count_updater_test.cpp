/*
 * Runs the updater over database rows, with roles supplied by workflow::Service through
 * AgentIdsOf. The first test calls update_all() directly and needs no start(). The others drive
 * the periodic job with a FakeClock that the test advances. Recounts happen on another thread, so
 * a run that must happen is awaited with eventually(), and 20 ms of real time pass before a test
 * asserts that none did.
 */
#include "service/skill/use_count_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/test_wait.h"
#include "repo/workflow_template_repository.h"
#include "service/skill/test_catalogue.h"
#include "service/workflow/service.h"

namespace orbana::skill {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using ::testing::HasSubstr;

class UseCountUpdaterTest : public skill::testing::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    projects = std::make_unique<repo::ProjectRepository>(base());
    templates = std::make_unique<repo::WorkflowTemplateRepository>(base());
    workflows = std::make_unique<workflow::Service>(*templates);
    agent_ids = std::make_unique<AgentIdsOf<workflow::Service>>(*workflows);
  }

  // Stores the roles as a JSON array of id strings. The id in the name keeps team names distinct
  // when a test adds several.
  Uuid add_team(const std::vector<Uuid>& roles) {
    model::WorkflowTemplate t;
    t.id = Uuid::random();
    t.name = "team-" + t.id.to_string();
    Json ids = Json::array();
    for (const auto& r : roles) ids.push_back(r.to_string());
    t.agent_ids = dump_json(ids);
    EXPECT_TRUE(templates->create(ctx(), t));
    return t.id;
  }
  void add_project(std::optional<Uuid> team) {
    model::Project p;
    p.id = Uuid::random();
    p.name = "p";
    p.workflow_template_id = team;
    ASSERT_TRUE(projects->create(ctx(), p));
  }
  // Takes just the role's id; these tests bind random ids and create no role rows.
  void bind(const Uuid& role, const model::Skill& s) {
    ASSERT_TRUE(agent_skills->create(ctx(), {Uuid::random(), role, s.id, std::chrono::system_clock::now()}));
  }
  // Reads the row again, because the record add_skill() returned does not change with the
  // database.
  std::int64_t count_of(const model::Skill& s) { return skills->find_by_id(ctx(), s.id).value().use_count; }

  // The updater refers to the timer service and the fixture's repositories, so each test declares
  // `timers` before it and thereby destroys it later.
  std::unique_ptr<UseCountUpdater> make(TimerService& timers) {
    auto u = std::make_unique<UseCountUpdater>(*skills, *projects, *agent_skills, timers);
    u->set_logger(logger_);
    u->set_workflow_service(agent_ids.get());
    return u;
  }

  // agent_ids keeps a reference to *workflows, so it is declared after it and destroyed first.
  std::unique_ptr<repo::ProjectRepository> projects;
  std::unique_ptr<repo::WorkflowTemplateRepository> templates;
  std::unique_ptr<workflow::Service> workflows;
  std::unique_ptr<AgentIdsOf<workflow::Service>> agent_ids;
};

TEST_P(UseCountUpdaterTest, CountsProjectsWhoseTeamBindsTheSkill) {
  const Uuid r1 = Uuid::random(), r2 = Uuid::random(), r3 = Uuid::random();
  auto shared = add_skill("shared");      // two roles of one team, and a second team
  auto single = add_skill("single");      // one role, both teams
  auto unlisted = add_skill("unlisted");  // bound only to a role no team lists
  auto stale = add_skill("stale");        // unbound
  bind(r1, shared);
  bind(r2, shared);
  bind(r1, single);
  bind(r3, unlisted);
  // Starting from 7 makes the final 0 proof of a reset, not just a count that was never written.
  for (const auto* s : {&unlisted, &stale}) ASSERT_TRUE(skills->update_use_count(ctx(), s->id.to_string(), 7));

  // The first team binds "shared" through both roles, which adds 1, and the second team adds 1
  // more, giving 2. "single" gets 1 from each team through r1.
  add_project(add_team({r1, r2}));
  add_project(add_team({r1}));
  add_project(std::nullopt);
  const Uuid deleted = add_team({r3});
  add_project(deleted);
  // Deleted after the project was created, so the project still names a template whose lookup
  // fails. That gives the one warning expected below, and r3's skill gets no count.
  exec("DELETE FROM workflow_templates WHERE id = ?", deleted.to_string());

  TimerService timers;
  make(timers)->update_all(ctx());

  EXPECT_EQ(count_of(shared), 2);
  EXPECT_EQ(count_of(single), 2);
  EXPECT_EQ(count_of(unlisted), 0);
  EXPECT_EQ(count_of(stale), 0);
  EXPECT_EQ(sink_->count("[SkillUseCount] 获取工作流的 Agent 列表失败"), 1u);
  const auto lines = sink_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("[SkillUseCount] 更新完成"));
  // All four projects are listed, including the one without a team and the one whose template is
  // gone. Only "shared" and "single" count as updated; the two resets do not.
  EXPECT_THAT(lines.back(), HasSubstr(R"("projectCount": 4)"));
  EXPECT_THAT(lines.back(), HasSubstr(R"("updatedCount": 2)"));
}

TEST_P(UseCountUpdaterTest, RunsTenSecondsAfterStartThenOnEveryTick) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds period;
  };
  // "abc" does not parse and "0s" is replaced by start(), both silently. Only "-5m" logs the
  // warning, hence the single entry expected after the loop.
  for (const Case& c : {Case{"abc", 1h}, Case{"0s", 1h}, Case{"30m", 30min}, Case{"-5m", 1h}}) {
    SCOPED_TRACE(c.text);
    FakeClock clock;
    TimerService timers(clock);
    auto u = make(timers);
    u->start(UseCountUpdater::parse_interval(c.text));

    // One nanosecond short of the delay, so the next step pins the first run to exactly 10
    // seconds.
    clock.advance(10s - 1ns);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(u->runs(), 0u);
    clock.advance(1ns);
    EXPECT_TRUE(eventually([&] { return u->runs() == 1; }));

    // Ticks are measured from start(), not from the first run. For "30m" the clock already stands
    // at 10 s, so this moves it to 1 ns before 30 minutes.
    clock.advance(c.period - 10s - 1ns);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(u->runs(), 1u);
    clock.advance(1ns);
    EXPECT_TRUE(eventually([&] { return u->runs() == 2; }));
    u->stop();
  }
  EXPECT_EQ(sink_->count("更新间隔为负数"), 1u);
}

TEST_P(UseCountUpdaterTest, StopDuringTheFirstWaitReturnsAtOnce) {
  FakeClock clock;
  TimerService timers(clock);
  auto u = make(timers);
  u->start(1h);
  // Measured in real time: the fake clock stands still here, so a stop() that waited for the first
  // run would not return.
  const auto before = std::chrono::steady_clock::now();
  u->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // Two hours would cover the first run and two ticks, had the job not been cancelled.
  clock.advance(2h);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(u->runs(), 0u);
  EXPECT_EQ(sink_->count("[SkillUseCount] 定时更新器已停止"), 1u);
}

ORBANA_REPO_TEST_SUITE(UseCountUpdaterTest);

}  // namespace
}  // namespace orbana::skill
