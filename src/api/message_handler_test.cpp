/*
 * Runs the thread message and waiting-message routes on a test server and checks statuses, JSON
 * and, for the two pages, the exact bytes. The cases put rows straight into the repositories or
 * post them, then read them back over HTTP. The fixture's thread and test clock are shared by the
 * helpers and the cases: messages are laid down in time order, and the expected pages follow from
 * that order. The one case that starts an agent scripts its reply before the post.
 */
#include "api/message_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/test_routes.h"

namespace orbana::api {
namespace {

using agent::testing::emit;
using testing::RoutesTest;

class MessageRoutes : public RoutesTest {
 protected:
  // Messages "m0".."m<n-1>", one millisecond apart; gives their ids.
  std::vector<std::string> add_messages(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      model::Message m;
      m.thread_id = thread_id_;
      m.role = model::MessageRole::User;
      m.content = "m" + std::to_string(i);
      m.message_type = "text";
      EXPECT_TRUE(messages_->create(ctx(), m));
      ids.push_back(m.id.to_string());
      // The message is given no time here, so the clock moves between creates; messages made at
      // one instant would leave the order that the page cases count on unsettled.
      clock_.advance(std::chrono::milliseconds(1));
    }
    return ids;
  }

  static std::vector<std::string> contents(const Json& page) {
    std::vector<std::string> out;
    for (const auto& m : page["messages"]) out.push_back(m["content"]);
    return out;
  }

  std::string path(std::string_view suffix = "") const {
    return "/messages/thread/" + thread_id_.to_string() + std::string(suffix);
  }
};

TEST_P(MessageRoutes, LatestPageSaysWhetherOlderMessagesExist) {
  EXPECT_EQ(call("GET", path(), 200), Json::parse(R"({"messages":[],"total":0,"hasMore":false})"));
  add_messages(3);
  Json j = call("GET", path(), 200);
  EXPECT_EQ(contents(j), (std::vector<std::string>{"m0", "m1", "m2"}));
  EXPECT_EQ(j["total"], 3);
  EXPECT_EQ(j["hasMore"], false);

  add_messages(22);  // 25 in all
  // A missing, unreadable, zero or negative limit falls back to the default page of ten, so all
  // five queries must give the same page. The 25 rows are m0 to m2 followed by a second m0 to m21,
  // and the last ten run from m12 to m21.
  for (const char* limit : {"", "?limit=10", "?limit=abc", "?limit=0", "?limit=-3"}) {
    j = call("GET", path(limit), 200);
    const auto got = contents(j);
    ASSERT_EQ(got.size(), 10u) << limit;
    EXPECT_EQ(got.front(), "m12") << limit;  // the newest ten (of the second batch), oldest first
    EXPECT_EQ(got.back(), "m21") << limit;
    EXPECT_EQ(j["total"], 25) << limit;
    EXPECT_EQ(j["hasMore"], true) << limit;
  }
  EXPECT_EQ(call("GET", path("?limit=25"), 200)["hasMore"], false);
  EXPECT_EQ(call("GET", "/messages/thread/nope", 400), error("invalid thread id"));
}

TEST_P(MessageRoutes, HistoryPagesBackFromTheCursor) {
  const auto ids = add_messages(14);
  // m3..m12 fill a page of ten: there may be more.
  Json j = call("GET", path("/history?cursor=" + ids[13]), 200);
  EXPECT_EQ(contents(j).size(), 10u);
  EXPECT_EQ(contents(j).front(), "m3");
  EXPECT_EQ(j["hasMore"], true);
  // Three messages lie before m3; 3 is less than the limit of 5, so the page is short and hasMore
  // is false. The cursor's own message is not part of the page.
  j = call("GET", path("/history?limit=5&cursor=" + ids[3]), 200);
  EXPECT_EQ(contents(j), (std::vector<std::string>{"m0", "m1", "m2"}));
  EXPECT_EQ(j["hasMore"], false);
  for (const char* limit : {"", "0", "x"}) {
    EXPECT_EQ(call("GET", path("/history?limit=" + std::string(limit) + "&cursor=" + ids[0]), 200),
              Json::parse(R"({"messages":[],"hasMore":false})"))
        << limit;
  }

  EXPECT_EQ(call("GET", path("/history"), 400), error("cursor is required"));
  EXPECT_EQ(call("GET", path("/history?cursor="), 400), error("cursor is required"));
  EXPECT_EQ(call("GET", "/messages/thread/nope/history", 400), error("invalid thread id"));
  // A well-formed id that names no message is a service error, answered 500; only the fixed start
  // of the text is compared, since the id is random.
  const Json unknown = call("GET", path("/history?cursor=" + Uuid::random().to_string()), 500);
  EXPECT_EQ(unknown["error"].get<std::string>().rfind("cursor message not found: ", 0), 0u) << unknown;
}

// Both pages are written as text rather than through a document: the
// bytes must be the document's, stored blocks in any form included.
TEST_P(MessageRoutes, PagesAreTheBytesOfTheirDocuments) {
  add_messages(2);
  // Compact blocks, blocks with loose spacing and the number 1.50, and text that is not JSON at
  // all: a page writer that treats them differently from the document would differ in bytes here.
  for (const char* blocks : {R"([{"id":"b1","type":"text","content":"<b>\"x\"</b>","timestamp":1}])",
                             R"([ {"id" : "b2", "n": 1.50} ])", "not json"}) {
    model::Message m;
    m.thread_id = thread_id_;
    m.role = model::MessageRole::Agent;
    m.agent_id = "developer";
    m.content = "reply with \"quotes\" & <tags>";
    m.content_blocks = blocks;
    m.metadata = R"({"durationMs":5})";
    m.message_type = "text";
    ASSERT_TRUE(messages_->create(ctx(), m));
    clock_.advance(std::chrono::milliseconds(1));
  }
  auto page = messages_->find_by_thread_id(ctx(), thread_id_, 10);
  ASSERT_TRUE(page);
  // Two plain messages and three replies make 5, under the default limit, so the page holds them
  // all. The raw body is compared because parsing it would hide differences in spacing.
  const Json latest{{"messages", to_json_array(*page)}, {"total", 5}, {"hasMore", false}};
  EXPECT_EQ(server_->call("GET", "/api/v1" + path()).body, dump_json(latest));

  const std::string newest = page->back().id.to_string();
  // The newest message is the cursor and not part of its own history page, so it leaves the
  // expected list; its id has to be taken first.
  page->pop_back();
  const Json history{{"messages", to_json_array(*page)}, {"hasMore", false}};
  EXPECT_EQ(server_->call("GET", "/api/v1" + path("/history?cursor=" + newest)).body, dump_json(history));
}

