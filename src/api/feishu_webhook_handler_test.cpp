/*
 * Posts bodies to a running test server and compares what reaches a recording bridge. A
 * WebhookTest case calls start() with the token to configure, posts, and then calls handed_off(),
 * which shuts the pool down so that the tasks have run before their results are counted. The
 * answer alone proves little, since dropped and accepted events both get the same ok; the bridge's
 * list tells them apart. The last test calls parse_text_content directly, without a server.
 */
#include "api/feishu_webhook_handler.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/executor.h"
#include "base/json.h"
#include "base/test_wait.h"
#include "http/test_http.h"

namespace orbana::api {
namespace {

using orbana::testing_support::eventually;

// One call to the bridge, copied into owned strings because the views need not outlive the call.
// The defaulted equality lets whole lists be compared.
struct Inbound {
  std::string platform, chat_id, chat_type, user_id, user_name, message_id, text;
  bool operator==(const Inbound&) const = default;
};

// Keeps the arguments of each call. The fixture's pool has two threads, so calls can overlap, and
// the mutex guards both the list and the flag.
class RecordingBridge final : public im::InboundMessageHandler {
 public:
  Status handle_inbound_message(const ContextPtr& ctx, std::string_view platform, std::string_view chat_id,
                                std::string_view chat_type, std::string_view user_id, std::string_view user_name,
                                std::string_view message_id, std::string_view text) override {
    std::lock_guard l(mu);
    // Once one context was found done the flag stays set; a later live context does not clear it.
    cancelled = cancelled || ctx->done();
    seen.push_back({std::string(platform), std::string(chat_id), std::string(chat_type), std::string(user_id),
                    std::string(user_name), std::string(message_id), std::string(text)});
    // Fails on purpose, to show that the bridge's outcome does not change the answer to the post.
    return fail("the outcome is not reported");
  }
  std::vector<Inbound> taken() {
    std::lock_guard l(mu);
    // Leaves the list empty, so another call returns only what has arrived since.
    return std::exchange(seen, {});
  }
  std::mutex mu;
  std::vector<Inbound> seen;
  bool cancelled = false;
};

class WebhookTest : public ::testing::Test {
 protected:
  void start(std::string token) {
    // The fixture keeps the handler because the route captures its address. Routes are registered
    // before the server starts.
    handler_ = std::make_unique<FeishuWebhookHandler>(bridge_, std::move(token), pool_);
    auto api = server_.router().group("/api/v1");
    handler_->register_routes(api);
    server_.start();
  }
  // Every answer is 200 with a JSON object.
  Json post(const std::string& body) {
    auto r = server_.call("POST", "/api/v1/feishu/webhook", body);
    EXPECT_EQ(r.status, 200) << body.substr(0, 200);
    auto j = parse_json(r.body);
    EXPECT_TRUE(j) << r.body;
    // An answer that is not JSON becomes a null value, so the caller's comparison with an object
    // fails too.
    return j ? *j : Json();
  }
  // Hand-offs run on the pool; an event that makes none leaves nothing
  // behind once the pool has drained.
  std::vector<Inbound> handed_off() {
    // Call this after the last post: later events would go to a pool that is already shut down.
    pool_.shutdown();
    return bridge_.taken();
  }
  // Each a new event unless `event_id` names one.
  std::string message_event(const std::string& token, const Json& content, Json sender_id,
                            std::string event_id = {}) {
    // Gives e1, e2 and so on, so that events without a named id are not taken for repeats of each
    // other.
    if (event_id.empty()) event_id = "e" + std::to_string(++events_);
    // The platform's content member is a text that itself holds JSON. An object is therefore
    // dumped to text first, while a string such as "not json" goes in as it is.
    return dump_json(Json{
        {"schema", "2.0"},
        {"header", {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}, {"token", token}}},
        {"event",
         {{"sender", {{"sender_id", std::move(sender_id)}}},
          {"message",
           {{"message_id", "m1"},
            {"chat_id", "oc1"},
            {"chat_type", "group"},
            {"message_type", "text"},
            {"content", content.is_string() ? content.get<std::string>() : dump_json(content)}}}}},
    });
  }

