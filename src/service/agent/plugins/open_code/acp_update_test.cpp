/*
 * Checks the parser against a table of JSON updates. Each row's update is parsed, given to
 * parse_acp_session_update, and the chunks that come back are turned into JSON by describe() and
 * compared with the row's expected array, or the error message is compared with an expected
 * prefix. A separate test calls parse_questions_from_input directly, for inputs the table does not
 * cover.
 */
#include "service/agent/plugins/open_code/acp_update.h"

#include <gtest/gtest.h>

namespace orbana::agent::open_code {
namespace {

// Members that are empty or unset are left out, so a row lists only what the chunk should carry.
// The comparison is of whole objects, so a member set by mistake adds a key and fails the row.
Json describe(const Chunk& c) {
  Json j = Json::object();
  j["type"] = to_text(c.kind);
  if (!c.content.empty()) j["content"] = c.content;
  if (!c.tool_name.empty()) j["toolName"] = c.tool_name;
  if (!c.tool_id.empty()) j["toolId"] = c.tool_id;
  // Tests presence, not emptiness: an input of {} would show as "toolInput":{}, while an array
  // input, which the parser does not take over, shows no key.
  if (c.tool_input) j["toolInput"] = *c.tool_input;
  if (c.is_error) j["isError"] = true;
  // Also shown when no count was given, which is how the row usage_without_tokens can expect
  // "usage":{}.
  if (c.usage) j["usage"] = to_json(*c.usage);
  if (!c.questions.empty()) {
    Json qs = Json::array();
    for (const auto& q : c.questions) qs.push_back(to_json(q));
    j["questions"] = qs;
  }
  return j;
}

// The pointers are to string literals, which live for the whole run, so rows can be copied freely.
struct Case {
  const char* name;
  const char* update;
  const char* expected;  // JSON array of described chunks, or "error: <prefix>"
};

class ParseUpdate : public ::testing::TestWithParam<Case> {};

TEST_P(ParseUpdate, GivesTheChunkOfTheTable) {
  const Case& c = GetParam();
  auto update = parse_json(c.update);
  // A typing error in a row's JSON stops the test here and prints the text, so it is not mistaken
  // for a parser failure.
  ASSERT_TRUE(update) << c.update;
  log::Logger quiet(log::Level::Fatal, {}, nullptr);
  auto got = parse_acp_session_update(*update, quiet);
  std::string_view want = c.expected;
  if (want.starts_with("error: ")) {
    ASSERT_FALSE(got) << c.update;
    // substr(7) cuts off "error: ", and rfind with position 0 can match only at the start, so this
    // is a prefix test. The rows end after "ACP: parse <kind>: " and leave the wording of the
    // cause open.
    EXPECT_EQ(got.error().message().rfind(want.substr(7), 0), 0u) << got.error().message();
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  // Starts as an empty array, so a row expecting "[]" demands a success without chunks, which is
  // different from an error.
  Json described = Json::array();
  for (const auto& chunk : *got) described.push_back(describe(chunk));
  EXPECT_EQ(described, *parse_json(want)) << c.update;
}

// Rows come in groups by update kind, mostly with the edge cases next to the plain one. In
// plan_two_entries the second entry has no priority and so reads "[0] [pending] fix". In
// update_completed_any_case "Completed" is accepted and only the first of two blocks is kept. The
// pair question_by_kind and kind_is_compared_exactly shows that "user_input" makes a question
// while "Question" stays a tool_use.
const Case kCases[] = {
    {"message_text", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}})",
     R"([{"type":"text","content":"Hi"}])"},
    {"message_image_is_empty_text",
     R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","mimeType":"image/png","data":"AAAA"}})",
     R"([{"type":"text"}])"},
    {"message_content_list_fails",
     R"({"sessionUpdate":"agent_message_chunk","content":[{"type":"text","text":"x"}]})", "error: ACP: parse agent_message_chunk: "},
    {"thought", R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})",
     R"([{"type":"thinking","content":"hmm"}])"},

    {"tool_call", R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"bash","kind":"execute","status":"pending","rawInput":{"command":"ls"}})",
     R"([{"type":"tool_use","toolName":"bash","toolId":"c1","toolInput":{"command":"ls"}}])"},
    {"tool_call_array_input_is_no_input",
     R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"bash","rawInput":[1,2]})",
     R"([{"type":"tool_use","toolName":"bash","toolId":"c1"}])"},
    {"question_by_title_without_questions",
     R"({"sessionUpdate":"tool_call","toolCallId":"q","title":"AskUserQuestion","rawInput":{"x":1}})",
     R"([{"type":"question","toolName":"AskUserQuestion","toolId":"q","toolInput":{"x":1}}])"},
    {"question_by_title_phrase",
     R"({"sessionUpdate":"tool_call","toolCallId":"q","title":"Please ASK USER now"})",
     R"([{"type":"question","toolName":"Please ASK USER now","toolId":"q"}])"},
    {"question_by_kind", R"({"sessionUpdate":"tool_call","toolCallId":"q","title":"t","kind":"user_input"})",
     R"([{"type":"question","toolName":"t","toolId":"q"}])"},
    {"kind_is_compared_exactly", R"({"sessionUpdate":"tool_call","toolCallId":"q","title":"t","kind":"Question"})",
     R"([{"type":"tool_use","toolName":"t","toolId":"q"}])"},
    {"question_by_input",
     R"({"sessionUpdate":"tool_call","toolCallId":"q","title":"pick","kind":"other","rawInput":{"questions":[{"question":"Which?","options":[{"label":"a"}]}]}})",
     R"([{"type":"question","toolName":"pick","toolId":"q","toolInput":{"questions":[{"question":"Which?","options":[{"label":"a"}]}]},)"
     R"("questions":[{"header":"","question":"Which?","multiSelect":false,"options":[{"label":"a","description":"","preview":""}]}]}])"},
    {"tool_call_content_object_fails", R"({"sessionUpdate":"tool_call","toolCallId":"c","content":{"type":"text"}})",
     "error: ACP: parse tool_call: "},

    {"update_completed_any_case",
     R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"Completed","content":[{"type":"text","text":"first"},{"type":"text","text":"second"}]})",
     R"([{"type":"tool_result","content":"first","toolId":"c1"}])"},
    {"update_failed_capitals", R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"FAILED"})",
     R"([{"type":"tool_result","toolId":"c1","isError":true}])"},
    {"update_pending_gives_nothing", R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"pending"})", "[]"},

    {"usage", R"({"sessionUpdate":"usage_update","inputTokens":10,"outputTokens":5,"cost":{"amount":0.1}})",
     R"([{"type":"usage","usage":{"inputTokens":10,"outputTokens":5}}])"},
    {"usage_without_tokens", R"({"sessionUpdate":"usage_update"})", R"([{"type":"usage","usage":{}}])"},
    {"usage_fraction_fails", R"({"sessionUpdate":"usage_update","inputTokens":1.5})", "error: ACP: parse usage_update: "},
    {"usage_text_fails", R"({"sessionUpdate":"usage_update","outputTokens":"5"})", "error: ACP: parse usage_update: "},

    {"plan_two_entries",
     R"({"sessionUpdate":"plan","entries":[{"content":"look","status":"done","priority":2},{"content":"fix","status":"pending"}]})",
     R"([{"type":"status","content":"[2] [done] look\n[0] [pending] fix"}])"},
    {"plan_without_entries", R"({"sessionUpdate":"plan"})", R"([{"type":"status"}])"},
    {"plan_text_priority_fails", R"({"sessionUpdate":"plan","entries":[{"content":"x","priority":"high"}]})",
     "error: ACP: parse plan: "},

    {"unknown_kind", R"({"sessionUpdate":"user_message_chunk","content":{"text":"me"}})", "[]"},
    {"unknown_kind_with_odd_members_never_fails", R"({"sessionUpdate":"available_commands_update","content":7})", "[]"},
    {"header_not_text_fails", R"({"sessionUpdate":5})", "error: ACP: parse session update header: "},
};

