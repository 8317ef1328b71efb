/*
 * Checks the two envelopes that the encoder writes by hand, byte for byte. A recording sink
 * catches what the encoder sends. Chunk envelopes are compared with spelled-out JSON and read back
 * through the decoder, their marks are tried out in a real outbox, and a reply is compared with
 * what the ordinary record encoding gives for the same data.
 */
#include "ws/engine/event_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws/engine/service_event_encoder.h"
#include "ws/hub_outbox.h"

namespace orbana::ws {
namespace {

using agent::Chunk;
using agent::ChunkKind;

// Both results are dereferenced unchecked, so the literals must be valid ids. envelope() below
// spells out the same two texts and has to change with them.
const Uuid kThread = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kRun = *Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");

class EncodedRecorder final : public events::EventSink {
 public:
  void broadcast_to_thread(std::string_view, const events::WSMessage& m) override { decoded.push_back(m); }
  void broadcast_encoded_to_thread(std::string_view thread_id, const events::EncodedMessage& m) override {
    // Copied into a string, because the view points at a buffer on the encoder's stack that is
    // gone once the call returns.
    thread_ids.emplace_back(thread_id);
    encoded.push_back(m);
  }
  void broadcast_global(const events::WSMessage&) override {}

  std::vector<std::string> thread_ids;
  std::vector<events::EncodedMessage> encoded;
  std::vector<events::WSMessage> decoded;
};

events::EncodedMessage encode_chunk(const Chunk& c, std::int64_t ts = 1700000000123) {
  EncodedRecorder sink;
  EngineEventEncoder(sink).output_chunk(agent::ChunkEvent{kThread, kRun, c, "agent-1", "coder", ts});
  // Comparing the whole list also proves that the chunk was sent exactly once.
  EXPECT_EQ(sink.thread_ids, std::vector<std::string>{kThread.to_string()});
  // at() throws when nothing was recorded, so a silent encoder fails the test instead of reading
  // past the end.
  return sink.encoded.at(0);
}

// The timestamp is the default one of encode_chunk, so this fits only chunks encoded without a
// time of their own.
std::string envelope(std::string_view payload) {
  return R"({"type":"agent_output_chunk","threadId":"11111111-2222-4333-8444-555555555555","timestamp":1700000000123,)"
         R"("payload":{"invocationId":"66666666-7777-4888-9999-aaaaaaaaaaaa",)" +
         std::string(payload) + "}}";
}

Chunk chunk_of(ChunkKind kind, std::string content) {
  Chunk c;
  c.kind = kind;
  c.content = std::move(content);
  return c;
}

// Each kind's envelope, byte for byte, with the escapes every JSON text of
// the server gets.
TEST(EngineEventEncoderTest, ChunkEnvelopesAreExact) {
  // A closing thinking chunk has no text; its done flag is the only sign that the thinking has
  // ended.
  Chunk thinking_end = chunk_of(ChunkKind::Thinking, "");
  thinking_end.done = true;
  Chunk tool = chunk_of(ChunkKind::ToolUse, "");
  tool.tool_name = "Bash";
  tool.tool_id = "t1";
  // The angle brackets and ampersand check that values nested in the tool input are escaped like
  // the top-level texts, and 1.5 checks that a fraction survives.
  tool.tool_input = Json::object({{"command", "ls <dir> & echo"}, {"n", 1.5}});
  Chunk result = chunk_of(ChunkKind::ToolResult, "no such file\n");
  result.tool_id = "t1";
  result.is_error = true;
  Chunk question = chunk_of(ChunkKind::Question, "");
  question.tool_name = "AskUserQuestion";
  question.tool_id = "q1";
  question.questions = {agent::QuestionItem{"H", "Which?", false, {{"a", "", ""}}}};
  // Copied before the questions are cleared, so the two question cases differ in nothing but
  // questions being a list or null.
  Chunk bare_question = question;
  bare_question.questions.clear();
  Chunk retry = chunk_of(ChunkKind::Status, "");
  retry.retry = agent::ServiceRetry{.attempt = 3, .max_retries = 10, .status = 429, .error = "rate_limit", .delay_ms = 2395};
  struct Case {
    const char* name;
    Chunk chunk;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"text", chunk_of(ChunkKind::Text, "a \"b\" <c> & d\u2028\xff"),
       R"("chunk":"a \"b\" \u003cc\u003e \u0026 d\u2028\ufffd","chunkType":"text","agentId":"agent-1","agentName":"coder")"},
      {"thinking closed", thinking_end,
       R"("chunk":"","chunkType":"thinking","agentId":"agent-1","agentName":"coder","done":true)"},
      {"tool call", tool,
       R"("chunk":"","chunkType":"tool_use","agentId":"agent-1","agentName":"coder","toolName":"Bash","toolId":"t1",)"
       R"("toolInput":{"command":"ls \u003cdir\u003e \u0026 echo","n":1.5})"},
      {"tool result", result,
       R"("chunk":"no such file\n","chunkType":"tool_result","agentId":"agent-1","agentName":"coder","toolId":"t1",)"
       R"("toolOutput":"no such file\n","isError":true)"},
      {"question", question,
       R"("chunk":"","chunkType":"question","agentId":"agent-1","agentName":"coder","toolName":"AskUserQuestion",)"
       R"("toolId":"q1","questions":[{"header":"H","question":"Which?","multiSelect":false,)"
       R"("options":[{"label":"a","description":"","preview":""}]}])"},
      {"question without questions", bare_question,
       R"("chunk":"","chunkType":"question","agentId":"agent-1","agentName":"coder","toolName":"AskUserQuestion",)"
       R"("toolId":"q1","questions":null)"},
      {"status", chunk_of(ChunkKind::Status, "completed"),
       R"("chunk":"completed","chunkType":"status","agentId":"agent-1","agentName":"coder")"},
      {"a retry of a failed call", retry,
       R"("chunk":"","chunkType":"status","agentId":"agent-1","agentName":"coder",)"
       R"("retry":{"attempt":3,"maxRetries":10,"status":429,"error":"rate_limit","delayMs":2395})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const events::EncodedMessage m = encode_chunk(c.chunk);
    // Fatal, because the next line dereferences the pointer.
    ASSERT_TRUE(m.bytes);
    EXPECT_EQ(*m.bytes, envelope(c.payload));
    // Only a text chunk is marked for merging.
    EXPECT_EQ(m.text_delta.has_value(), c.chunk.kind == ChunkKind::Text);
    // What a sink that wants the envelope as a record reads back.
    const auto decoded = events::decode(*m.bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type, "agent_output_chunk");
    EXPECT_EQ(decoded->thread_id, kThread.to_string());
    EXPECT_EQ(decoded->timestamp, 1700000000123);
    // The expected payload is parsed first, so this compares values, where the check above
    // compared bytes.
    EXPECT_EQ(decoded->payload, *parse_json(R"({"invocationId":"66666666-7777-4888-9999-aaaaaaaaaaaa",)" + c.payload + "}"));
  }
}

// The marks of a text delta let a browser that fell behind get two deltas
// as the one envelope of their joined text.
TEST(EngineEventEncoderTest, TextDeltasMergeByTheirMarks) {
  // The two timestamps have one and six digits, so the marks behind them cannot be right by a
  // fixed offset.
  const events::EncodedMessage first = encode_chunk(chunk_of(ChunkKind::Text, "<a"), 5);
  const events::EncodedMessage next = encode_chunk(chunk_of(ChunkKind::Text, "\"b\""), 123456);
  ASSERT_TRUE(first.text_delta && next.text_delta);
  const auto range = [](const events::EncodedMessage& m, events::EncodedMessage::Range r) {
    // The marks are half-open: end is one past the last byte, so the length is end minus begin.
    return m.bytes->substr(r.begin, r.end - r.begin);
  };
  EXPECT_EQ(range(next, next.text_delta->timestamp), "123456");
  // The range holds the text still escaped and without its outer quotes, which is what lets two
  // ranges be joined without encoding again.
  EXPECT_EQ(range(next, next.text_delta->chunk), R"(\"b\")");

  Outbox box(1 << 20);
  ASSERT_EQ(box.put(Outgoing(first)), Outbox::Put::kQueued);
  ASSERT_EQ(box.put(Outgoing(next)), Outbox::Put::kQueued);
  const auto merged = box.take();
  ASSERT_TRUE(merged);
  // The merged envelope keeps the first delta's timestamp, 5, and not 123456. It must equal the
  // bytes of a single chunk that had the joined text from the start.
  EXPECT_EQ(*merged, *encode_chunk(chunk_of(ChunkKind::Text, "<a\"b\""), 5).bytes);
  // Nothing is left, so the second delta was really joined to the first and not queued beside it.
  EXPECT_EQ(box.take(), nullptr);
}

// A stored reply leaves as the bytes the envelope record would encode to,
// with and without its blocks, every optional block member written and
// left out, and escapes and invalid UTF-8 in its texts.
TEST(EngineEventEncoderTest, ReplyEnvelopeIsTheRecordsEncoding) {
  // The three blocks fill different members: plain text with characters to escape, a finished tool
  // call with input, output and times, and a question still waiting for its answer.
  agent::ContentBlockData text;
  text.id = "text-1-5";
  text.type = agent::BlockType::Text;
  text.content = "line \"1\"\n<b> \xff";
  text.timestamp = 5;
  agent::ContentBlockData tool;
  tool.id = "tool-t1";
  tool.type = agent::BlockType::ToolUse;
  tool.status = agent::BlockStatus::Success;
  tool.tool_name = "Bash";
  tool.tool_id = "t1";
  tool.input = Json::object({{"command", "ls"}, {"n", 2}});
  tool.output = "no such file";
  // An error flag beside a Success status: the two are separate members, and both must reach the
  // bytes.
  tool.is_error = true;
  tool.timestamp = 6;
  tool.started_at = 6;
  tool.completed_at = 9;
  agent::ContentBlockData question;
  question.id = "question-q1";
  question.type = agent::BlockType::Question;
  question.status = agent::BlockStatus::WaitingUserInput;
  question.done = true;
  question.questions = {agent::QuestionItem{"H", "Which?", false, {{"a", "", ""}}}};
  question.input = Json::object();  // empty: left out
  question.invocation_id = kRun.to_string();
  question.agent_id = "agent-1";
  question.agent_name = "coder";
  const std::vector<agent::ContentBlockData> blocks = {text, tool, question};
  const std::vector<agent::ContentBlockData> none;
  const Uuid message = *Uuid::parse("bbbbbbbb-cccc-4ddd-8eee-ffffffffffff");

  // Runs once with blocks, once with an empty list and once with no list. The cast is needed
  // because a bare nullptr has another type, and the braced list could not be deduced.
  for (const auto* list : {&blocks, &none, static_cast<const std::vector<agent::ContentBlockData>*>(nullptr)}) {
    EncodedRecorder sink;
    // The content ends in \xc3, the first byte of a two-byte character whose second is missing, so
    // broken UTF-8 at the very end of a text is covered too.
    const agent::AgentMessageEvent event{kThread, message, "agent-1", "reply \u2028 & \"all\"\xc3", list,
                                         "coder", "developer", 1700000000123};
    EngineEventEncoder(sink).agent_message(event);
    ASSERT_EQ(sink.encoded.size(), 1u);
    EXPECT_EQ(sink.thread_ids, std::vector<std::string>{kThread.to_string()});
    events::AgentMessage record;
    record.thread_id = kThread;
    record.timestamp_ms = event.timestamp_ms;
    record.message_id = message;
    record.agent_id = "agent-1";
    record.content = std::string(event.content);
    // The record has no pointer to leave null, so a missing list is given as a null Json, while an
    // empty one goes through blocks_to_json.
    record.run_reply = events::AgentMessage::RunReply{list != nullptr ? agent::blocks_to_json(*list) : Json(),
                                                      "coder", "developer"};
    // The expected bytes come from the record path and not from a literal, so a change to either
    // writer alone shows up here.
    EXPECT_EQ(*sink.encoded[0].bytes, *events::encode(agent_message_envelope(record)));
    // Replies must stay unmarked, or they could be taken for text deltas and merged.
    EXPECT_FALSE(sink.encoded[0].text_delta);
  }
}

}  // namespace
}  // namespace orbana::ws
