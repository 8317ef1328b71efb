#include "ws/hub_outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbana::ws {
namespace {

events::WSMessage delta(std::string text, std::int64_t ts) {
  return {"agent_output_chunk", "t", ts,
          Json::object({{"invocationId", "inv-1"}, {"chunk", std::move(text)}, {"chunkType", "text"},
                        {"agentId", "a1"}, {"agentName", "coder"}})};
}

std::vector<std::string> drain(Outbox& box) {
  std::vector<std::string> out;
  while (auto next = box.take()) out.push_back(*next);
  return out;
}

// Which envelope following a text delta joins it: only a text delta of
// the same run, agent and thread; texts that look like the envelope's own
// keys do not confuse where the text sits.
TEST(OutboxTest, OnlyTheSameRunsTextJoinsTheDeltaBefore) {
  struct Case {
    const char* name;
    events::WSMessage first;
    events::WSMessage next;
    bool joins;
  };
  const auto with = [](events::WSMessage m, const char* key, Json value) {
    m.payload[key] = std::move(value);
    return m;
  };
  events::WSMessage other_thread = delta("b", 2);
  other_thread.thread_id = "u";
  events::WSMessage other_type = delta("b", 2);
  other_type.type = "agent_output";
  const events::WSMessage tricky_first = with(delta(R"(","chunk":"x","chunkType":")", 1), "agentName", R"(","chunkType":"text)");
  const events::WSMessage tricky_next = with(delta(R"(\"}}{)", 2), "agentName", R"(","chunkType":"text)");
  const std::vector<Case> cases = {
      {"same run", delta("a", 1), delta("b", 2), true},
      {"texts shaped like keys", tricky_first, tricky_next, true},
      {"another run", delta("a", 1), with(delta("b", 2), "invocationId", "inv-2"), false},
      {"another agent id", delta("a", 1), with(delta("b", 2), "agentId", "a2"), false},
      {"another agent name", delta("a", 1), with(delta("b", 2), "agentName", "tester"), false},
      {"another thread", delta("a", 1), other_thread, false},
      {"another event type", delta("a", 1), other_type, false},
      {"thinking", with(delta("a", 1), "chunkType", "thinking"), with(delta("b", 2), "chunkType", "thinking"), false},
      {"a key more", delta("a", 1), with(delta("b", 2), "done", true), false},
      {"text not a string", delta("a", 1), with(delta("b", 2), "chunk", 7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox box(1 << 20);
    ASSERT_EQ(box.put(Outgoing(c.first)), Outbox::Put::kQueued);
    ASSERT_EQ(box.put(Outgoing(c.next)), Outbox::Put::kQueued);
    const auto out = drain(box);
    if (!c.joins) {
      EXPECT_EQ(out, (std::vector<std::string>{*encode(c.first), *encode(c.next)}));
      continue;
    }
    events::WSMessage joined = c.first;
    joined.payload["chunk"] = c.first.payload["chunk"].get<std::string>() + c.next.payload["chunk"].get<std::string>();
    EXPECT_EQ(out, std::vector<std::string>{*encode(joined)});
  }
}

// The bound counts what waits besides the largest envelope waiting whole:
// taking frees room, a refused envelope leaves the rest as it was, and a
// closed outbox takes and gives nothing.
TEST(OutboxTest, TheBoundCountsWhatWaits) {
  const events::WSMessage status{"agent_status", "t", 1, Json::object({{"status", "running"}})};
  const std::size_t size = encode(status)->size();
  Outbox box(2 * size);
  EXPECT_EQ(box.put(Outgoing(status)), Outbox::Put::kQueued);
  EXPECT_EQ(box.put(Outgoing(status)), Outbox::Put::kQueued);
  EXPECT_EQ(box.put(Outgoing(status)), Outbox::Put::kQueued);
  EXPECT_EQ(box.put(Outgoing(status)), Outbox::Put::kOverflow);
  EXPECT_EQ(box.waiting_bytes(), 3 * size);
  ASSERT_TRUE(box.take());
  EXPECT_EQ(box.put(Outgoing(status)), Outbox::Put::kQueued);
  EXPECT_EQ(drain(box).size(), 3u);
  EXPECT_EQ(box.waiting_bytes(), 0u);

  // One envelope larger than the whole bound waits beside a full bound of
  // others, on either side of it; a second one like it does not fit.
  events::WSMessage reply{"agent_message", "t", 1, Json::object({{"content", std::string(3 * size, 'x')}})};
  EXPECT_EQ(box.put(Outgoing(reply)), Outbox::Put::kQueued);
  EXPECT_EQ(box.put(Outgoing(status)), Outbox::Put::kQueued);
  EXPECT_EQ(box.put(Outgoing(status)), Outbox::Put::kQueued);
  EXPECT_EQ(box.put(Outgoing(status)), Outbox::Put::kOverflow);
  EXPECT_EQ(box.put(Outgoing(reply)), Outbox::Put::kOverflow);
  EXPECT_EQ(drain(box), (std::vector<std::string>{*encode(reply), *encode(status), *encode(status)}));
  EXPECT_EQ(box.put(Outgoing(status)), Outbox::Put::kQueued);
  EXPECT_EQ(box.put(Outgoing(reply)), Outbox::Put::kQueued);
  EXPECT_EQ(box.put(Outgoing(status)), Outbox::Put::kQueued);
  EXPECT_EQ(box.put(Outgoing(status)), Outbox::Put::kOverflow);
  EXPECT_EQ(drain(box).size(), 3u);

  // Merged text is the browser's own and always counts, even when the
  // delta it grew from was the largest envelope waiting.
  Outbox deltas(1000);
  const events::WSMessage long_reply{"agent_message", "t", 1, Json::object({{"content", std::string(1500, 'x')}})};
  ASSERT_EQ(deltas.put(Outgoing(delta(std::string(1500, 'a'), 1))), Outbox::Put::kQueued);
  EXPECT_EQ(deltas.put(Outgoing(delta("b", 2))), Outbox::Put::kOverflow);
  ASSERT_TRUE(deltas.take());
  ASSERT_EQ(deltas.put(Outgoing(delta(std::string(600, 'a'), 1))), Outbox::Put::kQueued);
  EXPECT_EQ(deltas.put(Outgoing(delta("b", 2))), Outbox::Put::kQueued);
  EXPECT_EQ(deltas.put(Outgoing(long_reply)), Outbox::Put::kQueued);
  EXPECT_EQ(deltas.put(Outgoing(status)), Outbox::Put::kQueued);
  EXPECT_EQ(deltas.put(Outgoing(long_reply)), Outbox::Put::kOverflow);
  EXPECT_EQ(drain(deltas).size(), 3u);

  ASSERT_EQ(box.put(Outgoing(status)), Outbox::Put::kQueued);
  box.close();
  EXPECT_EQ(box.take(), nullptr);
  EXPECT_EQ(box.put(Outgoing(status)), Outbox::Put::kClosed);
  EXPECT_EQ(box.waiting_bytes(), 0u);
}

}  // namespace
}  // namespace orbana::ws
