#include "ws/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/executor.h"
#include "base/test_wait.h"
#include "base/time.h"
#include "http/client.h"
#include "http/server.h"
#include "log/logger.h"
#include "log/test_memory_sink.h"
#include "ws/test_ws_client.h"

namespace orbana::ws {
namespace {

using namespace std::chrono_literals;
using orbana::testing_support::eventually;
using testing::WsTestClient;

// Stands in for the engine's run queries: fixed answers per thread, and a
// record of what was asked.
class FakeRunQueries final : public events::RunningAgentsGetter, public events::InvocationRecoverer {
 public:
  std::optional<Json> get_running_agents_for_thread(const Uuid& thread_id) override {
    std::lock_guard lk(mu);
    agent_queries.push_back(thread_id);
    auto it = running_agents.find(thread_id);
    return it == running_agents.end() ? Json() : it->second;  // no agent: null, as the engine answers
  }
  std::vector<events::InvocationRecoveryData> get_recently_completed_invocations(const ContextPtr&, const Uuid& thread_id,
                                                                         int minutes) override {
    std::lock_guard lk(mu);
    recent_queries.emplace_back(thread_id, minutes);
    auto it = recent.find(thread_id);
    return it == recent.end() ? std::vector<events::InvocationRecoveryData>{} : it->second;
  }
  std::vector<events::InvocationRecoveryData> get_running_invocations_with_content_blocks(const ContextPtr&,
                                                                                  const Uuid& thread_id) override {
    std::lock_guard lk(mu);
    auto it = running.find(thread_id);
    return it == running.end() ? std::vector<events::InvocationRecoveryData>{} : it->second;
  }

  std::mutex mu;
  std::map<Uuid, Json> running_agents;
  std::map<Uuid, std::vector<events::InvocationRecoveryData>> recent;
  std::map<Uuid, std::vector<events::InvocationRecoveryData>> running;
  std::vector<Uuid> agent_queries;
  std::vector<std::pair<Uuid, int>> recent_queries;
};

using log::testing::MemorySink;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

events::InvocationRecoveryData record(std::string id, std::string name, std::string status, Json blocks = Json()) {
  return {std::move(id), new_id(), std::move(name), std::move(status), std::move(blocks)};
}

class WsHandlerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->shutdown(1s);
    server_.reset();
    pool_.shutdown();  // runs the close handlers, which unregister from the running hub
    hub_.stop();
    if (hub_thread_.joinable()) hub_thread_.join();
  }

  void start(HandlerOptions options = {}) {
    handler_ = std::make_unique<Handler>(hub_, &fake_, &fake_, *logger_, std::move(options));
    auto api = router_.group("/api/v1");
    handler_->register_routes(api);
    hub_thread_ = std::thread([this] { hub_.run(); });
    http::ServerOptions so;
    so.dispatch = [this](std::function<void()> fn) { return pool_.submit(std::move(fn)); };
    server_ = std::make_unique<http::Server>(router_, so);
    auto st = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(st) << st.error().message();
  }

  std::unique_ptr<WsTestClient> open(std::string_view query, WsTestClient::Options options = {}) {
    return std::make_unique<WsTestClient>(server_->port(), "/api/v1/ws?" + std::string(query), std::move(options));
  }

  // Connects to a thread, takes the connect-time events up to
  // `restore_events` ("connected" first) and waits until the hub's loop has
  // registered the client, which it does apart from those events.
  std::unique_ptr<WsTestClient> join(const std::string& thread_id, int restore_events = 1,
                                     WsTestClient::Options options = {}) {
    const std::size_t before = hub_.get_client_count(thread_id);
    auto c = open("threadId=" + thread_id, std::move(options));
    EXPECT_EQ(c->status(), 101) << c->body();
    for (int i = 0; i < 1 + restore_events; ++i) EXPECT_TRUE(c->next()) << "connect-time event " << i;
    EXPECT_TRUE(eventually([&] { return hub_.get_client_count(thread_id) == before + 1; }));
    return c;
  }

  static Json next_json(WsTestClient& c) {
    auto text = c.next();
    if (!text) {
      ADD_FAILURE() << "no message";
      return Json();
    }
    auto j = parse_json(*text);
    EXPECT_TRUE(j) << *text;
    return j ? *j : Json();
  }

