/*
 * Drives the /agents routes over HTTP-style calls and compares the status and JSON with what a
 * client should see, then often checks the database, the bindings or the scripted agent for the
 * effect. The fixture's helpers set up states that the routes alone don't offer, such as system
 * roles, template references and bindings of every kind. Runs go on beside the test, so cases that
 * start one wait for an event or a counter before the next step. Some cases drop a table to force
 * a failure, and what follows in them can no longer use that table.
 */
#include "api/agent_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "api/test_routes.h"

namespace orbana::api {
namespace {

using agent::testing::emit;
using agent::testing::wait_cancel;
using testing::RoutesTest;

using testing::kUnknownId;

// Adds role helpers to the shared routes fixture, which supplies the call function, the
// repositories, the clocks and the scripted agent.
class AgentRoutes : public RoutesTest {
 protected:
  // The third argument of call is the status the answer must have. A reply without an id gives "",
  // which then fails in whatever uses it.
  std::string create(const Json& body) {
    const Json j = call("POST", "/agents", 201, body);
    return j.value("id", "");
  }

  // A role made through the route isn't a system role, so the flag is written straight to the
  // table. The config service caches roles; without the invalidation it could go on answering with
  // the role as it was before the update.
  void make_system(const std::string& id) {
    exec("UPDATE agent_configs SET is_system = 1 WHERE id = ?", id);
    config_svc_->invalidate_cache(*Uuid::parse(id));
  }

  // A workflow template listing the roles.
  void reference(const std::string& name, const std::vector<std::string>& role_ids) {
    model::WorkflowTemplate t;
    t.id = Uuid::random();
    t.name = name;
    // The template holds its roles as JSON text in one field, so the ids are serialised before
    // they are stored.
    t.agent_ids = dump_json(Json(role_ids));
    // ASSERT leaves just this helper, not the calling test, and it compiles here because the
    // helper returns void.
    ASSERT_TRUE(workflows_->create(ctx(), t));
  }

  std::int64_t count(std::string_view sql, const std::string& id) { return query_value<std::int64_t>(sql, id); }

  // Adds up the rows of all five binding tables. A role fresh from bind_all gives 5, and one whose
  // bindings were removed gives 0. It needs every table to exist, so it can't be used once a test
  // has dropped one.
  std::int64_t bindings_of(const std::string& role_id) {
    std::int64_t n = 0;
    for (const char* table : {"agent_skill_bindings", "agent_subagent_bindings", "agent_command_bindings",
                              "agent_rule_bindings", "agent_settings_bindings"}) {
      n += count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE agent_role_id = ?", role_id);
    }
    return n;
  }

  // One binding of every kind; gives the bound ids in the order skill,
  // subagent, command, rule, settings.
  std::vector<Uuid> bind_all(const std::string& role_id) {
    // The id must be a valid UUID, since the parse result is dereferenced unchecked.
    const Uuid role = *Uuid::parse(role_id);
    std::vector<Uuid> targets;
    // The targets are random ids with no skill, command or other item behind them; the tests need
    // just the binding rows.
    for (int i = 0; i < 5; ++i) targets.push_back(Uuid::random());
    const auto at = clock_.now();
    // EXPECT is used because ASSERT can't return from a function that gives a value. The target
    // index follows the order of kinds, which the copy test relies on.
    EXPECT_TRUE(skill_bindings_->create(ctx(), {Uuid::random(), role, targets[0], at}));
    EXPECT_TRUE(subagent_bindings_->create(ctx(), {Uuid::random(), role, targets[1], at}));
    EXPECT_TRUE(command_bindings_->create(ctx(), {Uuid::random(), role, targets[2], at}));
    EXPECT_TRUE(rule_bindings_->create(ctx(), {Uuid::random(), role, targets[3], at}));
    EXPECT_TRUE(settings_bindings_->create(ctx(), {Uuid::random(), role, targets[4], at}));
    return targets;
  }

