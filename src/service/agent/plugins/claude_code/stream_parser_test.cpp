/*
 * Checks the parser from the single line up to whole recorded runs. A table of lines with the
 * chunks expected of each covers parse_stream_json_line; smaller tables cover the kept result
 * text, the flattening of tool results and the LineAssembler, which is fed each line cut at each
 * place. The last tests replay recorded CLI outputs through read_stream_json_line, StreamFacts and
 * CliWords in the order a run would, and compare the reason, the retries and the status. The
 * recordings are read from the source tree, so those tests need it at run time.
 */
#include "service/agent/plugins/claude_code/stream_parser.h"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/agent/plugins/common/cli_words.h"

namespace orbana::agent::claude_code {
namespace {

// A chunk as JSON, with only the fields that are set, so a table row can
// spell out exactly what it expects.
Json describe(const Chunk& c) {
  // Fields at their default are left out, so a row that expects no "isError" also checks that the
  // flag is false. The rows list members in the order they are added here. A chunk's `retry` is
  // not described; the recorded runs below check it.
  Json j = Json::object();
  j["type"] = to_text(c.kind);
  if (!c.content.empty()) j["content"] = c.content;
  if (!c.tool_name.empty()) j["toolName"] = c.tool_name;
  if (!c.tool_id.empty()) j["toolId"] = c.tool_id;
  if (c.tool_input) j["toolInput"] = *c.tool_input;
  if (c.is_error) j["isError"] = true;
  if (c.usage) j["usage"] = to_json(*c.usage);
  if (c.done) j["done"] = true;
  if (!c.questions.empty()) {
    Json qs = Json::array();
    for (const auto& q : c.questions) qs.push_back(to_json(q));
    j["questions"] = qs;
  }
  return j;
}

// An array, so comparing it checks the number and the order of the chunks as well as their fields.
Json describe_all(const std::vector<Chunk>& chunks) {
  Json out = Json::array();
  for (const auto& c : chunks) out.push_back(describe(c));
  return out;
}

// `name` becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores, as GoogleTest demands.
struct Case {
  const char* name;
  const char* line;
  bool streaming;
  const char* expected;  // JSON array of described chunks
};

class ParseLine : public ::testing::TestWithParam<Case> {};

// The expected text is parsed first and asserted, so a typing mistake in a row shows as that and
// not as a wrong chunk. Both sides are compared as JSON, which makes white space in a row
// irrelevant.
TEST_P(ParseLine, GivesTheChunksOfTheTable) {
  const Case& c = GetParam();
  auto expected = parse_json(c.expected);
  ASSERT_TRUE(expected) << expected.error().message();
  // The parser logs unreadable lines and parsed questions at info; this level keeps them out of
  // the test output.
  log::Logger quiet(log::Level::Fatal, {}, nullptr);
  EXPECT_EQ(describe_all(parse_stream_json_line(c.line, c.streaming, quiet)), *expected) << c.line;
}

// One message with each kind of item, used by two rows that differ only in `streaming`. With it
// the question alone comes out; without it the text, the Bash call and the question do, in that
// order. The thinking item gives nothing either way.
constexpr const char* kAssistantMix =
    R"({"type":"assistant","message":{"content":[)"
    R"({"type":"text","text":"Let me look."},)"
    R"({"type":"tool_use","name":"Bash","id":"t1","input":{"command":"ls"}},)"
    R"({"type":"tool_use","name":"AskUserQuestion","id":"q1","input":{"questions":[{"header":"H","question":"Q?","multiSelect":true,"options":[{"label":"a","description":"d","preview":"p"}]}]}},)"
    R"({"type":"thinking","thinking":"..."}]}})";

// Rows go in groups: lines that fail as a whole, user lines, assistant lines, closing results,
// wrapped stream events, then bare message events. Many come in pairs that mark a border. A good
// text delta beside "num_turns":"3" gives nothing, while an unknown member beside it does no harm;
// "message_start" gives usage bare but nothing when wrapped; a cost of 0.25 alone gives usage, but
// 9 cache tokens alone do not. In "message_start_usage" the 9 output tokens are missing from the
// expected chunk on purpose.
const Case kCases[] = {
    {"not_json", "not json at all", true, "[]"},
    {"empty_line", "", true, "[]"},
    {"array_line", "[1,2]", true, "[]"},
    {"content_is_a_string_fails_the_whole_line",
     R"({"type":"user","message":{"content":"hello"}})", true, "[]"},
    {"mistyped_field_elsewhere_fails_the_line_too",
     R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"hi"}},"num_turns":"3"})",
     true, "[]"},
    {"unknown_keys_are_ignored",
     R"({"type":"stream_event","extra":{"deep":[1]},"event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}}})",
     true, R"([{"type":"text","content":"hi"}])"},

    {"user_two_tool_results_in_order",
     R"({"type":"user","message":{"content":[)"
     R"({"type":"tool_result","tool_use_id":"t1","content":"file a"},)"
     R"({"type":"text","text":"ignored"},)"
     R"({"type":"tool_result","tool_use_id":"t2","text":"from text","is_error":true}]}})",
     true,
     R"([{"type":"tool_result","content":"file a","toolId":"t1"},)"
     R"({"type":"tool_result","content":"from text","toolId":"t2","isError":true}])"},
    {"tool_result_blocks_flatten",
     R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"image","source":{}},{"type":"text","text":"ok"}]}]}})",
     false, R"([{"type":"tool_result","content":"\nok","toolId":"t1"}])"},

    {"assistant_streaming_gives_only_the_question", kAssistantMix, true,
     R"([{"type":"question","toolName":"AskUserQuestion","toolId":"q1",)"
     R"("toolInput":{"questions":[{"header":"H","question":"Q?","multiSelect":true,"options":[{"label":"a","description":"d","preview":"p"}]}]},)"
     R"("questions":[{"header":"H","question":"Q?","multiSelect":true,"options":[{"label":"a","description":"d","preview":"p"}]}]}])"},
    {"assistant_not_streaming_gives_all_in_order", kAssistantMix, false,
     R"([{"type":"text","content":"Let me look."},)"
     R"({"type":"tool_use","toolName":"Bash","toolId":"t1","toolInput":{"command":"ls"}},)"
     R"({"type":"question","toolName":"AskUserQuestion","toolId":"q1",)"
     R"("toolInput":{"questions":[{"header":"H","question":"Q?","multiSelect":true,"options":[{"label":"a","description":"d","preview":"p"}]}]},)"
     R"("questions":[{"header":"H","question":"Q?","multiSelect":true,"options":[{"label":"a","description":"d","preview":"p"}]}]}])"},
    {"lower_case_askuserquestion_is_an_ordinary_tool",
     R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"askuserquestion","id":"x","input":{"questions":[]}}]}})",
     false, R"([{"type":"tool_use","toolName":"askuserquestion","toolId":"x","toolInput":{"questions":[]}}])"},
    {"lower_case_askuserquestion_streaming_gives_nothing",
     R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"askuserquestion","id":"x"}]}})", true, "[]"},
    {"questions_decode_leniently",
     R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"AskUserQuestion","id":"q","input":{"questions":[)"
     R"("not an object",{"Question":"case?","multiSelect":"true","options":[{"label":5,"description":"kept"},7]}]}}]}})",
     true,
     R"([{"type":"question","toolName":"AskUserQuestion","toolId":"q","toolInput":{"questions":["not an object",{"Question":"case?","multiSelect":"true","options":[{"label":5,"description":"kept"},7]}]},)"
     R"("questions":[{"header":"","question":"","multiSelect":false,"options":[]},)"
     R"({"header":"","question":"case?","multiSelect":false,"options":[{"label":"","description":"kept","preview":""},{"label":"","description":"","preview":""}]}]}])"},
    {"questions_that_are_no_list_give_none",
     R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"AskUserQuestion","id":"q","input":{"questions":{"a":1}}}]}})",
     true, R"([{"type":"question","toolName":"AskUserQuestion","toolId":"q","toolInput":{"questions":{"a":1}}}])"},

    {"result_streaming_gives_only_usage",
     R"({"type":"result","result":"final","usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":3,"cache_creation_input_tokens":4},"cost_usd":0.5,"duration_ms":1200,"duration_api_ms":900,"num_turns":2})",
     true,
     R"([{"type":"usage","usage":{"inputTokens":10,"outputTokens":20,"cacheReadTokens":3,"cacheCreationTokens":4,"costUsd":0.5,"durationMs":1200,"durationApiMs":900,"numTurns":2}}])"},
    {"result_not_streaming_gives_text_then_usage",
     R"({"type":"result","result":"final","usage":{"output_tokens":1}})", false,
     R"([{"type":"text","content":"final"},{"type":"usage","usage":{"outputTokens":1}}])"},
    {"result_without_tokens_or_cost_gives_nothing_when_streaming",
     R"({"type":"result","result":"final","duration_ms":5,"usage":{"cache_read_input_tokens":9}})", true, "[]"},
    {"result_with_cost_only_gives_usage",
     R"({"type":"result","cost_usd":0.25})", true, R"([{"type":"usage","usage":{"costUsd":0.25}}])"},

    {"text_delta", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}}})",
     true, R"([{"type":"text","content":"Hel"}])"},
    {"empty_text_delta",
     R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})", true, "[]"},
    {"thinking_delta",
     R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hmm"}}})",
     true, R"([{"type":"thinking","content":"hmm"}])"},
    {"empty_thinking_delta",
     R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":""}}})", true,
     "[]"},
    {"input_json_delta",
     R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"q"}}})",
     true, "[]"},
    {"thinking_block_start",
     R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}}})",
     true, R"([{"type":"thinking"}])"},
    {"tool_block_start",
     R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use","name":"Read","id":"t9","input":{}}}})",
     true, R"([{"type":"tool_use","toolName":"Read","toolId":"t9","toolInput":{}}])"},
    {"question_block_start_without_questions",
     R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use","name":"AskUserQuestion","id":"q1","input":{}}}})",
     true, R"([{"type":"question","toolName":"AskUserQuestion","toolId":"q1","toolInput":{}}])"},
    {"text_block_start",
     R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text","text":""}}})", true, "[]"},
    {"any_block_stop_closes_thinking",
     R"({"type":"stream_event","event":{"type":"content_block_stop","index":1}})", true,
     R"([{"type":"thinking","done":true}])"},
    {"wrapped_message_start_gives_nothing",
     R"({"type":"stream_event","event":{"type":"message_start","message":{"usage":{"input_tokens":5}}}})", true, "[]"},
    {"wrapped_message_delta_gives_nothing",
     R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":5}}})", true, "[]"},

    {"message_start_usage",
     R"({"type":"message_start","message":{"usage":{"input_tokens":5,"output_tokens":9,"cache_read_input_tokens":6,"cache_creation_input_tokens":7}}})",
     true, R"([{"type":"usage","usage":{"inputTokens":5,"cacheReadTokens":6,"cacheCreationTokens":7}}])"},
    {"message_start_without_usage", R"({"type":"message_start","message":{"usage":null}})", true, "[]"},
    {"message_delta_output_tokens", R"({"type":"message_delta","delta":{"usage":{"output_tokens":3}}})", true,
     R"([{"type":"usage","usage":{"outputTokens":3}}])"},
    {"message_delta_zero_tokens", R"({"type":"message_delta","delta":{"usage":{"output_tokens":0}}})", true, "[]"},
    {"system_line", R"({"type":"system","subtype":"init","session_id":"abc"})", true, "[]"},
};