  // A global event as a marker: a client's next message being the marker
  // shows that nothing was queued for it before.
  void expect_next_is_marker(std::vector<WsTestClient*> clients) {
    const std::string tag = "marker-" + std::to_string(++markers_);
    hub_.broadcast_global(events::WSMessage{"marker", "", 1, Json::object({{"tag", tag}})});
    for (auto* c : clients) {
      Json j = next_json(*c);
      EXPECT_EQ(j.value("type", ""), "marker") << j.dump();
      EXPECT_EQ(j["payload"].value("tag", ""), tag) << j.dump();
    }
  }

  std::vector<std::pair<std::string, Json>> logged() {
    std::vector<std::pair<std::string, Json>> out;
    for (auto& e : sink_->entries()) {
      std::string msg = e["msg"].get<std::string>();
      for (const char* k : {"ts", "caller", "msg"}) e.erase(k);  // the level stays, as a field
      out.emplace_back(std::move(msg), std::move(e));
    }
    return out;
  }

  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<log::Logger> logger_ = std::make_shared<log::Logger>(
      log::Level::Debug, std::vector<log::Output>{{sink_, log::Encoding::Json}}, sink_);
  // A bound below the kernel's socket buffers, so the floods below pass it
  // in little time.
  Hub hub_{HubOptions{.client_queue_bytes = std::size_t{1} << 20, .logger = logger_.get()}};
  FakeRunQueries fake_;
  std::unique_ptr<Handler> handler_;
  http::Router router_;
  TaskPool pool_{8, "ws-test"};
  std::unique_ptr<http::Server> server_;
  std::thread hub_thread_;
  int markers_ = 0;
};

TEST_F(WsHandlerTest, ThreadAndGlobalBroadcastsReachTheRightBrowsers) {
  start();
  const std::string t = new_id();
  const std::string u = new_id();

  const auto before = unix_millis(std::chrono::system_clock::now());
  auto a1 = open("threadId=" + t);
  ASSERT_EQ(a1->status(), 101);
  auto connected = a1->next();
  const auto after = unix_millis(std::chrono::system_clock::now());
  ASSERT_TRUE(connected);
  auto ts = (*parse_json(*connected))["timestamp"].get<std::int64_t>();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ(*connected, R"({"type":"connected","threadId":")" + t + R"(","timestamp":)" + std::to_string(ts) +
                            R"(,"payload":{"message":"WebSocket connected successfully"}})");
  Json restore = next_json(*a1);
  EXPECT_EQ(restore["type"], "agent_state_restore");
  EXPECT_EQ(restore["threadId"], t);
  EXPECT_EQ(restore["payload"].dump(), R"({"runningAgents":null})");

  auto a2 = join(t);
  auto b = join(u);
  EXPECT_EQ(hub_.get_client_count(t), 2u);
  EXPECT_EQ(hub_.get_client_count(u), 1u);
  EXPECT_EQ(hub_.get_client_count("no-such-thread"), 0u);

  // Delivery follows the thread id given to the hub, not the envelope's.
  hub_.broadcast_to_thread(t, events::WSMessage{"agent_status", "", 42, Json::object({{"status", "running"}})});
  const std::string want = R"({"type":"agent_status","threadId":"","timestamp":42,"payload":{"status":"running"}})";
  EXPECT_EQ(a1->next(), want);
  EXPECT_EQ(a2->next(), want);

  hub_.broadcast_global(events::WSMessage{"human_task_created", t, 43, Json::object({{"taskId", "h1"}})});
  for (auto* c : {a1.get(), a2.get(), b.get()}) {
    Json j = next_json(*c);  // for b, the thread event never came first
    EXPECT_EQ(j["type"], "human_task_created");
    EXPECT_EQ(j["payload"]["taskId"], "h1");
  }

  // The thread's entry goes with its last browser.
  a1->hang_up();
  EXPECT_TRUE(eventually([&] { return hub_.get_client_count(t) == 1; }));
  hub_.broadcast_to_thread(t, events::WSMessage{"after", t, 44, Json::object()});
  EXPECT_EQ(next_json(*a2)["type"], "after");
  a2->hang_up();
  EXPECT_TRUE(eventually([&] { return hub_.get_client_count(t) == 0; }));
  EXPECT_EQ(hub_.get_client_count(u), 1u);
}

