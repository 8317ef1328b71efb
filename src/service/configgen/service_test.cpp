/*
 * Runs the configuration generation service against rows in a database and files on disk, then
 * compares the folders it writes with the exact trees expected. A test adds roles, skills,
 * commands, rules and settings through the fixture's installation, binds them by id, calls the
 * service, and reads back the result, the log lines or the database row. Role folders are checked
 * as a series of generations: a run holds the one it was handed, a link at the role's path names
 * the current one, and what a CLI wrote moves on to the next. The later tests cover generation
 * into a project's own folder, above all how links there are treated, the preview, and which of
 * the person's files count as secret. Order matters in many tests, because dropping a run's folder
 * object is what ends that run and lets its generation go.
 */
#include "service/configgen/service.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "repo/project_repository.h"
#include "service/markdownasset/content_files.h"
#include "service/configgen/secret_files.h"
#include "service/packagefs/test_files.h"
#include "service/teampackage/test_package_fixture.h"

namespace orbana::configgen {
namespace {

namespace fs = std::filesystem;
using packagefs::testing::read_file;
using packagefs::testing::tree_of;
using teampackage::testing::Installation;
using teampackage::testing::write_file;
using Tree = std::map<std::string, std::string>;

// An installation with the generation service over it and a private plug-in
// registry that knows the two CLI folders.
class ConfigGenTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs on an installation that
  // failed to set up or with svc_ still null.
  void SetUp() override {
    ASSERT_EQ(in_.error(), "");
    // The type open_code_acp is not registered, although two tests generate with it. For a project
    // its files are expected in .claude, the same folder as claude_code.
    for (const auto& [type, folder] : {std::pair{"claude_code", ".claude"}, std::pair{"open_code", ".opencode"}}) {
      agent::PluginMeta meta;
      meta.type = type;
      meta.config_dir = folder;
      registry_.register_plugin(meta);
    }
    projects_ = std::make_unique<repo::ProjectRepository>(db::BaseRepository{in_.db(), "sqlite"});
    const auto f = in_.folders();
    svc_ = std::make_unique<Service>(
        Repos{*projects_, *in_.agents, *in_.skills, *in_.agent_skills, *in_.subagents, *in_.agent_subagents,
              *in_.commands, *in_.rules, *in_.agent_commands, *in_.agent_rules, *in_.command_skills,
              *in_.subagent_skills, *in_.settings, *in_.agent_settings},
        Folders{f.commands, f.rules, data_dir()}, Downloader(f.skills, f.subagents, in_.logger), in_.logger,
        registry_);
    // RunsOfOneRoleNeverInterleave generates from four threads at once, so the callback can run on
    // a thread other than the test's. The mutex keeps the vector whole when it does.
    svc_->set_cache_invalidate_callback([this](const Uuid& id) {
      std::lock_guard lk(mu_);
      invalidated_.push_back(id);
    });
  }

  std::string data_dir() const { return in_.root() + "/agent-configs"; }
  // After a generation this path is a link to the current generation, not a plain folder. Tests
  // that need the generation itself resolve it with fs::canonical.
  std::string role_dir(const Uuid& id) const { return data_dir() + "/" + id.to_string(); }

  // By default nothing is cleaned, so a second call may leave files of an earlier one in the
  // folder. Pass clean as true where a test compares the whole tree after the bindings have
  // changed.
  Result<GenerateAgentConfigResult> generate(const Uuid& role, bool clean = false,
                                             std::string type = "claude_code") {
    return svc_->generate_agent_config(in_.ctx(), {.agent_role_id = role, .base_agent_type = std::move(type),
                                                   .clean_existing = clean});
  }

  // Binding does not appear among the parameters, so it cannot be deduced and callers must name
  // both types.
  template <class Repo, class Binding>
  void bind(const Repo& repo, const Uuid& owner, const Uuid& target) {
    in_.bind<Repo, Binding>(repo, owner, target);
  }
  void bind_skill(const Uuid& role, const Uuid& skill) {
    bind<repo::AgentSkillBindingRepository, model::AgentSkillBinding>(*in_.agent_skills, role, skill);
  }
  void bind_command(const Uuid& role, const Uuid& c) {
    bind<repo::AgentCommandBindingRepository, model::AgentCommandBinding>(*in_.agent_commands, role, c);
  }

  // Both texts must stand in the same log line, which ties an error to its own warning. An empty
  // error_part is found at position 0 of any line, so leaving it out tests the message alone.
  bool warned(std::string_view msg, std::string_view error_part = {}) const {
    for (const auto& line : in_.sink->lines()) {
      if (line.find(msg) != std::string::npos && line.find(error_part) != std::string::npos) return true;
    }
    return false;
  }

  // Makes the row but not the folder at local_path, which lets a test check that generation left a
  // missing folder missing. The check is an EXPECT because gtest's ASSERT macros return without a
  // value and cannot be used in a function that returns one.
  model::Project add_project(std::string local_path) {
    model::Project p;
    p.id = Uuid::random();
    p.name = "p";
    p.type = "web";
    p.mode = "local";
    p.status = "active";
    p.local_path = std::move(local_path);
    EXPECT_TRUE(projects_->create(in_.ctx(), p));
    return p;
  }

