/*
 * Checks the JSON forms of the package records in both directions. Reading goes through parse_json
 * and then the from_json functions, which accept unknown and missing fields but refuse a value of
 * the wrong type. Writing is compared as exact dumped text, so key order and omitted keys are part
 * of what is tested.
 */
#include "service/teampackage/manifest.h"

#include <gtest/gtest.h>

namespace orbana::teampackage {
namespace {

TEST(PackageRecords, ReadChoicesAndManifestsStrictly) {
  auto c = team_confirm_from_json(parse_json(R"({"mode":"overwrite","workflowAction":"skip","extra":1,
      "roleActions":[{"name":"r","action":"skip"}],
      "assetActions":[{"assetType":"skill","name":"s","action":"keep"},null]})").value());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->workflow_action, "skip");
  ASSERT_EQ(c->role_actions.size(), 1u);
  // The null entry still counts as an element, so two actions come back, not one.
  ASSERT_EQ(c->asset_actions.size(), 2u);
  EXPECT_EQ(get_asset_action(c->asset_actions, AssetKind::Skill, "s"), "keep");
  // No entry has both this kind and this name, so the answer falls back to "overwrite".
  EXPECT_EQ(get_asset_action(c->asset_actions, AssetKind::Command, "s"), "overwrite");
  EXPECT_EQ(get_role_action(c->role_actions, "r"), "skip");
  // Role names match case-sensitively: "R" does not find "r" and gets the default.
  EXPECT_EQ(get_role_action(c->role_actions, "R"), "overwrite");

  auto empty = team_confirm_from_json(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->asset_actions.empty());

  // These texts are all valid JSON, so value() succeeds and the refusal comes from the record's
  // own type checks.
  for (const char* bad : {R"({"workflowAction":1})", R"({"roleActions":{}})", R"({"assetActions":[{"name":2}]})",
                          R"([])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(team_confirm_from_json(parse_json(bad).value()));
  }

  for (const char* bad : {R"({"workflow":[]})", R"({"roles":[{"maxTokens":"9"}]})",
                          R"({"roles":[{"bindings":{"skills":"a"}}]})", R"({"assets":{"skills":[{"isPublic":"yes"}]}})",
                          R"({"workflow":{"transitions":[{"waitFor":"x"}]}})", R"("text")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(team_manifest_from_json(parse_json(bad).value()));
  }
  auto m = team_manifest_from_json(parse_json(R"({"unknown":true,"roles":[null,{"name":"x"}]})").value());
  ASSERT_TRUE(m) << m.error().message();
  // The null role becomes an entry at index 0, which keeps "x" at index 1.
  ASSERT_EQ(m->roles.size(), 2u);
  EXPECT_EQ(m->roles[1].name, "x");
  // A missing agent list stays distinct from an empty one.
  EXPECT_FALSE(m->workflow.agent_ids.has_value());
}

TEST(PackageRecords, WriteItemsWithTheirOmissions) {
  AssetItem bare{.name = "n"};
  // A skill writes isPublic and sourceType even when false or empty; the other two kinds leave
  // them out.
  const std::pair<AssetKind, const char*> bare_forms[] = {
      {AssetKind::Skill, R"({"name":"n","isPublic":false,"sourceType":""})"},
      {AssetKind::Command, R"({"name":"n"})"},
      {AssetKind::Settings, R"({"name":"n"})"},
  };
  for (const auto& [kind, want] : bare_forms) EXPECT_EQ(dump_json(item_to_json(kind, bare)), want);
  AssetItem full{.name = "n",
                 .description = "d",
                 .tags = std::vector<std::string>{},
                 .supported_agents = std::vector<std::string>{"a"},
                 .is_public = true,
                 .source_type = "federated",
                 .bound_skills = {"s"}};
  // The tags list is set but empty, so it is omitted; boundSkills is dropped because the kind is
  // Skill.
  EXPECT_EQ(dump_json(item_to_json(AssetKind::Skill, full)),
            R"({"name":"n","description":"d","supportedAgents":["a"],"isPublic":true,"sourceType":"federated"})");
  EXPECT_EQ(dump_json(item_to_json(AssetKind::Subagent, full)), R"({"name":"n","description":"d","boundSkills":["s"]})");
  EXPECT_EQ(dump_json(item_to_json(AssetKind::Rule, full)), R"({"name":"n","description":"d"})");

  // add() also keeps the counters: one success and one failure give 1, 0, 1. An empty id or
  // message is left out of its detail.
  ImportResult r;
  r.add({.asset_type = "skill", .name = "a", .status = "success"});
  r.add({.asset_type = "role", .name = "b", .id = "i", .status = "failed", .message = "m"});
  EXPECT_EQ(dump_json(to_json(r)),
            R"({"success":1,"skipped":0,"failed":1,"details":[{"assetType":"skill","name":"a","status":"success"},)"
            R"({"assetType":"role","name":"b","id":"i","status":"failed","message":"m"}]})");
  EXPECT_EQ(dump_json(to_json(ImportResult{})), R"({"success":0,"skipped":0,"failed":0,"details":[]})");
}

}  // namespace
}  // namespace orbana::teampackage