TEST_F(WsHandlerTest, ConnectTimeEventsRestoreRunningAndRecentRuns) {
  const Uuid tid = Uuid::random();
  const std::string t = tid.to_string();
  const std::string inv = new_id();
  fake_.running_agents[tid] = Json::parse(R"([{"invocationId":")" + inv +
                                          R"(","agentId":"a","agentName":"Coder","accumulatedOutput":"half","status":"running"}])");
  fake_.recent[tid] = {record("i1", "coder", "completed"), record("i2", "reviewer", "failed")};
  start();

  auto c = open("threadId=" + t + "&userId=u-7");
  ASSERT_EQ(c->status(), 101);
  EXPECT_EQ(next_json(*c)["type"], "connected");

  Json restore = next_json(*c);
  EXPECT_EQ(restore["type"], "agent_state_restore");
  EXPECT_EQ(restore["payload"]["runningAgents"], fake_.running_agents[tid]);

  auto recovery = c->next();
  ASSERT_TRUE(recovery);
  Json j = *parse_json(*recovery);
  EXPECT_EQ(j["type"], "invocation_recovery");
  EXPECT_EQ(j["threadId"], t);
  const auto& r0 = fake_.recent[tid][0];
  EXPECT_NE(recovery->find(R"("payload":{"recentlyCompleted":[{"invocationId":"i1","agentId":")" + r0.agent_id +
                           R"(","agentName":"coder","status":"completed","contentBlocks":null},)"),
            std::string::npos)
      << *recovery;
  ASSERT_EQ(j["payload"]["recentlyCompleted"].size(), 2u);
  EXPECT_EQ(j["payload"]["recentlyCompleted"][1]["invocationId"], "i2");
  {
    std::lock_guard lk(fake_.mu);
    ASSERT_EQ(fake_.recent_queries.size(), 1u);
    EXPECT_EQ(fake_.recent_queries[0], std::make_pair(tid, 30));
  }

  // A thread with nothing running and nothing recent gets no recovery event.
  const std::string quiet = new_id();
  auto q = open("threadId=" + quiet);
  EXPECT_EQ(next_json(*q)["type"], "connected");
  EXPECT_EQ(next_json(*q)["type"], "agent_state_restore");
  ASSERT_TRUE(eventually([&] { return hub_.get_client_count(quiet) == 1; }));
  expect_next_is_marker({q.get(), c.get()});

  const std::vector<std::pair<std::string, Json>> want = {
      {"WebSocket connection request", Json::object({{"level", "INFO"}, {"threadId", t}, {"userId", "u-7"}})},
      {"WebSocket connected", Json::object({{"level", "INFO"}, {"threadId", t}})},
      {"Sent agent state restore", Json::object({{"level", "INFO"}, {"threadId", t}})},
      {"Sent recently completed invocations", Json::object({{"level", "INFO"}, {"threadId", t}, {"count", 2}})},
  };
  auto got = logged();
  ASSERT_GE(got.size(), want.size());
  got.resize(want.size());
  EXPECT_EQ(got, want);
}

TEST_F(WsHandlerTest, ThreadIdTextDecidesRestoreAndDelivery) {
  start();
  const Uuid tid = Uuid::random();
  const std::string t = tid.to_string();

  // Upper case still parses as the thread's id, so the state arrives...
  auto shouting = open("threadId=" + upper(t));
  Json connected = next_json(*shouting);
  EXPECT_EQ(connected["type"], "connected");
  EXPECT_EQ(connected["threadId"], upper(t));
  Json restore = next_json(*shouting);
  EXPECT_EQ(restore["type"], "agent_state_restore");
  EXPECT_EQ(restore["threadId"], upper(t));

  // ...but broadcasts address the canonical text, which it is not under.
  auto canonical = join(t);
  hub_.broadcast_to_thread(t, events::WSMessage{"agent_message", t, 1, Json::object()});
  EXPECT_EQ(next_json(*canonical)["type"], "agent_message");

  expect_next_is_marker({shouting.get(), canonical.get()});

  std::lock_guard lk(fake_.mu);
  EXPECT_EQ(fake_.agent_queries, (std::vector<Uuid>{tid, tid}));
}

