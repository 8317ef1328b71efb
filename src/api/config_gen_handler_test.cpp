/*
 * Exercises the configuration routes through real repositories, a real generation service and a
 * temporary folder tree, then checks both the replies and what is left on disk. A test fills two
 * places that have to agree: rows in the database, and the asset folders the service is built
 * over. Requests then reach the service through the mounted handler, and one test also calls the
 * batch bridge on that same service. The handler keeps only a reference to the service, so mount()
 * builds from the repositories upwards and TearDown() takes the handler away first.
 */
#include "api/config_gen_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "api/test_api_fixture.h"
#include "server/config_gen_bridge.h"
#include "base/time.h"
#include "log/test_memory_sink.h"
#include "repo/agent_config_repository.h"
#include "repo/binding_repository.h"
#include "repo/command_repository.h"
#include "repo/project_repository.h"
#include "repo/rule_repository.h"
#include "repo/settings_repository.h"
#include "repo/skill_repository.h"
#include "repo/subagent_repository.h"

namespace orbana::api {
namespace {

namespace fs = std::filesystem;
using testing::kUnknownId;


// The pieces are members rather than locals of mount() because the routes call into them long
// after mount() has returned.
class ConfigGenRoutes : public testing::ApiTest {
 protected:
  void mount(http::RouteGroup& api) override {
    // All the repositories come from one base, so a row written through a helper below is found by
    // the service and by the routes.
    const auto b = base();
    projects_ = std::make_unique<repo::ProjectRepository>(b);
    agents_ = std::make_unique<repo::AgentConfigRepository>(b);
    skills_ = std::make_unique<repo::SkillRepository>(b);
    subagents_ = std::make_unique<repo::SubagentRepository>(b);
    commands_ = std::make_unique<repo::CommandRepository>(b);
    rules_ = std::make_unique<repo::RuleRepository>(b);
    settings_ = std::make_unique<repo::SettingsRepository>(b);
    agent_skills_ = std::make_unique<repo::AgentSkillBindingRepository>(b);
    agent_subagents_ = std::make_unique<repo::AgentSubagentBindingRepository>(b);
    agent_commands_ = std::make_unique<repo::AgentCommandBindingRepository>(b);
    agent_rules_ = std::make_unique<repo::AgentRuleBindingRepository>(b);
    agent_settings_ = std::make_unique<repo::AgentSettingsBindingRepository>(b);
    command_skills_ = std::make_unique<repo::CommandSkillBindingRepository>(b);
    subagent_skills_ = std::make_unique<repo::SubagentSkillBindingRepository>(b);
    auto logger = std::make_shared<log::Logger>(log::Level::Debug,
                                                std::vector<log::Output>{{std::make_shared<log::testing::MemorySink>()}},
                                                nullptr);
    // Repos is filled by position, in another order than the assignments above: each new
    // repository has to go in at its own place. The skill and subagent folders are given to the
    // downloader, while the command and rule folders go in with the output folder.
    service_ = std::make_unique<configgen::Service>(
        configgen::Repos{*projects_, *agents_, *skills_, *agent_skills_, *subagents_, *agent_subagents_, *commands_,
                         *rules_, *agent_commands_, *agent_rules_, *command_skills_, *subagent_skills_, *settings_,
                         *agent_settings_},
        configgen::Folders{assets("commands"), assets("rules"), data_dir()},
        configgen::Downloader(assets("skills"), assets("subagents"), logger), logger, registry_);
    handler_ = std::make_unique<ConfigGenHandler>(*service_);
    handler_->register_routes(api);
  }
  // The base teardown goes first because the handler has to outlive the router. The handler goes
  // before the service it refers to.
  void TearDown() override {
    ApiTest::TearDown();
    handler_.reset();
    service_.reset();
  }

  // The kind is both the folder's name and the key that ties a helper to mount(): a file written
  // under another name would lie outside the folders the service was given.
  std::string assets(std::string_view kind) const { return (files_.path() / "assets" / kind).string(); }
  // The fixture never creates this folder, so finding it means that a generation wrote something.
  // The refusal test relies on that.
  std::string data_dir() const { return (files_.path() / "configs").string(); }