  bool role_exists(const std::string& id) {
    return count("SELECT COUNT(*) FROM agent_configs WHERE id = ?", id) == 1;
  }
};

// Checks that a malformed id is refused before anything else and that words such as "role" or
// "debug" in the path aren't taken for ids.
TEST_P(AgentRoutes, PathIdsAreCheckedAndFixedSegmentsBeatTheId) {
  struct Case {
    const char* method;
    const char* path;
    const char* error;
  };
  // The body sent is {} throughout, which lacks the required fields of PUT, debug, continue and
  // answer. Getting the id's error shows that the path is checked before the body.
  const Case cases[] = {
      {"GET", "/agents/nope", "invalid id"},
      {"PUT", "/agents/nope", "invalid id"},
      {"DELETE", "/agents/nope", "invalid id"},
      {"POST", "/agents/nope/refs", "invalid id"},
      {"POST", "/agents/nope/copy", "invalid id"},
      {"POST", "/agents/nope/debug", "invalid id"},
      {"POST", "/agents/debug/nope/continue", "invalid thread id"},
      {"POST", "/agents/question/nope/answer", "invalid thread id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.path, 400, "{}"), error(c.error)) << c.method << " " << c.path;
  }
  EXPECT_EQ(call("GET", "/agents/" + std::string(kUnknownId), 404), error("config not found"));

  const std::string id = config_->id.to_string();
  // Ids are compared as UUIDs and not as text: an upper-case spelling finds the role, and the
  // answer gives the usual lower-case form.
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(call("GET", "/agents/" + upper, 200)["id"], id);

  // "role", "debug" and the batch names are routes of their own.
  EXPECT_EQ(call("GET", "/agents/role/developer", 200).size(), 1u);
  // A role name without holders is an empty list, not an error.
  EXPECT_EQ(call("GET", "/agents/role/nobody", 200), Json::array());
  EXPECT_TRUE(call("POST", "/agents/debug/thread", 200)["threadId"].is_string());
  // The message names BatchDeleteRequest, which proves that the request reached the batch route.
  EXPECT_EQ(call("POST", "/agents/batch-delete", 400, "{}")["error"],
            "Key: 'BatchDeleteRequest.IDs' Error:Field validation for 'IDs' failed on the 'required' tag");
}

// Runs malformed bodies against create, then follows one role through create and replace, as both
// use the same binding.
TEST_P(AgentRoutes, CreateAndReplaceBindTheBodyWithTheCheckersLines) {
  const std::string kName =
      "Key: 'CreateAgentRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag";
  const std::string kPrompt =
      "Key: 'CreateAgentRequest.SystemPrompt' Error:Field validation for 'SystemPrompt' failed on the 'required' tag";
  struct Case {
    std::string body;
    std::string error;  // empty: any reader text
  };
  // Two missing fields give both lines, joined by a newline in the order of the fields. An empty
  // baseAgentId is refused although leaving the key out is fine, and a text for maxTokens fails
  // while the body is read.
  const Case cases[] = {
      {R"({"systemPrompt":"p"})", kName},
      {R"({"name":"n","systemPrompt":""})", kPrompt},
      {"{}", kName + "\n" + kPrompt},
      {"", ""},
      {R"({"name":"n","systemPrompt":"p","baseAgentId":""})", ""},
      {R"({"name":"n","systemPrompt":"p","maxTokens":"many"})", ""},
  };
  for (const auto& c : cases) {
    const Json j = call("POST", "/agents", 400, c.body);
    ASSERT_TRUE(j.is_object() && j["error"].is_string()) << c.body;
    // For unreadable bodies the wording comes from the JSON reader, so just the presence of an
    // error text is checked.
    if (!c.error.empty()) {
      EXPECT_EQ(j["error"], c.error) << c.body;
    }
  }

  // The key "unknown" has no field and is ignored. No role is given, so the answer shows the
  // default "agent".
  const Json created = call("POST", "/agents", 201,
                            Json{{"name", "Rev"},
                                 {"systemPrompt", "review"},
                                 {"baseAgentId", base_agent_id_.to_string()},
                                 {"mentionPatterns", {"rev"}},
                                 {"unknown", 1}});
  EXPECT_EQ(created["role"], "agent");
  EXPECT_EQ(created["isSystem"], false);
  EXPECT_EQ(created["mentionPatterns"], Json({"rev"}));
  const std::string id = created["id"];

  // A replace sets every field from the body: what it leaves out is cleared.
  const Json replaced = call("PUT", "/agents/" + id, 200, Json{{"name", "Rev2"}, {"systemPrompt", "again"}});
  EXPECT_EQ(replaced["name"], "Rev2");
  EXPECT_EQ(replaced["baseAgentId"], Uuid::nil().to_string());
  // A single role shows missing patterns as null, whereas the addressing list turns them into [].
  EXPECT_TRUE(replaced["mentionPatterns"].is_null());
  EXPECT_EQ(call("PUT", "/agents/" + id, 400, Json{{"name", "x"}})["error"], kPrompt);
  const Json unknown = call("PUT", "/agents/" + std::string(kUnknownId), 500, Json{{"name", "x"}, {"systemPrompt", "y"}});
  // rfind with start 0 can match at position 0 alone, so this tests that the message begins with
  // the text, whatever detail follows it.
  EXPECT_EQ(unknown["error"].get<std::string>().rfind("failed to find agent config: ", 0), 0u) << unknown;
}

// Pins down what "required" means for a list: the key must be there and not null, but it may hold
// no items.
TEST_P(AgentRoutes, RequiredListsAcceptAnEmptyListButNotNullOrAbsence) {
  const std::string kIds =
      "Key: 'BatchGenerateConfigRequest.AgentIDs' Error:Field validation for 'AgentIDs' failed on the 'required' tag";
  // An empty batch is a success that did nothing, so all counts are 0.
  EXPECT_EQ(call("POST", "/agents/batch-generate-config", 200, R"({"agentIds":[]})"),
            Json::parse(R"({"total":0,"success":0,"failed":0,"results":[]})"));
  EXPECT_EQ(call("POST", "/agents/batch-generate-config", 400, R"({"agentIds":null})"), error(kIds));
  EXPECT_EQ(call("POST", "/agents/batch-generate-config", 400, R"({"cliType":"open_code"})"), error(kIds));
  // An empty id list binds, and the batch delete then asks for ids itself.
  EXPECT_EQ(call("POST", "/agents/batch-delete", 400, R"({"ids":[]})"), error("ids is required"));
}

TEST_P(AgentRoutes, BatchGenerationChecksIdsAndTypeAndReportsEachRole) {
  const std::string id = config_->id.to_string();
  // One malformed id refuses the whole batch, and the answer quotes that id rather than the good
  // one before it.
  EXPECT_EQ(call("POST", "/agents/batch-generate-config", 400, Json{{"agentIds", {id, "x-1"}}}),
            error("无效的Agent ID: x-1"));
  EXPECT_EQ(call("POST", "/agents/batch-generate-config", 400, Json{{"agentIds", {id}}, {"cliType", "vim"}}),
            error("cliType 必须是 claude_code、open_code 或 open_code_acp"));
  // Each known role gets its folder, and the role then names it.
  const Json r = call("POST", "/agents/batch-generate-config", 200,
                      Json{{"agentIds", {id, std::string(kUnknownId)}}, {"cliType", "open_code_acp"}});
  EXPECT_EQ(r["total"], 2);
  EXPECT_EQ(r["success"], 1);
  EXPECT_EQ(r["failed"], 1);
  // Results keep the order of the request, so entry 0 is the known role and entry 1 the unknown
  // one. The counts are 0 because this role has no bindings.
  EXPECT_EQ(r["results"][0], Json::parse(R"({"agentId":")" + id + R"(","agentName":"Dev","status":"success",
      "skillsCount":0,"commandsCount":0,"subagentsCount":0,"rulesCount":0,"settingsCount":0})"));
  EXPECT_EQ(r["results"][1]["error"], "Agent不存在");
  const std::string folder = config_data_dir() + "/" + id;
  for (const char* sub : {"skills", "agents", "commands", "rules"}) {
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/" + sub)) << sub;
  }
  // Read back through the route to show that the folder's path was saved on the role.
  EXPECT_EQ(call("GET", "/agents/" + id, 200)["configPath"], folder);
}

TEST_P(AgentRoutes, BatchBaseAgentUpdateNamesTheBaseAgentAndNeverItsToken) {
  const std::string id = config_->id.to_string();
  const std::string other = create({{"name", "Other"}, {"systemPrompt", "p"}});
  // Both ids are malformed here, and the agent id is the one reported, since it is parsed first.
  EXPECT_EQ(call("POST", "/agents/batch-update-base-agent", 400, Json{{"agentIds", {"bad"}}, {"baseAgentId", "x"}}),
            error("无效的Agent ID: bad"));
  EXPECT_EQ(call("POST", "/agents/batch-update-base-agent", 400, Json{{"agentIds", {id}}, {"baseAgentId", "x"}}),
            error("无效的基础Agent ID"));
  // A well-formed but unknown base agent fails the whole request; below, an unknown role costs
  // just its own entry.
  EXPECT_EQ(call("POST", "/agents/batch-update-base-agent", 500,
                 Json{{"agentIds", {id}}, {"baseAgentId", std::string(kUnknownId)}}),
            error("目标基础Agent不存在"));
  const Json r = call("POST", "/agents/batch-update-base-agent", 200,
                      Json{{"agentIds", {other, std::string(kUnknownId)}}, {"baseAgentId", base_agent_id_.to_string()}});
  EXPECT_EQ(r["success"], 1);
  EXPECT_EQ(r["results"][0]["baseAgentName"], "fake agent");
  EXPECT_EQ(r["results"][1]["error"], "Agent不存在");
  // Confirms that the role itself was changed, not just reported as changed, although another
  // entry in the batch failed.
  EXPECT_EQ(call("GET", "/agents/" + other, 200)["baseAgentId"], base_agent_id_.to_string());
}

// Covers the rule that a batch delete is all or nothing, then shows that the same free role goes
// once it is asked for alone.
TEST_P(AgentRoutes, BatchDeleteRefusesSystemAndReferencedRolesAndDeletesNothingThen) {
  const std::string free_role = create({{"name", "Free"}, {"systemPrompt", "p"}});
  const std::string system_role = create({{"name", "Sys"}, {"systemPrompt", "p"}});
  const std::string used_role = create({{"name", "Used"}, {"systemPrompt", "p"}});
  make_system(system_role);
  reference("Pipeline", {used_role});

  // The free role stands first in the list, so a delete that worked through the ids one by one
  // would already have removed it when it met the system role.
  Json r = call("POST", "/agents/batch-delete", 400, Json{{"ids", {free_role, system_role}}});
  EXPECT_EQ(r, Json({{"error", "系统预置角色不可删除"}, {"hasSystemAgent", true}, {"systemAgentName", "Sys"}}));

  r = call("POST", "/agents/batch-delete", 400, Json{{"ids", {free_role, used_role}}});
  EXPECT_EQ(r["error"], "部分Agent被工作流引用，无法删除");
  EXPECT_EQ(r["referencedAgents"],
            Json::parse(R"([{"id":")" + used_role + R"(","name":"Used","workflowNames":["Pipeline"]}])"));
  // Both refused batches must have left all three roles in place.
  for (const auto& id : {free_role, system_role, used_role}) EXPECT_TRUE(role_exists(id)) << id;

  // Texts that are no UUID and unknown roles are skipped.
  EXPECT_TRUE(call("POST", "/agents/batch-delete", 204, Json{{"ids", {"junk", std::string(kUnknownId)}}}).is_null());

  // The role has one binding of each kind, so the count has to fall from 5 to 0 together with the
  // role.
  bind_all(free_role);
  EXPECT_EQ(bindings_of(free_role), 5);
  call("POST", "/agents/batch-delete", 204, Json{{"ids", {free_role}}});
  EXPECT_FALSE(role_exists(free_role));
  EXPECT_EQ(bindings_of(free_role), 0);
}

// Shows that removing bindings doesn't stop at the first kind that fails, and that the failure is
// still told.
TEST_P(AgentRoutes, ABindingKindThatCannotBeRemovedIsReportedAndTheOthersStillGo) {
  const std::string role = create({{"name", "Gone"}, {"systemPrompt", "p"}});
  bind_all(role);
  // Makes the removal of rule bindings fail while the other four kinds still work.
  exec("DROP TABLE agent_rule_bindings");

  const Json answer = call("DELETE", "/agents/" + role, 500);
  const std::string message = answer.value("error", "");
  // The message must begin with the role's id and the kind that failed; the database's own text
  // after that is left open.
  EXPECT_EQ(message.rfind("failed to remove the bindings of agent config " + role + ": rules: ", 0), 0u) << message;
  // The answer is 500, yet the role is gone: a caller mustn't read this error as "nothing was
  // deleted".
  EXPECT_FALSE(role_exists(role));
  // Lists the four remaining tables by hand because bindings_of would also query the dropped one.
  for (const char* table :
       {"agent_skill_bindings", "agent_subagent_bindings", "agent_command_bindings", "agent_settings_bindings"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE agent_role_id = ?", role), 0) << table;
  }
}

// Follows the single delete through its outcomes: refused with the template's name, done with all
// bindings, and failed when references can't be looked up.
TEST_P(AgentRoutes, SingleDeleteRemovesTheBindingsTooAndChecksReferencesFirst) {
  const std::string role = create({{"name", "Gone"}, {"systemPrompt", "p"}});
  const std::string used = create({{"name", "Used"}, {"systemPrompt", "p"}});
  bind_all(role);
  reference("Flow", {used});

  // With no references the names are null but the details are an empty array; both forms are fixed
  // by this comparison.
  EXPECT_EQ(call("POST", "/agents/" + role + "/refs", 200),
            Json::parse(R"({"referenced":false,"referenceCount":0,"referenceNames":null,"referenceDetails":[]})"));
  const Json refs = call("POST", "/agents/" + used + "/refs", 200);
  EXPECT_EQ(refs["referenceCount"], 1);
  EXPECT_EQ(refs["referenceNames"], Json({"Flow"}));
  EXPECT_EQ(refs["referenceDetails"][0]["name"], "Flow");

  EXPECT_EQ(call("DELETE", "/agents/" + used, 400),
            Json({{"error", "agent is referenced by workflow templates"},
                  {"referenced", true},
                  {"referenceNames", {"Flow"}}}));
  EXPECT_TRUE(role_exists(used));

  EXPECT_TRUE(call("DELETE", "/agents/" + role, 204).is_null());
  EXPECT_FALSE(role_exists(role));
  EXPECT_EQ(bindings_of(role), 0);
  EXPECT_EQ(call("GET", "/agents/" + role, 404), error("config not found"));

  // System roles go too when nothing lists them.
  const std::string sys = create({{"name", "Sys"}, {"systemPrompt", "p"}});
  make_system(sys);
  call("DELETE", "/agents/" + sys, 204);
  EXPECT_FALSE(role_exists(sys));

  // Without this table the lookup of references fails, and both delete routes must then refuse
  // with the same text. This has to come last, since each delete above depends on the lookup.
  exec("DROP TABLE workflow_templates");
  EXPECT_EQ(call("DELETE", "/agents/" + used, 500), error("failed to check references"));
  EXPECT_EQ(call("POST", "/agents/batch-delete", 500, Json{{"ids", {used}}}), error("failed to check references"));
}

// The light list a thread page reads carries what decides an addressee and
// no prompt; a removed role stays in it, apart, so a line still addressed
// to it is told from one that names nobody.
TEST_P(AgentRoutes, TheAddressingListIsLightAndKeepsRemovedRolesApart) {
  // A prompt of 64 KiB is 65536 bytes, sixteen times the 4096 allowed for the whole answer below,
  // so a single prompt slipping in fails the size check.
  const std::string big(64 * 1024, 'p');
  const std::string dev = create({{"name", "Dev"}, {"systemPrompt", big}, {"mentionPatterns", {"@dev"}}});
  const std::string gone = create({{"name", "Gone"}, {"systemPrompt", big}, {"mentionPatterns", {"@gone"}}});
  call("DELETE", "/agents/" + gone, 204);

  const Json a = call("GET", "/agents/addressing", 200);
  EXPECT_LT(dump_json(a).size(), 4096u) << "a prompt went along";
  // Finds a role by id in either list and gives null when it isn't there, so one helper serves the
  // checks for presence and for absence. Searching by id leaves other roles in the lists out of
  // account.
  const auto named = [&](const char* list, const std::string& id) {
    const auto& l = a[list];
    const auto it = std::find_if(l.begin(), l.end(), [&](const Json& r) { return r.value("id", "") == id; });
    return it == l.end() ? Json() : *it;
  };
  EXPECT_EQ(named("roles", dev),
            Json::parse(R"({"id":")" + dev + R"(","name":"Dev","isDefault":false,"mentionPatterns":["@dev"]})"));
  EXPECT_TRUE(named("roles", gone).is_null());
  // A removed role has no isDefault key, unlike the live one above, and the whole-object
  // comparison makes sure of it.
  EXPECT_EQ(named("removed", gone), Json::parse(R"({"id":")" + gone + R"(","name":"Gone","mentionPatterns":["@gone"]})"));
}

// Sets every field of the source to a value other than the default, so each one either carried
// over or reset on purpose shows in the copy.
TEST_P(AgentRoutes, CopyTakesTheRoleAndFourKindsOfBindings) {
  const std::string source = create({{"name", "Lead"},
                                     {"role", "architect"},
                                     {"systemPrompt", "lead it"},
                                     {"baseAgentId", base_agent_id_.to_string()},
                                     {"maxTokens", 900},
                                     {"temperature", 0.5},
                                     {"isDefault", true},
                                     {"requiresHuman", true},
                                     {"mentionPatterns", {"lead"}}});
  const auto targets = bind_all(source);

  const Json copy = call("POST", "/agents/" + source + "/copy", 201);
  const std::string id = copy["id"];
  EXPECT_NE(id, source);
  EXPECT_EQ(copy["name"], "Lead (副本)");
  EXPECT_EQ(copy["role"], "architect");
  EXPECT_EQ(copy["systemPrompt"], "lead it");
  EXPECT_EQ(copy["baseAgentId"], base_agent_id_.to_string());
  EXPECT_EQ(copy["maxTokens"], 900);
  EXPECT_EQ(copy["temperature"], 0.5);
  EXPECT_EQ(copy["mentionPatterns"], Json({"lead"}));
  // The source has both flags set to true; the copy starts with them off.
  EXPECT_EQ(copy["isDefault"], false);
  EXPECT_EQ(copy["requiresHuman"], false);

  const Uuid copy_id = *Uuid::parse(id);
  // The copy's bindings lead to the same targets as the source's, under the new role's id.
  EXPECT_EQ(*skill_bindings_->find_by_agent_role_id(ctx(), copy_id), std::vector<Uuid>{targets[0]});
  EXPECT_EQ(*subagent_bindings_->find_by_agent_role_id(ctx(), copy_id), std::vector<Uuid>{targets[1]});
  EXPECT_EQ(*command_bindings_->find_by_agent_role_id(ctx(), copy_id), std::vector<Uuid>{targets[2]});
  EXPECT_EQ(*rule_bindings_->find_by_agent_role_id(ctx(), copy_id), std::vector<Uuid>{targets[3]});
  // Settings are the one kind of the five that isn't copied. The source keeps all five, so nothing
  // was moved away from it.
  EXPECT_TRUE(settings_bindings_->find_by_agent_role_id(ctx(), copy_id)->empty());
  EXPECT_EQ(bindings_of(source), 5);

  EXPECT_EQ(call("POST", "/agents/" + std::string(kUnknownId) + "/copy", 404), error("config not found"));
}

// Walks a debug thread through its life: refused requests, a first run, a continued run, a busy
// agent and expiry.
TEST_P(AgentRoutes, DebugRoutesRunARoleInADebugThread) {
  const std::string role = config_->id.to_string();
  EXPECT_EQ(call("POST", "/agents/" + role + "/debug", 400, "{}")["error"],
            "Key: 'DebugRequest.Input' Error:Field validation for 'Input' failed on the 'required' tag");
  EXPECT_EQ(call("POST", "/agents/" + std::string(kUnknownId) + "/debug", 404, Json{{"input", "x"}}),
            error("config not found"));
  // "t-1" is no UUID and gives 400; the next call uses a well-formed id of no thread and gives
  // 404.
  EXPECT_EQ(call("POST", "/agents/" + role + "/debug", 400, Json{{"input", "x"}, {"threadId", "t-1"}}),
            error("invalid threadId"));
  EXPECT_EQ(call("POST", "/agents/" + role + "/debug", 404,
                 Json{{"input", "x"}, {"threadId", std::string(kUnknownId)}}),
            error("debug thread not found"));
  // Unknown thread: 404 before the (empty) body is read.
  EXPECT_EQ(call("POST", "/agents/debug/" + std::string(kUnknownId) + "/continue", 404, ""),
            error("debug thread not found"));

  // A thread made first, then a run in it; the reply carries no output.
  const std::string thread = call("POST", "/agents/debug/thread", 200, Json{{"projectPath", "/srv/p"}})["threadId"];
  // Connected before the run starts, so none of the thread's events are missed.
  auto conn = browser(thread);
  script_->push({emit(agent::ChunkKind::Text, "pong")});
  const Json started = call("POST", "/agents/" + role + "/debug", 200, Json{{"input", "ping"}, {"threadId", thread}});
  EXPECT_EQ(started["threadId"], thread);
  EXPECT_EQ(started["output"], "");
  ASSERT_TRUE(started["invocationId"].is_string());
  // The reply to the debug request comes before the run ends, so the test waits for the message to
  // arrive.
  ASSERT_TRUE(agent::testing::eventually([&] { return conn->of_type("agent_message").size() == 1; }));
  // The id in the reply is the one the events carry, which lets a page match the output to its
  // run.
  EXPECT_EQ(conn->of_type("agent_output_chunk")[0]["payload"]["invocationId"], started["invocationId"]);
  // The body gave no folder: the run works in its thread's.
  EXPECT_EQ(script_->seen().at(0).work_dir, "/srv/p");
  // With no folder anywhere it does not start, and the answer says why.
  const std::string folderless = call("POST", "/agents/debug/thread", 200)["threadId"];
  EXPECT_EQ(call("POST", "/agents/" + role + "/debug", 400, Json{{"input", "x"}, {"threadId", folderless}}),
            error("the debug run has no working folder: neither the request nor its debug thread names a project "
                  "folder (projectPath)"));
  // Still one run seen: the refused request never reached the agent.
  EXPECT_EQ(script_->seen().size(), 1u);

  EXPECT_EQ(call("POST", "/agents/debug/" + thread + "/continue", 400, "{}")["error"],
            "Key: 'ContinueDebugRequest.Message' Error:Field validation for 'Message' failed on the 'required' tag");
  // The second run emits its text and then stays open until it is cancelled, which keeps the agent
  // busy for the check below.
  script_->push({emit(agent::ChunkKind::Text, "more"), wait_cancel()});
  EXPECT_EQ(call("POST", "/agents/debug/" + thread + "/continue", 200, Json{{"message", "again"}}),
            Json({{"status", "sent"}}));
  // Without this wait the third message could arrive before the second run is under way and would
  // not find the agent busy.
  ASSERT_TRUE(agent::testing::eventually([&] { return script_->running.load() == 1; }));
  EXPECT_EQ(script_->seen().at(1).work_dir, "/srv/p");
  EXPECT_EQ(call("POST", "/agents/debug/" + thread + "/continue", 500, Json{{"message", "third"}}),
            error("agent is busy, current status: running"));

  // An expired thread is not found any more.
  debug_clock_.advance(agent::DebugThreadManager::kMaxAge + std::chrono::minutes(1));
  debug_threads_->cleanup();
  EXPECT_EQ(call("POST", "/agents/" + role + "/debug", 404, Json{{"input", "x"}, {"threadId", thread}}),
            error("debug thread not found"));
  // The second run was waiting to be cancelled and nothing else here cancels it, so its end shows
  // that expiry stops the thread's run.
  ASSERT_TRUE(agent::testing::eventually([&] { return script_->running.load() == 0; }));
  // The base agent's token must not show up in the log, even though runs were started and refused.
  EXPECT_EQ(log_sink_->count(testing::kBaseAgentToken), 0u);
  // Debug runs leave no row among the stored invocations.
  EXPECT_EQ(query_value<std::int64_t>("SELECT COUNT(*) FROM agent_invocations"), 0);
}

// Keeps one question open while wrong answers are tried, then answers it once and tries again.
// Each refusal must leave the run waiting, or the later good answer would find nothing.
TEST_P(AgentRoutes, QuestionAnswersGoToTheWaitingRun) {
  agent::Chunk question;
  question.kind = agent::ChunkKind::Question;
  question.tool_id = "ask-1";
  question.tool_name = "AskUserQuestion";
  question.questions.push_back({"", "Colour?", false, {{"blue", "", ""}}});
  // The run asks, stops until an answer comes, and then goes on to say "thanks".
  script_->push({emit(question), agent::testing::wait_answer(), emit(agent::ChunkKind::Text, "thanks")});
  auto inv = engine().spawn_agent(ctx(), request());
  ASSERT_TRUE(inv) << inv.error().message();
  // The answers below need an open question, so the test first waits for the chunk that carries
  // it.
  ASSERT_TRUE(agent::testing::eventually([&] { return !events_.of_type("agent_output_chunk").empty(); }));

  const std::string path = "/agents/question/" + thread_id_.to_string() + "/answer";
  EXPECT_EQ(call("POST", path, 400, Json{{"answer", "blue"}})["error"],
            "Key: 'QuestionAnswerRequest.ToolCallID' Error:Field validation for 'ToolCallID' failed on the "
            "'required' tag");
  // No run waits on that question: not found, and the wait stays.
  EXPECT_EQ(call("POST", path, 404, Json{{"toolCallId", "other"}, {"answer", "blue"}}),
            error("未找到等待输入的 Agent 或 toolCallID 不匹配"));
  // A tool call id names a question only inside its run: another run's
  // id finds none, and the wait stays.
  EXPECT_EQ(call("POST", path, 400, Json{{"toolCallId", "ask-1"}, {"answer", "blue"}, {"invocationId", "x"}}),
            error("invalid invocationId"));
  // The tool call id is right and just the run differs, so a 404 here proves that the run id is
  // taken into account.
  EXPECT_EQ(call("POST", path, 404,
                 Json{{"toolCallId", "ask-1"}, {"answer", "blue"}, {"invocationId", Uuid::random().to_string()}}),
            error("未找到等待输入的 Agent 或 toolCallID 不匹配"));
  // Without the run, as callers of the tool call id alone send it: the one
  // question waiting under it.
  EXPECT_EQ(call("POST", path, 200, Json{{"toolCallId", "ask-1"}, {"answer", "blue"}}), Json({{"status", "success"}}));
  // Once the run has ended, its stored reply says the question was answered.
  ASSERT_TRUE(finished(inv->id));
  // The same request that just succeeded now conflicts, which tells a late click apart from a
  // question that never existed.
  EXPECT_EQ(call("POST", path, 409, Json{{"toolCallId", "ask-1"}, {"answer", "blue"}}),
            error("该问题已经回答过了"));
  // The scripted run works on another thread and shares this list, hence the lock. Exactly one
  // answer got through: neither the refused attempts nor the repeat reached the agent.
  std::lock_guard l(script_->mu);
  EXPECT_EQ(script_->answers, std::vector<std::string>{"blue"});
}

// A TEST_P case runs only for a suite that has been instantiated with parameters, so the cases
// above depend on this line.
ORBANA_ENGINE_TEST_SUITE(AgentRoutes);

}  // namespace
}  // namespace orbana::api
