/*
 * Turns envelopes into the JSON text sent to browsers and browser text back into a ClientMessage;
 * to_json shapes one run's recovery record for use in a payload.
 */
#include "ws/events/message.h"

namespace orbana::ws {

std::shared_ptr<const std::string> encode(const WSMessage& message) {
  // Insertion order is the wire order, which handler_test.cpp compares as exact text.
  Json j = Json::object();
  j["type"] = message.type;
  j["threadId"] = message.thread_id;
  j["timestamp"] = message.timestamp;
  j["payload"] = message.payload;
  return std::make_shared<const std::string>(dump_json(j));
}

std::optional<ClientMessage> decode_client_message(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  // A bare null decodes to an empty message, which Handler::on_message ignores as an unknown type.
  if (parsed->is_null()) return ClientMessage{};
  ClientMessage out;
  for (auto [key, target] : {std::pair{"type", &out.type}, std::pair{"threadId", &out.thread_id},
                             std::pair{"invocationId", &out.invocation_id}}) {
    auto field = read_field<std::string>(*parsed, key);
    // One unreadable field rejects the whole message; a field without a value stays empty.
    if (!field) return std::nullopt;
    if (field->has_value()) *target = std::move(field->value);
  }
  return out;
}

Json to_json(const InvocationRecoveryData& data) {
  Json j = Json::object();
  j["invocationId"] = data.invocation_id;
  j["agentId"] = data.agent_id;
  j["agentName"] = data.agent_name;
  j["status"] = data.status;
  j["contentBlocks"] = data.content_blocks;
  return j;
}

}  // namespace orbana::ws