TEST_F(WsHandlerTest, RecoverInvocationStateAnswersForTheNamedThread) {
  const Uuid other = Uuid::random();
  fake_.running[other] = {record("r1", "coder", "running", Json::parse(R"([{"type":"text","content":"hi"}])")),
                          record("r2", "tester", "running", Json::array())};
  start();
  const std::string t = new_id();
  auto c = join(t);

  const std::string named = upper(other.to_string());
  ASSERT_TRUE(c->send_text(R"({"type":"recover_invocation_state","threadId":")" + named + R"("})"));
  for (const auto& r : fake_.running[other]) {
    auto text = c->next();
    ASSERT_TRUE(text);
    Json j = *parse_json(*text);
    EXPECT_EQ(j["type"], "invocation_recovery");
    EXPECT_EQ(j["threadId"], named);  // the text sent, not the connection's thread
    EXPECT_EQ(j["payload"].dump(), to_json(r).dump());
    EXPECT_NE(text->find(R"("payload":{"invocationId":")" + r.invocation_id + R"(","agentId":")" + r.agent_id +
                         R"(","agentName":")" + r.agent_name + R"(","status":"running","contentBlocks":)"),
              std::string::npos)
        << *text;
  }

  // No running invocation, or no UUID: no answer.
  ASSERT_TRUE(c->send_text(R"({"type":"recover_invocation_state","threadId":")" + t + R"("})"));
  ASSERT_TRUE(c->send_text(R"({"type":"recover_invocation_state","threadId":"general"})"));
  ASSERT_TRUE(c->send_text(R"({"type":"recover_invocation_state"})"));
  // Messages are handled in order, so a later answer proves the ones between sent nothing.
  ASSERT_TRUE(c->send_text(R"({"type":"recover_invocation_state","threadId":")" + other.to_string() + R"("})"));
  EXPECT_EQ(next_json(*c)["payload"]["invocationId"], "r1");
  EXPECT_EQ(next_json(*c)["payload"]["invocationId"], "r2");

  int recovered = 0;
  for (const auto& [msg, fields] : logged()) {
    if (msg == "Sent invocation recovery") ++recovered;
  }
  EXPECT_EQ(recovered, 4);
}

TEST_F(WsHandlerTest, IgnoresOtherMessagesAndKeepsTheConnection) {
  const Uuid other = Uuid::random();
  fake_.running[other] = {record("r1", "coder", "running")};
  start();
  const std::string t = new_id();
  auto c = join(t);

  const char* ignored[] = {
      "not json",
      "[1,2]",
      "\"text\"",
      "null",
      R"({"type":5})",
      R"({"type":"recover_invocation_state","threadId":7})",
      R"({"type":"ping"})",
      R"({"threadId":"x"})",
  };
  for (const char* m : ignored) ASSERT_TRUE(c->send_text(m)) << m;
  // Without a cancel function, cancelling does nothing at all.
  ASSERT_TRUE(c->send_text(R"({"type":"cancel_invocation","threadId":")" + t + R"(","invocationId":")" + new_id() +
                           R"("})"));

  ASSERT_TRUE(c->send_text(R"({"type":"recover_invocation_state","threadId":")" + other.to_string() + R"("})"));
  Json j = next_json(*c);
  EXPECT_EQ(j["type"], "invocation_recovery");
  EXPECT_EQ(j["payload"]["invocationId"], "r1");
  EXPECT_EQ(hub_.get_client_count(t), 1u);
  for (const auto& [msg, fields] : logged()) {
    EXPECT_NE(msg, "Invocation cancelled");
    EXPECT_NE(msg, "Invalid invocationId");
  }
}