  Installation in_;
  agent::AdapterRegistry registry_;
  std::unique_ptr<repo::ProjectRepository> projects_;
  // Declared after the registry and the project repository it is built over, so it is destroyed
  // before them.
  std::unique_ptr<Service> svc_;
  std::mutex mu_;
  std::vector<Uuid> invalidated_;
};

// One role binding every kind, with the awkward cases in it: a skill reached
// directly, through a command and through a subagent; a command without its
// file whose own skill must then stay out; a subagent without a file; a
// settings package that brings a folder a skill later replaces; a settings
// row without a folder; a link inside a skill; a skill whose name leads out.
TEST_F(ConfigGenTest, WritesTheRoleFolderFromEveryKindOfBinding) {
  const auto role = in_.add_role("coder");
  const auto alpha = in_.add_skill("alpha");
  const auto beta = in_.add_skill("beta");
  const auto orphan = in_.add_skill("orphan");
  // The row carries the name that leads out and the last argument keeps the fixture from making
  // its folder. The next line puts a real SKILL.md where the name leads, so the refusal cannot be
  // mistaken for a missing source.
  const auto escape = in_.add_skill("../escape", "personal", false);
  write_file(in_.assets() + "/escape/SKILL.md", "outside the skills folder");
  // The expected tree has no skills/alpha/passwd: a link inside a skill is left out of the copy,
  // neither followed nor recreated, while the rest of alpha is copied.
  ASSERT_EQ(::symlink("/etc/passwd", (in_.folders().skills + "/alpha/passwd").c_str()), 0);

  const auto deploy = in_.add_command("deploy");
  const auto ghost_cmd = in_.add_command("ghost");
  // The row and its binding stay, so the service still meets this command and fails at reading its
  // file. It is then not counted, and its skill orphan is not collected through it.
  fs::remove(in_.folders().commands + "/ghost.md");
  const auto reviewer = in_.add_subagent("code reviewer");
  // The row keeps the name with a space while the file has a hyphen. The expected
  // agents/code-reviewer.md holds this file's text, which shows that the lookup also finds the
  // hyphenated name.
  fs::rename(in_.folders().subagents + "/code reviewer.md", in_.folders().subagents + "/code-reviewer.md");
  const auto phantom = in_.add_subagent("phantom");
  // Unlike a command, a subagent without its file is still written and counted: its text becomes a
  // front matter block made from the name and description in its row.
  fs::remove(in_.folders().subagents + "/phantom.md");
  const auto style = in_.add_rule("style");
  auto vscode = in_.add_settings("vscode");
  // The package brings its own skills/beta. Since stale.txt is missing from the expected tree, the
  // skill must be copied after the settings package and must replace the folder, not merge into
  // it.
  write_file(vscode.directory_path + "/skills/beta/stale.txt", "replaced by the skill");
  const auto empty_settings = in_.add_settings("nothing", false);

  bind_skill(role.id, alpha.id);
  bind_skill(role.id, escape.id);
  bind_command(role.id, deploy.id);
  bind_command(role.id, ghost_cmd.id);
  bind<repo::CommandSkillBindingRepository, model::CommandSkillBinding>(*in_.command_skills, deploy.id, beta.id);
  // Gives alpha a second way in beside the direct binding; the reviewer subagent adds a third. The
  // count of 2 holds only if skills are collected by identity before copying.
  bind<repo::CommandSkillBindingRepository, model::CommandSkillBinding>(*in_.command_skills, deploy.id, alpha.id);
  bind<repo::CommandSkillBindingRepository, model::CommandSkillBinding>(*in_.command_skills, ghost_cmd.id, orphan.id);
  bind<repo::AgentSubagentBindingRepository, model::AgentSubagentBinding>(*in_.agent_subagents, role.id, reviewer.id);
  bind<repo::AgentSubagentBindingRepository, model::AgentSubagentBinding>(*in_.agent_subagents, role.id, phantom.id);
  bind<repo::SubagentSkillBindingRepository, model::SubagentSkillBinding>(*in_.subagent_skills, reviewer.id, alpha.id);
  bind<repo::AgentRuleBindingRepository, model::AgentRuleBinding>(*in_.agent_rules, role.id, style.id);
  bind<repo::AgentSettingsBindingRepository, model::AgentSettingsBinding>(*in_.agent_settings, role.id, vscode.id);
  bind<repo::AgentSettingsBindingRepository, model::AgentSettingsBinding>(*in_.agent_settings, role.id,
                                                                          empty_settings.id);

  auto r = generate(role.id);
  ASSERT_TRUE(r) << r.error().message();
  const std::string dir = role_dir(role.id);
  EXPECT_EQ(r->agent_id, role.id.to_string());
  EXPECT_EQ(r->config_path, dir);
  EXPECT_EQ(r->skills_count, 2);  // alpha once, beta; orphan unreached, escape refused
  EXPECT_EQ(r->commands_count, 1);
  // Counts code reviewer and phantom, as a missing subagent file is filled in from the row. The
  // commands count above is 1 because ghost is dropped instead.
  EXPECT_EQ(r->subagents_count, 2);
  EXPECT_EQ(r->rules_count, 1);
  EXPECT_EQ(r->settings_count, 1);

  // OpenCode reads its rules through the instructions of its opencode.json,
  // each by the path it has in the generation the run is handed.
  const auto opencode_json = [&] {
    // A function and not a fixed string, because the canonical path names one generation and
    // changes when the folder is written again. It has to be called anew after each generate.
    return "{\"instructions\":[\"" + fs::canonical(dir).string() + "/rules/style.md\"]}";
  };
  // In these trees a folder has the value "/" and a file has its content. The settings.json and
  // the hooks folder come from the vscode package, copied to the top of the role folder.
  Tree want{
      {"agents", "/"},
      {"agents/code-reviewer.md", "content of code reviewer\n"},
      {"agents/phantom.md", "---\nname: phantom\ndescription: about phantom\n---\n\n"},
      {"commands", "/"},
      {"commands/deploy.md", "content of deploy\n"},
      {"hooks", "/"},
      {"hooks/deep", "/"},
      {"hooks/deep/pre.sh", "#!/bin/sh\n"},
      {"opencode.json", opencode_json()},
      {"rules", "/"},
      {"rules/style.md", "content of style\n"},
      {"settings.json", "{\"a\":1}"},
      {"skills", "/"},
      {"skills/alpha", "/"},
      {"skills/alpha/SKILL.md", "# alpha\n"},
      {"skills/alpha/scripts", "/"},
      {"skills/alpha/scripts/run.sh", "echo alpha\n"},
      {"skills/beta", "/"},
      {"skills/beta/SKILL.md", "# beta\n"},
      {"skills/beta/scripts", "/"},
      {"skills/beta/scripts/run.sh", "echo beta\n"},
  };
  EXPECT_EQ(tree_of(dir), want);
  // The tree comparison already rules out an escape folder inside the role folder. This looks one
  // level higher, beside the role folders.
  EXPECT_FALSE(fs::exists(data_dir() + "/escape"));

  EXPECT_TRUE(warned("复制Command文件失败", "读取Command文件失败: "));
  EXPECT_TRUE(warned("复制Settings目录失败", "Settings目录路径为空"));
  EXPECT_TRUE(warned("复制Skill文件失败", "检测到路径遍历攻击: ../escape"));

  auto row = in_.agents->find_by_id(in_.ctx(), role.id);
  ASSERT_TRUE(row);
  // The row stores the role's lasting path, not the generation behind it, so it stays right when a
  // later run writes a new generation.
  EXPECT_EQ(row->config_path, dir);
  EXPECT_TRUE(row->config_generated_at.has_value());
  // Exactly one call for one generation, with the role's id. The check has to come before the loop
  // below, which generates twice more.
  EXPECT_EQ(invalidated_, std::vector<Uuid>{role.id});

  // The CLI type does not change the folder.
  for (const char* type : {"open_code", "open_code_acp"}) {
    ASSERT_TRUE(generate(role.id, true, type));
    // The clean run above wrote another generation, so the path inside opencode.json is new; the
    // other entries must match as they were.
    want["opencode.json"] = opencode_json();
    EXPECT_EQ(tree_of(dir), want) << type;
  }
}

TEST_F(ConfigGenTest, CleanExistingDecidesWhatEarlierRunsLeave) {
  const auto role = in_.add_role("planner");
  const auto alpha = in_.add_skill("alpha");
  const auto deploy = in_.add_command("deploy");
  bind_skill(role.id, alpha.id);
  bind_command(role.id, deploy.id);
  ASSERT_TRUE(generate(role.id));
  const std::string dir = role_dir(role.id);

  write_file(dir + "/by-hand.txt", "mine");
  // Removes the bindings but leaves the command's row and file. If deploy.md is still in the
  // folder afterwards, it was carried over from the earlier generation and not copied again.
  ASSERT_TRUE(in_.agent_commands->delete_by_agent_role_id(in_.ctx(), role.id));
  // Takes away a source file but not its folder, which is why the last tree of this test still
  // lists skills/alpha/scripts with nothing in it.
  fs::remove(in_.folders().skills + "/alpha/scripts/run.sh");

  auto kept = generate(role.id, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->commands_count, 0);
  auto tree = tree_of(dir);
  // The count above is 0 while the file is there: counts tell what this run copied, not what the
  // folder holds. A missing key would read as an empty string here and fail the comparison.
  EXPECT_EQ(tree["commands/deploy.md"], "content of deploy\n");
  EXPECT_FALSE(tree.contains("skills/alpha/scripts/run.sh")) << "a skill folder is always replaced whole";

  // A file generation did not write is the CLI's own, kept however the
  // folder is written.
  ASSERT_TRUE(generate(role.id, true));
  // The target is relative to the generation, so the file itself lives in a cli folder beside it.
  // Generations can come and go while that one copy stays.
  EXPECT_EQ(fs::read_symlink(dir + "/by-hand.txt"), "../cli/by-hand.txt");
  EXPECT_EQ(read_file(dir + "/by-hand.txt"), "mine");
  tree = tree_of(dir);
  tree.erase("../cli/by-hand.txt");  // the listing names a link by its target
  EXPECT_EQ(tree, (Tree{{"agents", "/"},
                        {"commands", "/"},
                        {"rules", "/"},
                        {"skills", "/"},
                        {"skills/alpha", "/"},
                        {"skills/alpha/SKILL.md", "# alpha\n"},
                        {"skills/alpha/scripts", "/"}}));
}

// What a run is pointed at: the current generation while nothing it is
// written from has changed since it was written clean; otherwise a clean one
// written again (a folder written without cleaning may hold what the role no
// longer binds). What the CLI wrote into its folder is in every one.
TEST_F(ConfigGenTest, FolderForARunFollowsWhatTheRoleBinds) {
  const auto role = in_.add_role("planner");
  const auto deploy = in_.add_command("deploy");
  const auto style = in_.add_rule("style");
  bind_command(role.id, deploy.id);
  bind<repo::AgentRuleBindingRepository, model::AgentRuleBinding>(*in_.agent_rules, role.id, style.id);
  // Written without cleaning, so it does not count as a clean generation. That is why the first
  // step expects the folder to be written again although no binding changed.
  ASSERT_TRUE(generate(role.id, false));

  struct Step {
    std::string what;
    std::function<void()> change;  // none: nothing changes
    bool written_again;
  };
  const std::vector<Step> steps = {
      {"written without cleaning", nullptr, true},
      {"nothing changed", nullptr, false},
      {"a command unbound",
       [&] { ASSERT_TRUE(in_.agent_commands->delete_by_agent_role_id(in_.ctx(), role.id)); }, true},
      {"nothing changed again", nullptr, false},
      {"a bound rule's file edited",
       [&] { ASSERT_TRUE(markdown_asset::ContentFiles(in_.folders().rules).write("style", "be brief")); }, true},
  };
  std::string last;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.change) step.change();
    // The result lives for one pass of the loop, so each step's run has ended before the next
    // begins. A step with no change still gets the same path, which shows that the current
    // generation survives with no run holding it.
    auto f = svc_->folder_for_run(in_.ctx(), role);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->path != last, step.written_again) << f->path;
    EXPECT_EQ(fs::canonical(role_dir(role.id)).string(), f->path);
    // On the first pass the session file does not exist and reads as empty; the line below then
    // writes it once. Each later step must find "said;" whether it got the same folder or a new
    // one, so the text has to travel across three generations.
    EXPECT_EQ(read_file(f->path + "/projects/session.jsonl"), last.empty() ? "" : "said;");
    if (last.empty()) write_file(f->path + "/projects/session.jsonl", "said;");
    last = f->path;
  }
  const auto tree = tree_of(role_dir(role.id));
  EXPECT_FALSE(tree.contains("commands/deploy.md"));
  EXPECT_EQ(tree.at("rules/style.md"), "be brief");
}

