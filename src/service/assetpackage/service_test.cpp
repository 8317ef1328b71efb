/*
 * Runs export, preview and confirm against fixture installations, with real archives and folders.
 * The first test carries a package from one installation to another and compares manifest text,
 * result lines, bindings and file trees. The second builds a package by hand and gives its items
 * different actions; the third covers an empty export, previews and archives that cannot be read.
 * Each test makes its own Installation and checks its error() before going on, and import results
 * are compared through lines(), one string per asset in result order.
 */
#include "service/assetpackage/service.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "service/packagefs/test_files.h"
#include "service/packagefs/zip.h"
#include "service/packagefs/zip_reader.h"
#include "service/settings/service.h"
#include "service/teampackage/test_package_fixture.h"

namespace orbana::assetpackage {
namespace {

using packagefs::testing::read_file;
using packagefs::testing::TempDir;
using packagefs::testing::tree_of;
using teampackage::testing::Installation;
using teampackage::testing::package_of;

// The asset package service over an installation.
struct Assets {
  // `svc` keeps a reference to settings_svc, so settings_svc is declared, and therefore built,
  // first. The installation must outlive this object.
  explicit Assets(Installation& in)
      : settings_svc(*in.settings, *in.agent_settings, *in.agents, in.folders().settings, in.logger),
        svc(in.catalogue(), settings_svc, in.folders(), in.logger) {}
  settings::Service settings_svc;
  Service svc;
};

// A line reads "skill:alpha=success", or with a message "skill:s-skip-absent=skipped 用户选择跳过"; the
// space appears only when there is a message.
std::vector<std::string> lines(const ImportResult& r) {
  std::vector<std::string> out;
  for (const auto& d : r.details) {
    out.push_back(d.asset_type + ":" + d.name + "=" + d.status + (d.message.empty() ? "" : " " + d.message));
  }
  return out;
}

// A failed extraction is recorded but does not stop the test; a manifest that does not parse comes
// back as null, which a caller can tell by is_object().
Json manifest_of(std::string_view zip) {
  TempDir dir;
  EXPECT_TRUE(packagefs::extract_zip(zip, dir.path()));
  return parse_json(read_file(dir / "manifest.json")).value_or(Json());
}

TEST(AssetPackage, ExportsChosenAssetsThatImportElsewhere) {
  Installation a, b;
  ASSERT_EQ(a.error(), "");
  ASSERT_EQ(b.error(), "");
  Assets ea(a), eb(b);
  const auto alpha = a.add_skill("alpha", "federated");
  const auto beta = a.add_skill("beta");
  const auto gamma = a.add_skill("gamma");
  const auto deploy = a.add_command("deploy");
  const auto review = a.add_subagent("review");
  const auto style = a.add_rule("style");
  const auto vscode = a.add_settings("vscode");
  // The export accepts this one and lists it, but its import is expected to fail at the directory
  // copy.
  const auto bare = a.add_settings("bare", false);
  // Three bindings for one command: beta is exported too, gamma is not, and the random id belongs
  // to no skill. The manifest names the first two; the import can bind only beta.
  a.bind<repo::CommandSkillBindingRepository, model::CommandSkillBinding>(*a.command_skills, deploy.id, beta.id);
  a.bind<repo::CommandSkillBindingRepository, model::CommandSkillBinding>(*a.command_skills, deploy.id, gamma.id);
  a.bind<repo::CommandSkillBindingRepository, model::CommandSkillBinding>(*a.command_skills, deploy.id, Uuid::random());
  a.bind<repo::SubagentSkillBindingRepository, model::SubagentSkillBinding>(*a.subagent_skills, review.id, alpha.id);
  // The empty source type travels as "" and is stored as "personal" on import.
  model::Skill blank = a.add_skill("blank", "");

  // Two skill ids are bad in different ways: "not-an-id" fails to parse and the random UUID finds
  // no row, giving one warning of each text below. The style rule is listed twice.
  ExportAssetPackageRequest req{
      .skill_ids = {alpha.id.to_string(), beta.id.to_string(), blank.id.to_string(), "not-an-id",
                    Uuid::random().to_string()},
      .command_ids = {deploy.id.to_string()},
      .subagent_ids = {review.id.to_string()},
      .rule_ids = {style.id.to_string(), style.id.to_string()},
      .settings_ids = {vscode.id.to_string(), bare.id.to_string()}};
  auto pkg = ea.svc.export_assets(a.ctx(), req);
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_TRUE(RE2::FullMatch(pkg->file_name, R"(asset-\d{8}-\d{6}\.zip)")) << pkg->file_name;
  EXPECT_EQ(a.sink->count("解析技能ID失败，跳过"), 1u);
  EXPECT_EQ(a.sink->count("导出技能失败，跳过"), 1u);

  Json m = manifest_of(teampackage::testing::bytes_of(*pkg));
  ASSERT_TRUE(m.is_object());
  // The service here runs on the default system clock, so the time differs on each run; assigning
  // to the existing key keeps its place in the dump.
  m["exportedAt"] = "MASKED";
  // Bound skills come in the binding table's order, which SQL leaves open.
  auto& deploy_bound = m["assets"]["commands"][0]["boundSkills"];
  std::sort(deploy_bound.begin(), deploy_bound.end());
  // Comparing the whole text also fixes the order of keys, the order of assets within a list (as
  // requested) and the absence of both bad ids.
  EXPECT_EQ(dump_json(m), R"({"exportedAt":"MASKED","assets":{"skills":[)"
                          R"({"name":"alpha","description":"skill alpha","tags":["t1","t2"],"supportedAgents":["claude_code"],"isPublic":true,"sourceType":"federated"},)"
                          R"({"name":"beta","description":"skill beta","tags":["t1","t2"],"supportedAgents":["claude_code"],"isPublic":true,"sourceType":"personal"},)"
                          R"({"name":"blank","description":"skill blank","tags":["t1","t2"],"supportedAgents":["claude_code"],"isPublic":true,"sourceType":""}],)"
                          R"("commands":[{"name":"deploy","description":"about deploy","boundSkills":["beta","gamma"]}],)"
                          R"("subagents":[{"name":"review","description":"about review","boundSkills":["alpha"]}],)"
                          R"("rules":[{"name":"style","description":"about style"},{"name":"style","description":"about style"}],)"
                          R"("settings":[{"name":"vscode","description":"settings vscode"},{"name":"bare","description":"settings bare"}]}})");

  auto result = eb.svc.import_confirm(b.ctx(), teampackage::testing::bytes_of(*pkg), {});
  ASSERT_TRUE(result) << result.error().message();
  const auto got = lines(*result);
  // Three skills, one command, one subagent, the rule twice and two settings make 9 lines.
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 8),
            (std::vector<std::string>{"skill:alpha=success", "skill:beta=success", "skill:blank=success",
                                      "command:deploy=success", "subagent:review=success", "rule:style=success",
                                      "rule:style=success", "settings:vscode=success"}));
  // rfind with position 0 tests for a prefix: the rest of the message is the copy error's own
  // text.
  EXPECT_EQ(got[8].rfind("settings:bare=failed 复制 Settings 目录失败: ", 0), 0u) << got[8];
  const Json answer = to_json(*result);
  for (const auto& d : answer["details"]) EXPECT_FALSE(d.contains("id")) << d;