TEST_F(WsHandlerTest, CancelInvocationOnlyForTheConnectionsOwnThread) {
  const Uuid other = Uuid::random();
  fake_.running[other] = {record("done", "coder", "running")};
  start();
  std::mutex mu;
  std::vector<Uuid> cancelled;
  const Uuid failing = Uuid::random();
  handler_->set_cancel_agent_func([&](const ContextPtr&, const Uuid& id) -> Status {
    std::lock_guard lk(mu);
    cancelled.push_back(id);
    if (id == failing) return fail(ErrorKind::NotFound, "invocation not running");
    return {};
  });
  const std::string t = new_id();
  auto c = join(t);

  const Uuid good = Uuid::random();
  auto cancel = [&](const std::string& thread, const std::string& inv) {
    ASSERT_TRUE(c->send_text(R"({"type":"cancel_invocation","threadId":")" + thread + R"(","invocationId":")" + inv +
                             R"("})"));
  };
  cancel(new_id(), good.to_string());  // another thread: ignored
  cancel(t, "not-an-id");
  cancel(t, good.to_string());
  cancel(t, failing.to_string());
  ASSERT_TRUE(c->send_text(R"({"type":"recover_invocation_state","threadId":")" + other.to_string() + R"("})"));
  EXPECT_EQ(next_json(*c)["payload"]["invocationId"], "done");  // nothing was sent before it

  {
    std::lock_guard lk(mu);
    EXPECT_EQ(cancelled, (std::vector<Uuid>{good, failing}));
  }
  std::vector<std::pair<std::string, Json>> cancel_logs;
  for (auto& [msg, fields] : logged()) {
    if (msg == "Invalid invocationId" || msg == "Invocation cancelled" || msg == "CancelAgent failed") {
      cancel_logs.emplace_back(msg, fields);
    }
  }
  const std::vector<std::pair<std::string, Json>> want = {
      {"Invalid invocationId", Json::object({{"level", "WARN"}, {"invocationId", "not-an-id"}})},
      {"Invocation cancelled",
       Json::object({{"level", "INFO"}, {"threadId", t}, {"invocationId", good.to_string()}})},
      {"CancelAgent failed", Json::object({{"level", "WARN"},
                                           {"error", "invocation not running"},
                                           {"invocationId", failing.to_string()}})},
  };
  EXPECT_EQ(cancel_logs, want);
}

std::size_t max_socket_send_buffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t lo = 0, def = 0, max = 0;
  if (in >> lo >> def >> max && max > 0) return max;
  return 4u << 20;
}

TEST_F(WsHandlerTest, SlowBrowserIsDroppedWithoutHoldingOthersBack) {
  HandlerOptions options;
  options.connection.send_queue_size = 8;  // the rule, not the size, is under test
  start(options);
  const std::string t = new_id();
  // Fixed receive buffers (no auto-tuning), so a client that stops reading
  // backs up after a bounded number of bytes.
  WsTestClient::Options reading, stalled;
  reading.receive_buffer = 64 * 1024;
  stalled.receive_buffer = 4096;
  auto reader = join(t, 1, reading);
  auto stuck = join(t, 1, stalled);  // never reads again

  const std::string blob(128 * 1024, 'x');
  // Enough to fill the stuck client's socket buffers on both ends and its queue.
  const int flood = static_cast<int>(max_socket_send_buffer() / blob.size()) + 32;
  const std::string big = R"({"type":"big","threadId":"","timestamp":)";
  // Big events that the reader takes one by one as they come, so only the
  // stuck client falls behind. The start of each tells its number; parsing
  // 128 KiB each time would only cost time.
  auto flood_paced = [&](bool global) {
    for (int i = 0; i < flood; ++i) {
      const events::WSMessage m{"big", "", i, Json::object({{"blob", blob}})};
      if (global) {
        hub_.broadcast_global(m);
      } else {
        hub_.broadcast_to_thread(t, m);
      }
      auto text = reader->next();
      ASSERT_TRUE(text) << i;
      ASSERT_EQ(text->rfind(big + std::to_string(i) + ",", 0), 0u) << i;
    }
  };

  // Global events skip a full queue but never drop its client: reading
  // again, the stuck client has missed some and is still connected.
  flood_paced(true);
  EXPECT_EQ(hub_.get_client_count(t), 2u);
  int got = 0;
  while (auto text = stuck->next_within(1s)) {
    ASSERT_EQ(text->rfind(big, 0), 0u);
    ++got;
  }
  EXPECT_LT(got, flood);
  expect_next_is_marker({reader.get(), stuck.get()});
  EXPECT_EQ(hub_.get_client_count(t), 2u);

  // Stuck again: the thread event that finds its queue full cuts it off,
  // with a log line, while the reader gets every event.
  flood_paced(false);
  EXPECT_EQ(hub_.get_client_count(t), 1u);
  EXPECT_TRUE(stuck->wait_closed());
  std::vector<Json> cut_offs;
  for (const auto& [msg, fields] : logged()) {
    if (msg == "WebSocket client cut off") cut_offs.push_back(fields);
  }
  ASSERT_EQ(cut_offs.size(), 1u);
  EXPECT_EQ(cut_offs[0]["level"], "WARN");
  EXPECT_EQ(cut_offs[0]["threadId"], t);
  EXPECT_EQ(cut_offs[0]["reason"], "more than 1048576 bytes waiting to be sent");
  hub_.broadcast_to_thread(t, events::WSMessage{"thread", t, 2, Json::object({{"seq", "t2"}})});
  EXPECT_EQ(next_json(*reader)["payload"]["seq"], "t2");

  // Once the last browser of the thread stalls too, the thread counts none.
  for (int i = 0; i < flood; ++i) {
    hub_.broadcast_to_thread(t, events::WSMessage{"big", "", i, Json::object({{"blob", blob}})});
  }
  EXPECT_TRUE(eventually([&] { return hub_.get_client_count(t) == 0; }));
  EXPECT_TRUE(reader->wait_closed());
}