  // bridge_ and pool_ are declared before server_ and so destroyed after it, which keeps the
  // handler's rule that both outlive the router.
  RecordingBridge bridge_;
  TaskPool pool_{2, "webhook"};
  http::testing::TestServer server_;
  std::unique_ptr<FeishuWebhookHandler> handler_;
  int events_ = 0;
};

const Json kOk = Json{{"status", "ok"}};

TEST_F(WebhookTest, UrlVerificationEchoesOnlyForTheConfiguredToken) {
  start("tok-1");
  const auto verify = [](const std::string& token) {
    return dump_json(Json{{"type", "url_verification"}, {"token", token}, {"challenge", "x"}});
  };
  EXPECT_EQ(post(verify("tok-1")), (Json{{"challenge", "x"}, {"token", "tok-1"}, {"type", "url_verification"}}));
  // The near misses differ in the last character, by one character less, by one more, and by being
  // empty.
  for (const std::string other : {"tok-2", "tok-", "tok-10", ""}) EXPECT_EQ(post(verify(other)), kOk) << other;
  EXPECT_TRUE(handed_off().empty());
}

TEST_F(WebhookTest, WithoutATokenEverythingIsDropped) {
  start("");
  // Both tokens are empty and so equal as texts, yet this must not count as a match.
  EXPECT_EQ(post(dump_json(Json{{"type", "url_verification"}, {"token", ""}, {"challenge", "x"}})), kOk);
  EXPECT_EQ(post(message_event("", Json{{"text", "hello"}}, Json{{"open_id", "ou1"}})), kOk);
  EXPECT_TRUE(handed_off().empty());
}

TEST_F(WebhookTest, TextMessagesReachTheBridgeAfterTheAnswer) {
  start("tok-1");
  EXPECT_EQ(post(message_event("tok-1", Json{{"text", "hello \"world\"\n"}}, Json{{"open_id", "ou1"}, {"user_id", "u1"}})),
            kOk);
  // Content that is not JSON gives an empty text but does not stop the hand-off. The empty open_id
  // lets u2 take its place.
  EXPECT_EQ(post(message_event("tok-1", Json("not json"), Json{{"open_id", ""}, {"user_id", "u2"}})), kOk);
  // With no sender ids at all the event is still handed on, with an empty user id.
  EXPECT_EQ(post(message_event("tok-1", Json{{"text", "x"}}, Json::object())), kOk);
  // Dropped: a wrong token, another event type, a body that is no record.
  EXPECT_EQ(post(message_event("tok-2", Json{{"text", "spoof"}}, Json{{"open_id", "ou1"}})), kOk);
  EXPECT_EQ(post(dump_json(Json{{"header", {{"event_type", "im.chat.updated_v1"}, {"token", "tok-1"}}},
                                {"event", Json::object()}})),
            kOk);
  EXPECT_EQ(post("[1,2"), kOk);
  EXPECT_EQ(post("[1,2]"), kOk);
  // Type and token are right here; the event is dropped because message is a string where a record
  // is needed.
  EXPECT_EQ(post(dump_json(Json{{"header", {{"event_type", "im.message.receive_v1"}, {"token", "tok-1"}}},
                                {"event", {{"message", "not a record"}}}})),
            kOk);

  auto seen = handed_off();
  // Two pool threads may record in any order, so the list is sorted by text, which differs in all
  // three: empty, then "hello", then "x".
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.text < b.text; });
  EXPECT_EQ(seen, (std::vector<Inbound>{
                      {"feishu", "oc1", "group", "u2", "", "m1", ""},
                      {"feishu", "oc1", "group", "ou1", "", "m1", "hello \"world\"\n"},
                      {"feishu", "oc1", "group", "", "", "m1", "x"},
                  }));
  EXPECT_FALSE(bridge_.cancelled);  // the hand-off's context outlives the request
}

// The platform posts an event again when our answer is late; a spoofed
// post (wrong token) does not make the real one count as a repeat.
TEST_F(WebhookTest, AnEventPostedAgainIsHandedOnOnce) {
  start("tok-1");
  const Json text{{"text", "hello"}};
  const Json sender{{"open_id", "ou1"}};
  EXPECT_EQ(post(message_event("tok-2", text, sender, "ev-1")), kOk);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post(message_event("tok-1", text, sender, "ev-1")), kOk);
  EXPECT_EQ(post(message_event("tok-1", text, sender, "ev-2")), kOk);
  // Of five posts, the one with the wrong token and two of the three repeats are dropped, which
  // leaves one for ev-1 and one for ev-2.
  EXPECT_EQ(handed_off().size(), 2u);
}

TEST_F(WebhookTest, OversizedBodyIsNotRead) {
  start("tok-1");
  // The text alone is kMaxBody long, so the envelope around it takes the body over the limit.
  // Token and event are valid, which leaves size as the only ground for dropping it.
  std::string big = message_event("tok-1", Json{{"text", std::string(FeishuWebhookHandler::kMaxBody, 'a')}},
                                  Json{{"open_id", "ou1"}});
  EXPECT_EQ(post(big), kOk);
  EXPECT_TRUE(handed_off().empty());
}

TEST(ParseTextContent, ReadsTheTextMemberOfAnObject) {
  EXPECT_EQ(parse_text_content(R"({"text":"hi"})"), "hi");
  // In order: a text of the wrong type, two JSON values that are not objects, empty input, cut-off
  // JSON, and an object without the member.
  for (const char* other : {R"({"text":1})", "[]", "\"hi\"", "", "{", R"({"image_key":"k"})"}) {
    EXPECT_EQ(parse_text_content(other), "") << other;
  }
}

}  // namespace
}  // namespace orbana::api
