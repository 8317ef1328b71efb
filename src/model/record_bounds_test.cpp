#include "model/record_bounds.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orbana::model {
namespace {

std::vector<std::string> texts(std::size_t n, std::size_t bytes) { return std::vector<std::string>(n, std::string(bytes, 'x')); }

Json transition(std::string hint, Json wait_for = nullptr) {
  return Json{{"fromAgentId", "a"}, {"toAgentId", "b"}, {"type", "handoff"}, {"triggerHint", std::move(hint)},
              {"waitFor", std::move(wait_for)}};
}

Json transitions(std::size_t n, std::size_t hint_bytes) {
  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(transition(std::string(hint_bytes, 'h')));
  return out;
}

// Each bound holds at its limit and refuses one past it, naming the field;
// a name counts characters (a three-byte one each), every other text bytes.
TEST(RecordBounds, ARoleKeepsEachBoundAndNamesTheFirstItPasses) {
  struct Case {
    const char* name;
    std::function<void(AgentRoleConfig&, std::size_t)> fill;  // 0: at the bound, 1: one past
    std::string refusal;
  };
  const std::string ni = "\xE4\xBD\xA0";  // one character, three bytes
  const std::vector<Case> cases = {
      {"name", [&](AgentRoleConfig& r, std::size_t past) {
         r.name.clear();
         for (std::size_t i = 0; i < kMaxNameCharacters + past; ++i) r.name += ni;
       }, "name is too long: at most 255 characters"},
      {"role", [](AgentRoleConfig& r, std::size_t past) { r.role = std::string(kMaxNameCharacters + past, 'r'); },
       "role is too long: at most 255 characters"},
      {"description",
       [](AgentRoleConfig& r, std::size_t past) { r.description = std::string(kMaxDescriptionBytes + past, 'd'); },
       "description is too long: at most 4096 bytes"},
      {"prompt",
       [](AgentRoleConfig& r, std::size_t past) { r.system_prompt = std::string(kMaxSystemPromptBytes + past, 'p'); },
       "systemPrompt is too long: at most 65536 bytes"},
      {"pattern count",
       [](AgentRoleConfig& r, std::size_t past) { r.mention_patterns = texts(kMaxListItems + past, 8); },
       "too many mentionPatterns: at most 200 allowed"},
      {"pattern text",
       [](AgentRoleConfig& r, std::size_t past) {
         r.mention_patterns = texts(3, 4);
         r.mention_patterns->push_back(std::string(kMaxMentionPatternBytes + past, 'm'));
       },
       "mentionPatterns is too long: at most 128 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRoleConfig role;
    role.name = "dev";
    c.fill(role, 0);
    EXPECT_TRUE(check_bounds(role));
    c.fill(role, 1);
    const auto refused = check_bounds(role);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.refusal);
    EXPECT_TRUE(is_out_of_bounds(refused.error()));
    EXPECT_EQ(refused.error().kind(), ErrorKind::Invalid);
  }
}

TEST(RecordBounds, ATeamKeepsEachBoundAndNamesTheFirstItPasses) {
  struct Case {
    const char* name;
    std::function<void(WorkflowTemplate&, std::size_t)> fill;
    std::string refusal;
  };
  const auto ids = [](std::size_t n, std::size_t bytes = 36) { return dump_json(Json(texts(n, bytes))); };
  const std::vector<Case> cases = {
      {"estimated time",
       [](WorkflowTemplate& t, std::size_t past) { t.estimated_time = std::string(kMaxNameCharacters + past, 'e'); },
       "estimatedTime is too long: at most 255 characters"},
      {"description",
       [](WorkflowTemplate& t, std::size_t past) { t.description = std::string(kMaxDescriptionBytes + past, 'd'); },
       "description is too long: at most 4096 bytes"},
      {"role count", [&](WorkflowTemplate& t, std::size_t past) { t.agent_ids = ids(kMaxListItems + past); },
       "too many agentIds: at most 200 allowed"},
      {"role id", [&](WorkflowTemplate& t, std::size_t past) { t.agent_ids = ids(2, kMaxIdBytes + past); },
       "agentIds is too long: at most 64 bytes"},
      {"routable teams", [&](WorkflowTemplate& t, std::size_t past) { t.routable_teams = ids(kMaxListItems + past); },
       "too many routableTeams: at most 200 allowed"},
      {"checkpoint count", [&](WorkflowTemplate& t, std::size_t past) { t.checkpoints = ids(kMaxListItems + past, 4); },
       "too many checkpoints: at most 200 allowed"},
      {"checkpoint text",
       [&](WorkflowTemplate& t, std::size_t past) { t.checkpoints = ids(1, kMaxCheckpointBytes + past); },
       "checkpoints is too long: at most 1024 bytes"},
      {"transition count",
       [](WorkflowTemplate& t, std::size_t past) { t.transitions = dump_json(transitions(kMaxListItems + past, 8)); },
       "too many transitions: at most 200 allowed"},
      {"trigger hint",
       [](WorkflowTemplate& t, std::size_t past) {
         t.transitions = dump_json(transitions(1, kMaxTriggerHintBytes + past));
       },
       "triggerHint is too long: at most 1024 bytes"},
      {"wait for",
       [](WorkflowTemplate& t, std::size_t past) {
         t.transitions = dump_json(Json::array({transition("h", Json(texts(kMaxListItems + past, 4)))}));
       },
       "too many waitFor: at most 200 allowed"},
      // 200 transitions of 600-byte hints are within every bound of their
      // own but not the team's in all.
      {"lists in all",
       [](WorkflowTemplate& t, std::size_t past) { t.transitions = dump_json(transitions(kMaxListItems, past ? 600 : 500)); },
       "team lists are too large: at most 131072 bytes in all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowTemplate team;
    team.name = "team";
    c.fill(team, 0);
    EXPECT_TRUE(check_bounds(team));
    c.fill(team, 1);
    const auto refused = check_bounds(team);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.refusal);
    EXPECT_TRUE(is_out_of_bounds(refused.error()));
  }
}

// A stored list that is not of its kind's form is refused, not passed over.
TEST(RecordBounds, AListOfTheWrongFormIsRefused) {
  WorkflowTemplate team;
  team.agent_ids = R"({"not":"a list"})";
  EXPECT_FALSE(check_bounds(team));
  team.agent_ids = "null";
  team.transitions = R"([{"triggerHint": 5}])";
  EXPECT_FALSE(check_bounds(team));
}

// The contents kept in files take the bound their kind's upload size sets,
// on every check of their table, and only theirs.
TEST(RecordBounds, TheContentsKeptInFilesTakeTheConfiguredBound) {
  const struct {
    const char* table;
    std::size_t bytes;
  } cases[] = {{"rules", 100 << 10}, {"commands", 5 << 20}, {"subagents", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    ASSERT_TRUE(configure_content_bound(c.table, c.bytes));
    EXPECT_EQ(limit_of(*text_bound(c.table, "content")), c.bytes);
    EXPECT_TRUE(check_texts(c.table, {{"content", std::string(c.bytes, 'c')}}));
    const auto refused = check_texts(c.table, {{"content", std::string(c.bytes + 1, 'c')}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "content is too long: at most " + std::to_string(c.bytes) + " bytes");
    EXPECT_TRUE(check_text_size(c.table, "content", c.bytes));
    EXPECT_EQ(check_text_size(c.table, "content", c.bytes + 1).error().message(), refused.error().message());
    // The description beside it keeps its own.
    EXPECT_EQ(limit_of(*text_bound(c.table, "description")), kMaxDescriptionBytes);
    ASSERT_TRUE(configure_content_bound(c.table, kMaxContentBytes));
  }
  EXPECT_FALSE(configure_content_bound("projects", 1));
  EXPECT_EQ(limit_of(*text_bound("projects", "config")), kMaxConfigBytes);
}

// Every text the table bounds by its record's check holds at its bound and
// is refused one past it, in the roles' words, naming its key; a text in
// bytes, in a file or not, is measured by its size alike. A column the table does not know is
// no bound at all, and says so.
TEST(RecordBounds, EveryRecordTextOfTheTableKeepsItsBound) {
  std::size_t rows = 0;
  for (const TextBound& b : text_bounds()) {
    if (b.kept != Kept::Record) continue;
    SCOPED_TRACE(std::string(b.table) + "." + std::string(b.column));
    ++rows;
    const std::string at(b.limit, 'x');
    const std::string past(b.limit + 1, 'x');
    EXPECT_TRUE(check_texts(b.table, {{b.column, at}}));
    const auto refused = check_texts(b.table, {{b.column, "x"}, {b.column, past}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_out_of_bounds(refused.error()));
    const bool bytes = b.unit == Unit::Bytes;
    EXPECT_EQ(refused.error().message(), std::string(b.key) + " is too long: at most " + std::to_string(b.limit) +
                                             (bytes ? " bytes" : " characters"));
    if (!bytes) continue;
    EXPECT_TRUE(check_text_size(b.table, b.column, b.limit));
    EXPECT_EQ(check_text_size(b.table, b.column, b.limit + 1).error().message(), refused.error().message());
  }
  // Projects, the three Markdown kinds with their contents, settings,
  // skills, registries, knowledge bases, base agents, markets, package
  // versions, roles and teams.
  EXPECT_GE(rows, 30u);
  EXPECT_EQ(text_bound("rules", "content")->limit, kMaxContentBytes);
  EXPECT_TRUE(text_bound("rules", "content")->in_file);
  EXPECT_EQ(check_texts("projects", {{"no_such_column", ""}}).error().kind(), ErrorKind::Internal);
  EXPECT_EQ(check_texts("projects", {{"name", std::string(kMaxNameCharacters + 1, 'n')}}).error().message(),
            "name is too long: at most 255 characters");
}

}  // namespace
}  // namespace orbana::model
