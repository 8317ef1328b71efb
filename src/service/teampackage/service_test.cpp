/*
 * Runs team packages end to end through the service's public calls: export from one installation,
 * preview and import into another, then checks on the reported details, rows, files and log
 * counts. Packages come either from a real export or from hand_made_team, which pastes JSON pieces
 * into a manifest. Outcomes are compared as ordered text lines built by statuses, and bindings by
 * asset name through bound_names. ScopedTmpDir changes the process environment, so while one is
 * alive everything in the process that reads TMPDIR sees its folder.
 */
#include "service/teampackage/service.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <set>

#include "base/time.h"
#include "parser/pattern_registry.h"
#include "service/packagefs/test_files.h"
#include "service/packagefs/zip.h"
#include "service/packagefs/zip_reader.h"
#include "service/teampackage/test_package_fixture.h"

namespace orbana::teampackage {
namespace {

using packagefs::testing::read_file;
using packagefs::testing::TempDir;
using packagefs::testing::tree_of;
using testing::Installation;
using testing::package_of;

// Fixed ids let a test seed the same role in two installations and recognise it after an import.
// Each text has to stay a valid UUID, since the parse result is dereferenced at once.
const Uuid kPlanner = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kCoder = *Uuid::parse("22222222-2222-4222-8222-222222222222");
// Names the team on the exporting side only: an import gives the team a new id, which the round
// trip checks.
const Uuid kTeam = *Uuid::parse("33333333-3333-4333-8333-333333333333");

// Points the system's temporary folder at a scratch folder for the life of
// the object, so a test can see that nothing is left there. Make it after
// the installations, whose own folders live in the real one.
class ScopedTmpDir {
 public:
  // Runs after dir_ is constructed, so the folder exists before the variable names it.
  ScopedTmpDir() {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not outlive a change to the variable.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // Puts back either the old value or the absence of one; an empty value would not be the same as
  // an unset variable. The body runs before dir_ is destroyed, so TMPDIR stops naming the folder
  // before the folder goes.
  ~ScopedTmpDir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Folders are entries of the tree as well as files, so an empty folder left behind also makes
  // the map non-empty.
  std::map<std::string, std::string> left() const { return tree_of(dir_.path()); }

 private:
  TempDir dir_;
  // Empty when TMPDIR was not set at construction, which tells the destructor to unset it.
  std::optional<std::string> old_;
};

// Gives the names in archive order. An archive that cannot be opened gives an empty list, and an
// entry that cannot be read ends the list early, without an error of its own.
std::vector<std::string> entry_names(std::string_view zip) {
  std::vector<std::string> out;
  auto r = packagefs::ZipReader::open(zip);
  if (!r) return out;
  while (auto e = r->next()) {
    // The loop condition ends on a failed read; this ends it at the normal end of the archive,
    // where the read succeeds but holds no entry.
    if (!*e) break;
    out.push_back((*e)->name);
  }
  return out;
}

// Unpacks the whole archive into a folder of its own and returns the text by value, as the folder
// is gone once the function returns.
std::string manifest_text(std::string_view zip) {
  TempDir dir;
  EXPECT_TRUE(packagefs::extract_zip(zip, dir.path()));
  return read_file(dir / "manifest.json");
}

// One line per detail, in the import's order: type, name and status, then the message after a
// space if there is one, as in "skill:alpha=success" or "role:planner=success 角色导入成功". Ids are
// left out because many are random; tests that need one read it from the detail.
std::vector<std::string> statuses(const ImportResult& r) {
  std::vector<std::string> out;
  for (const auto& d : r.details) out.push_back(d.asset_type + ":" + d.name + "=" + d.status + (d.message.empty() ? "" : " " + d.message));
  return out;
}

// Names of the assets of `kind` bound to a role, through the binding table.
std::vector<std::string> bound_names(Installation& in, AssetKind kind, const Uuid& role) {
  // Starts as an empty list and is replaced by the case for the kind. A failed lookup is turned
  // into an empty list further down, so it reads as "nothing bound".
  Result<std::vector<Uuid>> ids = std::vector<Uuid>{};
  switch (kind) {
    case AssetKind::Skill: ids = in.agent_skills->find_by_agent_role_id(in.ctx(), role); break;
    case AssetKind::Command: ids = in.agent_commands->find_by_agent_role_id(in.ctx(), role); break;
    case AssetKind::Subagent: ids = in.agent_subagents->find_by_agent_role_id(in.ctx(), role); break;
    case AssetKind::Rule: ids = in.agent_rules->find_by_agent_role_id(in.ctx(), role); break;
    case AssetKind::Settings: ids = in.agent_settings->find_by_agent_role_id(in.ctx(), role); break;
  }
  std::vector<std::string> names;
  // The catalogue looks up a row of any kind by id, so one loop serves all five kinds.
  PackageCatalogue cat(in.catalogue(), in.folders(), in.logger);
  for (const auto& id : ids.value_or(std::vector<Uuid>{})) {
    auto row = cat.find_by_id(in.ctx(), kind, id);
    // A binding whose asset is gone gives a placeholder instead of being dropped, so a dangling
    // binding shows up in the comparison.
    names.push_back(row ? row->item.name : "<missing " + id.to_string() + ">");
  }
  return names;
}

// A team whose roles bind every kind, a command bound to a skill no role
// binds, a subagent bound to a role's skill, a settings package with
// nested folders.
void seed_team(Installation& a) {
  a.add_role("planner", kPlanner);
  a.add_role("coder", kCoder);
  const auto alpha = a.add_skill("alpha");
  // Federated on this side, so that the import's change of the source type to personal can be
  // seen.
  const auto beta = a.add_skill("beta", "federated");
  // No binding leads to this skill, so it must appear neither in the archive nor in the importing
  // installation.
  a.add_skill("unrelated");
  const auto deploy = a.add_command("deploy");
  const auto reviewer = a.add_subagent("reviewer");
  const auto style = a.add_rule("style");
  const auto vscode = a.add_settings("vscode");
  a.bind<repo::AgentSkillBindingRepository, model::AgentSkillBinding>(*a.agent_skills, kPlanner, alpha.id);
  a.bind<repo::AgentCommandBindingRepository, model::AgentCommandBinding>(*a.agent_commands, kPlanner, deploy.id);
  a.bind<repo::AgentSettingsBindingRepository, model::AgentSettingsBinding>(*a.agent_settings, kPlanner, vscode.id);
  a.bind<repo::AgentSubagentBindingRepository, model::AgentSubagentBinding>(*a.agent_subagents, kCoder, reviewer.id);
  a.bind<repo::AgentRuleBindingRepository, model::AgentRuleBinding>(*a.agent_rules, kCoder, style.id);
  // The only way to beta is planner, deploy, beta: the export has to follow the skills of a bound
  // command, not just those of the roles.
  a.bind<repo::CommandSkillBindingRepository, model::CommandSkillBinding>(*a.command_skills, deploy.id, beta.id);
  // Alpha is now reached twice, from planner directly and through reviewer, yet has to be packed
  // once.
  a.bind<repo::SubagentSkillBindingRepository, model::SubagentSkillBinding>(*a.subagent_skills, reviewer.id, alpha.id);
  const std::string p = kPlanner.to_string(), c = kCoder.to_string();
  a.add_team("Team Ω", {p, c},
             R"([{"fromAgentId":")" + p + R"(","toAgentId":")" + c +
                 R"(","type":"handoff","triggerHint":"done","waitFor":[")" + p + R"("]}])",
             kTeam);
}