  EXPECT_EQ(b.skills->find_by_name(b.ctx(), "alpha")->source_type, "federated") << "the package's source type";
  EXPECT_EQ(b.skills->find_by_name(b.ctx(), "blank")->source_type, "personal");
  auto deploy_b = b.commands->find_by_name(b.ctx(), "deploy");
  ASSERT_TRUE(deploy_b);
  auto bound = b.command_skills->find_skills_by_command_id(b.ctx(), deploy_b->id);
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->size(), 1u) << "gamma is not in the package";
  EXPECT_EQ((*bound)[0].name, "beta");
  // The deploy command names gamma, which the package does not hold, so its binding is left out
  // with this warning while the command itself succeeds.
  EXPECT_EQ(b.sink->count("绑定技能到命令失败，技能不存在"), 1u);

  // The target's tree must equal the source's once gamma, the one skill not chosen for export, is
  // taken out with its folders and files.
  auto a_tree = tree_of(a.assets());
  for (const char* gone : {"skills/gamma", "skills/gamma/SKILL.md", "skills/gamma/scripts", "skills/gamma/scripts/run.sh"}) {
    a_tree.erase(gone);
  }
  EXPECT_EQ(tree_of(b.assets()), a_tree);
}

TEST(AssetPackage, FollowsTheActionOfEachItem) {
  Installation b;
  ASSERT_EQ(b.error(), "");
  Assets eb(b);
  // The assets added here already exist when the package arrives; s-skip-absent, a\b and c-new do
  // not.
  const auto keep = b.add_skill("s-keep");
  b.add_skill("s-over");
  b.add_skill("s-case");
  const auto skipped_cmd = b.add_command("c-skip");
  const auto other_cmd = b.add_command("c-other");
  const auto gone = b.add_rule("r-missing");

  // In the raw string the doubled backslash is JSON's escape, in the list of files below it is
  // C++'s; both spell the name a\b, which the import must reject.
  const std::string manifest = R"({"assets":{"skills":[{"name":"s-keep"},{"name":"s-over"},{"name":"s-case"},
      {"name":"s-skip-absent"},{"name":"a\\b"}],
    "commands":[{"name":"c-skip","boundSkills":["s-over"]},{"name":"c-other","boundSkills":["s-over"]},
      {"name":"c-new","boundSkills":["s-keep","s-over","s-over"]}],
    "rules":[{"name":"r-missing"}]}})";
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* n : {"s-keep", "s-over", "s-case", "s-skip-absent", "a\\b"}) {
    files.push_back({std::string("skills/") + n + "/SKILL.md", std::string("new ") + n});
  }
  // A command is a single .md file, where a skill is a folder. No file is added for r-missing, so
  // its copy fails.
  for (const char* n : {"c-skip", "c-other", "c-new"}) files.push_back({std::string("commands/") + n + ".md", "new"});
  // Kind and name must match exactly: neither "S-CASE" nor the kind "Skill" reaches s-case, which
  // is therefore overwritten like the items with no action at all, such as s-over.
  AssetPackageImportConfirm confirm{.mode = "overwrite",
                                    .asset_actions = {{"skill", "s-keep", "merge"},
                                                      {"skill", "S-CASE", "skip"},
                                                      {"Skill", "s-case", "skip"},
                                                      {"skill", "s-skip-absent", "skip"},
                                                      {"command", "c-skip", "skip"},
                                                      {"command", "c-other", "merge"}}};
  auto result = eb.svc.import_confirm(b.ctx(), package_of(manifest, files), confirm);
  ASSERT_TRUE(result) << result.error().message();
  const auto got = lines(*result);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 8),
            (std::vector<std::string>{"skill:s-keep=skipped 已存在相同名称的 Skill", "skill:s-over=success",
                                      "skill:s-case=success", "skill:s-skip-absent=skipped 用户选择跳过",
                                      "skill:a\\b=failed 检测到路径遍历攻击: a\\b",
                                      "command:c-skip=skipped 用户选择跳过",
                                      "command:c-other=skipped 已存在相同名称的 Command", "command:c-new=success"}));
  EXPECT_EQ(got[8].rfind("rule:r-missing=failed 复制 Rule 文件失败: ", 0), 0u) << got[8];
  // Success: s-over, s-case and c-new. Skipped: s-keep, s-skip-absent, c-skip and c-other. Failed:
  // a\b and r-missing.
  EXPECT_EQ((std::tuple{result->success, result->skipped, result->failed}), (std::tuple{3, 4, 2}));

  // "merge" left the existing file as it was, while s-over took the package's text.
  EXPECT_EQ(read_file(b.folders().skills + "/s-keep/SKILL.md"), "# s-keep\n");
  EXPECT_EQ(read_file(b.folders().skills + "/s-over/SKILL.md"), "new s-over");
  EXPECT_FALSE(b.skills->find_by_name(b.ctx(), "s-skip-absent"));
  EXPECT_FALSE(b.rules->find_by_id(b.ctx(), gone.id)) << "overwrite deleted the old rule before the copy failed";

  // Skipped commands gain nothing; the new one binds the kept skill (by its
  // existing id) and the imported one, twice as listed.
  for (const auto& id : {skipped_cmd.id, other_cmd.id}) {
    EXPECT_EQ(b.command_skills->find_by_command_id(b.ctx(), id).value().size(), 0u);
  }
  auto c_new = b.commands->find_by_name(b.ctx(), "c-new");
  ASSERT_TRUE(c_new);
  auto bound = b.command_skills->find_skills_by_command_id(b.ctx(), c_new->id);
  ASSERT_TRUE(bound);
  // A multiset, because a plain set would hide that s-over is bound twice.
  std::multiset<std::string> names;
  for (const auto& s : *bound) {
    names.insert(s.name);
    if (s.name == "s-keep") {
      EXPECT_EQ(s.id, keep.id);
    }
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"s-keep", "s-over", "s-over"}));
}

