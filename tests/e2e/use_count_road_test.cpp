// The skill use-count updater inside the built server: a SQLite file
// migrated by the built migrate program and seeded with two projects whose
// team lists an agent role bound to one skill; the server's first recount
// writes the count into the file, and SIGTERM then ends the server cleanly.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "db/sqlite.h"
#include "db/store.h"
#include "repo/agent_config_repository.h"
#include "repo/binding_repository.h"
#include "repo/project_repository.h"
#include "repo/skill_repository.h"
#include "repo/workflow_template_repository.h"
#include "server_process.h"

namespace {

using namespace orbana::e2e;
using namespace orbana;

class UseCountRoad : public ServerProcess {
 protected:
  std::string db_path() const { return (data() / "sqlite" / "orbana.db").string(); }

  std::unique_ptr<db::Database> open() {
    auto d = db::open_sqlite(db_path(), background());
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : nullptr;
  }

  // Two projects on one team whose role binds the skill; a third project
  // without a team. Gives the skill's id.
  Uuid seed() {
    auto d = open();
    if (!d) return {};
    const db::BaseRepository base{*d, "sqlite"};
    const auto now = std::chrono::system_clock::now();

    model::AgentRoleConfig role;
    role.id = Uuid::random();
    role.name = "counted role";
    role.role = "developer";
    role.created_at = role.updated_at = now;
    EXPECT_TRUE(repo::AgentConfigRepository(base).create(background(), role));

    model::Skill skill;
    skill.id = Uuid::random();
    skill.name = "counted-skill";
    skill.source_type = "personal";
    skill.status = "active";
    skill.created_at = skill.updated_at = now;
    EXPECT_TRUE(repo::SkillRepository(base).create(background(), skill));
    EXPECT_TRUE(repo::AgentSkillBindingRepository(base).create(background(), {Uuid::random(), role.id, skill.id, now}));

    model::WorkflowTemplate team;
    team.id = Uuid::random();
    team.name = "counted team";
    team.agent_ids = dump_json(Json::array({role.id.to_string()}));
    EXPECT_TRUE(repo::WorkflowTemplateRepository(base).create(background(), team));

    repo::ProjectRepository projects(base);
    for (int i = 0; i < 3; ++i) {
      model::Project p;
      p.id = Uuid::random();
      p.name = "project " + std::to_string(i);
      p.local_path = (root_ / ("p" + std::to_string(i))).string();
      if (i < 2) p.workflow_template_id = team.id;
      EXPECT_TRUE(projects.create(background(), p));
    }
    d->close();
    return skill.id;
  }

  std::int64_t use_count(const Uuid& skill) {
    auto d = open();
    if (!d) return -1;
    auto row = d->query_one(background(), "SELECT use_count FROM skills WHERE id = ?", skill.to_string());
    auto v = row ? row->get<std::int64_t>(0) : Result<std::int64_t>(tl::unexpected(row.error()));
    d->close();
    return v ? *v : -1;
  }
};

TEST_F(UseCountRoad, FirstRecountWritesTheCountAndTheServerStopsCleanly) {
  migrate();
  const Uuid skill = seed();
  ASSERT_FALSE(skill.is_nil());
  ASSERT_EQ(use_count(skill), 0);

  start(config());
  const auto started = std::chrono::steady_clock::now();
  std::int64_t count = 0;
  while (std::chrono::steady_clock::now() - started < 30s && (count = use_count(skill)) != 2) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(count, 2);

  const Exit e = stop();
  EXPECT_EQ(e.code, 0) << e.out << e.err;
  EXPECT_TRUE(lines_with(e.out, "Server forced to shutdown").empty()) << e.out;
  // The first recount waits 10 seconds from the start, and comes once.
  const auto started_line = lines_with(e.out, "[SkillUseCount] 定时更新器已启动");
  ASSERT_EQ(started_line.size(), 1u) << e.out;
  EXPECT_NE(started_line[0].find(R"("firstRunIn": 10)"), std::string::npos) << started_line[0];
  EXPECT_LT(e.out.find("[SkillUseCount] 定时更新器已启动"), e.out.find("[SkillUseCount] 开始更新技能使用次数")) << e.out;
  const auto done = lines_with(e.out, "[SkillUseCount] 更新完成");
  ASSERT_EQ(done.size(), 1u) << e.out;
  EXPECT_NE(done[0].find("\"projectCount\": 3"), std::string::npos) << done[0];
  EXPECT_EQ(lines_with(e.out, "[SkillUseCount] 定时更新器已停止").size(), 1u) << e.out;
}

}  // namespace
