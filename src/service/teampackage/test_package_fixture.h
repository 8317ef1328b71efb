/*
 * Builds a complete package service over a private database and assets folder, then lets tests
 * fill both sides: the seeding methods insert a row through a repository and, where the asset has
 * files, write them under the assets folder. Construction runs from database to repositories to
 * role service to package service, and teardown goes the other way. A failed construction leaves a
 * message in error(), which has to be looked at before anything else is used. Two free functions
 * make package bytes by hand and read back the bytes of an export.
 */
#pragma once
// For the package tests: an installation in miniature. Each Installation is
// a SQLite file migrated by the real `migrate` program, every repository
// the package services use over it, a temp assets folder and a logger whose
// entries the test can read. Two of them make an export in one and an
// import in the other.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "log/logger.h"
#include "log/test_memory_sink.h"
#include "repo/agent_config_repository.h"
#include "repo/base_agent_repository.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/test_repo_fixture.h"
#include "repo/rule_repository.h"
#include "repo/secret_box.h"
#include "repo/settings_repository.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"
#include "repo/workflow_template_repository.h"
#include "service/packagefs/zip_writer.h"
#include "service/teampackage/catalogue.h"
#include "service/teampackage/service.h"

namespace orbana::teampackage::testing {

namespace fs = std::filesystem;

// Makes missing parent folders first, so callers can name a nested path directly. An existing file
// is replaced, and binary mode keeps newlines as given.
inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Needs error() to be empty before the repositories, the services or db() are used: a constructor
// that stops early leaves those pointers null.
class Installation {
 public:
  Installation() : dir_("orbana-pkg-install") {
    const auto& tmpl = repo::testing::sqlite_template();
    if (!tmpl.error.empty()) {
      error_ = tmpl.error;
      return;
    }
    std::error_code ec;
    // Each installation works on its own copy of the migrated database, so rows seeded in one do
    // not show up in another.
    fs::copy_file(tmpl.file, dir_.path() / "orbana.db", ec);
    if (ec) {
      error_ = ec.message();
      return;
    }
    auto d = db::open_sqlite((dir_.path() / "orbana.db").string(), background());
    if (!d) {
      error_ = d.error().message();
      return;
    }
    db_ = std::move(*d);
    fs::create_directories(dir_.path() / "assets");
    sink = std::make_shared<log::testing::MemorySink>();
    // At Debug level the sink also receives the debug entries, so tests can look for those too.
    logger = std::make_shared<log::Logger>(log::Level::Debug, std::vector<log::Output>{{sink}}, nullptr);
    // Refers to the database just moved into db_, so this line and the repositories below cannot
    // come earlier.
    const db::BaseRepository b{*db_, "sqlite"};
    workflows = std::make_unique<repo::WorkflowTemplateRepository>(b);
    agents = std::make_unique<repo::AgentConfigRepository>(b);
    skills = std::make_unique<repo::SkillRepository>(b);
    commands = std::make_unique<repo::CommandRepository>(b);
    subagents = std::make_unique<repo::SubagentRepository>(b);
    rules = std::make_unique<repo::RuleRepository>(b);
    settings = std::make_unique<repo::SettingsRepository>(b);
    command_skills = std::make_unique<repo::CommandSkillBindingRepository>(b);
    subagent_skills = std::make_unique<repo::SubagentSkillBindingRepository>(b);
    agent_skills = std::make_unique<repo::AgentSkillBindingRepository>(b);
    agent_commands = std::make_unique<repo::AgentCommandBindingRepository>(b);
    agent_subagents = std::make_unique<repo::AgentSubagentBindingRepository>(b);
    agent_rules = std::make_unique<repo::AgentRuleBindingRepository>(b);
    agent_settings = std::make_unique<repo::AgentSettingsBindingRepository>(b);
    base_agents = std::make_unique<repo::BaseAgentRepository>(b, secrets);
    // Takes the repositories by dereferencing them, so agents and base_agents must already exist.
    roles = std::make_unique<agent::ConfigService>(*agents, *base_agents, plugins);
    // Comes last because repos() dereferences nearly every pointer set above and the service also
    // needs roles.
    team = std::make_unique<Service>(repos(), *roles, folders(), logger);
  }
  ~Installation() {
    // The services go before what they were built on: team was given roles, and roles was given
    // the repositories. The database is closed after both, and the check on db_ covers a
    // constructor that stopped before opening it.
    team.reset();
    roles.reset();
    if (db_) db_->close();
  }