TEST(AssetPackage, EmptyExportPreviewAndBadPackages) {
  Installation b;
  ASSERT_EQ(b.error(), "");
  Assets eb(b);
  // No ids at all is still a valid export: an archive with only empty lists.
  auto empty = eb.svc.export_assets(b.ctx(), {});
  ASSERT_TRUE(empty);
  // The manifest leaves out the keys of empty lists, unlike the preview below, which writes all
  // five.
  EXPECT_EQ(manifest_of(teampackage::testing::bytes_of(*empty))["assets"], Json::object());

  b.add_skill("here");
  // Added with false like `bare` above; the preview still says it exists, because it looks up the
  // row and not the files.
  b.add_settings("conf", false);
  // The package carries a manifest and no asset files, which is enough for a preview. The repeated
  // name "here" is answered twice.
  auto p = eb.svc.import_preview(
      b.ctx(), package_of(R"({"assets":{"skills":[{"name":"here"},{"name":"gone"},{"name":"here"}],"settings":[{"name":"conf"}]}})"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(dump_json(to_json(*p)),
            R"({"assets":{"skills":[{"name":"here","exists":true},{"name":"gone","exists":false},{"name":"here","exists":true}],"commands":[],"subagents":[],"rules":[],"settings":[{"name":"conf","exists":true}]}})");
  auto none = eb.svc.import_preview(b.ctx(), package_of(R"({"exportedAt":"x"})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(dump_json(to_json(*none)), R"({"assets":{"skills":[],"commands":[],"subagents":[],"rules":[],"settings":[]}})");

  // The manifest sits one folder down, and only one at the root of the archive is read.
  packagefs::ZipWriter nested;
  nested.add_file("pkg/manifest.json", "{}");
  // Each archive fails at a later stage than the one before: unzipping, reading the manifest, then
  // parsing it, where a numeric name and an array for assets both count as parse errors.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not a zip at all", "解压 ZIP 失败: "},
      {std::move(nested).finish().value(), "读取 manifest 失败: "},
      {package_of(R"({"assets":{"skills":[{"name":1}]}})"), "解析 manifest 失败: "},
      {package_of(R"({"assets":[]})"), "解析 manifest 失败: "},
  };
  const auto skills_before = b.rows("skills");
  // Preview and confirm unpack through the same helper, so each archive must give both the same
  // prefix.
  for (const auto& [bytes, want] : bad) {
    auto pr = eb.svc.import_preview(b.ctx(), bytes);
    auto im = eb.svc.import_confirm(b.ctx(), bytes, {});
    ASSERT_FALSE(pr);
    ASSERT_FALSE(im);
    EXPECT_EQ(pr.error().message().rfind(want, 0), 0u) << pr.error().message();
    EXPECT_EQ(im.error().message().rfind(want, 0), 0u) << im.error().message();
  }
  // A confirm that fails while unpacking must leave the skills table as it was.
  EXPECT_EQ(b.rows("skills"), skills_before);
}

}  // namespace
}  // namespace orbana::assetpackage