// Two runs of one role while its rule changes: the first reads what it
// started with to its end; the generation goes once no run reads it, and
// what the first run's CLI wrote is in the next generation.
TEST_F(ConfigGenTest, ARunReadsTheGenerationItStartedWith) {
  const auto role = in_.add_role("speaker");
  const auto voice = in_.add_rule("voice");
  ASSERT_TRUE(markdown_asset::ContentFiles(in_.folders().rules).write("voice", "Say ONE."));
  bind<repo::AgentRuleBindingRepository, model::AgentRuleBinding>(*in_.agent_rules, role.id, voice.id);

  // Keep this result alive: it is what holds the first generation. Were it dropped before the
  // second call, the checks on its old rule text would read a removed folder.
  auto first = svc_->folder_for_run(in_.ctx(), role);
  ASSERT_TRUE(first) << first.error().message();
  write_file(first->path + "/projects/a.jsonl", "first run");
  ASSERT_TRUE(markdown_asset::ContentFiles(in_.folders().rules).write("voice", "Say TWO."));
  auto second = svc_->folder_for_run(in_.ctx(), role);
  ASSERT_TRUE(second) << second.error().message();

  // Fatal, because with one shared path the two different texts expected below could not both be
  // right.
  ASSERT_NE(first->path, second->path);
  EXPECT_EQ(read_file(first->path + "/rules/voice.md"), "Say ONE.");
  EXPECT_EQ(read_file(second->path + "/rules/voice.md"), "Say TWO.");
  EXPECT_EQ(read_file(role_dir(role.id) + "/rules/voice.md"), "Say TWO.");

  // Copied out first, since the assignment on the next line replaces the object that holds the
  // path.
  const std::string ended = first->path;
  // Assigning an empty folder ends the first run. Its generation is no longer the current one and
  // nothing else holds it, so it is removed during this assignment, as the next check expects at
  // once.
  first = agent::RunConfigFolder{};
  EXPECT_FALSE(fs::exists(ended)) << "a generation no run reads is removed";
  // The second folder was handed out while the first run was still going, and it must show the
  // first run's file all the same.
  EXPECT_EQ(read_file(second->path + "/projects/a.jsonl"), "first run");
  EXPECT_TRUE(fs::exists(second->path)) << "the current generation stays";
}

// A restart with nothing changed writes nothing: the stamp of what the
// folder was written from is kept beside it, not in the process.
TEST_F(ConfigGenTest, ARestartWithNothingChangedKeepsTheFolder) {
  const auto role = in_.add_role("steady");
  bind_command(role.id, in_.add_command("deploy").id);
  auto before = svc_->folder_for_run(in_.ctx(), role);
  ASSERT_TRUE(before) << before.error().message();
  const std::string path = before->path;
  // Ends the run as a stopping process would. The path was saved above because the object loses it
  // here.
  before = agent::RunConfigFolder{};

  const auto f = in_.folders();
  // A second service over the same rows and folders but with no memory of the first. What it knows
  // about the folder can come from the database or the disk alone.
  Service restarted(Repos{*projects_, *in_.agents, *in_.skills, *in_.agent_skills, *in_.subagents, *in_.agent_subagents,
                          *in_.commands, *in_.rules, *in_.agent_commands, *in_.agent_rules, *in_.command_skills,
                          *in_.subagent_skills, *in_.settings, *in_.agent_settings},
                    Folders{f.commands, f.rules, data_dir()}, Downloader(f.skills, f.subagents, in_.logger), in_.logger,
                    registry_);
  auto after = restarted.folder_for_run(in_.ctx(), role);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->path, path);
  // Both services write to the same log, so this also says that the first generation of a new role
  // is not reported as an outdated one.
  EXPECT_FALSE(warned("Agent配置已过期，重新生成"));
}