  const std::string& error() const { return error_; }
  db::Database& db() { return *db_; }
  std::string assets() const { return (dir_.path() / "assets").string(); }
  std::string root() const { return dir_.path().string(); }
  // Worked out from the assets path on each call, so seeding and the service agree on where files
  // live.
  CatalogueFolders folders() const { return CatalogueFolders::under(assets()); }
  CatalogueRepos catalogue() const {
    return {*skills, *commands, *subagents, *rules, *settings, *command_skills, *subagent_skills};
  }
  Repos repos() const {
    return {*workflows,      *agents,          catalogue(),   *agent_skills, *agent_commands,
            *agent_subagents, *agent_rules, *agent_settings};
  }
  static ContextPtr ctx() { return background(); }

  // ---- seeding -----------------------------------------------------------------

  model::AgentRoleConfig add_role(std::string name, Uuid id = Uuid::random()) {
    // The name is set first because other fields are built from it: "lead" gives the description
    // "does lead", the prompt "You are lead." and the mention pattern "@lead".
    model::AgentRoleConfig c;
    c.id = id;
    c.name = std::move(name);
    c.role = "developer";
    c.description = "does " + c.name;
    c.system_prompt = "You are " + c.name + ".";
    c.max_tokens = 2048;
    c.temperature = 0.25;
    c.requires_human = true;
    c.mention_patterns = std::vector<std::string>{"@" + c.name};
    c.created_at = c.updated_at = std::chrono::system_clock::now();
    // A failed insert marks the test as failed but does not stop it; the caller still gets the row
    // it asked for.
    EXPECT_TRUE(agents->create(ctx(), c));
    return c;
  }

  // A skill row with a folder holding SKILL.md and a nested file.
  model::Skill add_skill(std::string name, std::string source_type = "personal", bool with_folder = true) {
    model::Skill s;
    s.id = Uuid::random();
    s.name = std::move(name);
    s.description = "skill " + s.name;
    s.tags = std::vector<std::string>{"t1", "t2"};
    s.supported_agents = std::vector<std::string>{"claude_code"};
    s.is_public = true;
    s.source_type = std::move(source_type);
    s.status = "active";
    s.use_count = 7;
    s.created_at = s.updated_at = std::chrono::system_clock::now();
    EXPECT_TRUE(skills->create(ctx(), s));
    // The row is written in either case, so passing false gives a skill that is in the database
    // but has no files on disk. The folder is named after the skill, not its id.
    if (with_folder) {
      write_file(folders().skills + "/" + s.name + "/SKILL.md", "# " + s.name + "\n");
      write_file(folders().skills + "/" + s.name + "/scripts/run.sh", "echo " + s.name + "\n");
    }
    return s;
  }

  // Row appears only in the return type and cannot be deduced, so callers name it, while Repo is
  // deduced. It suits assets kept as one file: a rule "style" is stored as "style.md" in the given
  // folder, with the row inserted first.
  template <class Row, class Repo>
  Row add_markdown(const Repo& repo, const std::string& folder, std::string name) {
    Row r;
    r.id = Uuid::random();
    r.name = std::move(name);
    r.description = "about " + r.name;
    r.created_at = r.updated_at = std::chrono::system_clock::now();
    EXPECT_TRUE(repo.create(ctx(), r));
    write_file(folder + "/" + r.name + ".md", "content of " + r.name + "\n");
    return r;
  }
  model::Command add_command(std::string name) {
    return add_markdown<model::Command>(*commands, folders().commands, std::move(name));
  }
  model::Subagent add_subagent(std::string name) {
    return add_markdown<model::Subagent>(*subagents, folders().subagents, std::move(name));
  }
  model::Rule add_rule(std::string name) { return add_markdown<model::Rule>(*rules, folders().rules, std::move(name)); }

  model::Settings add_settings(std::string name, bool with_folder = true) {
    model::Settings s;
    s.id = Uuid::random();
    s.name = std::move(name);
    s.description = "settings " + s.name;
    // directory_path is filled in only together with the files, so without a folder the row names
    // none. The script sits two folders deep, which exercises nested paths.
    if (with_folder) {
      s.directory_path = folders().settings + "/" + s.name;
      write_file(s.directory_path + "/settings.json", "{\"a\":1}");
      write_file(s.directory_path + "/hooks/deep/pre.sh", "#!/bin/sh\n");
    }
    s.created_at = s.updated_at = std::chrono::system_clock::now();
    EXPECT_TRUE(settings->create(ctx(), s));
    return s;
  }

