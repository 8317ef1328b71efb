/*
 * Tests the transport without a child process: a fake agent records the lines written, and the
 * test thread acts as the loop by calling feed() and end() itself. Callback requests are therefore
 * settled on the test thread, inside those calls. Blocking requests run in std::async once feed()
 * has been called, and the test waits until their line has been recorded before it answers or ends
 * them. The last test checks raw_member alone, on a table of texts.
 */
#include "service/agent/plugins/open_code/acp_transport.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orbana::agent::open_code {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The agent's side of a transport: what the transport writes is kept in
// `heard`; the test plays the loop by feeding the agent's lines.
struct Agent {
  // Needed because send_request() in std::async writes from another thread while the test polls
  // count().
  std::mutex mu;
  std::vector<std::string> heard;
  bool input_open = true;

  // The returned writer keeps a pointer to this Agent, so the tests declare the agent before the
  // transport. It takes the newline off, which lets expectations compare bare JSON, and returning
  // false plays a closed input.
  AcpTransport::LineWriter writer() {
    return [this](std::string line) {
      std::lock_guard lock(mu);
      if (!input_open) return false;
      EXPECT_EQ(line.back(), '\n');
      line.pop_back();
      heard.push_back(std::move(line));
      return true;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return heard.size();
  }
  std::string last() {
    std::lock_guard lock(mu);
    return heard.empty() ? "" : heard.back();
  }
};

// Collects what a request's handler was given.
struct Outcomes {
  // Its size shows how often the handler ran, which is how the tests catch a request settled twice
  // or not at all. It has no lock because feed() and end() call the handler on the test's own
  // thread.
  std::vector<AcpResponse> got;
  std::function<void(AcpResponse)> handler() {
    return [this](AcpResponse r) { got.push_back(std::move(r)); };
  }
};

// Polls every millisecond for up to five seconds, then checks once more, so that a condition met
// during the last sleep still counts.
bool eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(AcpTransport, NumbersRequestsAndGivesRawResultsOrRpcErrors) {
  Agent agent;
  AcpTransport t(agent.writer());
  Outcomes first, second, third;
  ASSERT_TRUE(t.request("initialize", Json{{"protocolVersion", 2025}}, first.handler()));
  ASSERT_TRUE(t.request("session/new", std::nullopt, second.handler()));
  ASSERT_TRUE(t.request("x", std::nullopt, third.handler()));
  // The exact text also fixes the member order, and shows that params is left out, not written as
  // null, when none is given.
  EXPECT_THAT(agent.heard, ElementsAre(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":2025}})",
                                       R"({"jsonrpc":"2.0","id":2,"method":"session/new"})",
                                       R"({"jsonrpc":"2.0","id":3,"method":"x"})"));

  // Request 2 is answered before request 1, so matching must go by id and not by order. The brace
  // inside the text "}" must not end the result early, and its odd spacing must survive.
  t.feed(R"({"jsonrpc":"2.0","id":2,"result": {"b" : [1, "}"], "c":null} })");
  t.feed(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found","data":{"x":1}}})");
  // With neither result nor error this is still an answer and settles the request with empty text.
  // The second answer to id 3 then finds no entry, so the handler has run just once.
  t.feed(R"({"jsonrpc":"2.0","id":3})");
  t.feed(R"({"jsonrpc":"2.0","id":3,"result":"a second answer"})");

  ASSERT_EQ(second.got.size(), 1u);
  ASSERT_TRUE(second.got[0]) << second.got[0].error().message();
  EXPECT_EQ(*second.got[0], R"({"b" : [1, "}"], "c":null})");
  ASSERT_EQ(first.got.size(), 1u);
  ASSERT_FALSE(first.got[0]);
  EXPECT_EQ(first.got[0].error().message(), "ACP RPC error -32601: Method not found");
  // The error's data was an object without errorName, so no name is recorded.
  EXPECT_EQ(t.last_error_name(), "");
  ASSERT_EQ(third.got.size(), 1u);
  ASSERT_TRUE(third.got[0]);
  EXPECT_EQ(*third.got[0], "");

  // An error answer's message is kept whole up to its bound.
  Outcomes long_one;
  ASSERT_TRUE(t.request("session/prompt", std::nullopt, long_one.handler()));
  // Ten bytes over the bound: of 2010 letters the first 2000 are kept and "…" is added.
  const std::string words(kErrorMessageBytes + 10, 'w');
  t.feed(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":")" + words +
         R"(","data":{"service":"session","errorName":"ContextOverflowError"}}})");
  ASSERT_EQ(long_one.got.size(), 1u);
  ASSERT_FALSE(long_one.got[0]);
  EXPECT_EQ(long_one.got[0].error().message(),
            "ACP RPC error -32603: " + words.substr(0, kErrorMessageBytes) + "…");
  // The kind the agent named for it.
  EXPECT_EQ(t.last_error_name(), "ContextOverflowError");
}

