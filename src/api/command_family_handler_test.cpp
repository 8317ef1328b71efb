/*
 * Drives the routes of the three Markdown kinds through the fixture's call and error_of, which
 * take a method, a path, the expected status and, where needed, a body. Two tests loop over one
 * table of kinds, so a difference between kinds is a field of that table or a branch on it. Within
 * a loop the requests build on each other: an asset is created, bound, refused deletion, unbound
 * and then deleted, so reordering them changes the expected answers. The last test fills the
 * command store directly and checks paging and search.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/test_skill_routes.h"

namespace orbana::api {
namespace {

using testing::kUnknownId;
using ::testing::StartsWith;

// The 400 text expected for a bad name, the same for all three kinds.
constexpr std::string_view kNameRule = "名称只能包含小写字母、数字和中划线，且必须以字母开头";

// One Markdown kind's paths and texts.
struct Kind {
  std::string group;       // "/commands"
  std::string plural;      // "commands"
  std::string ids_key;     // "commandIds"
  std::string noun;        // the service's word for the kind
  std::string not_found;
  std::string taken;
  std::string invalid_target;
  // Chooses between two expectations for a create without content: a 400 naming 'Content', or a
  // 201 whose record has no "content" key.
  bool content_required;
  bool has_skills;
  // Read only where has_skills is true, so the rules entry leaves it empty.
  std::string skills_invalid_id;
  bool record_keeps_empty_content;  // subagents always carry "content"
};

// The entries are filled by position, so a field added to or moved in Kind must be matched in each
// row; swapped neighbours of the same type would still compile.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all{
      {"/commands", "commands", "commandIds", "命令", "command not found", "命令名称已存在", "invalid command id",
       false, true, "invalid id", false},
      {"/rules", "rules", "ruleIds", "规约", "rule not found", "规约名称已存在", "invalid rule id", false, false, "",
       false},
      {"/subagents", "subagents", "subagentIds", "子代理", "subagent not found", "subagent name already exists",
       "invalid subagent id", true, true, "invalid subagent id", true},
  };
  return all;
}

class MarkdownRoutesTest : public testing::CatalogueApiTest {};

// Walks one asset per kind through its whole life. The name "lint-2" is used again for each kind,
// since a name is taken only within its own kind.
TEST_P(MarkdownRoutesTest, EveryKindAnswersItsStatusesAndTexts) {
  const std::string unknown(kUnknownId);
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.group);
    // Bad ids, before anything else is read.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", k.group + "/x"}, {"PUT", k.group + "/x"}, {"DELETE", k.group + "/x"}}) {
      // The body is not JSON, so a PUT that bound its body before checking the path would answer
      // with another text.
      EXPECT_EQ(error_of(method, path, 400, "not json"), "invalid id") << method << " " << path;
    }
    EXPECT_EQ(error_of("GET", "/agents/x/" + k.plural, 400), "invalid agent id");
    // The role id is well formed here, so the refusal can only come from the second id.
    EXPECT_EQ(error_of("DELETE", "/agents/" + unknown + "/" + k.plural + "/x", 400), k.invalid_target);
    if (k.has_skills) {
      EXPECT_EQ(error_of("GET", k.group + "/x/skills", 400), k.skills_invalid_id);
      EXPECT_EQ(error_of("DELETE", k.group + "/" + unknown + "/skills/x", 400), "invalid skill id");
    }

    // The binder, then the name rule, then the service.
    EXPECT_THAT(error_of("POST", k.group, 400, R"({"description":"d"})"), ::testing::HasSubstr("'required' tag"));
    // The wording for broken JSON is left open; only a non-empty error is asked for.
    EXPECT_FALSE(error_of("POST", k.group, 400, "{").empty());
    // Each name breaks the rule in one way: a capital, an underscore, a leading digit, a leading
    // dash. Content is sent along because subagents require it and would otherwise be refused by
    // the binder before the name is looked at.
    for (const char* bad : {"Upper", "under_score", "1digit", "-dash"}) {
      EXPECT_EQ(error_of("POST", k.group, 400, R"({"name":")" + std::string(bad) + R"(","content":"c"})"), kNameRule)
          << bad;
    }
    if (k.content_required) {
      // An empty string counts as missing for a required field, so "content":"" is refused just as
      // an absent key would be.
      EXPECT_THAT(error_of("POST", k.group, 400, R"({"name":"no-content","content":""})"),
                  ::testing::HasSubstr("'Content'"));
    } else {
      const Json bare = call("POST", k.group, 201, R"({"name":"no-content"})");
      EXPECT_FALSE(bare.contains("content")) << bare;
    }
    const Json created = call("POST", k.group, 201, R"({"name":"lint-2","description":"d","content":"body"})");
    EXPECT_EQ(created["content"], "body");
    // The content differs from the first "lint-2", which shows that the name alone makes the
    // conflict.
    EXPECT_EQ(error_of("POST", k.group, 409, R"({"name":"lint-2","content":"other"})"), k.taken);
    const std::string id = created["id"];

    EXPECT_EQ(call("GET", k.group + "/" + id, 200)["content"], "body");
    EXPECT_EQ(error_of("GET", k.group + "/" + unknown, 404), k.not_found);
    // Unlike Get, an update of an unknown id passes the service's text on with a 500. The body
    // "{}" binds because no field of an update is required.
    EXPECT_THAT(error_of("PUT", k.group + "/" + unknown, 500, "{}"), StartsWith(k.noun + "不存在: "));
    const Json updated = call("PUT", k.group + "/" + id, 200, R"({"description":"only"})");
    EXPECT_EQ(updated["description"], "only");
    // The update sent no content, so its reply has none to show: commands and rules drop the key
    // and subagents keep it. The GET that follows proves that the stored text was not cleared.
    EXPECT_EQ(updated.contains("content"), k.record_keeps_empty_content) << updated;
    EXPECT_EQ(call("GET", k.group + "/" + id, 200)["content"], "body");  // the file kept it

    // Bindings to a role: replace, refuse a missing pair, block deletion.
    const auto role = add_role("Reviewer " + k.plural);
    const std::string role_path = "/agents/" + role.id.to_string() + "/" + k.plural;
    EXPECT_THAT(error_of("POST", role_path, 400, "{}"), ::testing::HasSubstr("'required' tag"));
    EXPECT_FALSE(error_of("POST", role_path, 400, R"({")" + k.ids_key + R"(":["nope"]})").empty());
    EXPECT_EQ(call("POST", role_path, 204, R"({")" + k.ids_key + R"(":[")" + id + R"("]})"), Json());
    const Json bound = call("GET", role_path, 200);
    ASSERT_EQ(bound["count"], 1) << bound;
    EXPECT_EQ(bound[k.plural][0]["id"], id);
    EXPECT_EQ(bound[k.plural][0].value("content", ""), "");  // bound lists carry no content
    EXPECT_EQ(bound[k.plural][0].contains("content"), k.record_keeps_empty_content);
    EXPECT_EQ(error_of("DELETE", k.group + "/" + id, 409),
              "无法删除" + k.noun + "：该" + k.noun + "已被以下Agent绑定：Reviewer " + k.plural);
    EXPECT_EQ(error_of("DELETE", role_path + "/" + unknown, 500), "绑定关系不存在");
    // An empty list passes the required check that "{}" failed above, and it clears the bindings.
    // The delete further down depends on this, as a bound asset answers 409.
    EXPECT_EQ(call("POST", role_path, 204, R"({")" + k.ids_key + R"(":[]})"), Json());
    EXPECT_EQ(call("GET", role_path, 200), Json::parse(R"({")" + k.plural + R"(":[],"count":0})"));
    // A role id that does not exist is not an error here; it reads as a role with nothing bound.
    EXPECT_EQ(call("GET", "/agents/" + unknown + "/" + k.plural, 200)["count"], 0);

    EXPECT_EQ(call("DELETE", k.group + "/" + id, 204), Json());
    // Deleting twice is not idempotent: the second call finds no asset and answers 500, not 404.
    EXPECT_THAT(error_of("DELETE", k.group + "/" + id, 500), StartsWith(k.noun + "不存在: "));
  }
}

TEST_P(MarkdownRoutesTest, SkillBindingsOfCommandsAndSubagents) {
  const std::string unknown(kUnknownId);
  // One skill serves both kinds; each pass unbinds it again before the next begins.
  const std::string skill = call("POST", "/skills", 201,
                                 R"({"name":"go","sourceType":"personal","supportedAgents":["claude_code"]})")["id"];
  for (const auto& k : kinds()) {
    if (!k.has_skills) continue;
    SCOPED_TRACE(k.group);
    const std::string id = call("POST", k.group, 201, R"({"name":"with-skills","content":"c"})")["id"];
    const std::string path = k.group + "/" + id + "/skills";
    EXPECT_THAT(error_of("POST", path, 400, "{}"), ::testing::HasSubstr("'required' tag"));
    // Binding a skill that does not exist fails in the service, after the body has bound, so the
    // status is 500 and not 400.
    EXPECT_THAT(error_of("POST", path, 500, R"({"skillIds":[")" + unknown + R"("]})"),
                StartsWith("技能 " + unknown + " 不存在"));
    EXPECT_EQ(call("POST", path, 204, R"({"skillIds":[")" + skill + R"("]})"), Json());
    const Json bound = call("GET", path, 200);
    EXPECT_EQ(bound["count"], 1);
    EXPECT_EQ(bound["skills"][0]["name"], "go");
    // The asset has a binding at this point, but not to this skill, so it is the missing pair that
    // is refused.
    EXPECT_EQ(error_of("DELETE", path + "/" + unknown, 500), "绑定关系不存在");
    EXPECT_EQ(call("DELETE", path + "/" + skill, 204), Json());
    EXPECT_EQ(call("GET", path, 200)["count"], 0);
  }
  // An unknown owner: the command answers an empty list, the subagent refuses.
  EXPECT_EQ(call("GET", "/commands/" + unknown + "/skills", 200), Json::parse(R"({"skills":[],"count":0})"));
  EXPECT_THAT(error_of("GET", "/subagents/" + unknown + "/skills", 500), StartsWith("子代理不存在: "));
}

TEST_P(MarkdownRoutesTest, ListsPageWithDefaultsAndSearch) {
  // 105 rows are more than the 100 that one page returns, so the cap can be told from the total.
  // Rows 0, 50 and 100 are marked "special", which makes three search hits.
  for (int i = 0; i < 105; ++i) {
    model::Command c;
    c.id = Uuid::random();
    c.name = "cmd-" + std::to_string(i);
    c.description = i % 50 == 0 ? "special" : "";
    c.created_at = c.updated_at = std::chrono::system_clock::now();
    ASSERT_TRUE(commands->create(ctx(), c));
  }
  // Zero is replaced by the defaults, page 1 and 20 rows, and the reply reports the values used.
  const Json first = call("GET", "/commands?page=0&page_size=0", 200);
  EXPECT_EQ(first["page"], 1);
  EXPECT_EQ(first["page_size"], 20);
  EXPECT_EQ(first["total"], 105);
  EXPECT_EQ(first["data"].size(), 20u);

  // The reply repeats the requested size of 500 although only 100 rows come back, so a client
  // cannot take page_size for the number of rows.
  const Json big = call("GET", "/commands?page_size=500", 200);
  EXPECT_EQ(big["page_size"], 500);
  EXPECT_EQ(big["data"].size(), 100u);

  // The total counts all matches, not the rows of this page.
  const Json found = call("GET", "/commands?search=special&page_size=1", 200);
  EXPECT_EQ(found["total"], 3);
  EXPECT_EQ(found["data"].size(), 1u);

  // Only commands were added, so this also fixes the shape of an empty list: "data" is [] and not
  // null.
  EXPECT_EQ(call("GET", "/rules", 200), Json::parse(R"({"data":[],"total":0,"page":1,"page_size":20})"));
  // Text that is not a whole number is refused, where a zero falls back to the default.
  EXPECT_FALSE(error_of("GET", "/subagents?page=abc", 400).empty());
  EXPECT_FALSE(error_of("GET", "/commands?page_size=1.5", 400).empty());
}

ORBANA_API_SQLITE_TEST_SUITE(MarkdownRoutesTest);

}  // namespace
}  // namespace orbana::api