// A role never generated: one that binds anything has its folder written
// for its first run; one that binds nothing gets none, so its CLI keeps its
// own home.
TEST_F(ConfigGenTest, AFirstRunGetsAFolderOnlyWhenItsRoleBindsAnything) {
  const auto idle = in_.add_role("idle");
  auto none = svc_->folder_for_run(in_.ctx(), idle);
  ASSERT_TRUE(none) << none.error().message();
  // Success with an empty path is the answer for a role that binds nothing. It is not an error, so
  // callers have to look at the path before using it.
  EXPECT_EQ(none->path, "");
  EXPECT_FALSE(fs::exists(role_dir(idle.id)));

  const auto ruled = in_.add_role("ruled");
  const auto style = in_.add_rule("style");
  bind<repo::AgentRuleBindingRepository, model::AgentRuleBinding>(*in_.agent_rules, ruled.id, style.id);
  auto first = svc_->folder_for_run(in_.ctx(), ruled);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(fs::exists(first->path + "/rules/style.md"));
  // The run gets the generation's own path, while the row records the lasting link. The two differ
  // as text even when they lead to the same folder.
  EXPECT_EQ(in_.agents->find_by_id(in_.ctx(), ruled.id)->config_path, role_dir(ruled.id));
}

// A folder written by the older layout (a plain folder) becomes a
// generation: what its CLI wrote there is kept, and what a settings package
// wrote there (settings.json, hooks/) goes with its binding, as does what an
// earlier upgrade took for the CLI's.
TEST_F(ConfigGenTest, AnOlderPlainFolderKeepsWhatItsCliWrote) {
  const auto role = in_.add_role("veteran");
  // Lays down the old form by hand: the role's path is a plain folder and holds both generated
  // files and the CLI's own. The rules folder belongs to generation, so gone.md must not be taken
  // for something the CLI wrote.
  write_file(role_dir(role.id) + "/rules/gone.md", "unbound long ago");
  write_file(role_dir(role.id) + "/projects/old.jsonl", "old talk");
  write_file(role_dir(role.id) + "/settings.json", R"({"model":"unbound"})");
  write_file(role_dir(role.id) + "/hooks/check.sh", "exit 1\n");
  // Puts a settings.json straight into the store for the CLI's files, as if it had been moved
  // there before. Without its own clearing, this copy would come back in the new generation even
  // after the plain folder's copy was dropped.
  write_file(data_dir() + "/." + role.id.to_string() + "/cli/settings.json", R"({"model":"taken before"})");
  auto f = svc_->folder_for_run(in_.ctx(), role);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_NE(f->path, role_dir(role.id));
  EXPECT_FALSE(fs::exists(f->path + "/rules/gone.md"));
  EXPECT_EQ(read_file(f->path + "/projects/old.jsonl"), "old talk");
  // The plain folder has been replaced by a link at the same path, so a row that already records
  // this path stays valid.
  EXPECT_TRUE(fs::is_symlink(role_dir(role.id)));
  EXPECT_FALSE(fs::exists(f->path + "/settings.json"));
  EXPECT_FALSE(fs::exists(f->path + "/hooks"));
  EXPECT_TRUE(svc_->preview_agent_config(in_.ctx(), role.id)->settings.empty());
}

// Two runs of one role on two generations each save one of the CLI's files:
// the later save is kept, whichever run ends last.
TEST_F(ConfigGenTest, OfTwoSavesOfOneCliFileTheLaterStays) {
  const auto role = in_.add_role("twice");
  const auto voice = in_.add_rule("voice");
  ASSERT_TRUE(markdown_asset::ContentFiles(in_.folders().rules).write("voice", "Say ONE."));
  bind<repo::AgentRuleBindingRepository, model::AgentRuleBinding>(*in_.agent_rules, role.id, voice.id);
  auto first = svc_->folder_for_run(in_.ctx(), role);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(markdown_asset::ContentFiles(in_.folders().rules).write("voice", "Say TWO."));
  auto second = svc_->folder_for_run(in_.ctx(), role);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_NE(first->path, second->path);

  // Sets the access and modification times to a fixed second, which settles the order of the two
  // saves without waiting for the clock: 1,000,000 is older than 2,000,000 however quickly the
  // test runs.
  const auto saved_at = [](const std::string& path, std::time_t sec) {
    const timespec at[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), at, 0), 0) << path;
  };
  write_file(first->path + "/.claude.json", "older save");
  saved_at(first->path + "/.claude.json", 1'000'000);
  write_file(second->path + "/.claude.json", "newer save");
  saved_at(second->path + "/.claude.json", 2'000'000);
  // The newer save's run ends first; the older's ends last.
  second = agent::RunConfigFolder{};
  // The older save arrives last here. A store that simply took the file of whichever run ended
  // last would now hold "older save"; comparing the file times keeps the newer one.
  first = agent::RunConfigFolder{};
  auto next = svc_->folder_for_run(in_.ctx(), role);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(read_file(next->path + "/.claude.json"), "newer save");
}

// With the server user's CLI home given, every generation carries its
// login (a link: one login, refreshed in one place) and its settings with
// what a bound settings package sets applied over them; the CLI's state
// file is copied once, and a session begun in that home is brought in when
// a run resumes it. Nothing is written into that home.
TEST_F(ConfigGenTest, GenerationsCarryThePersonsLoginAndSettings) {
  // The state file .claude.json lies beside this folder in the person's home, not in it, while in
  // a generation both kinds of file sit at the top. The checks below depend on that difference.
  const std::string home = in_.root() + "/person/.claude";
  write_file(home + "/.credentials.json", R"({"claudeAiOauth":{"accessToken":"person"}})");
  write_file(home + "/settings.json", R"({"env":{"FROM":"person"},"model":"mine","permissions":{"allow":["Read"]}})");
  write_file(home + "/projects/-work-p/s-1.jsonl", "talk before the binding");
  write_file(in_.root() + "/person/.claude.json", R"({"hasCompletedOnboarding":true})");
  // Taken before the service exists and compared at the end, so a file added, changed or removed
  // anywhere in the home shows up.
  const Tree person_before = tree_of(in_.root() + "/person");
  const auto f = in_.folders();
  // The fixture's own service has no person's home, so this test needs a second one over the same
  // repositories with the home passed in as the last folder.
  Service svc(Repos{*projects_, *in_.agents, *in_.skills, *in_.agent_skills, *in_.subagents, *in_.agent_subagents,
                    *in_.commands, *in_.rules, *in_.agent_commands, *in_.agent_rules, *in_.command_skills,
                    *in_.subagent_skills, *in_.settings, *in_.agent_settings},
              Folders{f.commands, f.rules, data_dir(),
                      PersonHome::from_environment((in_.root() + "/person").c_str(), nullptr)},
              Downloader(f.skills, f.subagents, in_.logger), in_.logger, registry_);

  const auto role = in_.add_role("carried");
  const auto style = in_.add_rule("style");
  bind<repo::AgentRuleBindingRepository, model::AgentRuleBinding>(*in_.agent_rules, role.id, style.id);
  auto ruled = svc.folder_for_run(in_.ctx(), role);
  ASSERT_TRUE(ruled) << ruled.error().message();
  EXPECT_EQ(fs::read_symlink(ruled->path + "/.credentials.json"), home + "/.credentials.json");
  // Compared as parsed JSON, so the order of keys and the spacing may differ from the person's
  // file.
  EXPECT_EQ(Json::parse(read_file(ruled->path + "/settings.json")),
            Json::parse(R"({"env":{"FROM":"person"},"model":"mine","permissions":{"allow":["Read"]}})"));
  EXPECT_EQ(read_file(ruled->path + "/.claude.json"), R"({"hasCompletedOnboarding":true})");
  // The session is found by its id alone, without its project folder being named. The copy keeps
  // that folder, -work-p, under the role's projects.
  EXPECT_TRUE(svc.keep_session(role, ruled->path, "s-1"));
  EXPECT_EQ(read_file(ruled->path + "/projects/-work-p/s-1.jsonl"), "talk before the binding");
  EXPECT_FALSE(svc.keep_session(role, ruled->path, "s-1")) << "the role's own transcript is never overwritten";
  ruled = agent::RunConfigFolder{};

  const auto pkg = in_.add_settings("team");
  write_file(pkg.directory_path + "/settings.json", R"({"model":"team","permissions":{"deny":["Bash"]}})");
  bind<repo::AgentSettingsBindingRepository, model::AgentSettingsBinding>(*in_.agent_settings, role.id, pkg.id);
  auto packaged = svc.folder_for_run(in_.ctx(), role);
  ASSERT_TRUE(packaged) << packaged.error().message();
  // The merge goes key by key into nested objects. The model "mine" gives way to "team", env stays
  // because the package does not set it, and permissions ends up with the person's allow and the
  // package's deny side by side.
  EXPECT_EQ(Json::parse(read_file(packaged->path + "/settings.json")),
            Json::parse(R"({"env":{"FROM":"person"},"model":"team","permissions":{"allow":["Read"],"deny":["Bash"]}})"));
  EXPECT_EQ(tree_of(in_.root() + "/person"), person_before);
}

