// Every create that first looks its name up: a lookup that fails for any
// reason other than a missing row refuses the creation, whatever the
// failure's text says.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "repo/secret_box.h"
#include "repo/skill_registry_repository.h"
#include "repo/knowledge_base_repository.h"
#include "service/knowledge/service.h"
#include "service/settings/service.h"
#include "service/skill/registry_service.h"
#include "service/skill/service.h"
#include "service/subagent/service.h"
#include "service/teampackage/test_package_fixture.h"

namespace orbana::teampackage {
namespace {

// The text contains "not found" on purpose: code that recognises a missing row by its message
// would take this outage for a free name.
constexpr std::string_view kOutage = "database host not found";

// The real database, except that every lookup by name fails as an outage
// whose text happens to say "not found".
class NameLookupsDown final : public db::Database {
 public:
  explicit NameLookupsDown(db::Database& real) : real_(real) {}
  std::string_view type() const override { return real_.type(); }
  // The transaction belongs to the real database, so statements run on it do not pass through
  // do_query below.
  Result<db::Tx> begin(const ContextPtr& ctx) override { return real_.begin(ctx); }
  Status ping(const ContextPtr& ctx) override { return real_.ping(ctx); }
  // Does nothing, because the installation's database is only borrowed here and is still needed
  // for the row counts at the end.
  void close() override {}

 protected:
  Result<db::ExecResult> do_exec(const ContextPtr& ctx, std::string_view sql, std::span<const db::Arg> args) override {
    // Writes go through untouched, so a create that got past its lookup could really insert a row
    // and be caught by the final counts.
    return real_.exec_args(ctx, sql, args);
  }
  Result<db::Rows> do_query(const ContextPtr& ctx, std::string_view sql, std::span<const db::Arg> args,
                            std::size_t) override {
    // Lookups are recognised by this exact piece of SQL. A repository that words its name query
    // differently would reach the real database, its create would go ahead, and its case would
    // fail.
    if (sql.find("WHERE name = ?") != std::string_view::npos) return fail(ErrorKind::Unavailable, std::string(kOutage));
    return real_.query_args(ctx, sql, args);
  }

 private:
  // Not owned; the installation must outlive this wrapper.
  db::Database& real_;
};

TEST(NameLookup, AnOutageThatSaysNotFoundIsNotAFreeName) {
  testing::Installation inst;
  // Without a working installation there is nothing to test against, so the test is skipped and
  // not failed.
  if (!inst.error().empty()) GTEST_SKIP() << inst.error();
  // The repositories below are built on this wrapper, not on inst.db(), so the services' name
  // lookups meet the outage.
  NameLookupsDown down(inst.db());
  const db::BaseRepository b{down, "sqlite"};
  repo::SecretBox::Key key{};
  // An arbitrary fixed key is enough, since the test never looks at sealed values.
  key.fill(5);
  const repo::SecretBox box(key);
  const repo::SkillRepository skills(b);
  const repo::SkillRegistryRepository registries(b, box);
  const repo::KnowledgeBaseRepository bases(b, box);
  const repo::SettingsRepository settings(b);
  const repo::SubagentRepository subagents(b);
  const repo::CommandRepository commands(b);
  const repo::RuleRepository rules(b);
  const repo::AgentConfigRepository agents(b);
  const repo::AgentSkillBindingRepository agent_skills(b);
  const repo::AgentSubagentBindingRepository agent_subagents(b);
  const repo::AgentSettingsBindingRepository agent_settings(b);
  const repo::CommandSkillBindingRepository command_skills(b);
  const repo::SubagentSkillBindingRepository subagent_skills(b);
  const auto ctx = background();

  const skill::Service skill_svc({skills, agent_skills, agents}, inst.assets() + "/skills", inst.logger);
  const skill::RegistryService registry_svc(registries, skills);
  const knowledge::Service knowledge_svc(bases);
  const settings::Service settings_svc(settings, agent_settings, agents, inst.assets() + "/settings", inst.logger);
  const subagent::Service subagent_svc({subagents, agent_subagents, agents, &subagent_skills, &skills},
                                       inst.assets() + "/subagents", inst.logger);
  // The package import has its own path to creating settings, so the catalogue is tested beside
  // the settings service.
  const PackageCatalogue catalogue({skills, commands, subagents, rules, settings, command_skills, subagent_skills},
                                   inst.folders(), inst.logger);

  // Each case: the error the create answered with ("" when it went ahead).
  const std::vector<std::pair<std::string, std::function<std::string()>>> cases = {
      {"skill",
       [&] {
         auto r = skill_svc.create(ctx, {.name = "s1", .source_type = "personal",
                                         .supported_agents = std::vector<std::string>{"claude_code"}});
         return r ? std::string() : r.error().message();
       }},
      {"skill registry",
       [&] {
         auto r = registry_svc.create(ctx, {.name = "r1", .display_name = "R", .type = "git", .url = "https://x"});
         return r ? std::string() : r.error().message();
       }},
      {"knowledge base",
       [&] {
         auto r = knowledge_svc.create(ctx, {.name = "k1", .display_name = "K", .type = "mcp"});
         return r ? std::string() : r.error().message();
       }},
      {"settings",
       [&] {
         auto r = settings_svc.create_from_file(ctx, {.name = "st1"});
         return r ? std::string() : r.error().message();
       }},
      {"subagent",
       [&] {
         auto r = subagent_svc.create(ctx, {.name = "sa1", .content = "body"});
         return r ? std::string() : r.error().message();
       }},
      {"package settings",
       [&] {
         // The fourth argument is the overwrite flag. With false, a lookup wrongly read as
         // "exists" would end as skipped.
         auto [id, detail] = catalogue.import_asset(ctx, AssetKind::Settings, inst.root(), false, {.name = "st2"},
                                                    SkillSource::Personal);
         // A skipped or successful detail gives empty text, so only a reported failure can pass
         // the check below.
         return detail.status == "failed" ? detail.message : std::string();
       }},
  };
  for (const auto& [what, create] : cases) {
    SCOPED_TRACE(what);
    // A create that went ahead returns "", in which the outage text cannot be found, so this one
    // check covers both a wrong success and a wrong message.
    EXPECT_NE(create().find(kOutage), std::string::npos);
  }
  // An error alone is not enough: the create must also have left no row behind. Both settings
  // cases share one table, hence five tables for six cases.
  for (const char* table : {"skills", "skill_registries", "knowledge_bases", "settings", "subagents"}) {
    EXPECT_EQ(inst.rows(table), 0) << table;
  }
}

}  // namespace
}  // namespace orbana::teampackage