// Browsers that never read, asking for a recovery answer bigger than their
// queue and socket buffers, one per worker: each answer gives up at the send
// deadline and its browser is dropped, so no worker stays blocked; the
// thread's reading browser and plain requests are served throughout.
// (Without the deadline every worker waits on its browser for good.)
TEST_F(WsHandlerTest, BrowsersThatNeverReadHoldNoWorker) {
  router_.get("/health", [](http::RequestContext& ctx) { ctx.response().set_text(200, "ok"); });
  const Uuid busy = Uuid::random();
  const std::string blob(128 * 1024, 'x');
  const std::size_t records = max_socket_send_buffer() / blob.size() + 32;
  for (std::size_t i = 0; i < records; ++i) {
    fake_.running[busy].push_back(record("r" + std::to_string(i), "coder", "running", Json::array({blob})));
  }
  HandlerOptions options;
  options.connection.send_queue_size = 8;
  options.connection.send_timeout = 500ms;
  start(options);
  const std::string t = new_id();
  WsTestClient::Options stalled;
  stalled.receive_buffer = 4096;
  auto reader = join(t);
  std::vector<std::unique_ptr<WsTestClient>> stuck;
  for (int i = 0; i < 8; ++i) stuck.push_back(join(t, 1, stalled));  // as many as the pool has workers
  for (auto& c : stuck) {
    ASSERT_TRUE(c->send_text(R"({"type":"recover_invocation_state","threadId":")" + busy.to_string() + R"("})"));
  }

  // Plain requests get through while those answers wait, and every
  // browser that never reads is dropped, with no thread broadcast to cut
  // it off as slow. (Its socket is read only afterwards: reading would
  // unblock it.)
  http::ClientRequest health;
  health.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/health";
  health.timeout = 3s;
  auto r = http::fetch(health);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(eventually([&] { return hub_.get_client_count(t) == 1; }));
  for (auto& c : stuck) EXPECT_TRUE(c->wait_closed());
  // Each drop is logged.
  const auto dropped = [&] {
    std::size_t n = 0;
    for (const auto& [msg, fields] : logged()) n += msg == "WebSocket client dropped" && fields.value("threadId", "") == t;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return dropped() == stuck.size(); })) << dropped();

  // The reading browser of the thread kept its place throughout.
  hub_.broadcast_to_thread(t, events::WSMessage{"after", t, 99, Json::object()});
  EXPECT_EQ(next_json(*reader)["type"], "after");
  r = http::fetch(health);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok");
}