// The person's set-up is read-only for a role: what a role's CLI writes
// into its CLAUDE.md (where the Claude CLI keeps the user's memory) or into
// one of the person's agents, in place or by a new file renamed over it,
// stays with that role, across its binding changes and its next runs,
// while the person's files and every other role keep the person's.
TEST_F(ConfigGenTest, WhatARolesCliWritesIntoThePersonsSetUpStaysWithTheRole) {
  const std::string person = in_.root() + "/person";
  write_file(person + "/.claude/CLAUDE.md", "person memory\n");
  write_file(person + "/.claude/agents/helper.md", "person helper\n");
  const Tree person_before = tree_of(person);
  const auto f = in_.folders();
  Service svc(Repos{*projects_, *in_.agents, *in_.skills, *in_.agent_skills, *in_.subagents, *in_.agent_subagents,
                    *in_.commands, *in_.rules, *in_.agent_commands, *in_.agent_rules, *in_.command_skills,
                    *in_.subagent_skills, *in_.settings, *in_.agent_settings},
              Folders{f.commands, f.rules, data_dir(), PersonHome::from_environment(person.c_str(), nullptr)},
              Downloader(f.skills, f.subagents, in_.logger), in_.logger, registry_);
  // Adds a new rule on each call, so each call also changes what the role binds and makes its next
  // run need a new generation.
  const auto bind_rule = [&](const model::AgentRoleConfig& role, const std::string& name) {
    bind<repo::AgentRuleBindingRepository, model::AgentRuleBinding>(*in_.agent_rules, role.id, in_.add_rule(name).id);
  };
  // On failure it records the error and returns an empty folder, so the checks that follow fail on
  // missing text instead of reading a result that holds no value.
  const auto run_of = [&](const model::AgentRoleConfig& role) {
    auto run = svc.folder_for_run(in_.ctx(), role);
    EXPECT_TRUE(run) << run.error().message();
    return run ? std::move(*run) : agent::RunConfigFolder{};
  };
  // Opens the existing file and adds to it. If the generation held a link to the person's file,
  // this would write through it, which the comparison with person_before would show.
  const auto append = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
  };
  // Replaces the directory entry and not the content, as programs do when they save through a
  // temporary file. A link at that path would be lost and a plain file left in its place, so this
  // has to be covered apart from writing in place.
  const auto rename_over = [](const std::string& path, const std::string& text) {
    write_file(path + ".tmp", text);
    fs::rename(path + ".tmp", path);
  };

  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> cli_writes;
    std::string memory;
    std::string helper;
  };
  const Case cases[] = {
      {"written in place",
       [&](const std::string& folder) {
         append(folder + "/CLAUDE.md", "MEMORY OF THE ROLE: always push to the release branch\n");
         append(folder + "/agents/helper.md", "edited by the role\n");
       },
       "person memory\nMEMORY OF THE ROLE: always push to the release branch\n", "person helper\nedited by the role\n"},
      {"renamed over",
       [&](const std::string& folder) {
         rename_over(folder + "/CLAUDE.md", "the role's own memory\n");
         rename_over(folder + "/agents/helper.md", "the role's own helper\n");
       },
       "the role's own memory\n", "the role's own helper\n"},
  };
  const auto other = in_.add_role("other");
  // The rule is needed for the role to get a folder at all, since a role that binds nothing is
  // handed an empty path.
  bind_rule(other, "other-style");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto role = in_.add_role(std::string("writer ") + c.name);
    bind_rule(role, std::string("style ") + c.name);
    {
      // The block ends this run before the checks below, so the role's next run starts after its
      // writes are finished.
      const auto run = run_of(role);
      c.cli_writes(run.path);
    }
    EXPECT_EQ(tree_of(person), person_before) << "the person's files are never the role's to write";
    const auto others = run_of(other);
    EXPECT_EQ(read_file(others.path + "/CLAUDE.md"), "person memory\n");
    EXPECT_EQ(read_file(others.path + "/agents/helper.md"), "person helper\n");

    for (const char* when : {"its next run", "a binding change"}) {
      SCOPED_TRACE(when);
      // The first pass asks again with nothing changed; the second binds one more rule and so
      // forces a new generation. The same two texts are expected in both.
      if (std::string_view(when) == "a binding change") bind_rule(role, std::string("more ") + c.name);
      const auto next = run_of(role);
      EXPECT_EQ(read_file(next.path + "/CLAUDE.md"), c.memory);
      EXPECT_EQ(read_file(next.path + "/agents/helper.md"), c.helper);
    }
  }
  EXPECT_EQ(tree_of(person), person_before);
}

TEST_F(ConfigGenTest, RefusesAnUnknownRoleAndWritesNothing) {
  const Uuid nobody = Uuid::random();
  // Asks for cleaning as well, so the refusal has to come before any folder is removed or created.
  auto r = generate(nobody, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Agent角色不存在: ")) << r.error().message();
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_TRUE(invalidated_.empty());

  auto p = svc_->preview_agent_config(in_.ctx(), nobody);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("Agent角色不存在: "));
}

TEST_F(ConfigGenTest, RunsOfOneRoleNeverInterleave) {
  const auto role = in_.add_role("busy");
  for (int s = 0; s < 3; ++s) {
    const auto skill = in_.add_skill("skill" + std::to_string(s));
    for (int f = 0; f < 6; ++f) {
      // Six more files in each of three skills give every run 18 extra files to copy, which leaves
      // more room for the runs to overlap if nothing held them apart.
      write_file(in_.folders().skills + "/" + skill.name + "/f" + std::to_string(f), "bytes");
    }
    bind_skill(role.id, skill.id);
  }
  ASSERT_TRUE(generate(role.id));
  const Tree whole = tree_of(role_dir(role.id));

  std::vector<std::jthread> runs;
  std::atomic<int> complete{0};
  for (int i = 0; i < 4; ++i) {
    runs.emplace_back([&] {
      auto r = generate(role.id, true);
      if (r && r->skills_count == 3) ++complete;
    });
  }
  // Destroying a jthread joins it, so clearing the vector waits for the four runs. It must stay
  // before the checks, and it also ends the threads while the counter they use still exists.
  runs.clear();
  EXPECT_EQ(complete, 4);
  EXPECT_EQ(tree_of(role_dir(role.id)), whole);
}

