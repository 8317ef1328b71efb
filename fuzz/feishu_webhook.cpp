// The IM webhook's bodies. Every answer is 200 with {"status":"ok"} or,
// for a URL verification carrying the configured token, the echo of its
// challenge; a message reaches the bridge only when the header token is
// the configured one, and then exactly as a plain reading of the body
// names it (the sender's open_id, else user_id; the text member of the
// content's JSON). An event written from carved texts reaches the bridge
// with those texts.

#include <condition_variable>
#include <mutex>

#include "api/feishu_webhook_handler.h"
#include "base/executor.h"
#include "fuzz_support.h"

using orbana::Json;
using orbana::fuzz::Input;
using orbana::fuzz::carve_text;
namespace im = orbana::im;

namespace {

constexpr std::string_view kToken = "verify-token-1";

struct Message {
  std::string chat_id, chat_type, user_id, message_id, text;
  bool operator==(const Message&) const = default;
};

class Recorder final : public im::InboundMessageHandler {
 public:
  orbana::Status handle_inbound_message(const orbana::ContextPtr&, std::string_view platform, std::string_view chat_id,
                                        std::string_view chat_type, std::string_view user_id,
                                        std::string_view user_name, std::string_view message_id,
                                        std::string_view text) override {
    FUZZ_CHECK(platform == "feishu" && user_name.empty());
    std::lock_guard lk(mu);
    got.push_back({std::string(chat_id), std::string(chat_type), std::string(user_id), std::string(message_id),
                   std::string(text)});
    return {};
  }
  std::mutex mu;
  std::vector<Message> got;
};

struct Fixture {
  Recorder bridge;
  orbana::TaskPool pool{1, "fuzz-webhook"};
  orbana::api::FeishuWebhookHandler handler{bridge, std::string(kToken), pool};
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// Runs the route on the body; the messages it handed to the bridge.
std::pair<Json, std::vector<Message>> post(std::string body) {
  Fixture& f = fixture();
  orbana::http::Request req;
  req.method = "POST";
  req.body = std::move(body);
  orbana::http::RequestContext ctx(std::move(req));
  f.handler.handle_webhook(ctx);
  FUZZ_CHECK(ctx.response().status == 200);
  // The pool has one thread: once this task ran, so did the route's.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  FUZZ_CHECK(f.pool.submit([&] {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }));
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
  std::lock_guard g(f.bridge.mu);
  auto got = std::move(f.bridge.got);
  f.bridge.got.clear();
  auto answer = orbana::parse_json(ctx.response().body);
  FUZZ_CHECK(answer.has_value());
  return {std::move(*answer), std::move(got)};
}

// A member as text: nullopt when of another type; "" when absent or null.
std::optional<std::string> text(const Json& obj, const char* key) {
  if (obj.is_null()) return std::string();
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A member that must be an object or null (absent reads as empty).
std::optional<Json> record(const Json& obj, const char* key) {
  if (obj.is_null()) return Json();
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Json();
  if (!it->is_object()) return std::nullopt;
  return *it;
}

std::optional<Message> model_message(const Json& body) {
  const auto header = record(body, "header");
  if (!header) return std::nullopt;
  const auto type = text(*header, "event_type"), token = text(*header, "token");
  if (!type || !token || *token != kToken || *type != "im.message.receive_v1") return std::nullopt;
  if (!body.contains("event")) return std::nullopt;
  const Json& event = body["event"];
  if (!event.is_null() && !event.is_object()) return std::nullopt;
  const auto sender = record(event, "sender"), message = record(event, "message");
  if (!sender || !message) return std::nullopt;
  const auto sender_id = record(*sender, "sender_id");
  if (!sender_id) return std::nullopt;
  std::optional<std::string> f[8] = {text(*sender_id, "open_id"),    text(*sender_id, "user_id"),
                                     text(*sender_id, "union_id"),   text(*message, "message_id"),
                                     text(*message, "chat_id"),      text(*message, "chat_type"),
                                     text(*message, "message_type"), text(*message, "content")};
  for (const auto& v : f) {
    if (!v) return std::nullopt;
  }
  std::string content_text;
  if (const auto c = orbana::parse_json(*f[7]); c && c->is_object()) content_text = text(*c, "text").value_or("");
  return Message{*f[4], *f[5], f[0]->empty() ? *f[1] : *f[0], *f[3], content_text};
}

void check_body(std::string_view raw) {
  const auto [answer, got] = post(std::string(raw));
  const auto body = orbana::parse_json(raw);
  const Json ok = {{"status", "ok"}};
  if (!body || (!body->is_object() && !body->is_null())) {
    FUZZ_CHECK(answer == ok && got.empty());
    return;
  }
  const auto challenge = text(*body, "challenge"), token = text(*body, "token"), type = text(*body, "type");
  if (challenge && token && type && *type == "url_verification" && *token == kToken) {
    FUZZ_CHECK(answer == Json({{"challenge", *challenge}, {"token", *token}, {"type", *type}}));
    FUZZ_CHECK(got.empty());
    return;
  }
  FUZZ_CHECK(answer == ok);
  const auto want = model_message(*body);
  FUZZ_CHECK(got.size() == (want ? 1u : 0u));
  if (want) FUZZ_CHECK(got[0] == *want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = orbana::fuzz::as_text(data, size);
  check_body(raw);

  Input in(raw);
  const Message want{carve_text(in, 16), carve_text(in, 16), carve_text(in, 16), carve_text(in, 16), carve_text(in, 16)};
  const Json body = {
      {"schema", "2.0"},
      {"header", {{"event_type", "im.message.receive_v1"}, {"token", kToken}}},
      {"event",
       {{"sender", {{"sender_id", {{"open_id", want.user_id}, {"user_id", "u-fallback"}}}}},
        {"message",
         {{"message_id", want.message_id},
          {"chat_id", want.chat_id},
          {"chat_type", want.chat_type},
          {"message_type", "text"},
          {"content", orbana::dump_json(Json{{"text", want.text}})}}}}}};
  const auto [answer, got] = post(orbana::dump_json(body));
  Message expected = want;
  if (expected.user_id.empty()) expected.user_id = "u-fallback";
  FUZZ_CHECK(got.size() == 1 && got[0] == expected);
  return 0;
}
