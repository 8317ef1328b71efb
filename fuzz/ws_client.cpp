// The browser's WebSocket messages after framing: decode_client_message
// agrees with a plain reading of its rule (a JSON object, or null for an
// empty one, whose "type", "threadId" and "invocationId", when present,
// are text or null; anything else is no message). A message written from
// texts carved from the input reads back to those texts, with unknown
// members around them.

#include "fuzz_support.h"
#include "events/message.h"

using orbana::Json;
using orbana::fuzz::Input;
using orbana::fuzz::carve_text;
using orbana::events::ClientMessage;
using orbana::events::decode_client_message;

namespace {

std::optional<ClientMessage> model(std::string_view text) {
  const auto doc = orbana::parse_json(text);
  if (!doc) return std::nullopt;
  if (doc->is_null()) return ClientMessage{};
  if (!doc->is_object()) return std::nullopt;
  ClientMessage m;
  for (auto [key, out] : {std::pair{"type", &m.type}, std::pair{"threadId", &m.thread_id},
                          std::pair{"invocationId", &m.invocation_id}}) {
    const auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return m;
}

bool same(const std::optional<ClientMessage>& a, const std::optional<ClientMessage>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->type == b->type && a->thread_id == b->thread_id && a->invocation_id == b->invocation_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orbana::fuzz::as_text(data, size);
  FUZZ_CHECK(same(decode_client_message(text), model(text)));

  Input in(text);
  const ClientMessage want{carve_text(in, 24), carve_text(in, 24), carve_text(in, 24)};
  Json j = {{"extra", carve_text(in, 24)}, {"invocationId", want.invocation_id}, {"type", want.type},
            {"nested", {{"type", 1}}}, {"threadId", want.thread_id}};
  FUZZ_CHECK(same(decode_client_message(orbana::dump_json(j)), want));
  return 0;
}