// The row's name becomes the last part of the test's name. GoogleTest wants these unique and made
// of letters, digits and underscores only, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Updates, ParseUpdate, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseQuestionsFromInput, TakesObjectsAndTypedMembersOnly) {
  EXPECT_TRUE(parse_questions_from_input(nullptr).empty());
  // Three elements, of which the plain text is dropped. The last object mixes good and wrong
  // types: "multiSelect" is the text "true", a label is a number, and one option is no object.
  auto input = parse_json(R"({"questions":["text element",{"question":"Only this?"},)"
                          R"({"header":"H","multiSelect":"true","options":[{"label":3,"description":"d"},"x"]}]})");
  ASSERT_TRUE(input);
  auto qs = parse_questions_from_input(&*input);
  // Must be an ASSERT, since the lines below index both items.
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(to_json(qs[0]), *parse_json(R"({"header":"","question":"Only this?","multiSelect":false,"options":[]})"));
  // The number 3 as label becomes empty text, but its option stays because it is an object, with
  // description "d". The option "x" is dropped, and the text "true" leaves multiSelect false.
  EXPECT_EQ(to_json(qs[1]),
            *parse_json(R"({"header":"H","question":"","multiSelect":false,"options":[{"label":"","description":"d","preview":""}]})"));
  // A single question object in place of the array is not taken as a list of one.
  auto not_a_list = parse_json(R"({"questions":{"question":"x"}})");
  EXPECT_TRUE(parse_questions_from_input(&*not_a_list).empty());
}

}  // namespace
}  // namespace orbana::agent::open_code