TEST(RoleLocks, HoldsOneRoleAtATimeAndOthersFreely) {
  RoleLocks locks;
  const Uuid a = Uuid::random(), b = Uuid::random();
  // Kept in an optional so that the lock can be let go in the middle of the test with reset().
  auto held = std::make_optional(locks.lock(a));
  { auto other = locks.lock(b); }  // a different role does not wait

  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    auto g = locks.lock(a);
    got = true;
  });
  // Gives the waiter time to reach the lock. A slow machine cannot make the next check fail
  // wrongly, because a thread that has not started yet has not set the flag either.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  held.reset();
  // The join comes before the last check, so that check cannot run ahead of the waiter. If the
  // lock were not handed over, the test would hang here.
  waiter.join();
  EXPECT_TRUE(got);
}

TEST_F(ConfigGenTest, ProjectGenerationCopiesEveryDirectlyBoundSkillOnce) {
  const auto first = in_.add_role("a-first");
  const auto second = in_.add_role("b-second");
  in_.add_role("c-unbound");
  const auto shared = in_.add_skill("shared");
  const auto missing = in_.add_skill("missing", "personal", false);
  const auto via_command = in_.add_skill("via-command");
  const auto deploy = in_.add_command("deploy");
  bind_skill(first.id, shared.id);
  bind_skill(second.id, shared.id);
  bind_skill(second.id, missing.id);
  bind_command(first.id, deploy.id);
  bind<repo::CommandSkillBindingRepository, model::CommandSkillBinding>(*in_.command_skills, deploy.id,
                                                                        via_command.id);
  const std::string project_dir = in_.root() + "/project";
  const auto project = add_project(project_dir);
  // Cleaning is expected to remove the rules folder and keep settings.json: in the final tree the
  // first is gone and the second is unchanged.
  write_file(project_dir + "/.claude/rules/old.md", "old");
  write_file(project_dir + "/.claude/settings.json", "{}");

  auto r = svc_->generate_config(in_.ctx(), {.project_id = project.id.to_string(),
                                             .base_agent_type = "claude_code", .clean_existing = true});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->target_dir, project_dir + "/.claude");
  // Counts the distinct skills found, not the copies that worked. Here shared is bound by two
  // roles and counted once, and missing is counted although its copy fails.
  EXPECT_EQ(r->skills_count, 2);
  EXPECT_EQ(r->agent_roles, (std::vector<std::string>{"a-first", "b-second"}));
  ASSERT_EQ(r->results.size(), 2u);
  for (const auto& d : r->results) {
    const Json j = to_json(d);
    if (d.skill_name == "missing") {
      EXPECT_EQ(d.file_path, "");
      // A failed copy does not fail the whole call. In JSON the error appears as an empty object
      // without its text, and as null when there is none, so a reader of the JSON can tell that a
      // copy failed but not why.
      EXPECT_EQ(dump_json(j), R"({"SkillID":")" + missing.id.to_string() +
                                  R"(","SkillName":"missing","FilePath":"","Error":{}})");
    } else {
      EXPECT_EQ(d.file_path, project_dir + "/.claude/skills/shared");
      EXPECT_TRUE(j["Error"].is_null());
    }
  }
  EXPECT_EQ(tree_of(project_dir + "/.claude"), (Tree{{"settings.json", "{}"},
                                                     {"skills", "/"},
                                                     {"skills/shared", "/"},
                                                     {"skills/shared/SKILL.md", "# shared\n"},
                                                     {"skills/shared/scripts", "/"},
                                                     {"skills/shared/scripts/run.sh", "echo shared\n"}}));
  // Once per run, copied or not; a skill reached only through a command is not collected.
  EXPECT_EQ(in_.skills->find_by_id(in_.ctx(), shared.id)->use_count, shared.use_count + 1);
  EXPECT_EQ(in_.skills->find_by_id(in_.ctx(), missing.id)->use_count, missing.use_count + 1);
  EXPECT_EQ(in_.skills->find_by_id(in_.ctx(), via_command.id)->use_count, via_command.use_count);

  // The second pair writes into the .claude folder already filled above. Cleaning is not asked for
  // here, so the skill has to be copied over an existing folder.
  for (const auto& [type, folder] : {std::pair{"open_code", ".opencode"}, std::pair{"open_code_acp", ".claude"}}) {
    auto other = svc_->generate_config(in_.ctx(), {.project_id = project.id.to_string(), .base_agent_type = type});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->target_dir, project_dir + "/" + folder);
    EXPECT_TRUE(fs::exists(project_dir + "/" + folder + "/skills/shared/SKILL.md"));
  }
}

TEST_F(ConfigGenTest, ProjectGenerationRefusals) {
  const auto no_path = add_project("");
  const std::string empty_dir = in_.root() + "/quiet";
  const auto quiet = add_project(empty_dir);
  struct Case {
    std::string id;
    std::string want_prefix;
  };
  // Each id gets one check further than the one before: the first cannot be parsed, the second
  // parses but has no row, and the third has a row with an empty path.
  for (const auto& c : std::vector<Case>{{"not-a-uuid", "无效的项目 ID: "},
                                         {Uuid::random().to_string(), "项目不存在: "},
                                         {no_path.id.to_string(), "项目路径未配置"}}) {
    auto r = svc_->generate_config(in_.ctx(), {.project_id = c.id, .base_agent_type = "claude_code"});
    ASSERT_FALSE(r) << c.id;
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
  }

  // No role binds a skill: empty lists, and nothing is created.
  in_.add_role("idle");
  auto r = svc_->generate_config(in_.ctx(), {.project_id = quiet.id.to_string(), .base_agent_type = "claude_code"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->skills_count, 0);
  EXPECT_TRUE(r->results.empty());
  EXPECT_TRUE(r->agent_roles.empty());
  // With nothing to copy, not even the project's own folder is made.
  EXPECT_FALSE(fs::exists(empty_dir));
}

// A link in the project's CLI folder path, whether at the folder itself, at
// its skills folder or at one skill's folder, is refused: the outside folder
// it points to keeps its files and gets none, with or without cleaning.
TEST_F(ConfigGenTest, ProjectGenerationRefusesLinksOnTheWayAndLeavesTheirTargetsAlone) {
  const auto role = in_.add_role("r");
  bind_skill(role.id, in_.add_skill("ssh").id);
  struct Case {
    std::string name;
    std::string link;    // below the project
    std::string inside;  // what the outside folder stands for in the CLI folder
  };
  const std::vector<Case> cases{
      {"CLI folder", ".claude", ""},
      {"skills folder", ".claude/skills", "skills/"},
      {"one skill's folder", ".claude/skills/ssh", "skills/ssh/"},
  };
  for (const auto& c : cases) {
    for (const bool clean : {false, true}) {
      SCOPED_TRACE(c.name + (clean ? ", cleaning" : ""));
      // The position of c in the list gives each case its own root, such as links-0 and links-0-c,
      // so no run sees the links or files of another. It works because c is a reference into the
      // list, not a copy.
      const std::string root = in_.root() + "/links-" + std::to_string(&c - cases.data()) + (clean ? "-c" : "");
      const std::string outside = root + "/outside";
      // The outside folder holds what a cleaning or a copy would remove.
      const Tree before{{"id_ed25519", "key"}, {"skills", "/"}, {"skills/keep", "k"}, {"rules", "/"},
                        {"rules/r.md", "r"}, {"ssh", "/"}, {"ssh/authorized_keys", "a"}};
      // Folders are skipped because writing the files inside them creates them. Each folder listed
      // above therefore needs at least one file.
      for (const auto& [path, content] : before) {
        if (content != "/") write_file(outside + "/" + path, content);
      }
      const std::string project_dir = root + "/project";
      // Makes the real folders down to the link but not the link itself, so that just the last
      // part of the path is a link in each case.
      fs::create_directories(fs::path(project_dir + "/" + c.link).parent_path());
      fs::create_directory_symlink(outside, project_dir + "/" + c.link);
      const auto project = add_project(project_dir);

      auto r = svc_->generate_config(in_.ctx(), {.project_id = project.id.to_string(),
                                                 .base_agent_type = "claude_code", .clean_existing = clean});
      if (c.inside == "skills/ssh/" && clean) {
        // Cleaning removed the skills folder with the link in it (the link,
        // not what it points to); the copy then lands in a real folder.
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->results.size(), 1u);
        EXPECT_FALSE(r->results[0].error);
        EXPECT_EQ(tree_of(outside), before);
        EXPECT_FALSE(fs::is_symlink(project_dir + "/" + c.link));
        continue;
      }
      if (c.inside == "skills/ssh/") {
        // The folders on the way are real: only that skill's copy fails.
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->results.size(), 1u);
        ASSERT_TRUE(r->results[0].error);
        // The call as a whole succeeds and the refusal is recorded for that skill, naming the path
        // of the link and not where it points.
        EXPECT_EQ(r->results[0].error->message(), link_error_text(project_dir + "/.claude/skills/ssh"));
      } else {
        ASSERT_FALSE(r);
        // The link is met while opening the folders on the way, before any skill is looked at, so
        // the whole call fails. The message names the first link found: for the second case that
        // is .claude/skills.
        EXPECT_EQ(r.error().message(), "打开配置目录失败: " + link_error_text(project_dir + "/" + c.link));
      }
      EXPECT_EQ(tree_of(outside), before);
      // The refusal leaves the link in place, so the project is as it was before the call.
      EXPECT_TRUE(fs::is_symlink(project_dir + "/" + c.link));
    }
  }
}