TEST_P(MessageRoutes, PostStoresThePersonsMessageAndStartsTheAgentInTheBackground) {
  EXPECT_EQ(call("POST", path(), 400, Json{{"content", ""}})["error"],
            "Key: 'CreateMessageRequest.Content' Error:Field validation for 'Content' failed on the 'required' tag");
  EXPECT_EQ(call("POST", "/messages/thread/nope", 400, Json{{"content", "x"}}), error("invalid thread id"));

  // Told to skip the agent: stored, nothing started.
  Json j = call("POST", path(), 201, Json{{"content", "note to self"}, {"skipAgentTrigger", true}});
  EXPECT_EQ(j["role"], "user");
  EXPECT_EQ(j["agentId"], "anonymous");

  // The reply is scripted before the post, since the agent runs in the background and may ask for
  // it before the post is answered.
  script_->push({emit(agent::ChunkKind::Text, "on it")});
  http::Headers h;
  h.add("X-User-ID", "alice");
  j = call("POST", path(), 201, R"({"content":"build it"})", h);
  EXPECT_EQ(j["agentId"], "alice");
  EXPECT_EQ(j["content"], "build it");
  ASSERT_TRUE(agent::testing::eventually([&] { return agent_messages().size() == 1; }));
  EXPECT_EQ(agent_messages()[0].content, "on it");
  // Only the second message reached an agent.
  ASSERT_EQ(script_->seen().size(), 1u);
  EXPECT_EQ(script_->seen()[0].input, "build it");
  EXPECT_EQ(call("GET", path(), 200)["total"], 3);
}

// The waiting list gives each text's head, as the waiting_messages event
// does; one message gives its whole text; the count gives none. A message
// that no longer waits, or waits in another thread, is not found.
TEST_P(MessageRoutes, WaitingTextsAreReadWholeOnlyOneAtATime) {
  std::string long_text;
  // 300 characters make 900 bytes, so a head cut by bytes and one cut by characters come out
  // different: 200 characters are 600 bytes, while "bytes" still gives the whole 900.
  for (int i = 0; i < 300; ++i) long_text += "长";  // 3 bytes a character
  std::vector<std::string> ids;
  for (const std::string& text : {long_text, std::string("short")}) {
    model::WaitingMessage w;
    w.id = Uuid::random();
    w.thread_id = thread_id_;
    w.author = "alice";
    w.content = text;
    ASSERT_TRUE(waiting_->add(ctx(), w, {.count = 20, .bytes = 1 << 20}));
    ids.push_back(w.id.to_string());
  }

  const Json list = call("GET", path("/waiting"), 200)["messages"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["content"], long_text.substr(0, 200 * 3)) << "a head of 200 characters";
  EXPECT_EQ(list[0]["bytes"], 900);
  EXPECT_EQ(list[0]["authorId"], "alice");
  EXPECT_EQ(list[1]["content"], "short");

  EXPECT_EQ(call("GET", path("/waiting/count"), 200), Json::parse(R"({"count":2})"));
  const Json whole = call("GET", path("/waiting/" + ids[0]), 200);
  EXPECT_EQ(whole["content"], long_text);
  EXPECT_EQ(whole["id"], ids[0]);

  // A message is looked up by thread and id together, so a waiting message is not found under
  // another thread; the count for that thread is a plain 0 with 200, not a 404.
  const std::string other = "/messages/thread/" + Uuid::random().to_string();
  EXPECT_EQ(call("GET", other + "/waiting/" + ids[0], 404), error("该消息不在等待中（已开始处理或已撤回）"));
  EXPECT_EQ(call("GET", other + "/waiting/count", 200), Json::parse(R"({"count":0})"));
  EXPECT_EQ(call("GET", path("/waiting/nope"), 400), error("invalid message id"));
  EXPECT_EQ(call("GET", "/messages/thread/nope/waiting/count", 400), error("invalid thread id"));
  call("DELETE", path("/waiting/" + ids[0]), 200);
  EXPECT_EQ(call("GET", path("/waiting/" + ids[0]), 404), error("该消息不在等待中（已开始处理或已撤回）"));
  EXPECT_EQ(call("GET", path("/waiting/count"), 200), Json::parse(R"({"count":1})"));
}

ORBANA_ENGINE_TEST_SUITE(MessageRoutes);

}  // namespace
}  // namespace orbana::api
