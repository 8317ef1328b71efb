/*
 * Answers each webhook post at once and passes message events on to the bridge through the task
 * pool. handle_webhook parses the body once, tries it as a URL verification, then as an event
 * envelope, and ends in the plain ok wherever a check fails. TextRecord reads the JSON strictly,
 * so the two read_ functions give either a complete struct or nothing. The header token is checked
 * before the event id is looked up, so a post with a wrong token cannot use up a real event's id.
 */
#include "api/feishu_webhook_handler.h"

#include <optional>
#include <utility>

#include "api/api_common.h"
#include "base/executor.h"
#include "base/json.h"

namespace orbana::api {

namespace {

constexpr std::string_view kMessageReceived = "im.message.receive_v1";
constexpr std::string_view kPlatform = "feishu";

// A JSON object read as a record of text members: absent or null members
// read as empty; a member of another type, or a value that is not an
// object (null reads as an empty record), fails the whole record.
class TextRecord {
 public:
  static std::optional<TextRecord> of(const Json& j) {
    if (j.is_null()) return TextRecord(Json::object());
    if (!j.is_object()) return std::nullopt;
    return TextRecord(j);
  }

  // False means a member of the wrong type. An absent or null member returns true and leaves `out`
  // untouched, so callers pass in fresh, empty strings.
  bool text(std::string_view key, std::string& out) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  }
  // An absent member gives an empty record, so a chain such as sender, then sender_id, can be
  // followed without checks for presence and ends in empty texts.
  std::optional<TextRecord> record(std::string_view key) const {
    auto it = j_.find(key);
    if (it == j_.end()) return TextRecord(Json::object());
    return of(*it);
  }
  // The pointer aims into this record's own copy of the JSON and is valid only while the record
  // lives. A member holding JSON null still gives a non-null pointer.
  const Json* member(std::string_view key) const {
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }

 private:
  explicit TextRecord(Json j) : j_(std::move(j)) {}
  Json j_;
};

struct Verification {
  std::string challenge, token, type;
};

std::optional<Verification> read_verification(const Json& body) {
  auto r = TextRecord::of(body);
  Verification v;
  if (!r || !r->text("challenge", v.challenge) || !r->text("token", v.token) || !r->text("type", v.type)) {
    return std::nullopt;
  }
  return v;
}

struct MessageEvent {
  std::string open_id, user_id;
  std::string message_id, chat_id, chat_type, message_type, content;
};

std::optional<MessageEvent> read_message_event(const Json& event) {
  auto r = TextRecord::of(event);
  if (!r) return std::nullopt;
  auto sender = r->record("sender");
  auto message = r->record("message");
  if (!sender || !message) return std::nullopt;
  auto sender_id = sender->record("sender_id");
  if (!sender_id) return std::nullopt;
  MessageEvent m;
  // Read only to check its type: a union_id that is not text fails the event, and the value itself
  // is dropped.
  std::string union_id;
  if (!sender_id->text("open_id", m.open_id) || !sender_id->text("user_id", m.user_id) ||
      !sender_id->text("union_id", union_id) || !message->text("message_id", m.message_id) ||
      !message->text("chat_id", m.chat_id) || !message->text("chat_type", m.chat_type) ||
      !message->text("message_type", m.message_type) || !message->text("content", m.content)) {
    return std::nullopt;
  }
  return m;
}

void reply_status_ok(http::RequestContext& ctx) { reply_ok(ctx, Json{{"status", "ok"}}); }

}  // namespace

std::string parse_text_content(std::string_view content) {
  auto j = parse_json(content);
  if (!j || !j->is_object()) return {};
  auto it = j->find("text");
  if (it == j->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void FeishuWebhookHandler::register_routes(http::RouteGroup& api) {
  auto g = api.group("/feishu");
  g.post("/webhook", [this](http::RequestContext& c) { handle_webhook(c); });
}

bool FeishuWebhookHandler::token_matches(std::string_view token) const {
  // An empty configured token matches nothing, not even an empty one in the request. Equal sizes
  // also keep the loop's index inside both texts.
  if (verify_token_.empty() || token.size() != verify_token_.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Differing bits pile up and are never cleared: 'a' ^ 'c' gives 2, and equal bytes after it
    // add 0, so the result stays nonzero without leaving the loop early.
    diff |= static_cast<unsigned char>(token[i] ^ verify_token_[i]);
  }
  return diff == 0;
}

void FeishuWebhookHandler::handle_webhook(http::RequestContext& ctx) {
  const std::string_view raw = ctx.request().body;
  // The limit is inclusive: a body of exactly kMaxBody bytes is still parsed.
  if (raw.size() > kMaxBody) return reply_status_ok(ctx);
  auto body = parse_json(raw);
  if (!body) return reply_status_ok(ctx);

  // A body that fails any of these checks is not refused yet; it goes on to be read as an event,
  // where the header's token decides.
  if (auto v = read_verification(*body); v && v->type == "url_verification" && token_matches(v->token)) {
    return reply_ok(ctx, Json{{"challenge", v->challenge}, {"token", v->token}, {"type", v->type}});
  }

  auto envelope = TextRecord::of(*body);
  if (!envelope) return reply_status_ok(ctx);
  auto header = envelope->record("header");
  std::string event_id, event_type, token;
  if (!header || !header->text("event_id", event_id) || !header->text("event_type", event_type) ||
      !header->text("token", token) || !token_matches(token)) {
    return reply_status_ok(ctx);
  }
  const Json* event = envelope->member("event");
  // first_sighting stands last so that it runs only for a message event that carries an event
  // member; a post of another type leaves the id unrecorded.
  if (event_type == kMessageReceived && event != nullptr && seen_events_.first_sighting(event_id)) {
    if (auto m = read_message_event(*event)) {
      // open_id wins, user_id fills in when it is empty, and the result is empty when both are.
      std::string user_id = !m->open_id.empty() ? m->open_id : m->user_id;
      std::string text = parse_text_content(m->content);
      // The platform's request returns now; the run must not end with it.
      pool_.submit([&bridge = bridge_, m = std::move(*m), user_id = std::move(user_id),
                    text = std::move(text)] {
        // The empty argument is the user name, which is not read from the event.
        ignore_error(bridge.handle_inbound_message(background(), kPlatform, m.chat_id, m.chat_type, user_id, "",
                                                   m.message_id, text),
                     "the platform has had its answer, and this road reports no outcome");
      });
    }
  }
  reply_status_ok(ctx);
}

}  // namespace orbana::api