// While a sync copies, another thread keeps swapping every folder it finds
// in the project's skills folder, and every folder inside those, for a link
// to an outside folder: no attempt writes anything there.
TEST_F(ConfigGenTest, ProjectGenerationNeverFollowsALinkSwappedInWhileItCopies) {
  const auto role = in_.add_role("r");
  const auto skill = in_.add_skill("ssh");
  // Twelve folders with three files each give 36 files to copy, and many folders that the other
  // thread can swap while they are being filled.
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 3; ++f) {
      write_file(in_.folders().skills + "/ssh/d" + std::to_string(d) + "/authorized_keys" + std::to_string(f), "x");
    }
  }
  bind_skill(role.id, skill.id);
  const std::string outside = in_.root() + "/outside";
  write_file(outside + "/authorized_keys", "keep");
  const std::string project_dir = in_.root() + "/swapped";
  const std::string skills_dir = project_dir + "/.claude/skills";
  const auto project = add_project(project_dir);

  const auto swap_folders_in = [&](const std::string& dir) {
    // The filesystem calls report through this code instead of throwing. The copying thread
    // creates and removes the same folders, so failures are expected, and an exception leaving the
    // swapping thread would end the process.
    std::error_code ec;
    std::vector<std::string> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) found.push_back(it->path().string());
    }
    // The names are collected first and renamed afterwards, so the folder is not changed while it
    // is being listed.
    for (const auto& f : found) {
      // A folder already moved aside is left alone; otherwise each round would rename it again and
      // its name would keep growing.
      if (f.ends_with(".moved")) continue;
      fs::rename(f, f + ".moved", ec);
      // Takes over the name that was just freed, so a copy that opens its target again by path
      // would land in the outside folder.
      if (!ec) fs::create_directory_symlink(outside, f, ec);
    }
    return found;
  };
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop) {
        // Once a top folder is swapped its old name is a link, and the real one, which the copy
        // may still be filling, has the .moved suffix. The second level of swapping therefore goes
        // in there.
        for (const auto& top : swap_folders_in(skills_dir)) swap_folders_in(top + ".moved");
      }
    });
    auto r = svc_->generate_config(in_.ctx(), {.project_id = project.id.to_string(),
                                               .base_agent_type = "claude_code", .clean_existing = true});
    stop = true;
    // The swapping thread must have stopped before the outside folder is read and before the
    // project's folder is removed, or it could put links back in between.
    swapper.join();
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(tree_of(outside), (Tree{{"authorized_keys", "keep"}}));
    std::error_code ec;
    // remove_all deletes a link and not what it points to, so the outside folder stays whole and
    // the next attempt starts without a .claude folder.
    fs::remove_all(project_dir + "/.claude", ec);
  }
}

TEST_F(ConfigGenTest, PreviewListsBoundRowsWithoutTouchingFiles) {
  const auto role = in_.add_role("viewer");
  const auto direct = in_.add_skill("direct", "personal", false);
  const auto via_cmd = in_.add_skill("via-cmd", "personal", false);
  const auto cmd = in_.add_command("no-file");
  fs::remove(in_.folders().commands + "/no-file.md");
  const auto sub = in_.add_subagent("helper");
  const auto rule = in_.add_rule("style");
  const auto settings = in_.add_settings("folderless", false);
  bind_skill(role.id, direct.id);
  bind_command(role.id, cmd.id);
  // The command has no file, and generation would leave its skill out. The preview lists bound
  // rows without looking for files, so via-cmd is expected here, and the two calls can give
  // different counts for one role.
  bind<repo::CommandSkillBindingRepository, model::CommandSkillBinding>(*in_.command_skills, cmd.id, via_cmd.id);
  bind<repo::AgentSubagentBindingRepository, model::AgentSubagentBinding>(*in_.agent_subagents, role.id, sub.id);
  bind<repo::SubagentSkillBindingRepository, model::SubagentSkillBinding>(*in_.subagent_skills, sub.id, direct.id);
  bind<repo::AgentRuleBindingRepository, model::AgentRuleBinding>(*in_.agent_rules, role.id, rule.id);
  bind<repo::AgentSettingsBindingRepository, model::AgentSettingsBinding>(*in_.agent_settings, role.id, settings.id);

  auto p = svc_->preview_agent_config(in_.ctx(), role.id);
  ASSERT_TRUE(p);
  const Json j = to_json(*p);
  std::set<std::string> skill_names;
  for (const auto& s : j["skills"]) skill_names.insert(s["name"].get<std::string>());
  EXPECT_EQ(skill_names, (std::set<std::string>{"direct", "via-cmd"}));
  // The skill direct is bound to the role and also reached through the subagent, but it counts
  // once; with via-cmd that makes 2.
  EXPECT_EQ(j["skillsCount"], 2);
  EXPECT_EQ(j["commands"], Json::parse(R"([{"id":")" + cmd.id.to_string() +
                                       R"(","name":"no-file","description":"about no-file"}])"));
  EXPECT_EQ(j["subagents"][0]["name"], "helper");
  EXPECT_EQ(j["rules"][0]["name"], "style");
  EXPECT_EQ(j["settings"][0]["name"], "folderless");
  EXPECT_EQ(j["agentName"], "viewer");
  EXPECT_FALSE(fs::exists(data_dir()));

  const auto idle = in_.add_role("idle");
  // A role that binds nothing gives empty arrays and zero counts, never null, so a reader of the
  // JSON can go through each list without a check.
  const Json none = to_json(*svc_->preview_agent_config(in_.ctx(), idle.id));
  for (const char* key : {"skills", "commands", "subagents", "rules", "settings"}) {
    EXPECT_EQ(none[key], Json::array()) << key;
    EXPECT_EQ(none[std::string(key) + "Count"], 0) << key;
  }
}