  model::WorkflowTemplate add_team(std::string name, const std::vector<std::string>& agent_ids,
                                   std::optional<std::string> transitions = std::nullopt,
                                   Uuid id = Uuid::random()) {
    model::WorkflowTemplate t;
    t.id = id;
    t.name = std::move(name);
    t.description = "team " + t.name;
    // The ids are stored as JSON text in one column: {"a", "b"} becomes ["a","b"]. They are not
    // checked against existing roles, so a test can name one that is absent.
    t.agent_ids = dump_json(to_json_array(agent_ids));
    t.transitions = std::move(transitions);
    t.checkpoints = "[\"review\"]";
    t.estimated_time = "2h";
    t.is_system = true;
    t.is_default = false;
    EXPECT_TRUE(workflows->create(ctx(), t));
    return t;
  }

  // Binding cannot be deduced and comes second, so callers spell out both template arguments.
  // Owner and target have the same type, so swapping them still compiles and binds the wrong way
  // round.
  template <class Repo, class Binding>
  void bind(const Repo& repo, const Uuid& owner, const Uuid& target) {
    EXPECT_TRUE(repo.create(ctx(), Binding{Uuid::random(), owner, target, std::chrono::system_clock::now()}));
  }

  std::int64_t rows(std::string_view table) {
    // A table name cannot be a bound parameter, so it goes into the SQL text as given. A failed
    // query or unreadable value gives -1, which keeps it apart from the 0 of an empty table.
    auto row = db_->query_one(ctx(), "SELECT COUNT(*) FROM " + std::string(table));
    if (!row) return -1;
    auto v = row->get<std::int64_t>(0);
    return v ? *v : -1;
  }

  std::shared_ptr<log::testing::MemorySink> sink;
  std::shared_ptr<log::Logger> logger;
  std::unique_ptr<repo::WorkflowTemplateRepository> workflows;
  std::unique_ptr<repo::AgentConfigRepository> agents;
  std::unique_ptr<repo::SkillRepository> skills;
  std::unique_ptr<repo::CommandRepository> commands;
  std::unique_ptr<repo::SubagentRepository> subagents;
  std::unique_ptr<repo::RuleRepository> rules;
  std::unique_ptr<repo::SettingsRepository> settings;
  std::unique_ptr<repo::CommandSkillBindingRepository> command_skills;
  std::unique_ptr<repo::SubagentSkillBindingRepository> subagent_skills;
  std::unique_ptr<repo::AgentSkillBindingRepository> agent_skills;
  std::unique_ptr<repo::AgentCommandBindingRepository> agent_commands;
  std::unique_ptr<repo::AgentSubagentBindingRepository> agent_subagents;
  std::unique_ptr<repo::AgentRuleBindingRepository> agent_rules;
  std::unique_ptr<repo::AgentSettingsBindingRepository> agent_settings;
  // Declared before base_agents, which is constructed with it, so it is destroyed after it.
  repo::SecretBox secrets{repo::SecretBox::Key{}};
  std::unique_ptr<repo::BaseAgentRepository> base_agents;
  agent::AdapterRegistry plugins;
  // Roles are written through it, as in the server; tests read them back
  // through it to see what a run would.
  std::unique_ptr<agent::ConfigService> roles;
  std::unique_ptr<Service> team;

 private:
  // Declared before db_, so it is ready when the constructor body needs a path, and it is
  // destroyed only after the database object.
  repo::testing::TempDir dir_;
  std::string error_;
  std::unique_ptr<db::Database> db_;
};

// Zip bytes from a manifest text and files (path -> content), as another
// installation or a hand-made package would hold them.
inline std::string package_of(const std::string& manifest,
                              const std::vector<std::pair<std::string, std::string>>& files = {}) {
  // Entries go in as a root folder, the manifest, then the files in the order given. Nothing here
  // compares the files with the manifest, so a test can build a package whose parts disagree.
  packagefs::ZipWriter w;
  w.add_folder("./");
  w.add_file("manifest.json", manifest);
  for (const auto& [path, content] : files) w.add_file(path, content);
  // finish() is called on an rvalue and uses up the writer. If it fails, the test is marked failed
  // and the caller gets an empty string.
  auto bytes = std::move(w).finish();
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

// The bytes of an export's archive file.
inline std::string bytes_of(const ExportedPackage& pkg) {
  // The buffer takes the size the export reported, and one pread from offset 0 must fill it, or
  // the test fails. pread neither uses nor moves the file position, so the same package can be
  // read again.
  std::string out(pkg.archive.size, '\0');
  EXPECT_EQ(::pread(pkg.archive.file.get(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

}  // namespace orbana::teampackage::testing
