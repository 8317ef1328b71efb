/*
 * Turns an open database into a catalogue that a test can fill and inspect. open_catalogue() has
 * to run before the other members are used, because the folder, the logger and the repositories
 * are null pointers until then; CatalogueTest calls it from SetUp() once RepoTest is ready.
 * add_role() and add_skill() then insert rows through those repositories and return the record,
 * whose id a test can use in bindings. The free helpers for files and results need no fixture.
 */
#pragma once
// For the catalogue services' tests and the catalogue route tests: every
// catalogue repository over a migrated database (RepoTest), a temp assets
// folder, and a logger whose entries the test can read.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/logger.h"
#include "log/test_memory_sink.h"
#include "model/agent_role_config.h"
#include "repo/agent_config_repository.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/test_repo_fixture.h"
#include "repo/rule_repository.h"
#include "repo/settings_repository.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"

namespace orbana::skill::testing {

namespace fs = std::filesystem;

// Binary mode returns the bytes as they are stored, line endings included. A file that cannot be
// opened gives "", just as an empty one does.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first, since an ofstream does not. The stream is a temporary that
// closes at the end of the statement, so the text can be read back on the next line.
inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The text of a failed result, or "" when it succeeded.
template <class R>
std::string error_of(const R& r) {
  return r ? std::string() : r.error().message();
}

// The catalogue's repositories and assets folder, for a fixture that has
// its own database.
class CatalogueParts {
 protected:
  // Makes the assets folder, named from `assets_prefix`, and every
  // repository over `b`.
  void open_catalogue(const db::BaseRepository& b, const char* assets_prefix) {
    assets_ = std::make_unique<repo::testing::TempDir>(assets_prefix);
    // ASSERT_* returns from this function only, leaving the repositories null. A caller that has
    // more to do must therefore check HasFatalFailure().
    ASSERT_FALSE(assets_->path().empty());
    sink_ = std::make_shared<log::testing::MemorySink>();
    // The logger and the test share one sink, so sink_ shows what the services logged.
    logger_ = std::make_shared<log::Logger>(log::Level::Debug, std::vector<log::Output>{{sink_}}, nullptr);
    skills = std::make_unique<repo::SkillRepository>(b);
    commands = std::make_unique<repo::CommandRepository>(b);
    rules = std::make_unique<repo::RuleRepository>(b);
    subagents = std::make_unique<repo::SubagentRepository>(b);
    settings = std::make_unique<repo::SettingsRepository>(b);
    agents = std::make_unique<repo::AgentConfigRepository>(b);
    agent_skills = std::make_unique<repo::AgentSkillBindingRepository>(b);
    agent_commands = std::make_unique<repo::AgentCommandBindingRepository>(b);
    agent_rules = std::make_unique<repo::AgentRuleBindingRepository>(b);
    agent_subagents = std::make_unique<repo::AgentSubagentBindingRepository>(b);
    agent_settings = std::make_unique<repo::AgentSettingsBindingRepository>(b);
    command_skills = std::make_unique<repo::CommandSkillBindingRepository>(b);
    subagent_skills = std::make_unique<repo::SubagentSkillBindingRepository>(b);
  }

  // The assets folder as configured: plain text, no trailing separator.
  std::string assets() const { return assets_->path().string(); }

  // EXPECT_TRUE because ASSERT_* cannot be used in a function that returns a value: after a failed
  // insert the test is marked failed but still receives the record.
  model::AgentRoleConfig add_role(std::string name) {
    model::AgentRoleConfig c;
    c.id = Uuid::random();
    c.name = std::move(name);
    c.role = "developer";
    c.created_at = c.updated_at = std::chrono::system_clock::now();
    EXPECT_TRUE(agents->create(background(), c));
    return c;
  }

  // Inserts the row only and puts nothing in the assets folder. A test that needs content writes
  // it with write_file() under assets().
  model::Skill add_skill(std::string name, std::string source_type = "personal") {
    model::Skill s;
    s.id = Uuid::random();
    s.name = std::move(name);
    s.source_type = std::move(source_type);
    s.status = "active";
    s.created_at = s.updated_at = std::chrono::system_clock::now();
    EXPECT_TRUE(skills->create(background(), s));
    return s;
  }

  std::unique_ptr<repo::testing::TempDir> assets_;
  std::shared_ptr<log::testing::MemorySink> sink_;
  std::shared_ptr<log::Logger> logger_;
  std::unique_ptr<repo::SkillRepository> skills;
  std::unique_ptr<repo::CommandRepository> commands;
  std::unique_ptr<repo::RuleRepository> rules;
  std::unique_ptr<repo::SubagentRepository> subagents;
  std::unique_ptr<repo::SettingsRepository> settings;
  std::unique_ptr<repo::AgentConfigRepository> agents;
  std::unique_ptr<repo::AgentSkillBindingRepository> agent_skills;
  std::unique_ptr<repo::AgentCommandBindingRepository> agent_commands;
  std::unique_ptr<repo::AgentRuleBindingRepository> agent_rules;
  std::unique_ptr<repo::AgentSubagentBindingRepository> agent_subagents;
  std::unique_ptr<repo::AgentSettingsBindingRepository> agent_settings;
  std::unique_ptr<repo::CommandSkillBindingRepository> command_skills;
  std::unique_ptr<repo::SubagentSkillBindingRepository> subagent_skills;
};

// Bases are destroyed in reverse order, so the repositories go before the RepoTest part they were
// built from.
class CatalogueTest : public repo::testing::RepoTest, public CatalogueParts {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // A skip or a fatal failure in the base SetUp() ends only that function, so it is checked here
    // before base() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    open_catalogue(base(), "orbana-assets");
  }
};

}  // namespace orbana::skill::testing