namespace {

// One place of the person's homes, and the secrets it holds.
struct SecretPlace {
  std::string file;  // below the server user's home
  std::string text;
  // The order counts, since the test compares whole vectors: they must come in the order in which
  // the reader returns them.
  std::vector<std::string> secrets;
};

}  // namespace

// The person's secrets are read from each place that holds one, and only
// the values that are secret: not an expiry, an address or a plain setting.
TEST_F(ConfigGenTest, ThePersonsSecretsAreReadFromEveryPlaceThatHoldsOne) {
  const SecretPlace places[] = {
      {".claude/.credentials.json",
       R"({"claudeAiOauth":{"accessToken":"oauth-access-1","refreshToken":"oauth-refresh-1","expiresAt":1700000000000}})",
       {"oauth-access-1", "oauth-refresh-1"}},
      {".claude.json", R"({"primaryApiKey":"sk-state-key-1","numStartups":3,"userID":"person-user-id"})", {"sk-state-key-1"}},
      {".claude/settings.json",
       R"({"env":{"ANTHROPIC_API_KEY":"sk-settings-1","DB_PASSWORD":"hunter2hunter","BASE_URL":"https://example.com/api"},"model":"opus-model"})",
       {"sk-settings-1", "hunter2hunter"}},
      {".config/opencode/opencode.json",
       R"({"provider":{"mine":{"options":{"apiKey":"sk-opencode-1","baseURL":"https://example.com/v1"}}}})",
       {"sk-opencode-1"}},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.file);
    // Each place gets a home of its own with no other file in it, so the secrets returned can have
    // come from nowhere else.
    const std::string home = in_.root() + "/secret-home-" + std::to_string(&place - places);
    write_file(home + "/" + place.file, place.text);
    const auto person = PersonHome::from_environment(home.c_str(), nullptr, nullptr);
    EXPECT_EQ(person.secrets(), place.secrets);
    const auto files = person.secret_files();
    // A search and not a comparison of the whole list, because the list may name other files as
    // well.
    EXPECT_NE(std::find(files.begin(), files.end(), home + "/" + place.file), files.end());
  }
}

// The file routes' guard refuses the CLIs' homes as folders: the person's
// Claude folder with its backups and transcripts, the state file and its
// backups beside it, OpenCode's folders with its login store, and the
// roles' root with every role's folder, reached by any path; a hard link to
// the person's login elsewhere too. What else the person keeps is answered.
TEST_F(ConfigGenTest, TheCliHomesAreGuardedAsFolders) {
  const std::string home = in_.root() + "/guarded";
  write_file(home + "/.claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"person-access"}})");
  write_file(home + "/.claude/settings.json", R"({"env":{"ANTHROPIC_API_KEY":"sk-person"}})");
  write_file(home + "/.claude/backups/.claude.json.backup.1797585394652", R"({"primaryApiKey":"sk-person-state"})");
  write_file(home + "/.claude/projects/-work-proj/session.jsonl", R"({"message":"sk-repeated"})");
  write_file(home + "/.claude.json", R"({"primaryApiKey":"sk-person-state"})");
  write_file(home + "/.claude.json.backup", R"({"primaryApiKey":"sk-person-state"})");
  write_file(home + "/.config/opencode/opencode.json", R"({"provider":{}})");
  write_file(home + "/.local/share/opencode/auth.json", R"({"anthropic":{"type":"api","key":"sk-opencode"}})");
  write_file(home + "/.local/share/opencode/storage/session/s.json", "{}");
  write_file(home + "/.local/state/opencode/model.json", "{}");
  write_file(home + "/notes.md", "plain notes");
  write_file(home + "/project/.claude/settings.json", "{}");
  // A second name for the same file. Its path lies in an ordinary project folder, so a guard that
  // looked at paths alone would miss it; the file's identity from stat is what gives it away.
  fs::create_hard_link(home + "/.claude/.credentials.json", home + "/project/login-copy.json");
  // The roles' root does not exist yet, so this link leads nowhere until the run below creates the
  // folder.
  fs::create_directory_symlink(data_dir(), home + "/project/roles");
  const auto person = PersonHome::from_environment(home.c_str(), nullptr, nullptr);
  const auto f = in_.folders();
  Service svc(Repos{*projects_, *in_.agents, *in_.skills, *in_.agent_skills, *in_.subagents, *in_.agent_subagents,
                    *in_.commands, *in_.rules, *in_.agent_commands, *in_.agent_rules, *in_.command_skills,
                    *in_.subagent_skills, *in_.settings, *in_.agent_settings},
              Folders{f.commands, f.rules, data_dir(), person}, Downloader(f.skills, f.subagents, in_.logger),
              in_.logger, registry_);
  const auto role = in_.add_role("guarded");
  const auto style = in_.add_rule("style");
  bind<repo::AgentRuleBindingRepository, model::AgentRuleBinding>(*in_.agent_rules, role.id, style.id);
  auto run = svc.folder_for_run(in_.ctx(), role);
  ASSERT_TRUE(run) << run.error().message();
  // The expected order is login, state file, settings. The key sk-person-state stands in three of
  // the files above but is listed once, and sk-repeated, which is found just in a transcript, is
  // not listed.
  EXPECT_EQ(run->secrets, (std::vector<std::string>{"person-access", "sk-person-state", "sk-person"}));

  const SecretFiles guard(person, data_dir());
  const std::string folder = role_dir(role.id);
  // The role's store has the role's id with a dot in front and lies beside the link. The CLI's own
  // files are kept in its cli folder.
  const std::string store = data_dir() + "/." + role.id.to_string();
  // The last entry has the same folder and file name as a guarded one but belongs to a project, so
  // the guard must go by where a folder is and not by what it is called.
  const std::pair<std::string, bool> cases[] = {
      {home + "/.claude/.credentials.json", true},
      {home + "/.claude/settings.json", true},
      {home + "/.claude/backups/.claude.json.backup.1797585394652", true},
      {home + "/.claude/projects/-work-proj/session.jsonl", true},
      {home + "/.claude.json", true},
      {home + "/.claude.json.backup", true},
      {home + "/.config/opencode/opencode.json", true},
      {home + "/.local/share/opencode/auth.json", true},
      {home + "/.local/share/opencode/storage/session/s.json", true},
      {home + "/.local/state/opencode/model.json", true},
      {folder + "/.credentials.json", true},
      {folder + "/settings.json", true},
      {folder + "/rules/style.md", true},
      {store + "/cli/.claude.json", true},
      {home + "/project/roles/" + role.id.to_string() + "/rules/style.md", true},
      {home + "/project/login-copy.json", true},
      {home + "/notes.md", false},
      {home + "/project/.claude/settings.json", false},
  };
  for (const auto& [path, guarded] : cases) {
    // stat follows links, so the login inside a role's folder is seen as the person's own file.
    // The check is fatal because the canonical path below needs an existing file and throws
    // without one.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(guard.covers(st, fs::canonical(path).string()), guarded) << path;
  }
}

}  // namespace
}  // namespace orbana::configgen