// The lambda names each test after its row, so a failure shows the row's name instead of an index.
INSTANTIATE_TEST_SUITE_P(Lines, ParseLine, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The closing result's text, taken from the line for a caller that keeps
// it, whatever else the line holds; the chunks are as without it.
TEST(ReadLine, TakesTheResultTextForACallerThatKeepsIt) {
  log::Logger quiet(log::Level::Fatal, {}, nullptr);
  // `result` absent means that no text may be handed over, which is not the same as an empty one.
  // `chunks` is only a count, since the table above checks their content.
  struct Row {
    const char* name;
    const char* line;
    bool streaming, keep;
    std::optional<std::string> result;
    std::size_t chunks;
  };
  // Not streaming, the text shows up twice, as a Text chunk and as the kept result, hence 2 chunks
  // with the usage. A "usage" of "many" fails the strict read, so there are 0 chunks, yet the text
  // is kept. A "result" of 7 fails it too, and the cost of 0.5 beside it then gives no usage chunk
  // either.
  const Row rows[] = {
      {"kept", R"({"type":"result","result":"final","usage":{"output_tokens":1}})", true, true, "final", 1},
      {"kept_not_streaming", R"({"type":"result","result":"final","usage":{"output_tokens":1}})", false, true, "final", 2},
      {"not_wanted", R"({"type":"result","result":"final","usage":{"output_tokens":1}})", true, false, std::nullopt, 1},
      {"other_members_unreadable", R"({"type":"result","result":"final","usage":"many"})", true, true, "final", 0},
      {"result_not_a_string", R"({"type":"result","result":7,"cost_usd":0.5})", true, true, std::nullopt, 0},
      {"not_a_result_event", R"({"type":"system","result":"final"})", true, true, std::nullopt, 0},
      {"not_json", "{", true, true, std::nullopt, 0},
  };
  for (const auto& r : rows) {
    // Names the row in the message of a failure inside the loop.
    SCOPED_TRACE(r.name);
    const StreamLine read = read_stream_json_line(r.line, r.streaming, r.keep, quiet);
    EXPECT_EQ(read.result, r.result);
    EXPECT_EQ(read.chunks.size(), r.chunks);
  }
}

// A line put back together from pieces, cut at every place, is the line,
// but for the text of a top-level "result" string when that is dropped:
// then it is "", and nothing else of the line changes.
TEST(LineAssembler, JoinsThePiecesAndDropsOnlyTheTopLevelResultText) {
  // `line` doubles as the expected output when nothing is dropped, where the assembler must give
  // back the same bytes.
  struct Row {
    const char* name;
    std::string line;
    std::string dropped;  // the line when the result text is dropped
  };
  // Each row aims at one way to lose track: quotes and backslashes inside the text; spaces around
  // the colon, with a comma, a colon and a brace inside the text; the longer key "results", a
  // nested "result", and "result" as a value or list element; an object as the value; a key spelt
  // with an escape; a text ending in an escaped backslash, whose next quote does close it; and a
  // top level that is an array, where nothing may be dropped.
  const Row rows[] = {
      {"closing result", R"({"type":"result","result":"a \"quoted\" \\ text\n","usage":{"output_tokens":1}})",
       R"({"type":"result","result":"","usage":{"output_tokens":1}})"},
      {"result before type, spaced", R"({ "result" : "x,y:{" , "type" : "result" })",
       R"({ "result" : "" , "type" : "result" })"},
      {"nested and similar keys kept",
       R"({"results":"a","usage":{"result":"b"},"list":["result",":","c"],"x":"result","result":"d"})",
       R"({"results":"a","usage":{"result":"b"},"list":["result",":","c"],"x":"result","result":""})"},
      {"not a string", R"({"type":"result","result":{"result":"e"},"n":[1]})",
       R"({"type":"result","result":{"result":"e"},"n":[1]})"},
      {"key with escapes", R"({"res\u0075lt":"f","type":"result"})", R"({"res\u0075lt":"f","type":"result"})"},
      {"escaped backslash before the closing quote", R"({"result":"g\\","cost_usd":0.5})",
       R"({"result":"","cost_usd":0.5})"},
      {"top level is an array", R"(["result",{"result":"h"}])", R"(["result",{"result":"h"}])"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Guards the table: a row that is not valid JSON would test the scan on input it is not meant
    // for.
    ASSERT_TRUE(parse_json(r.line)) << "a sound line";
    for (const bool drop : {false, true}) {
      const std::string& want = drop ? r.dropped : r.line;
      // Runs up to and including the size, so the first and the last cut give an empty piece on
      // one side. The cuts between fall inside keys, inside the dropped text and between a
      // backslash and the character it escapes.
      for (std::size_t cut = 0; cut <= r.line.size(); ++cut) {
        LineAssembler a(drop);
        a.add(r.line.substr(0, cut));
        ASSERT_EQ(a.finish(r.line.substr(cut)), want) << "cut at " << cut;
      }
      // One byte at a time, the scan has to carry its whole state over each border, not just over
      // one.
      LineAssembler bytes(drop);
      for (const char c : r.line) bytes.add(std::string_view(&c, 1));
      EXPECT_EQ(bytes.finish(""), want);
      // A second finish on the same assembler shows that the first one left no bytes behind for
      // the next line.
      EXPECT_EQ(bytes.finish(""), "") << "emptied by finish";
    }
  }

  // The Claude CLI's closing result of a long reply: what is held stays the
  // size of the figures, however long the text dropped.
  const std::string text(3 << 20, 'r');
  const std::string closing = R"({"type":"result","subtype":"success","result":")" + text +
                              R"(","usage":{"input_tokens":21,"output_tokens":13},"cost_usd":0.002})";
  LineAssembler a(/*drop_result=*/true);
  // Hands over 48 full pieces of 64 KiB; the 113 bytes left after them go to finish. The first
  // piece holds the key and the text's beginning, and the last one the text's end, so the pieces
  // between lie wholly inside the dropped text.
  for (std::size_t at = 0; at + 65536 < closing.size(); at += 65536) a.add(std::string_view(closing).substr(at, 65536));
  const std::string line = a.finish(std::string_view(closing).substr(closing.size() / 65536 * 65536));
  EXPECT_EQ(line, R"({"type":"result","subtype":"success","result":"","usage":{"input_tokens":21,"output_tokens":13},"cost_usd":0.002})");
  // Capacity rather than size: finish moves the buffer out, so its capacity would show it if the
  // long text had been held along the way.
  EXPECT_LT(line.capacity(), 4096u);
}