// Goes from the archive's entries and manifest to the import's details, and last to the files and
// rows of b held against those of a. A break early in that order usually explains the later ones.
TEST(TeamPackage, ExportsATeamThatImportsIntoAFreshInstallationUnchanged) {
  Installation a, b;
  ASSERT_EQ(a.error(), "");
  ASSERT_EQ(b.error(), "");
  ScopedTmpDir tmp;
  seed_team(a);

  auto pkg = a.team->export_team(a.ctx(), kTeam.to_string());
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_TRUE(RE2::FullMatch(pkg->file_name, R"(team-Team Ω-\d{8}-\d{6}\.zip)")) << pkg->file_name;
  // The archive is still held by pkg here, so the temporary folder has to be empty while the
  // archive can still be read, not just after it is closed.
  EXPECT_TRUE(tmp.left().empty()) << "the export folder is removed";

  const auto names = entry_names(testing::bytes_of(*pkg));
  ASSERT_FALSE(names.empty());
  // The root folder entry comes first. The next check uses sets, so it pins neither the order of
  // the other entries nor a repeated one.
  EXPECT_EQ(names.front(), "./");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"./", "assets/", "assets/commands/", "assets/commands/deploy.md",
                                   "assets/rules/", "assets/rules/style.md", "assets/settings/",
                                   "assets/settings/vscode/", "assets/settings/vscode/hooks/",
                                   "assets/settings/vscode/hooks/deep/", "assets/settings/vscode/hooks/deep/pre.sh",
                                   "assets/settings/vscode/settings.json", "assets/skills/", "assets/skills/alpha/",
                                   "assets/skills/alpha/SKILL.md", "assets/skills/alpha/scripts/",
                                   "assets/skills/alpha/scripts/run.sh", "assets/skills/beta/",
                                   "assets/skills/beta/SKILL.md", "assets/skills/beta/scripts/",
                                   "assets/skills/beta/scripts/run.sh", "assets/subagents/",
                                   "assets/subagents/reviewer.md", "manifest.json"}));

  std::string text = manifest_text(testing::bytes_of(*pkg));
  std::string exported_at;
  // The time is taken out for checks of its own before it is masked for the comparison with the
  // golden text.
  ASSERT_TRUE(RE2::PartialMatch(text, R"re("exportedAt": "([^"]*)")re", &exported_at));
  EXPECT_TRUE(parse_rfc3339(exported_at)) << exported_at;
  // Narrower than RFC 3339 itself, which also permits fractions of a second: only whole seconds
  // with Z or a numeric offset pass.
  EXPECT_TRUE(RE2::FullMatch(exported_at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")) << exported_at;
  // The time differs from run to run, so it becomes the fixed word that the golden manifest holds.
  RE2::Replace(&text, R"re("exportedAt": "[^"]*")re", R"("exportedAt": "MASKED")");
  const std::string p = kPlanner.to_string(), c = kCoder.to_string();
  // Roles stand in the order of the team's agentIds, and a role lists only the kinds it binds:
  // planner has no "rules" key, coder no "skills" key. The system flag is exported as stored,
  // although the import clears it.
  const auto golden = parse_json(R"({"exportedAt":"MASKED",
    "workflow":{"id":")" + kTeam.to_string() + R"(","name":"Team Ω","description":"team Team Ω",
      "agentIds":[")" + p + R"(",")" + c + R"("],
      "transitions":[{"fromAgentId":")" + p + R"(","toAgentId":")" + c + R"(","type":"handoff","triggerHint":"done","waitFor":[")" + p + R"("]}],
      "checkpoints":["review"],"estimatedTime":"2h","isSystem":true,"isDefault":false},
    "roles":[
      {"id":")" + p + R"(","name":"planner","role":"developer","description":"does planner","systemPrompt":"You are planner.",
       "maxTokens":2048,"temperature":0.25,"requiresHuman":true,"mentionPatterns":["@planner"],
       "bindings":{"skills":["alpha"],"commands":["deploy"],"settings":["vscode"]}},
      {"id":")" + c + R"(","name":"coder","role":"developer","description":"does coder","systemPrompt":"You are coder.",
       "maxTokens":2048,"temperature":0.25,"requiresHuman":true,"mentionPatterns":["@coder"],
       "bindings":{"subagents":["reviewer"],"rules":["style"]}}],
    "assets":{
      "skills":[{"name":"alpha","description":"skill alpha","tags":["t1","t2"],"supportedAgents":["claude_code"],"isPublic":true,"sourceType":"personal"},
                {"name":"beta","description":"skill beta","tags":["t1","t2"],"supportedAgents":["claude_code"],"isPublic":true,"sourceType":"federated"}],
      "commands":[{"name":"deploy","description":"about deploy","boundSkills":["beta"]}],
      "subagents":[{"name":"reviewer","description":"about reviewer","boundSkills":["alpha"]}],
      "rules":[{"name":"style","description":"about style"}],
      "settings":[{"name":"vscode","description":"settings vscode"}]}})");
  ASSERT_TRUE(golden);
  // The golden text is parsed and written again with the same indent, so its own layout does not
  // matter while the exported text is still compared character for character.
  EXPECT_EQ(text, dump_json(*golden, 2));
  // Pins the order of the first keys literally, without going through dump_json. Searching
  // backwards from position 0 can match only at the start, so a result of 0 means "begins with";
  // later checks use the same form.
  EXPECT_EQ(text.rfind("{\n  \"exportedAt\": \"MASKED\",\n  \"workflow\": {\n    \"id\": ", 0), 0u);

  auto result = b.team->import_confirm(b.ctx(), testing::bytes_of(*pkg), {});
  ASSERT_TRUE(result) << result.error().message();
  // The order is part of the contract: assets kind by kind, then roles, then the team. Asset and
  // team successes carry no message, role successes do.
  EXPECT_EQ(statuses(*result), (std::vector<std::string>{
                                   "skill:alpha=success", "skill:beta=success", "command:deploy=success",
                                   "subagent:reviewer=success", "rule:style=success", "settings:vscode=success",
                                   "role:planner=success 角色导入成功", "role:coder=success 角色导入成功",
                                   "workflow:Team Ω=success"}));
  // Six assets, two roles and the team: 6 + 2 + 1 = 9.
  EXPECT_EQ(result->success, 9);
  EXPECT_TRUE(tmp.left().empty()) << "the import folder is removed";

  // Files byte for byte, folders and all.
  auto a_tree = tree_of(a.assets());
  // The tree is a flat map from path to content, so the folder and each path below it are erased
  // one by one; erasing the folder's key alone would leave the others.
  a_tree.erase("skills/unrelated");
  a_tree.erase("skills/unrelated/SKILL.md");
  a_tree.erase("skills/unrelated/scripts");
  a_tree.erase("skills/unrelated/scripts/run.sh");
  EXPECT_EQ(tree_of(b.assets()), a_tree);

  // Roles keep their ids and fields; bindings come back by name.
  for (const auto& [id, name] : {std::pair{kPlanner, "planner"}, std::pair{kCoder, "coder"}}) {
    auto role = b.agents->find_by_id(b.ctx(), id);
    ASSERT_TRUE(role) << name;
    EXPECT_EQ(role->name, name);
    EXPECT_EQ(role->system_prompt, std::string("You are ") + name + ".");
    EXPECT_EQ(role->temperature, 0.25);
    EXPECT_TRUE(role->requires_human);
    EXPECT_EQ(role->mention_patterns, (std::vector<std::string>{std::string("@") + name}));
  }
  // Covers empty lists too: planner binds no rules and coder no skills, so a binding invented by
  // the import would fail here.
  for (AssetKind k : kAssetKinds) {
    EXPECT_EQ(bound_names(b, k, kPlanner), bound_names(a, k, kPlanner)) << list_key(k);
    EXPECT_EQ(bound_names(b, k, kCoder), bound_names(a, k, kCoder)) << list_key(k);
  }
  auto deploy = b.commands->find_by_name(b.ctx(), "deploy");
  ASSERT_TRUE(deploy);
  auto deploy_skills = b.command_skills->find_skills_by_command_id(b.ctx(), deploy->id);
  ASSERT_TRUE(deploy_skills);
  ASSERT_EQ(deploy_skills->size(), 1u);
  // No role binds beta, so this row shows that the link from command to skill was restored as
  // well.
  EXPECT_EQ((*deploy_skills)[0].name, "beta");
  EXPECT_EQ((*deploy_skills)[0].source_type, "personal") << "a team import always installs personal skills";
  EXPECT_EQ((*deploy_skills)[0].use_count, 0);
  auto vscode = b.settings->find_by_name(b.ctx(), "vscode");
  ASSERT_TRUE(vscode);
  // The path is built from b's own settings folder; a path carried over from a would point into
  // the other installation.
  EXPECT_EQ(vscode->directory_path, b.folders().settings + "/vscode");

  // The team, with its flags cleared and its lists as exported.
  auto teams = b.workflows->find_all(b.ctx());
  ASSERT_TRUE(teams);
  // Looked up by name, since the team's id is new in this installation.
  const auto team = std::find_if(teams->begin(), teams->end(), [](const auto& t) { return t.name == "Team Ω"; });
  ASSERT_NE(team, teams->end());
  EXPECT_NE(team->id, kTeam);
  EXPECT_FALSE(team->is_system);
  EXPECT_FALSE(team->is_default);
  // Compared as parsed JSON, so spacing in the stored text does not matter; the checkpoints below
  // are compared as exact text.
  EXPECT_EQ(parse_json(*team->agent_ids).value(), parse_json("[\"" + p + "\",\"" + c + "\"]").value());
  EXPECT_EQ(*team->checkpoints, "[\"review\"]");
  EXPECT_EQ(team->estimated_time, "2h");

  // A second import finds everything in place.
  auto again = b.team->import_confirm(b.ctx(), testing::bytes_of(*pkg), {.workflow_action = "x", .asset_actions = {}});
  ASSERT_TRUE(again);
  // The team is the last detail. Its action here, "x", is not one the other tests use, and the
  // existing team is still kept and reported as present.
  EXPECT_EQ(again->details.back().message, "已存在相同名称的 Team");
  // A skipped team reports the id of the one already here, so a caller can still open it.
  EXPECT_EQ(again->details.back().id, team->id.to_string());
}

// Imported again over its installed role (the upgrade road), a role is
// changed in place through the role service: what the role service serves
// at once is the package's content, while the base agent, the default flag
// and the creation time the installation gave it stay; its bindings become
// the package's.
TEST(TeamPackage, ImportOverAnInstalledRoleChangesItInPlace) {
  Installation a, b;
  ASSERT_EQ(a.error(), "");
  ASSERT_EQ(b.error(), "");
  seed_team(a);
  auto pkg = a.team->export_team(a.ctx(), kTeam.to_string());
  ASSERT_TRUE(pkg) << pkg.error().message();

  // The role is given the package's id, which makes the import write over it; a role that shared
  // only the name would not count as the same.
  auto local = b.add_role("planner", kPlanner);
  local.system_prompt = "local prompt";
  // Neither the base agent nor the default flag below is in the manifest, so the import can keep
  // them only by taking them from the stored row.
  local.base_agent_id = Uuid::random();
  local.is_default = true;
  ASSERT_TRUE(b.agents->update(b.ctx(), local));
  // The package does not know this skill. Its binding to planner has to vanish, which shows that
  // bindings are replaced and not merged.
  const auto stray = b.add_skill("stray");
  b.bind<repo::AgentSkillBindingRepository, model::AgentSkillBinding>(*b.agent_skills, kPlanner, stray.id);
  // Read back from the store, so both sides of the later comparison have been through the same
  // storage.
  const auto created = b.agents->find_by_id(b.ctx(), kPlanner).value().created_at;
  auto served = b.roles->get_by_id(b.ctx(), kPlanner);  // cached, as a run reads it
  ASSERT_TRUE(served);
  EXPECT_EQ((*served)->system_prompt, "local prompt");

  // No actions are given: an installed role is overwritten by default, and only an explicit choice
  // keeps it.
  auto result = b.team->import_confirm(b.ctx(), testing::bytes_of(*pkg), {});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->failed, 0) << dump_json(to_json(*result));

  // Asks the same service object again with no refresh in between, so a cached copy left in place
  // would still answer "local prompt".
  served = b.roles->get_by_id(b.ctx(), kPlanner);
  ASSERT_TRUE(served);
  auto stored = b.agents->find_by_id(b.ctx(), kPlanner);
  ASSERT_TRUE(stored);
  // Points into served and stored, so neither may be reassigned before the loop below is done.
  const std::vector<const model::AgentRoleConfig*> both{&**served, &*stored};
  for (const model::AgentRoleConfig* role : both) {
    EXPECT_EQ(role->system_prompt, "You are planner.");
    EXPECT_EQ(role->base_agent_id, local.base_agent_id);
    EXPECT_TRUE(role->is_default);
  }
  EXPECT_EQ(stored->created_at, created);
  EXPECT_EQ(bound_names(b, AssetKind::Skill, kPlanner), bound_names(a, AssetKind::Skill, kPlanner));
}

TEST(TeamPackage, EmptyTeamAndRolesThatCannotBeRead) {
  Installation a;
  ASSERT_EQ(a.error(), "");
  ScopedTmpDir tmp;
  // The agent list and the transitions stay unset, which is different from setting them to empty
  // lists.
  model::WorkflowTemplate empty;
  empty.id = Uuid::random();
  empty.name = "empty";
  ASSERT_TRUE(a.workflows->create(a.ctx(), empty));
  auto pkg = a.team->export_team(a.ctx(), empty.id.to_string());
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(entry_names(testing::bytes_of(*pkg)), (std::vector<std::string>{"./", "manifest.json"}));
  auto m = parse_json(manifest_text(testing::bytes_of(*pkg)));
  ASSERT_TRUE(m);
  // Unset lists are exported as null, while the roles are an empty array and the assets an empty
  // object with no key for any kind.
  EXPECT_TRUE((*m)["workflow"]["agentIds"].is_null());
  EXPECT_TRUE((*m)["workflow"]["transitions"].is_null());
  EXPECT_EQ((*m)["roles"], Json::array());
  EXPECT_EQ((*m)["assets"], Json::object());

  // A role id that is not a UUID, one that names no role, one listed twice.
  const auto r = a.add_role("solo");
  const auto skill = a.add_skill("solo-skill");
  a.bind<repo::AgentSkillBindingRepository, model::AgentSkillBinding>(*a.agent_skills, r.id, skill.id);
  const auto team = a.add_team("odd", {"not-a-uuid", Uuid::random().to_string(), r.id.to_string(), r.id.to_string()});
  pkg = a.team->export_team(a.ctx(), team.id.to_string());
  ASSERT_TRUE(pkg);
  m = parse_json(manifest_text(testing::bytes_of(*pkg)));
  ASSERT_TRUE(m);
  // The team's list is exported as stored, including the ids that lead to no role.
  EXPECT_EQ((*m)["workflow"]["agentIds"].size(), 4u);
  // Of the four ids one does not parse and one names no role; the remaining id is listed twice and
  // gives two equal entries, so 4 - 2 = 2.
  ASSERT_EQ((*m)["roles"].size(), 2u);
  EXPECT_EQ((*m)["assets"]["skills"].size(), 1u) << "each asset once however many roles bind it";
  // The sink has counted since the installation was made, so this also shows that the export of
  // the empty team logged no such warning.
  EXPECT_EQ(a.sink->count("解析角色ID失败，跳过"), 1u);
  EXPECT_EQ(a.sink->count("获取角色失败，跳过"), 1u);

  // "nope" fails while the id is parsed, the random UUID only when the row is looked up. Just the
  // start of each message is compared, as the rest depends on the id or the store.
  for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"nope", "无效的工作流ID: "}, {Uuid::random().to_string(), "获取工作流失败: "}}) {
    auto failed = a.team->export_team(a.ctx(), id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().rfind(want, 0), 0u) << failed.error().message();
  }
  EXPECT_TRUE(tmp.left().empty());
}