  Uuid add_role(std::string name) {
    model::AgentRoleConfig c;
    c.id = Uuid::random();
    c.name = std::move(name);
    c.role = "developer";
    c.created_at = c.updated_at = std::chrono::system_clock::now();
    EXPECT_TRUE(agents_->create(ctx(), c));
    return c.id;
  }
  // The name serves as the row's name and as the folder's name, which is how the two are matched.
  // With with_folder false there is a row with nothing to copy, so a sync of that skill fails.
  Uuid add_skill(std::string name, bool with_folder = true) {
    model::Skill s;
    s.id = Uuid::random();
    s.name = name;
    s.source_type = "personal";
    s.status = "active";
    s.created_at = s.updated_at = std::chrono::system_clock::now();
    EXPECT_TRUE(skills_->create(ctx(), s));
    if (with_folder) testing::write_file(fs::path(assets("skills")) / name / "SKILL.md", "# " + name);
    return s.id;
  }
  // Row has to be named by the caller, as it appears in no parameter, while Repo is deduced. For
  // "commands" and "build" this stores a command row and writes assets/commands/build.md.
  template <class Row, class Repo>
  Uuid add_markdown(const Repo& repo, std::string_view kind, std::string name) {
    Row r;
    r.id = Uuid::random();
    r.name = name;
    r.created_at = r.updated_at = std::chrono::system_clock::now();
    EXPECT_TRUE(repo.create(ctx(), r));
    testing::write_file(fs::path(assets(kind)) / (name + ".md"), name);
    return r.id;
  }
  // Works for binding types whose fields begin with id, owner, target and creation time, since the
  // row is brace-initialised by position. Swapping owner and target would still compile, both
  // being Uuid.
  template <class Binding, class Repo>
  void bind(const Repo& repo, const Uuid& owner, const Uuid& target) {
    EXPECT_TRUE(repo.create(ctx(), Binding{Uuid::random(), owner, target, std::chrono::system_clock::now()}));
  }

