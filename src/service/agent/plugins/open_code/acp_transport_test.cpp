#include "service/agent/plugins/open_code/acp_transport.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_wait.h"
#include "platform/line_reader.h"

namespace orbana::agent::open_code {
namespace {

// The server ignores SIGPIPE (a peer that goes away is an error on that
// write); the tests run the transport under the same rule.
[[maybe_unused]] const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);


using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The agent's end of a transport: what the transport writes arrives on
// `from_client`, what the test writes with say() is the agent's output.
class AgentSide {
 public:
  AgentSide() {
    auto to_agent = platform::make_pipe();
    auto from_agent = platform::make_pipe();
    if (!to_agent || !from_agent) ADD_FAILURE() << "pipe";
    client_in_ = std::make_shared<platform::PipeWriter>(std::move(to_agent->write));
    from_client_.emplace(std::move(to_agent->read), kMaxAcpLine * 2);
    client_out_ = std::move(from_agent->read);
    agent_out_ = std::move(from_agent->write);
  }

  std::shared_ptr<platform::PipeWriter> client_in() { return client_in_; }
  platform::UniqueFd client_out() { return std::move(client_out_); }

  void say(std::string_view text) { EXPECT_TRUE(try_say(text)); }
  // False when the client stopped reading first (EPIPE, never SIGPIPE).
  bool try_say(std::string_view text) {
    std::string line(text);
    line += '\n';
    const char* p = line.data();
    std::size_t n = line.size();
    while (n > 0) {
      ssize_t w = platform::write_no_sigpipe(agent_out_.get(), p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  // The next message the client wrote, as text.
  std::string heard() {
    auto line = from_client_->next();
    if (!line || !*line) return "<end>";
    return std::string(**line);
  }
  void end_output() { agent_out_.reset(); }

 private:
  std::shared_ptr<platform::PipeWriter> client_in_;
  std::optional<platform::LineReader> from_client_;
  platform::UniqueFd client_out_;
  platform::UniqueFd agent_out_;
};

// The agent of these tests never exits on its own: closing the transport
// ends its output the way killing a real child would.
AcpTransport::Options quick_close(AgentSide& agent) {
  AcpTransport::Options o;
  o.close_wait = 10ms;
  o.on_stuck = [&agent] { agent.end_output(); };
  return o;
}

struct Calls {
  std::mutex mu;
  std::vector<AcpCall> seen;
  AcpCallHandler handler() {
    return [this](const AcpCall& c) {
      std::lock_guard lock(mu);
      seen.push_back(c);
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

TEST(AcpTransport, NumbersRequestsAndGivesRawResultsOrRpcErrors) {
  AgentSide agent;
  AcpTransport t(background(), agent.client_in(), agent.client_out(), {}, quick_close(agent));
  t.start();

  auto first = std::async(std::launch::async, [&] { return t.send_request("initialize", Json{{"protocolVersion", 2025}}); });
  EXPECT_EQ(agent.heard(), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":2025}})");
  auto second = std::async(std::launch::async, [&] { return t.send_request("session/new", std::nullopt); });
  EXPECT_EQ(agent.heard(), R"({"jsonrpc":"2.0","id":2,"method":"session/new"})");
  auto third = std::async(std::launch::async, [&] { return t.send_request("x", std::nullopt); });
  EXPECT_EQ(agent.heard(), R"({"jsonrpc":"2.0","id":3,"method":"x"})");

  agent.say(R"({"jsonrpc":"2.0","id":2,"result": {"b" : [1, "}"], "c":null} })");
  agent.say(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found","data":{"x":1}}})");
  agent.say(R"({"jsonrpc":"2.0","id":3})");

  auto r2 = second.get();
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(*r2, R"({"b" : [1, "}"], "c":null})");
  auto r1 = first.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "ACP RPC error -32601: Method not found");
  auto r3 = third.get();
  ASSERT_TRUE(r3);
  EXPECT_EQ(*r3, "");
}

TEST(AcpTransport, CallsGoToTheHandlerAndOddResponsesAreDropped) {
  AgentSide agent;
  Calls calls;
  AcpTransport t(background(), agent.client_in(), agent.client_out(), calls.handler(), quick_close(agent));
  t.start();
  auto pending = std::async(std::launch::async, [&] { return t.send_request("session/prompt", std::nullopt); });
  EXPECT_THAT(agent.heard(), HasSubstr(R"("id":1)"));

  agent.say(R"({"jsonrpc":"2.0","id":0,"result":"zero"})");
  agent.say(R"({"jsonrpc":"2.0","id":"1","result":"text id"})");
  agent.say(R"({"jsonrpc":"2.0","id":99,"result":"nobody waits"})");
  agent.say(R"({"jsonrpc":"2.0","id":1.0,"result":"fraction"})");
  agent.say(R"({"jsonrpc":"2.0","id":1,"error":"not an object"})");
  agent.say("not json");
  agent.say(R"({"jsonrpc":"2.0"})");
  agent.say(R"({"jsonrpc":"2.0","method":"session/update","params":{"n":1}})");
  agent.say(R"({"jsonrpc":"2.0","id":1,"method":"session/request_permission","params":{"n":2}})");
  agent.say(R"({"jsonrpc":"2.0","id":null,"method":"note"})");
  ASSERT_TRUE(testing_support::eventually([&] { return calls.size() == 3; }));
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);

  agent.say(R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})");
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"stopReason":"end_turn"})");