TEST(TeamPackage, ExportNeverFollowsOddNamesOrLinks) {
  Installation a;
  ASSERT_EQ(a.error(), "");
  TempDir outside;
  ScopedTmpDir tmp;
  packagefs::testing::write_file(outside / "secret.txt", "do not pack");
  const auto role = a.add_role("r");
  // Joined to the skills folder, this name would climb two levels up, so the asset has to be
  // refused by its name.
  const auto evil = a.add_skill("../../x", "federated", false);
  const auto good = a.add_skill("good");
  // One link to a file and one to a folder, both inside a skill that is otherwise fine: the links
  // must be skipped without losing the skill.
  std::filesystem::create_symlink(outside / "secret.txt", a.folders().skills + "/good/leak.txt");
  std::filesystem::create_directory_symlink(outside.path(), a.folders().skills + "/good/leakdir");
  a.bind<repo::AgentSkillBindingRepository, model::AgentSkillBinding>(*a.agent_skills, role.id, evil.id);
  a.bind<repo::AgentSkillBindingRepository, model::AgentSkillBinding>(*a.agent_skills, role.id, good.id);
  const auto team = a.add_team("t", {role.id.to_string()});

  auto pkg = a.team->export_team(a.ctx(), team.id.to_string());
  ASSERT_TRUE(pkg) << pkg.error().message();
  // "leak" is in both link names. The letter x stands for the odd skill name and works because no
  // expected entry contains it; a new fixture file with an x in its name would break this check.
  for (const auto& name : entry_names(testing::bytes_of(*pkg))) {
    EXPECT_EQ(name.find("leak"), std::string::npos) << name;
    EXPECT_EQ(name.find("x"), std::string::npos) << name;
  }
  auto m = parse_json(manifest_text(testing::bytes_of(*pkg)));
  ASSERT_TRUE(m);
  // The manifest lists just the assets that were really copied, so an importer is not told of a
  // skill whose files are absent.
  ASSERT_EQ((*m)["assets"]["skills"].size(), 1u);
  EXPECT_EQ((*m)["assets"]["skills"][0]["name"], "good");
  EXPECT_EQ(a.sink->count("复制技能目录失败，跳过"), 1u);
  // One line for each link, while the skill that holds them is still packed.
  EXPECT_EQ(a.sink->count("跳过非普通文件"), 2u);
  EXPECT_TRUE(tmp.left().empty()) << "nothing written beside the staging folder";
  // The folder still holds just secret.txt, so the export wrote nothing through the links either.
  EXPECT_EQ(tree_of(outside.path()).size(), 1u);
}