  // Members are destroyed from the last to the first, so the folder and the registry, declared
  // first, outlive the service and the handler.
  repo::testing::TempDir files_{"orbana-configgen-routes"};
  agent::AdapterRegistry registry_;
  std::unique_ptr<repo::ProjectRepository> projects_;
  std::unique_ptr<repo::AgentConfigRepository> agents_;
  std::unique_ptr<repo::SkillRepository> skills_;
  std::unique_ptr<repo::SubagentRepository> subagents_;
  std::unique_ptr<repo::CommandRepository> commands_;
  std::unique_ptr<repo::RuleRepository> rules_;
  std::unique_ptr<repo::SettingsRepository> settings_;
  std::unique_ptr<repo::AgentSkillBindingRepository> agent_skills_;
  std::unique_ptr<repo::AgentSubagentBindingRepository> agent_subagents_;
  std::unique_ptr<repo::AgentCommandBindingRepository> agent_commands_;
  std::unique_ptr<repo::AgentRuleBindingRepository> agent_rules_;
  std::unique_ptr<repo::AgentSettingsBindingRepository> agent_settings_;
  std::unique_ptr<repo::CommandSkillBindingRepository> command_skills_;
  std::unique_ptr<repo::SubagentSkillBindingRepository> subagent_skills_;
  std::unique_ptr<configgen::Service> service_;
  std::unique_ptr<ConfigGenHandler> handler_;
};

// Several rows are wrong in two ways at once, and the expected error tells which check came first.
// A malformed id with a bad body gives the body's error on the sync route, but the id's error on
// the generation route.
TEST_P(ConfigGenRoutes, RefusalsComeInEachRoutesOrder) {
  // This role exists, so the rows that use it can only be refused for their body.
  const std::string role = add_role("Dev").to_string();
  const std::string kType = "baseAgentType 必须是 claude_code、open_code 或 open_code_acp";
  const std::string kBind = "请求参数错误: ";
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;  // a prefix when it ends in ": "
  };
  // A number as the type fails while the body is bound, whereas an unknown text gets the message
  // with the accepted names. "Claude_Code" is in the table to show that the match is
  // case-sensitive.
  const std::vector<Case> cases{
      // The sync route reads the body before it looks at the project id.
      {"POST", "/projects/not-a-uuid/config/sync", "", 400, kBind},
      {"POST", "/projects/not-a-uuid/config/sync", R"({"baseAgentType":"vim"})", 400, kType},
      {"POST", "/projects/not-a-uuid/config/sync", R"({"baseAgentType":"open_code"})", 500, "无效的项目 ID: "},
      {"POST", "/projects/" + std::string(kUnknownId) + "/config/sync", R"({"baseAgentType":"claude_code"})", 500,
       "项目不存在: "},
      {"GET", "/agents/not-a-uuid/config/preview", "", 400, "无效的 Agent ID 格式"},
      {"GET", "/agents/" + std::string(kUnknownId) + "/config/preview", "", 500, "Agent角色不存在: "},
      // The generation route checks the id before the body.
      {"POST", "/agents/not-a-uuid/config/generate", "not json", 400, "无效的 Agent ID 格式"},
      {"POST", "/agents/" + role + "/config/generate", "{}", 400,
       kBind + "Key: 'GenerateAgentConfigRequest.BaseAgentType' Error:Field validation for 'BaseAgentType' failed "
               "on the 'required' tag"},
      {"POST", "/agents/" + role + "/config/generate", R"({"baseAgentType":7})", 400, kBind},
      {"POST", "/agents/" + role + "/config/generate", R"({"baseAgentType":"Claude_Code"})", 400, kType},
      {"POST", "/agents/" + std::string(kUnknownId) + "/config/generate", R"({"baseAgentType":"claude_code"})", 500,
       "Agent角色不存在: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    const std::string got = error_of(c.method, c.path, c.status, c.body);
    // The ending decides how strictly a row is compared. kBind alone ends in ": " and is a prefix,
    // but kBind followed by the 'required' text ends in "tag" and has to match in full.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.error)) << got;
      // A reply that stops at the prefix fails here, since the text must be longer than it.
      EXPECT_GT(got.size(), c.error.size()) << "the cause follows";
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
  EXPECT_FALSE(fs::exists(data_dir())) << "no refused request writes a folder";
}

// The role gets one skill, two commands, one subagent and no rules, so the reply has to carry 1,
// 2, 1 and 0.
TEST_P(ConfigGenRoutes, GenerationRepliesWithCountsAndTrimmedTime) {
  const Uuid role = add_role("Dev");
  const Uuid skill = add_skill("lint");
  for (const char* name : {"build", "ship"}) {
    bind<model::AgentCommandBinding>(*agent_commands_, role,
                                     add_markdown<model::Command>(*commands_, "commands", name));
  }
  bind<model::AgentSubagentBinding>(*agent_subagents_, role,
                                    add_markdown<model::Subagent>(*subagents_, "subagents", "helper"));
  bind<model::AgentSkillBinding>(*agent_skills_, role, skill);

  const Json r = call("POST", "/agents/" + role.to_string() + "/config/generate", 200,
                      R"({"baseAgentType":"open_code_acp","cleanExisting":true})");
  const std::string folder = data_dir() + "/" + role.to_string();
  // Collected as a list, not a set, so that the order of the keys in the reply is checked along
  // with their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "agentId", "configPath", "skillsCount", "subagentsCount",
                                            "commandsCount", "rulesCount", "settingsCount", "generatedAt"}));
  EXPECT_EQ(r["message"], "Agent配置生成成功");
  EXPECT_EQ(r["agentId"], role.to_string());
  EXPECT_EQ(r["configPath"], folder);
  EXPECT_EQ(r["skillsCount"], 1);
  EXPECT_EQ(r["subagentsCount"], 1);
  EXPECT_EQ(r["commandsCount"], 2);
  EXPECT_EQ(r["rulesCount"], 0);
  const std::string at = r["generatedAt"];
  EXPECT_TRUE(parse_rfc3339(at)) << at;
  // A whole second may come without a dot, and then there is nothing to trim. Otherwise the digit
  // before the zone is looked at: "05.12Z" passes and "05.120Z" does not. The search starts at the
  // dot so that the hyphens of the date are not taken for a zone.
  const auto dot = at.find('.');
  if (dot != std::string::npos) {
    const auto end = at.find_first_of("Z+-", dot);
    EXPECT_NE(at[end - 1], '0') << "trailing zeros are trimmed: " << at;
  }
  EXPECT_TRUE(fs::exists(folder + "/commands/ship.md"));

  // The batch bridge gives commands before subagents.
  server::ConfigGenBridge bridge(*service_);
  // Two commands against one subagent make a swap of the two counts visible. This is a second run
  // over the same role, with another base type and no HTTP in between.
  auto counts = bridge.generate_agent_config(ctx(), role, "claude_code");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->skills, 1);
  EXPECT_EQ(counts->commands, 2);
  EXPECT_EQ(counts->subagents, 1);
  // The bridge hands the failure back as a value, with the same opening text that the route sends
  // with its 500.
  auto missing = bridge.generate_agent_config(ctx(), *Uuid::parse(kUnknownId), "claude_code");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Agent角色不存在: "));
}