// A message nested to the JSON limit is read like any other; one level
// deeper is not JSON to the handler and is ignored. Either way the
// connection stays open.
TEST_F(WsHandlerTest, DeeplyNestedMessagesAreReadOrIgnored) {
  const Uuid other = Uuid::random();
  fake_.running[other] = {record("r1", "coder", "running", Json::array())};
  start();
  auto c = join(new_id());
  const auto message = [&](int depth) {
    std::string deep;
    for (int i = 1; i < depth; ++i) deep += R"({"a":)";
    deep += "1";
    for (int i = 1; i < depth; ++i) deep += R"(,"b":2})";
    return R"({"x":)" + deep + R"(,"type":"recover_invocation_state","threadId":")" + other.to_string() + R"("})";
  };
  ASSERT_TRUE(c->send_text(message(kMaxJsonDepth)));
  EXPECT_EQ(next_json(*c)["payload"]["invocationId"], "r1");
  ASSERT_TRUE(c->send_text(message(kMaxJsonDepth + 1)));
  ASSERT_TRUE(c->send_text(message(2)));
  // Messages are handled in order: the one answer after both is the shallow one's.
  EXPECT_EQ(next_json(*c)["payload"]["invocationId"], "r1");
  expect_next_is_marker({c.get()});
}

TEST_F(WsHandlerTest, RefusesRequestsWithoutThreadOrFromForeignHostsAndOrigins) {
  HandlerOptions options;
  options.access = std::make_shared<const http::AccessPolicy>(http::AccessSettings{
      .server_host = "127.0.0.1", .allowed_hosts = {"my-box"}, .allowed_origins = {"http://lan-a:26305"}});
  start(options);
  const std::string t = new_id();
  const std::string port = std::to_string(server_->port());
  struct Case {
    const char* name;
    std::string query;
    WsTestClient::Options options;
    int status;
    std::string body;
  };
  auto with = [](std::vector<std::string> headers, std::string host = {}, bool plain = false) {
    WsTestClient::Options o;
    o.headers = std::move(headers);
    o.host = std::move(host);
    o.plain = plain;
    return o;
  };
  const Case cases[] = {
      {"no threadId", "userId=u", {}, 400, R"({"error":"threadId required"})"},
      {"empty threadId", "threadId=", {}, 400, R"({"error":"threadId required"})"},
      {"foreign origin", "threadId=" + t, with({"Origin: http://evil.example"}), 403, R"({"error":"origin not allowed"})"},
      {"look-alike origin", "threadId=" + t, with({"Origin: http://localhost.evil.example"}), 403,
       R"({"error":"origin not allowed"})"},
      {"no origin", "threadId=" + t, {}, 101, ""},
      {"loopback origin on another port", "threadId=" + t, with({"Origin: http://localhost:5173"}), 403,
       R"({"error":"origin not allowed"})"},
      {"sandboxed page", "threadId=" + t, with({"Origin: null"}), 403, R"({"error":"origin not allowed"})"},
      {"threadId not a UUID", "threadId=general", {}, 400, R"({"error":"invalid thread id"})"},
      {"threadId with more after a UUID", "threadId=" + t + "x", {}, 400, R"({"error":"invalid thread id"})"},
      {"listed origin", "threadId=" + t, with({"Origin: http://lan-a:26305"}), 101, ""},
      {"own origin", "threadId=" + t, with({"Origin: http://my-box:" + port}, "my-box:" + port), 101, ""},
      {"rebinding name with matching origin", "threadId=" + t,
       with({"Origin: http://evil.example:" + port}, "evil.example:" + port), 403, R"({"error":"host not allowed"})"},
      {"foreign host without origin", "threadId=" + t, with({}, "evil.example:" + port), 403,
       R"({"error":"host not allowed"})"},
      {"not an upgrade", "threadId=" + t, with({}, {}, true), 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = open(c.query, c.options);
    EXPECT_EQ(client->status(), c.status) << client->body();
    if (!c.body.empty()) {
      EXPECT_EQ(client->body(), c.body);
    }
    if (c.status == 101) {
      EXPECT_EQ(next_json(*client)["type"], "connected");
    }
  }
  int upgrade_failures = 0;
  for (const auto& [msg, fields] : logged()) {
    if (msg == "WebSocket upgrade failed") {
      ++upgrade_failures;
      EXPECT_EQ(fields["level"], "ERROR");
      EXPECT_TRUE(fields.contains("error")) << fields.dump();
    }
  }
  EXPECT_EQ(upgrade_failures, 7);  // two hosts, four origins and the plain request
}

}  // namespace
}  // namespace orbana::ws
