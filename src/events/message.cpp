/*
 * Turns event envelopes into JSON bytes and back, and reads the browser's own messages. What
 * encode() writes, decode() takes apart again by key, so key order matters to neither reader. Both
 * readers answer malformed input with nullopt and no reason.
 */
#include "events/message.h"

#include <utility>

namespace orbana::events {

std::shared_ptr<const std::string> encode(const WSMessage& message) {
  // Laid out by hand rather than through a document, which would copy the
  // payload.
  std::string out = "{\"type\":";
  append_json_string(out, message.type);
  out += ",\"threadId\":";
  append_json_string(out, message.thread_id);
  out += ",\"timestamp\":";
  out += std::to_string(message.timestamp);
  out += ",\"payload\":";
  append_json(out, message.payload);
  out += '}';
  return std::make_shared<const std::string>(std::move(out));
}

std::optional<WSMessage> decode(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  const auto type = j.find("type"), thread_id = j.find("threadId"), timestamp = j.find("timestamp"),
             payload = j.find("payload");
  // All four keys must be there, and a timestamp such as 1.5 is refused. Only the payload's
  // presence is tested, so a null payload passes.
  if (type == j.end() || !type->is_string() || thread_id == j.end() || !thread_id->is_string() ||
      timestamp == j.end() || !timestamp->is_number_integer() || payload == j.end()) {
    return std::nullopt;
  }
  return WSMessage{type->get<std::string>(), thread_id->get<std::string>(), timestamp->get<std::int64_t>(), *payload};
}

std::optional<ClientMessage> decode_client_message(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  if (parsed->is_null()) return ClientMessage{};
  ClientMessage out;
  // Each pair points into `out`, so a field lands there directly. One field that cannot be read
  // rejects the whole message, while one without a value leaves its text empty.
  for (auto [key, target] : {std::pair{"type", &out.type}, std::pair{"threadId", &out.thread_id},
                             std::pair{"invocationId", &out.invocation_id}}) {
    auto field = read_field<std::string>(*parsed, key);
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

}  // namespace orbana::events