// A skill whose folder in the project is a link is refused and named; one
// whose catalogue folder is missing only fails.
TEST_P(ConfigGenRoutes, SyncMarksFailedAndRefusedSkillsAndPreviewListsNothingForAnIdleRole) {
  const Uuid role = add_role("Dev");
  const Uuid present = add_skill("present");
  // A row without a catalogue folder: the copy has no source.
  const Uuid absent = add_skill("absent", false);
  const Uuid linked = add_skill("linked");
  bind<model::AgentSkillBinding>(*agent_skills_, role, present);
  bind<model::AgentSkillBinding>(*agent_skills_, role, absent);
  bind<model::AgentSkillBinding>(*agent_skills_, role, linked);
  model::Project p;
  p.id = Uuid::random();
  p.name = "p";
  p.type = "web";
  p.mode = "local";
  p.status = "active";
  p.local_path = (files_.path() / "project").string();
  ASSERT_TRUE(projects_->create(ctx(), p));
  std::filesystem::create_directories(files_.path() / "outside");
  // The request asks for open_code_acp, yet its folder is .claude, as targetDir confirms below.
  // The link has to be there before the sync, in the very place where the copy would go.
  std::filesystem::create_directories(p.local_path + "/.claude/skills");
  std::filesystem::create_directory_symlink(files_.path() / "outside", p.local_path + "/.claude/skills/linked");

  const Json r = call("POST", "/projects/" + p.id.to_string() + "/config/sync", 200,
                      R"({"baseAgentType":"open_code_acp"})");
  // Refused skills count as failed too: "absent" and "linked" make 2, although only "linked" is in
  // refusedSkills. The status stays 200.
  EXPECT_EQ(r["message"], "配置同步未完成: 2 个技能复制失败");
  EXPECT_EQ(r["projectId"], p.id.to_string());
  EXPECT_EQ(r["targetDir"], p.local_path + "/.claude");
  // This counts the bound skills, not the copied ones: three are bound and one is copied.
  EXPECT_EQ(r["skillsCount"], 3);
  EXPECT_EQ(r["agentRoles"], Json::array({"Dev"}));
  // value() supplies a default, so a missing key shows up as a failed comparison; operator[] on a
  // const object has no defined result for one.
  EXPECT_EQ(r.value("refusedSkills", Json()), Json::array({"linked"}));
  std::vector<std::string> failed = r.value("failedSkills", std::vector<std::string>());
  // Sorted because the test makes no demand on the order in which failures are listed.
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"absent", "linked"}));
  // Had the copy followed the link, the skill's files would be in here.
  EXPECT_TRUE(std::filesystem::is_empty(files_.path() / "outside"));
  ASSERT_EQ(r["details"].size(), 3u);
  // Entries are told apart by name, not by position. A copied skill has a path and a null error; a
  // failed one has an empty path and an error that is an empty object, its text not included.
  for (const auto& d : r["details"]) {
    if (d["SkillName"] == "linked") {
      EXPECT_EQ(d["FilePath"], "");
      EXPECT_EQ(d["Error"], Json::object());
    } else if (d["SkillName"] == "absent") {
      EXPECT_EQ(d, Json::parse(R"({"SkillID":")" + absent.to_string() +
                               R"(","SkillName":"absent","FilePath":"","Error":{}})"));
    } else {
      EXPECT_EQ(d["FilePath"], p.local_path + "/.claude/skills/present");
      EXPECT_TRUE(d["Error"].is_null());
    }
  }

  // A role without bindings must give empty arrays and zeros, not null or absent keys.
  const Uuid idle = add_role("Idle");
  const Json preview = call("GET", "/agents/" + idle.to_string() + "/config/preview", 200);
  EXPECT_EQ(preview, Json::parse(R"({"agentId":")" + idle.to_string() + R"(","agentName":"Idle","skills":[],
      "commands":[],"subagents":[],"rules":[],"settings":[],"skillsCount":0,"commandsCount":0,
      "subagentsCount":0,"rulesCount":0,"settingsCount":0})"));
}

// The TEST_P cases above run only once their fixture is instantiated.
ORBANA_API_SQLITE_TEST_SUITE(ConfigGenRoutes);

}  // namespace
}  // namespace orbana::api