// The rows take each path of the function: no value, a plain string, an array that flattens, and
// values that come back as JSON text.
TEST(ParseToolResultContent, FlattensByShape) {
  struct Row {
    const char* raw;  // nullptr: the key is absent
    std::string want;
  };
  // The empty text between "a" and "b" adds no line feed of its own, while the image ahead of "ok"
  // leaves one, because the line feed depends on the place in the array. The last two arrays do
  // not flatten, one for its bare strings and one for a text that is a number, and come back as
  // they were written. "<x>" checks that HTML characters stay unescaped.
  const Row rows[] = {
      {nullptr, ""},
      {"null", ""},
      {R"("plain \"text\"")", "plain \"text\""},
      {"[]", ""},
      {R"([{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":"b"}])", "a\nb"},
      {R"([{"type":"image"},{"type":"text","text":"ok"}])", "\nok"},
      {R"({"a":1,"b":"<x>"})", R"({"a":1,"b":"<x>"})"},
      {"42", "42"},
      {R"(["x","y"])", R"(["x","y"])"},
      {R"([{"type":"text","text":5}])", R"([{"type":"text","text":5}])"},
  };
  for (const auto& r : rows) {
    if (r.raw == nullptr) {
      // An absent key is a null pointer, while the row "null" passes a pointer to a JSON null;
      // both must give "".
      EXPECT_EQ(parse_tool_result_content(nullptr), r.want);
      continue;
    }
    auto j = parse_json(r.raw);
    ASSERT_TRUE(j) << r.raw;
    EXPECT_EQ(parse_tool_result_content(&*j), r.want) << r.raw;
  }
}