// A package as another installation would send it.
std::string hand_made_team(const std::string& assets_json, const std::string& roles_json,
                           const std::string& workflow_json,
                           const std::vector<std::pair<std::string, std::string>>& files) {
  // The pieces are pasted in unescaped, so each argument has to be valid JSON already. The files
  // are pairs of archive path and content.
  return package_of(R"({"exportedAt":"2026-01-01T00:00:00Z","workflow":)" + workflow_json + R"(,"roles":)" +
                        roles_json + R"(,"assets":)" + assets_json + "}",
                    files);
}

TEST(TeamPackage, RewritesRoleIdsThatAreNotUuids) {
  Installation b;
  ASSERT_EQ(b.error(), "");
  // "r1" is a role of the package whose id is no UUID; "ghost" is named by the team but is no role
  // of the package. The two must be treated differently.
  const std::string pkg = hand_made_team(
      "{}", R"([{"id":"r1","name":"one","role":"developer","maxTokens":10,"temperature":0.5}])",
      R"({"name":"T","agentIds":["r1","ghost"],
          "transitions":[{"fromAgentId":"r1","toAgentId":"ghost","type":"t","triggerHint":"h","waitFor":["r1"]}],
          "isSystem":true,"isDefault":true})",
      {});
  auto result = b.team->import_confirm(b.ctx(), pkg, {});
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->details.size(), 2u);
  const auto& role = result->details[0];
  ASSERT_EQ(role.status, "success");
  // The detail carries the generated id, the only place where a caller learns what "r1" became.
  ASSERT_TRUE(Uuid::parse(role.id));
  EXPECT_EQ(role.message, "角色导入成功（原ID无效，已生成新ID: " + role.id + "）");
  auto team = b.workflows->find_by_id(b.ctx(), *Uuid::parse(result->details[1].id));
  ASSERT_TRUE(team);
  // The list is rewritten through the map from package ids to new ids. "ghost" has no entry there
  // and stays as it is.
  EXPECT_EQ(*team->agent_ids, R"([")" + role.id + R"(","ghost"])");
  // The sender's id follows the map, while "ghost" and the waitFor entry are stored as packaged.
  EXPECT_EQ(*team->transitions, R"([{"fromAgentId":")" + role.id +
                                    R"(","toAgentId":"ghost","type":"t","triggerHint":"h","waitFor":["r1"]}])");
  // A package without checkpoints stores the JSON text "null", not an unset column.
  EXPECT_EQ(*team->checkpoints, "null");
  // Both flags were true in the package: an import must not make a team a system or default one.
  EXPECT_FALSE(team->is_system);
  EXPECT_FALSE(team->is_default);
}

