/*
 * Checks both directions of the template's JSON: raw lists embedded on writing, and edges parsed
 * from text and written back without loss. It also pins which texts count as no edges and which
 * are refused as Invalid.
 */
#include "model/workflow_template.h"

#include <gtest/gtest.h>

namespace orbana::model {
namespace {

TEST(WorkflowTemplateJsonTest, RawListsAreEmbeddedAsJsonAndTransitionsRoundTrip) {
  WorkflowTemplate t;
  t.agent_ids = R"(["a","b"])";
  // The second edge leaves out type and triggerHint, which must read as empty text, not as an
  // error.
  t.transitions = R"([{"fromAgentId":"a","toAgentId":"b","type":"handoff","triggerHint":"done","waitFor":null},)"
                  R"({"fromAgentId":"b","toAgentId":"a","waitFor":["a"]}])";
  t.checkpoints = "";
  t.routable_teams = "not json";
  const Json j = to_json(t);
  EXPECT_EQ(j["agentIds"], Json::parse(R"(["a","b"])"));
  EXPECT_EQ(j["checkpoints"], Json());
  EXPECT_EQ(j["routableTeams"], Json());

  auto edges = parse_transitions(t.transitions);
  ASSERT_TRUE(edges) << edges.error().message();
  ASSERT_EQ(edges->size(), 2u);
  EXPECT_EQ((*edges)[0].type, "handoff");
  EXPECT_FALSE((*edges)[0].wait_for);
  // An unset optional never equals a list, so this also checks that waitFor was present.
  EXPECT_EQ((*edges)[1].wait_for, std::vector<std::string>{"a"});
  EXPECT_EQ((*edges)[1].trigger_hint, "");
  // Written back with all five keys, null and list kept apart.
  Json back = Json::array();
  for (const auto& e : *edges) back.push_back(to_json(e));
  EXPECT_EQ(dump_json(back[0]),
            R"({"fromAgentId":"a","toAgentId":"b","type":"handoff","triggerHint":"done","waitFor":null})");
  EXPECT_EQ(dump_json(back[1]), R"({"fromAgentId":"b","toAgentId":"a","type":"","triggerHint":"","waitFor":["a"]})");
}

TEST(WorkflowTemplateJsonTest, TransitionsThatAreNotAnArrayOfEdgesAreRefused) {
  for (const std::optional<std::string>& ok : {std::optional<std::string>(), std::optional<std::string>(""),
                                               std::optional<std::string>("null"), std::optional<std::string>("[]")}) {
    auto r = parse_transitions(ok);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty());
  }
  // The texts fail for different reasons: `{}` is no array, `[1]` holds an element that is no
  // object, the next two have a key of the wrong type, and `[{` does not parse.
  for (const char* bad : {"{}", "[1]", R"([{"waitFor":"a"}])", R"([{"fromAgentId":3}])", "[{"}) {
    auto r = parse_transitions(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(is_invalid(r.error())) << bad << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace orbana::model