// What the Claude CLI 2.1.351 printed when its model service failed it
// (testdata/real-cli, see its README), read line by line as the adapter
// reads it: what it said of why, from its fields (a result's end reason
// and status, a message's error word, a refused account window) or else
// its words; its retries, each a status chunk; and the status it gave up
// on.
TEST(StreamJsonFailures, RecordedOutputsSayWhy) {
  // What the whole run must come to once its last line is read. `status` is the last one a line
  // named, and 0 if there was none.
  struct Row {
    const char* recording;
    CliSaid said;
    int retries;
    int status;
  };
  // Two rows show why the reason and the status are kept apart: "usage_limit_oauth" ends on 429 as
  // the rate limits do, yet must be told as LimitReached, and "hang" retries twice without a
  // status, so it is an ApiError with 0. "expired_refresh_refused" and "not_logged_in" have no
  // retries and no status, only the reason.
  const Row rows[] = {
      {"not_logged_in", CliSaid::NoLogin, 0, 0},
      {"unauthorized_key", CliSaid::NoLogin, 2, 401},
      {"unauthorized_key_in_state", CliSaid::NoLogin, 2, 401},
      {"unauthorized_token", CliSaid::NoLogin, 2, 401},
      {"unauthorized_oauth", CliSaid::NoLogin, 1, 401},
      {"expired_refresh_refused", CliSaid::NoLogin, 0, 0},
      {"usage_limit_oauth", CliSaid::LimitReached, 0, 429},
      {"usage_limit_key", CliSaid::RateLimited, 2, 429},
      {"rate_limit_key", CliSaid::RateLimited, 2, 429},
      {"rate_limit_oauth", CliSaid::RateLimited, 2, 429},
      {"overloaded", CliSaid::Overloaded, 2, 529},
      {"overloaded_base_url", CliSaid::Overloaded, 2, 529},
      {"server_error", CliSaid::Overloaded, 2, 500},
      {"prompt_too_long", CliSaid::PromptTooLong, 0, 400},
      {"hang", CliSaid::ApiError, 2, 0},
      {"resume_missing", CliSaid::NoSuchSession, 0, 0},
  };
  log::Logger quiet(log::Level::Fatal, {}, nullptr);
  // ORBANA_SOURCE_DIR comes from the build and must name the root of the source tree.
  const std::string data = std::string(ORBANA_SOURCE_DIR) + "/src/service/agent/plugins/claude_code/testdata/real-cli/";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.recording);
    std::ifstream out(data + row.recording + ".stdout.jsonl");
    std::ifstream err(data + row.recording + ".stderr.txt");
    // A recording that cannot be opened would otherwise read as a run that printed nothing, and
    // the checks below would fail with a misleading reason.
    ASSERT_TRUE(out && err);
    // Facts and words gather over one run, so each recording starts with fresh ones.
    StreamFacts facts;
    cli::CliWords words;
    std::vector<ServiceRetry> retries;
    std::string line;
    while (std::getline(out, line)) {
      // The result text is not kept here, yet `read.error` must still carry it when the line says
      // the run failed.
      const StreamLine read = read_stream_json_line(line, /*is_streaming=*/true, /*keep_result=*/false, quiet);
      facts.take(read);
      // A later error replaces nothing unless the line has one, so lines without an error leave
      // the words alone.
      if (read.error) words.set_error(*read.error);
      for (const Chunk& c : read.chunks) {
        if (!c.retry) continue;
        // A retry may travel only on a status chunk.
        EXPECT_EQ(c.kind, ChunkKind::Status);
        retries.push_back(*c.retry);
      }
    }
    while (std::getline(err, line)) words.add_stderr_line(line);
    // Asked only after both outputs are read to their end, since the words may come from the error
    // output and a later line may change what the fields said.
    EXPECT_EQ(facts.said(words.said()), row.said);
    EXPECT_EQ(facts.retries(), row.retries);
    EXPECT_EQ(facts.status(), row.status);
    // Compares the chunks with the same number that `facts` counted, so a retry that is counted
    // but not passed on as a chunk is caught.
    ASSERT_EQ(retries.size(), static_cast<std::size_t>(row.retries));
    for (std::size_t i = 0; i < retries.size(); ++i) {
      // Attempts count from 1 and must arrive in order: the first chunk says 1, the second 2.
      EXPECT_EQ(retries[i].attempt, static_cast<int>(i) + 1);
      EXPECT_EQ(retries[i].max_retries, 2);
      // Zero is what the parser leaves when the delay is missing or unreadable, so a positive
      // value shows that it was read. The check on the error text works the same way.
      EXPECT_GT(retries[i].delay_ms, 0);
      EXPECT_FALSE(retries[i].error.empty());
    }
    // The closing error is the CLI's words, shown as they are.
    EXPECT_FALSE(words.empty());
  }
}