TEST(AcpTransport, CallsGoToTheHandlerAndOddResponsesAreDropped) {
  Agent agent;
  std::vector<AcpCall> calls;
  AcpTransport t(agent.writer(), [&](const AcpCall& c) { calls.push_back(c); });
  Outcomes pending;
  ASSERT_TRUE(t.request("session/prompt", std::nullopt, pending.handler()));

  // The first eight lines must settle nothing. They hold id 0, a text id, an id nobody waits for,
  // a fractional id, an error that is no object, a jsonrpc that is a number, text that is not
  // JSON, and an object with neither id nor method. Several of them name id 1, which is waiting,
  // so a looser check would settle it. The last three carry a method and go to the handler.
  for (const char* line : {R"({"jsonrpc":"2.0","id":0,"result":"zero"})",
                           R"({"jsonrpc":"2.0","id":"1","result":"text id"})",
                           R"({"jsonrpc":"2.0","id":99,"result":"nobody waits"})",
                           R"({"jsonrpc":"2.0","id":1.0,"result":"fraction"})",
                           R"({"jsonrpc":"2.0","id":1,"error":"not an object"})",
                           R"({"jsonrpc":1,"id":1,"result":"odd version"})",
                           "not json",
                           R"({"jsonrpc":"2.0"})",
                           R"({"jsonrpc":"2.0","method":"session/update","params":{"n":1}})",
                           R"({"jsonrpc":"2.0","id":1,"method":"session/request_permission","params":{"n":2}})",
                           R"({"jsonrpc":"2.0","id":null,"method":"note"})"}) {
    t.feed(line);
  }
  EXPECT_TRUE(pending.got.empty());
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "session/update");
  EXPECT_EQ(calls[0].params, Json({{"n", 1}}));
  EXPECT_FALSE(calls[0].id);
  EXPECT_EQ(calls[1].method, "session/request_permission");
  // This call carries the same id as the waiting request. It must reach the handler with its id
  // and leave that request alone, since the two sides number their requests independently.
  ASSERT_TRUE(calls[1].id);
  EXPECT_EQ(*calls[1].id, Json(1));
  EXPECT_EQ(calls[2].method, "note");
  // An id of null counts as no id, which makes the call a notification.
  EXPECT_FALSE(calls[2].id);
  EXPECT_TRUE(calls[2].params.is_null());

  // Shows that the request was still waiting after all those lines and that a proper answer
  // settles it.
  t.feed(R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})");
  ASSERT_EQ(pending.got.size(), 1u);
  EXPECT_EQ(pending.got[0].value(), R"({"stopReason":"end_turn"})");

  // Without a handler, calls are dropped and responses still arrive.
  AcpTransport bare(agent.writer());
  Outcomes r;
  ASSERT_TRUE(bare.request("m", std::nullopt, r.handler()));
  bare.feed(R"({"jsonrpc":"2.0","id":1,"method":"session/update"})");
  bare.feed(R"({"jsonrpc":"2.0","id":1,"result":true})");
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].value(), "true");
}

// The end of the agent's output settles every request still waiting, in
// the words of its cause, and refuses what is sent after it.
TEST(AcpTransport, TheEndFailsWaitingAndLaterRequests) {
  // Cancelled and Deadline causes must read "timed out", other kinds "failed"; the cause's own
  // words follow in both cases.
  struct Row {
    const char* name;
    Error cause;
    std::string want;
  };
  const Row rows[] = {
      {"cancelled", Error(ErrorKind::Cancelled, "context canceled"),
       "ACP request session/prompt timed out: context canceled"},
      {"deadline", Error(ErrorKind::Deadline, "context deadline exceeded"),
       "ACP request session/prompt timed out: context deadline exceeded"},
      {"output ended", Error(ErrorKind::Unavailable, "agent output ended"),
       "ACP request session/prompt failed: agent output ended"},
      {"line too long", Error(ErrorKind::Invalid, "line too long (limit 10485760 bytes)"),
       "ACP request session/prompt failed: line too long (limit 10485760 bytes)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Agent agent;
    AcpTransport t(agent.writer());
    Outcomes async;
    ASSERT_TRUE(t.request("session/prompt", std::nullopt, async.handler()));
    auto waiting = std::async(std::launch::async, [&] { return t.send_request("session/prompt", std::nullopt); });
    // A request is registered before it is written, so two recorded lines mean that end() will
    // find both. The other thread need not be waiting yet, because it checks its slot before it
    // sleeps.
    ASSERT_TRUE(eventually([&] { return agent.count() == 2; }));
    t.end(row.cause);
    // Must change nothing: the messages checked below still carry the first cause.
    t.end(Error(ErrorKind::Internal, "a second end is ignored"));
    ASSERT_EQ(async.got.size(), 1u);
    ASSERT_FALSE(async.got[0]);
    EXPECT_EQ(async.got[0].error().message(), row.want);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.want);

    Outcomes late;
    // After the end the error comes back from the call itself, and the handler is never run.
    // Responses are refused in the same way.
    auto sent = t.request("session/new", std::nullopt, late.handler());
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().message(), StartsWith("ACP write request session/new: "));
    EXPECT_FALSE(t.respond(Json(1), Json()));
    EXPECT_TRUE(late.got.empty());
    EXPECT_EQ(agent.count(), 2u) << "nothing is written after the end";
  }
}