TEST(TeamPackage, FollowsTheActionOfEachItem) {
  Installation b;
  ASSERT_EQ(b.error(), "");
  ScopedTmpDir tmp;
  // Local assets that the package's items meet.
  b.add_skill("s-over");
  b.add_skill("s-keep");
  b.add_skill("s-case");
  b.add_skill("s-plural");
  // The row is kept for its id, since the command's bindings are read by id at the end.
  const auto skip_cmd = b.add_command("c-skip");
  // The package lists this command but brings no file for it, so its import fails after the
  // overwrite has begun.
  const auto gone = b.add_command("c-missing");
  const auto existing_role = b.add_role("existing", kPlanner);
  const auto existing_team = b.add_team("Local team", {});
  // A file the package does not have: after an overwrite it must be gone, which tells replacing
  // the folder from copying over it.
  packagefs::testing::write_file(b.folders().skills + "/s-over/stale.md", "stale");

  const auto skill = [](const std::string& n) { return R"({"name":")" + n + R"(","sourceType":"federated"})"; };
  const std::string assets = "{\"skills\":[" + skill("s-skip") + "," + skill("s-over") + "," + skill("s-keep") + "," +
                             skill("s-new") + "," + skill("s-case") + "," + skill("*") + "," + skill("s-plural") +
                             "," + skill("../evil") + R"(],"commands":[{"name":"c-skip","boundSkills":["s-new","s-skip","s-ghost"]},
                             {"name":"c-missing"}]})";
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* n : {"s-skip", "s-over", "s-keep", "s-new", "s-case", "*", "s-plural"}) {
    files.push_back({std::string("assets/skills/") + n + "/SKILL.md", std::string("new ") + n});
  }
  // This is where assets/skills/../evil would lead, so the file is there to be found and the
  // refusal can come only from the name.
  files.push_back({"assets/evil/SKILL.md", "evil"});
  // The file is in the package, so the old content found later is due to the skip and not to a
  // missing file.
  files.push_back({"assets/commands/c-skip.md", "new c-skip"});
  const std::string pkg = hand_made_team(
      assets,
      R"([{"id":")" + kPlanner.to_string() + R"(","name":"existing","bindings":{"skills":["s-new"]}},
          {"id":")" + Uuid::random().to_string() + R"(","name":"skipped-new","bindings":{"skills":["s-new"]}}])",
      R"({"name":"Local team"})", files);

  TeamPackageImportConfirm confirm;
  confirm.workflow_action = "overwrite";
  // Type and name have to match exactly. "Skill", "S-CASE" and "skills" match nothing, so s-case
  // and s-plural are overwritten by default. "*" is an ordinary name here, not a wildcard: it
  // skips the one skill called "*" and leaves the others alone.
  confirm.asset_actions = {{"skill", "s-skip", "skip"},    {"skill", "s-keep", "keep"},
                           {"Skill", "s-case", "skip"},    {"skill", "S-CASE", "skip"},
                           {"skill", "*", "skip"},         {"skills", "s-plural", "skip"},
                           {"command", "c-skip", "skip"}};
  // Role actions go by name, although whether a role already exists is decided by its id.
  confirm.role_actions = {{"existing", "keep"}, {"skipped-new", "skip"}};
  auto result = b.team->import_confirm(b.ctx(), pkg, confirm);
  ASSERT_TRUE(result) << result.error().message();
  const auto st = statuses(*result);
  // Eight skills, two commands, two roles and the team: 8 + 2 + 2 + 1 = 13.
  ASSERT_EQ(st.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(st.begin(), st.begin() + 9),
            (std::vector<std::string>{"skill:s-skip=skipped 用户选择跳过", "skill:s-over=success",
                                      "skill:s-keep=skipped 已存在相同名称的 Skill", "skill:s-new=success",
                                      "skill:s-case=success", "skill:*=skipped 用户选择跳过", "skill:s-plural=success",
                                      "skill:../evil=failed 检测到路径遍历攻击: ../evil",
                                      "command:c-skip=skipped 用户选择跳过"}));
  // Checked apart from the others because the text after the prefix comes from the failed copy.
  EXPECT_EQ(st[9].rfind("command:c-missing=failed 复制 Command 文件失败: ", 0), 0u) << st[9];
  EXPECT_EQ(std::vector<std::string>(st.begin() + 10, st.end()),
            (std::vector<std::string>{"role:existing=skipped 已存在相同ID的 Role",
                                      "role:skipped-new=skipped 用户选择跳过",
                                      "workflow:Local team=skipped 已存在相同名称的 Team"}));
  EXPECT_EQ(result->details.back().id, existing_team.id.to_string());
  // Successes: s-over, s-new, s-case and s-plural. Skipped: s-skip, s-keep, "*", c-skip, both
  // roles and the team. Failed: ../evil and c-missing. 4 + 7 + 2 = 13.
  EXPECT_EQ((std::tuple{result->success, result->skipped, result->failed}), (std::tuple{4, 7, 2}));

  // Overwrite replaced the folder and the row; keep left both alone.
  EXPECT_EQ(tree_of(b.folders().skills + "/s-over"), (std::map<std::string, std::string>{{"SKILL.md", "new s-over"}}));
  // The package holds "new s-keep" for this file, so the old text shows that nothing was copied.
  EXPECT_EQ(read_file(b.folders().skills + "/s-keep/SKILL.md"), "# s-keep\n");
  EXPECT_EQ(b.skills->find_by_name(b.ctx(), "s-over")->source_type, "personal");
  EXPECT_FALSE(b.skills->find_by_name(b.ctx(), "s-skip")) << "skip creates nothing";
  EXPECT_FALSE(std::filesystem::exists(b.root() + "/assets/evil")) << "nothing outside the skills folder";
  // The missing file took the old command with it.
  EXPECT_FALSE(b.commands->find_by_id(b.ctx(), gone.id));
  EXPECT_FALSE(std::filesystem::exists(b.folders().commands + "/c-missing.md"));

  // The skipped command kept its file and gained the imported skill only.
  EXPECT_EQ(read_file(b.folders().commands + "/c-skip.md"), "content of c-skip\n");
  auto bound = b.command_skills->find_skills_by_command_id(b.ctx(), skip_cmd.id);
  ASSERT_TRUE(bound);
  // The package binds s-new, s-skip and s-ghost. Just s-new is a skill here: s-skip was skipped
  // without a local one, and s-ghost is not in the package.
  ASSERT_EQ(bound->size(), 1u);
  EXPECT_EQ((*bound)[0].name, "s-new");
  // One warning each for s-skip and s-ghost.
  EXPECT_EQ(b.sink->count("绑定技能到命令失败，技能不存在"), 2u);

  // The role skipped for its id is found again by name and gains the
  // package's binding; the user-skipped role that does not exist here
  // restores nothing.
  EXPECT_EQ(bound_names(b, AssetKind::Skill, existing_role.id), (std::vector<std::string>{"s-new"}));
  EXPECT_EQ(b.sink->count("角色ID未找到，无法恢复绑定"), 1u);
  EXPECT_TRUE(tmp.left().empty());
}