// The fields decide over the words, but a usage limit is a rate limit to
// the fields: the words that name the limit tell it apart. Without fields,
// the words decide.
TEST(StreamJsonFailures, WordsTellAUsageLimitFromARateLimit) {
  log::Logger quiet(log::Level::Fatal, {}, nullptr);
  StreamFacts limited;
  // The literal has a delimiter of its own, x, because the text contains a closing bracket
  // followed by a quote, which would end a plain raw string early.
  limited.take(read_stream_json_line(
      R"x({"type":"result","subtype":"success","is_error":true,"api_error_status":429,"result":"You've hit your 5-hour limit · resets 9:46am (UTC)"})x",
      true, false, quiet));
  // The line itself gives RateLimited from its 429. Words that say LimitReached sharpen that,
  // silent words leave it, and words that say NoLogin do not override it.
  EXPECT_EQ(limited.said(CliSaid::LimitReached), CliSaid::LimitReached);
  EXPECT_EQ(limited.said(CliSaid::Nothing), CliSaid::RateLimited);
  EXPECT_EQ(limited.said(CliSaid::NoLogin), CliSaid::RateLimited);
  const StreamFacts none;
  // Nothing was taken, so the words pass through unchanged.
  EXPECT_EQ(none.said(CliSaid::NoLogin), CliSaid::NoLogin);
  // The closing error's text is the CLI's words, also when it lists them
  // as "errors" with no "result".
  const StreamLine missing = read_stream_json_line(
      R"({"type":"result","subtype":"error_during_execution","is_error":true,"errors":["No conversation found with session ID: x"],"startup_failure_reason":"resume_target_not_found"})",
      true, false, quiet);
  // Stops the test here if there is no error, since the next line reads through the optional.
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(*missing.error, "No conversation found with session ID: x");
  // Comes from "startup_failure_reason", not from the wording of the error.
  EXPECT_EQ(missing.said, CliSaid::NoSuchSession);
  // Filled because the subtype is not "success"; an absent value would compare unequal and fail
  // here.
  EXPECT_EQ(missing.short_subtype, "error_during_execution");
}

}  // namespace
}  // namespace orbana::agent::claude_code