TEST(AcpTransport, AWaitingRequestGetsItsAnswerOrItsOwnTimeout) {
  Agent agent;
  AcpTransport t(agent.writer());
  // Allowed on this thread because nothing has been fed yet, so the transport does not know it as
  // the loop's thread.
  auto own = t.send_request("a", std::nullopt, 20ms);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "ACP request a timed out: no response within 20ms");
  // The timeout removed request 1 from the waiting ones. This first feed() also marks the test
  // thread as the loop's, which is why the next blocking request runs in std::async.
  t.feed(R"({"jsonrpc":"2.0","id":1,"result":"too late"})");  // dropped, nobody waits

  auto waiting = std::async(std::launch::async, [&] { return t.send_request("session/resolve_tool_call", Json{{"k", 1}}); });
  ASSERT_TRUE(eventually([&] { return agent.count() == 2; }));
  // The id is 2 although request 1 timed out: a number is not used again.
  EXPECT_EQ(agent.last(), R"({"jsonrpc":"2.0","id":2,"method":"session/resolve_tool_call","params":{"k":1}})");
  t.feed(R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().value(), R"({"ok":true})");

  // Waiting on the thread that feeds the answers could never end.
  auto on_loop = t.send_request("b", std::nullopt);
  ASSERT_FALSE(on_loop);
  // The count has not moved, so the refusal came before anything was written.
  EXPECT_EQ(agent.count(), 2u);
}

TEST(AcpTransport, ARequestThatCannotBeWrittenIsNotKept) {
  Agent agent;
  agent.input_open = false;
  AcpTransport t(agent.writer());
  Outcomes r;
  auto sent = t.request("initialize", std::nullopt, r.handler());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "ACP write request initialize: agent input closed");
  // A failed write takes the request out of the waiting ones, so end() has nothing to settle and
  // the handler stays silent.
  t.end(Error(ErrorKind::Unavailable, "agent output ended"));
  EXPECT_TRUE(r.got.empty()) << "a request never written is never settled";
}

TEST(AcpTransport, RespondsToTheAgentsRequests) {
  Agent agent;
  AcpTransport t(agent.writer());
  // One text id and one number id, to show that each goes back in the form it was given.
  ASSERT_TRUE(t.respond(Json("x-1"), Json{{"ok", true}}));
  ASSERT_TRUE(t.respond_error(Json(7), -32601, "Method not found"));
  ASSERT_TRUE(t.send_notification("session/resolve_permission", Json{{"allow", "allow_always"}}));
  EXPECT_THAT(agent.heard,
              ElementsAre(R"({"jsonrpc":"2.0","id":"x-1","result":{"ok":true}})",
                          R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})",
                          R"({"jsonrpc":"2.0","method":"session/resolve_permission","params":{"allow":"allow_always"}})"));
}

TEST(RawMember, FindsTheValueTextAsWritten) {
  struct Row {
    const char* text;
    const char* key;
    std::optional<std::string> want;
  };
  // The rows cover brackets inside text and nested values, spaces around each part, a key written
  // with an escape, a repeated key where the last one wins, a key that appears only inside a text
  // value, a null value, and a text that is no object. In the second row the value ends at the
  // space before the brace, which gives 12.50 with its zero kept. A null value is found, as the
  // text null, and so differs from a missing key.
  const Row rows[] = {
      {R"({"result":{"a":"}]","b":[{}]},"id":1})", "result", R"({"a":"}]","b":[{}]})"},
      {R"( { "id" : 1 , "result" :  12.50 } )", "result", "12.50"},
      {R"({"res\u0075lt":"escaped key"})", "result", R"("escaped key")"},
      {R"({"result":1,"result":[2]})", "result", "[2]"},
      {R"({"x":"\"result\":1"})", "result", std::nullopt},
      {R"({"result":null})", "result", "null"},
      {R"([1])", "result", std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = raw_member(row.text, row.key);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, row.want) << row.text;
  }
}

}  // namespace
}  // namespace orbana::agent::open_code
