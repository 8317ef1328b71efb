#pragma once
// What travels over the browser WebSocket: the envelope of every server
// event, the few messages a browser sends, and the recovery records.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orbana::events {

// The envelope of every event. Each sender fills its own timestamp (most use
// Unix milliseconds).
struct WSMessage {
  std::string type;
  std::string thread_id;
  std::int64_t timestamp = 0;
  Json payload;  // an object; null when the sender left it empty
};

// One compact JSON object, keys in the order type, threadId, timestamp,
// payload. Shared bytes, so one encoding serves every receiving client.
std::shared_ptr<const std::string> encode(const WSMessage& message);

// An envelope its sender encoded itself: the bytes encode() gives for the
// same WSMessage. A streamed text delta (an "agent_output_chunk" whose
// payload is exactly invocationId, chunk, chunkType "text", agentId,
// agentName, all text) carries where its timestamp digits and its escaped
// chunk text sit in the bytes, so a hub can merge deltas without reading
// the JSON again.
struct EncodedMessage {
  struct Range {
    std::size_t begin = 0, end = 0;
  };
  struct TextDelta {
    Range timestamp;
    Range chunk;  // without the quotes
  };
  std::shared_ptr<const std::string> bytes;
  std::optional<TextDelta> text_delta;
};

// The envelope encode() wrote; nullopt for bytes that are not one.
std::optional<WSMessage> decode(std::string_view bytes);

// An encoded envelope on its way to the clients of one thread.
struct BroadcastMessage {
  std::string thread_id;
  std::shared_ptr<const std::string> message;
};

// A message from the browser.
struct ClientMessage {
  std::string type;
  std::string thread_id;
  std::string invocation_id;
};

// The browser's text as a ClientMessage: a JSON object (null counts as an
// empty one) whose known keys, when present, hold text or null. Anything
// else gives nullopt.
std::optional<ClientMessage> decode_client_message(std::string_view text);

// What a browser needs to redraw a running or recently finished agent run.
struct InvocationRecoveryData {
  std::string invocation_id;
  std::string agent_id;
  std::string agent_name;
  std::string status;
  Json content_blocks;  // any value; null when the record carries none
};

// Keys in order invocationId, agentId, agentName, status, contentBlocks.
Json to_json(const InvocationRecoveryData& data);

}  // namespace orbana::events
