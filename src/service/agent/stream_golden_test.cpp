// The shared golden file of envelopes and the blocks they must give
// (tests/golden/stream_blocks.json), through the server: each envelope's
// payload, as a chunk, is encoded back into that very envelope, and the
// run's blocks after the last one are the file's blocks. The page's merge
// reads the same file (webui/tests/golden.test.ts), so the two builders of
// a run's blocks cannot drift apart unnoticed.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "log/logger.h"
#include "service/agent/content_block.h"
#include "service/agent/run.h"
#include "ws/engine/event_encoder.h"

namespace orbana::agent {
namespace {

Json read_stream_golden() {
  std::ifstream in(std::string(ORBANA_SOURCE_DIR) + "/tests/golden/stream_blocks.json");
  std::stringstream text;
  text << in.rdbuf();
  auto j = parse_json(text.str());
  EXPECT_TRUE(j) << "tests/golden/stream_blocks.json is not JSON";
  return j ? *j : Json::object();
}

class GoldenEnvelopeSink final : public events::EventSink {
 public:
  void broadcast_to_thread(std::string_view, const events::WSMessage&) override {}
  void broadcast_encoded_to_thread(std::string_view, const events::EncodedMessage& m) override {
    if (m.bytes) sent.push_back(*m.bytes);
  }
  void broadcast_global(const events::WSMessage&) override {}
  std::vector<std::string> sent;
};

// The chunk an "agent_output_chunk" payload reports.
Chunk golden_chunk_of(const Json& p) {
  Chunk c;
  const std::string kind = p.at("chunkType").get<std::string>();
  bool known = false;
  for (ChunkKind k : {ChunkKind::Text, ChunkKind::Thinking, ChunkKind::ToolUse, ChunkKind::ToolResult,
                      ChunkKind::Usage, ChunkKind::Question, ChunkKind::Status, ChunkKind::Error}) {
    if (to_text(k) == kind) {
      c.kind = k;
      known = true;
    }
  }
  EXPECT_TRUE(known) << kind;
  c.content = p.at("chunk").get<std::string>();
  c.done = p.value("done", false);
  c.tool_name = p.value("toolName", "");
  c.tool_id = p.value("toolId", "");
  if (p.contains("toolInput")) c.tool_input = p.at("toolInput");
  c.is_error = p.value("isError", false);
  if (p.contains("questions") && !p.at("questions").is_null()) {
    auto qs = questions_from_json(p.at("questions"));
    EXPECT_TRUE(qs);
    if (qs) c.questions = *qs;
  }
  return c;
}

TEST(StreamGolden, EnvelopesGiveTheirBlocks) {
  const Json golden = read_stream_golden();
  ASSERT_TRUE(golden.contains("cases"));
  ASSERT_FALSE(golden.at("cases").empty());
  const Uuid thread = *Uuid::parse(golden.at("threadId").get<std::string>());
  const Uuid invocation = *Uuid::parse(golden.at("invocationId").get<std::string>());
  auto config = std::make_shared<model::AgentRoleConfig>();
  config->id = *Uuid::parse(golden.at("agentId").get<std::string>());
  config->name = golden.at("agentName").get<std::string>();
  log::Logger logger{log::Level::Fatal, {}, nullptr};

  for (const Json& c : golden.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    agent::Run run(agent::Run::Identity{invocation, thread, config, nullptr, {}, {}, nullptr}, logger);
    for (const Json& envelope : c.at("envelopes")) {
      SCOPED_TRACE(dump_json(envelope));
      const Json& p = envelope.at("payload");
      const Chunk chunk = golden_chunk_of(p);
      const std::int64_t ts = envelope.at("timestamp").get<std::int64_t>();
      // The envelope is the one the server sends for this chunk.
      GoldenEnvelopeSink sink;
      ws::EngineEventEncoder(sink).output_chunk(ChunkEvent{thread, invocation, chunk, p.at("agentId").get<std::string>(),
                                                           p.at("agentName").get<std::string>(), ts});
      ASSERT_EQ(sink.sent.size(), 1u);
      const auto sent = parse_json(sink.sent[0]);
      ASSERT_TRUE(sent);
      EXPECT_EQ(*sent, envelope);
      // The server handles the chunk at the envelope's time.
      const ChunkEffects fx = run.apply(chunk, ChunkStamp{{}, ts, false});
      EXPECT_TRUE(fx.applied);
    }
    EXPECT_EQ(blocks_to_json(run.blocks()), c.at("blocks"));
  }
}

}  // namespace
}  // namespace orbana::agent