  std::lock_guard lock(calls.mu);
  EXPECT_EQ(calls.seen[0].method, "session/update");
  EXPECT_EQ(calls.seen[0].params, Json({{"n", 1}}));
  EXPECT_FALSE(calls.seen[0].id);
  EXPECT_EQ(calls.seen[1].method, "session/request_permission");
  ASSERT_TRUE(calls.seen[1].id);
  EXPECT_EQ(*calls.seen[1].id, Json(1));
  EXPECT_EQ(calls.seen[2].method, "note");
  EXPECT_FALSE(calls.seen[2].id);
  EXPECT_TRUE(calls.seen[2].params.is_null());
}

TEST(AcpTransport, WithoutAHandlerCallsAreDroppedAndResponsesStillArrive) {
  AgentSide agent;
  AcpTransport t(background(), agent.client_in(), agent.client_out(), {}, quick_close(agent));
  t.start();
  auto pending = std::async(std::launch::async, [&] { return t.send_request("m", std::nullopt); });
  agent.heard();
  agent.say(R"({"jsonrpc":"2.0","id":1,"method":"session/update"})");
  agent.say(R"({"jsonrpc":"2.0","id":1,"result":true})");
  EXPECT_EQ(pending.get().value(), "true");
}

TEST(AcpTransport, LinesUpToTenMiBWithTheLineFeedAreRead) {
  AgentSide agent;
  AcpTransport t(background(), agent.client_in(), agent.client_out(), {}, quick_close(agent));
  t.start();
  auto make_line = [](int id, std::size_t total_with_lf) {
    std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":")";
    std::string tail = "\"}";
    return head + std::string(total_with_lf - 1 - head.size() - tail.size(), 'x') + tail;
  };

  auto exact = std::async(std::launch::async, [&] { return t.send_request("big", std::nullopt); });
  agent.heard();
  bool said = false;
  std::thread writer([&] { said = agent.try_say(make_line(1, kMaxAcpLine)); });
  auto r = exact.get();
  writer.join();
  EXPECT_TRUE(said);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), kMaxAcpLine - 1 - std::string(R"({"jsonrpc":"2.0","id":1,"result":})").size());

  auto over = std::async(std::launch::async, [&] { return t.send_request("bigger", std::nullopt); });
  agent.heard();
  // The client may stop reading mid-line, so this write may fail.
  std::thread writer2([&] { (void)agent.try_say(make_line(2, kMaxAcpLine + 1)); });
  // The read loop ends at the over-long line; the waiting request with it.
  ASSERT_EQ(over.wait_for(5s), std::future_status::ready);
  writer2.join();
  auto r2 = over.get();
  ASSERT_FALSE(r2);
  EXPECT_THAT(r2.error().message(), StartsWith("ACP request bigger failed: line too long"));
  EXPECT_TRUE(t.read_ended());
}

TEST(AcpTransport, CloseEndsWaitersAndLaterRequestsFailToWrite) {
  AgentSide agent;
  AcpTransport::Options options;
  options.close_wait = 100ms;
  std::atomic<bool> stuck{false};
  options.on_stuck = [&] {
    stuck = true;
    agent.end_output();  // what killing the child's group does
  };
  AcpTransport t(background(), agent.client_in(), agent.client_out(), {}, options);
  t.start();
  auto waiting = std::async(std::launch::async, [&] { return t.send_request("session/prompt", std::nullopt); });
  agent.heard();

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.close());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(stuck);  // the agent kept its output open after its input closed
  EXPECT_EQ(agent.heard(), "<end>");
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ACP request session/prompt timed out: context canceled");

  auto late = t.send_request("session/new", std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message(), StartsWith("ACP write request session/new: "));
  (void)t.close();  // harmless a second time
}

TEST(AcpTransport, CloseGivesUpOnOutputHeldOpenElsewhere) {
  AgentSide agent;
  AcpTransport::Options options;
  options.close_wait = 50ms;
  options.stuck_grace = 50ms;
  AcpTransport t(background(), agent.client_in(), agent.client_out(), {}, options);
  t.start();
  const auto started = std::chrono::steady_clock::now();
  (void)t.close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(AcpTransport, RequestsEndAtTheDeadlineOrTheirOwnTimeout) {
  AgentSide agent;
  auto [ctx, cancel] = with_timeout(background(), 100ms);
  AcpTransport t(ctx, agent.client_in(), agent.client_out(), {}, quick_close(agent));
  t.start();
  auto own = t.send_request("a", std::nullopt, 20ms);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "ACP request a timed out: no response within 20ms");
  auto r = t.send_request("initialize", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ACP request initialize timed out: context deadline exceeded");
}

TEST(AcpTransport, RequestsFailWhenTheAgentsOutputEnds) {
  AgentSide agent;
  AcpTransport t(background(), agent.client_in(), agent.client_out());
  t.start();
  auto waiting = std::async(std::launch::async, [&] { return t.send_request("session/prompt", std::nullopt); });
  agent.heard();
  agent.end_output();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error().message(), "ACP request session/prompt failed: agent output ended");
}

TEST(AcpTransport, RespondsToTheAgentsRequests) {
  AgentSide agent;
  AcpTransport t(background(), agent.client_in(), agent.client_out());
  ASSERT_TRUE(t.respond(Json("x-1"), Json{{"ok", true}}));
  EXPECT_EQ(agent.heard(), R"({"jsonrpc":"2.0","id":"x-1","result":{"ok":true}})");
  ASSERT_TRUE(t.respond_error(Json(7), -32601, "Method not found"));
  EXPECT_EQ(agent.heard(), R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})");
  ASSERT_TRUE(t.send_notification("session/resolve_permission", Json{{"allow", "allow_always"}}));
  EXPECT_EQ(agent.heard(), R"({"jsonrpc":"2.0","method":"session/resolve_permission","params":{"allow":"allow_always"}})");
}

TEST(RawMember, FindsTheValueTextAsWritten) {
  struct Row {
    const char* text;
    const char* key;
    std::optional<std::string> want;
  };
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