// The roles of a package are written as one batch: the mention patterns are
// rebuilt once for all of them, every role is addressed as the package
// left it, and each role keeps its own outcome in the package's order. A
// package whose roles would carry the patterns past their bound writes
// none of them, nor a team naming them.
TEST(TeamPackage, ImportsItsRolesWithOneRebuildOfTheMentionPatterns) {
  Installation b;
  ASSERT_EQ(b.error(), "");
  parser::PatternRegistry mentions(*b.agents);
  // The team service holds a reference to the role service, so it goes first, before the role
  // service is replaced.
  b.team.reset();
  // Given the registry, the role service rebuilds the mention patterns after its writes, and those
  // rebuilds are what this test counts.
  b.roles = std::make_unique<agent::ConfigService>(*b.agents, *b.base_agents, b.plugins, Clock::system(), std::nullopt,
                                                   &mentions);
  // Built anew so that its reference names the role service made just above.
  b.team = std::make_unique<Service>(b.repos(), *b.roles, b.folders(), b.logger);
  b.add_role("planner", kPlanner);
  const Uuid kept = b.add_role("kept").id;
  // Loads the patterns of the two roles just added, so that the build count taken later starts
  // from a settled state.
  ASSERT_TRUE(mentions.refresh(b.ctx()));
  parser::Parser parser(mentions);
  // Gives the ids of the roles a text addresses, which shows what the registry really serves and
  // not just what the rows hold.
  const auto addressed = [&](std::string_view text) { return parser.parse(b.ctx(), text, "").value(); };

  const auto role = [](const std::string& id, const std::string& name, const std::string& pattern) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","role":"developer","mentionPatterns":[")" + pattern +
           R"("]})";
  };
  // Six entries, one for each road: planner overwrites, coder is new, "r1" needs a new id, kept
  // stays, coder2 repeats coder's id, and skipped is left out by choice.
  const std::string roles = "[" + role(kPlanner.to_string(), "planner", "@plan") + "," +
                            role(kCoder.to_string(), "coder", "@code") + "," + role("r1", "loose", "@loose") + "," +
                            role(kept.to_string(), "kept", "@kept2") + "," + role(kCoder.to_string(), "coder2", "@code2") +
                            "," + role(Uuid::random().to_string(), "skipped", "@skipped") + "]";
  TeamPackageImportConfirm confirm;
  confirm.workflow_action = "skip";
  confirm.role_actions = {{"kept", "keep"}, {"skipped", "skip"}};
  // Taken after the set-up, so the differences below belong to the import alone.
  const auto before = b.rows("agent_configs");
  const auto builds = mentions.builds();
  auto result = b.team->import_confirm(b.ctx(), hand_made_team("{}", roles, R"({"name":"T"})", {}), confirm);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(mentions.builds(), builds + 1) << "one rebuild for the package's roles";
  const auto st = statuses(*result);
  ASSERT_EQ(st.size(), 7u);
  EXPECT_EQ(st[0], "role:planner=success 角色导入成功");
  EXPECT_EQ(st[1], "role:coder=success 角色导入成功");
  // Compared by its start, since the generated id follows in the message.
  EXPECT_EQ(st[2].rfind("role:loose=success 角色导入成功（原ID无效，已生成新ID: ", 0), 0u) << st[2];
  EXPECT_EQ(std::vector<std::string>(st.begin() + 3, st.end()),
            (std::vector<std::string>{"role:kept=skipped 已存在相同ID的 Role", "role:coder2=success 角色导入成功",
                                      "role:skipped=skipped 用户选择跳过", "workflow:T=skipped 用户选择跳过"}));
  const Uuid loose = *Uuid::parse(result->details[2].id);
  // Both an overwritten and a newly made role answer to the package's patterns, in the order of
  // the text.
  EXPECT_EQ(addressed("@plan\n@loose"), (std::vector<std::string>{kPlanner.to_string(), loose.to_string()}));
  EXPECT_EQ(addressed("@code2"), std::vector<std::string>{kCoder.to_string()}) << "the later entry of an id wins";
  // @code went when coder2 replaced coder, @kept2 belongs to a role that kept its local content,
  // and @skipped was not written.
  EXPECT_TRUE(addressed("@code\n@kept2\n@skipped").empty());
  EXPECT_EQ(b.agents->find_by_id(b.ctx(), kCoder).value().name, "coder2");
  // planner was overwritten, kept and skipped wrote nothing, and the two entries with coder's id
  // share one row.
  EXPECT_EQ(b.rows("agent_configs"), before + 2) << "coder and loose";

  // Roles that fill the bound but for one pattern; a package of two roles
  // of one pattern each writes neither.
  const std::size_t left = parser::kMaxMentionPatterns - 1 - mentions.snapshot()->pattern_entries();
  // Fills the registry to one short of its bound: with 32768 allowed it ends at 32767, so one more
  // pattern would fit, but 32767 + 2 = 32769 does not. Each role takes up to 200 patterns and the
  // last one the rest; 450 to add would give roles of 200, 200 and 50.
  for (std::size_t stored = 0, r = 0; stored < left; ++r) {
    model::AgentRoleConfig c;
    c.id = Uuid::random();
    c.name = "full" + std::to_string(r);
    c.role = "developer";
    // The list is optional, so it has to exist before its size can be read.
    c.mention_patterns.emplace();
    // Counts in the outer loop's variable, so both loops stop exactly at the wanted total even in
    // the middle of a role.
    for (; c.mention_patterns->size() < 200 && stored < left; ++stored) {
      // Role number and position make each pattern distinct: "@f0-0" up to "@f0-199", then
      // "@f1-0".
      c.mention_patterns->push_back("@f" + std::to_string(r) + "-" + std::to_string(c.mention_patterns->size()));
    }
    c.created_at = c.updated_at = std::chrono::system_clock::now();
    // Written straight to the repository, past the role service, so the registry does not learn of
    // these rows until the refresh below.
    ASSERT_TRUE(b.agents->create(b.ctx(), c));
  }
  ASSERT_TRUE(mentions.refresh(b.ctx()));
  const auto rows = b.rows("agent_configs");
  const std::string two = "[" + role(Uuid::random().to_string(), "one", "@one") + "," +
                          role(Uuid::random().to_string(), "two", "@two") + "]";
  result = b.team->import_confirm(b.ctx(), hand_made_team("{}", two, R"({"name":"T2"})", {}), confirm);
  ASSERT_TRUE(result) << result.error().message();
  // Both roles carry the same message because the batch is refused whole, although either one
  // alone would have fitted. The text holds the bound, so it has to change with
  // kMaxMentionPatterns.
  const std::string refused = "failed 创建 Role 记录失败: too many mention patterns: at most 32768 in all roles";
  EXPECT_EQ(statuses(*result), (std::vector<std::string>{"role:one=" + refused, "role:two=" + refused,
                                                         "workflow:T2=skipped 用户选择跳过"}));
  EXPECT_EQ(b.rows("agent_configs"), rows);

  // The same with its team, which names those roles beside one that is
  // here: no team is made naming roles that exist nowhere, and the import
  // says why.
  const std::string one = Uuid::random().to_string();
  const std::string other = Uuid::random().to_string();
  const std::string named = "[" + role(one, "one", "@one") + "," + role(other, "two", "@two") + "]";
  // The list mixes the two refused roles with one that exists locally; a single usable role is not
  // enough for the team to be made.
  const std::string team = R"({"name":"T3","agentIds":[")" + one + R"(",")" + kept.to_string() + R"(",")" + other +
                           R"("],"transitions":[{"fromAgentId":")" + kept.to_string() + R"(","toAgentId":")" + other +
                           R"(","type":"handoff"}]})";
  const auto teams = b.rows("workflow_templates");
  // No action asks to skip the team here, unlike the import before, so its outcome depends on the
  // roles alone.
  result = b.team->import_confirm(b.ctx(), hand_made_team("{}", named, team, {}), TeamPackageImportConfirm{});
  ASSERT_TRUE(result) << result.error().message();
  // The message lists the refused roles by name and leaves out kept, which is here.
  EXPECT_EQ(statuses(*result), (std::vector<std::string>{"role:one=" + refused, "role:two=" + refused,
                                                         "workflow:T3=failed Team 的角色导入失败，未创建 Team: one, two"}));
  EXPECT_EQ(b.rows("agent_configs"), rows);
  EXPECT_EQ(b.rows("workflow_templates"), teams);
}

TEST(TeamPackage, PreviewAndBadPackages) {
  Installation b;
  ASSERT_EQ(b.error(), "");
  ScopedTmpDir tmp;
  // The package has a role with this id under the name "renamed", and another called "same-name"
  // with a different id: together they show that the id decides and the name does not.
  b.add_role("same-id", kPlanner);
  b.add_role("same-name");
  b.add_skill("here");
  b.add_team("Here", {});
  const std::string pkg = hand_made_team(
      R"({"skills":[{"name":"here"},{"name":"absent"}],"rules":[{"name":"here"}]})",
      R"([{"id":")" + kPlanner.to_string() + R"(","name":"renamed"},{"id":")" + kCoder.to_string() +
          R"(","name":"same-name"}])",
      R"({"name":"Here"})", {});
  auto p = b.team->import_preview(b.ctx(), pkg);
  ASSERT_TRUE(p) << p.error().message();
  // The rule "here" does not exist although a skill of that name does, as names are looked up
  // within their kind. A role has a localId only when it exists, and kinds without assets appear
  // as empty arrays.
  EXPECT_EQ(dump_json(to_json(*p)),
            R"({"workflow":{"name":"Here","exists":true},"roles":[{"name":"renamed","exists":true,"localId":")" +
                kPlanner.to_string() +
                R"("},{"name":"same-name","exists":false}],"assets":{"skills":[{"name":"here","exists":true},{"name":"absent","exists":false}],"commands":[],"subagents":[],"rules":[{"name":"here","exists":false}],"settings":[]}})");

  // Counted before any bad package is tried and compared after the last one.
  const auto before_roles = b.rows("agent_configs");
  struct Bad {
    std::string label;
    std::string bytes;
    std::string want;
  };
  const std::vector<Bad> bad = {
      {"not a zip", "plain text", "解压 ZIP 失败: zip: not a valid zip file"},
      {"broken manifest", package_of("{not json"), "解析 manifest 失败: "},
      {"wrong types", package_of(R"({"roles":"x"})"), "解析 manifest 失败: "},
      {"traversal entry", [] {
         // The archive itself is well formed; just the entry's name climbs out of the folder it
         // would be unpacked into.
         packagefs::ZipWriter w;
         w.add_file("../manifest.json", "{}");
         return std::move(w).finish().value();
       }(), "解压 ZIP 失败: 检测到路径遍历攻击: ../manifest.json"},
  };
  // Preview and import unpack in the same way, so each package has to fail both with the same
  // start of message.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.label);
    auto pr = b.team->import_preview(b.ctx(), c.bytes);
    auto im = b.team->import_confirm(b.ctx(), c.bytes, {});
    ASSERT_FALSE(pr);
    ASSERT_FALSE(im);
    EXPECT_EQ(pr.error().message().rfind(c.want, 0), 0u) << pr.error().message();
    EXPECT_EQ(im.error().message().rfind(c.want, 0), 0u) << im.error().message();
  }
  // A valid archive whose manifest lies one folder down: it unpacks, but the manifest is looked
  // for at the root alone, so the failure comes at the reading step.
  packagefs::ZipWriter w;
  w.add_folder("./");
  w.add_file("team/manifest.json", "{}");
  auto nested = b.team->import_confirm(b.ctx(), std::move(w).finish().value(), {});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message().rfind("读取 manifest 失败: ", 0), 0u) << nested.error().message();
  // Failures while unpacking come before any change, so the role count is still the one taken
  // before.
  EXPECT_EQ(b.rows("agent_configs"), before_roles);
  EXPECT_TRUE(tmp.left().empty()) << "no temporary folder remains";
}

}  // namespace
}  // namespace orbana::teampackage
