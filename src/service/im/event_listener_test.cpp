/*
 * Runs the listener against a fake `lark-cli` program that prints prepared event lines, stays
 * alive, ignores SIGTERM or exits with a chosen status, as set through FAKE_LARK_* variables.
 * Events travel from a file through the child's output and the session thread into a
 * RecordingHandler, and the tests compare its calls and the entries of an in-memory log. Because
 * the work happens on another thread and in another process, the tests poll with eventually()
 * before they compare.
 */
#include "service/im/event_listener.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_wait.h"
#include "service/im/test_lark_client.h"

namespace orbana::im {
namespace {

using namespace std::chrono_literals;
using testing::fake_lark_cli;
using testing::FakeLark;
using testing_support::eventually;

// The member order matters: the expected values are written as plain brace lists in the order of
// handle_inbound_message()'s arguments.
struct Inbound {
  std::string platform, chat_id, chat_type, user_id, user_name, message_id, text;
  friend bool operator==(const Inbound&, const Inbound&) = default;
};

// Prints the text's size in place of the text, so a failed comparison that involves the 2 MiB
// message stays readable.
std::ostream& operator<<(std::ostream& os, const Inbound& m) {
  return os << "{" << m.platform << "," << m.chat_id << "," << m.chat_type << "," << m.user_id << "," << m.user_name
            << "," << m.message_id << "," << m.text.size() << " bytes}";
}

// Keeps every call; fails the calls for message ids in `fail_ids`.
class RecordingHandler final : public InboundMessageHandler {
 public:
  explicit RecordingHandler(std::vector<std::string> fail_ids = {}) : fail_ids_(std::move(fail_ids)) {}

  Status handle_inbound_message(const ContextPtr& ctx, std::string_view platform, std::string_view chat_id,
                                std::string_view chat_type, std::string_view user_id, std::string_view user_name,
                                std::string_view message_id, std::string_view text) override {
    EXPECT_NE(ctx, nullptr);
    // Calls come from the listener's session thread while the test thread polls calls().
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so a call that is made to fail still shows up in calls().
    calls_.push_back({std::string(platform), std::string(chat_id), std::string(chat_type), std::string(user_id),
                      std::string(user_name), std::string(message_id), std::string(text)});
    for (const auto& id : fail_ids_) {
      if (id == message_id) return fail(ErrorKind::Unavailable, "no session for " + id);
    }
    return {};
  }
  std::vector<Inbound> calls() const {
    // Returns a copy taken under the lock, so the caller can compare it while more calls arrive.
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const std::vector<std::string> fail_ids_;
  mutable std::mutex mu_;
  std::vector<Inbound> calls_;
};

std::string write_events(const FakeLark& fake, const std::vector<std::string>& lines) {
  const std::string path = fake.dir().file("events");
  // Opening truncates the file, so a second call replaces the events for the next child. The
  // stream closes on return, which puts the lines on disk before a child is started.
  std::ofstream out(path, std::ios::binary);
  for (const auto& l : lines) out << l << "\n";
  return path;
}

// Leaves out "chat_type", so the handler is expected to see "p2p". The other ids derive from the
// arguments: chat "c1" and id "m1" give event id "ev_m1" and sender "ou_c1".
std::string text_event(std::string_view chat, std::string_view id, std::string_view content) {
  return dump_json(Json{{"type", "im.message.receive_v1"},
                        {"id", "ev_" + std::string(id)},
                        {"chat_id", chat},
                        {"message_id", id},
                        {"message_type", "text"},
                        {"content", content},
                        {"sender_id", "ou_" + std::string(chat)}});
}

TEST(EventListener, TextMessagesReachTheHandlerInStreamOrderAndTheRestIsSkipped) {
  FakeLark fake;
  // Twice the 1 MiB line limit, so the event built from it is skipped whole, whatever the JSON
  // around it adds.
  const std::string big(2 * 1024 * 1024, 'x');
  Json group = parse_json(text_event("c2", "m2", "second \"line\"")).value();
  group["chat_type"] = "group";
  group["extra"] = {{"ignored", true}};
  // Ten lines, three handler calls: m1, m6 and m2. The group message comes last, so its arrival
  // shows that reading went on after the bad, oversized, blank and failing lines. Its leading
  // spaces and trailing "\r" check the trimming, and its "extra" member checks that unknown
  // members are ignored.
  fake.set(
      "FAKE_LARK_EVENTS",
      write_events(
          fake,
          {
              R"({"type":"im.message.receive_v1","chat_id":"c1","message_type":"text","content":"hi","sender_id":"u1","message_id":"m1"})",
              "not json at all",
              R"({"type":"im.message.receive_v1","chat_id":"c1","message_type":"image","content":"{}","message_id":"m3"})",
              R"({"type":"im.message.receive_v1","chat_id":"c1","message_type":"text","content":"","message_id":"m4"})",
              R"({"type":"im.chat.member.user.added_v1","chat_id":"c1"})",
              R"({"type":"im.message.receive_v1","chat_id":5,"message_type":"text","content":"x"})",
              text_event("c1", "m5", big),
              "   \t ",
              text_event("c9", "m6", "fails in the bridge"),
              "  " + dump_json(group) + "\r",
          }));
  auto [logger, sink] = testing::memory_logger();
  // The call for m6 fails, yet m2 after it must still arrive: a handler error is logged and does
  // not end the stream.
  RecordingHandler handler({"m6"});
  EventListener listener(fake_lark_cli(), &handler, logger);
  ASSERT_TRUE(listener.start(background()));

  ASSERT_TRUE(eventually([&] { return handler.calls().size() >= 3; }, 20s));
  // Waiting for the child's end matters for the last check: the exit status is reported before
  // running() turns false, so by then a warning would be in the log.
  EXPECT_TRUE(eventually([&] { return !listener.running(); }, 10s));
  const std::vector<Inbound> want = {
      {"feishu", "c1", "p2p", "u1", "", "m1", "hi"},
      {"feishu", "c9", "p2p", "ou_c9", "", "m6", "fails in the bridge"},
      {"feishu", "c2", "group", "ou_c2", "", "m2", "second \"line\""},
  };
  EXPECT_EQ(handler.calls(), want);
  EXPECT_EQ(fake.runs(), (std::vector<std::vector<std::string>>{{"event", "+subscribe", "--compact", "--quiet"}}));

  // Expects exactly one entry with this message. The empty object on a miss lets the test go on to
  // its other checks without indexing an empty list.
  auto one = [&](std::string_view msg) {
    auto e = testing::entries_with(*sink, msg);
    EXPECT_EQ(e.size(), 1u) << msg;
    return e.empty() ? Json::object() : e[0];
  };
  // Not the record either: a member of the wrong type.
  auto non_json = testing::entries_with(*sink, "skipping non-JSON event line");
  // Two entries and not three: the blank line is dropped before it is parsed and leaves no entry.
  ASSERT_EQ(non_json.size(), 2u);
  EXPECT_EQ(non_json[0]["line"], "not json at all");
  EXPECT_EQ(non_json[0]["level"], "DEBUG");
  EXPECT_NE(non_json[1]["line"].get<std::string>().find("\"chat_id\":5"), std::string::npos);
  EXPECT_EQ(one("skipping non-text message")["message_type"], "image");
  EXPECT_EQ(one("ignoring event type")["event_type"], "im.chat.member.user.added_v1");
  const Json oversized = one("skipping lark-cli event line over 1 MiB");
  EXPECT_EQ(oversized["level"], "WARN");
  // The reported size is that of the whole line, so it exceeds the content's 2 MiB.
  EXPECT_GT(oversized["bytes"].get<std::int64_t>(), 2 * 1024 * 1024);
  const Json failed = one("failed to handle inbound message from event stream");
  EXPECT_EQ(failed["message_id"], "m6");
  EXPECT_EQ(failed["error"], "no session for m6");
  auto received = testing::entries_with(*sink, "received IM message via lark-cli event stream");
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0]["text_len"], 2);
  EXPECT_EQ(received[0]["user_id"], "u1");
  // Standard error is a separate pipe, so its line may be logged later than the events and needs
  // its own wait.
  EXPECT_TRUE(eventually([&] { return sink->count("fake-lark-cli: subscribed") == 1; }, 5s));
  EXPECT_EQ(one("lark-cli stderr")["line"], "fake-lark-cli: subscribed");
  EXPECT_EQ(sink->count("exited with error"), 0u);
}

TEST(EventListener, StartTwiceFailsAndStopIsQuietWhenNotRunning) {
  FakeLark fake;
  fake.set("FAKE_LARK_STAY", "1").set("FAKE_LARK_EVENTS", write_events(fake, {text_event("c1", "m1", "a")}));
  auto [logger, sink] = testing::memory_logger();
  RecordingHandler handler;
  EventListener listener(fake_lark_cli(), &handler, logger, {.profile = "work", .stop_wait = 5000ms});

  // Before the first start() there is no Run, so stop() returns without logging.
  listener.stop();
  EXPECT_EQ(sink->count("Stopping IM event listener..."), 0u);
  ASSERT_TRUE(listener.start(background()));
  EXPECT_TRUE(listener.running());
  auto again = listener.start(background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "event listener is already running");
  ASSERT_TRUE(eventually([&] { return handler.calls().size() == 1; }, 10s));

  listener.stop();
  EXPECT_FALSE(listener.running());
  EXPECT_EQ(sink->count("Stopping IM event listener..."), 1u);
  EXPECT_EQ(sink->count("IM event listener stopped"), 1u);
  EXPECT_EQ(sink->count("stop timed out"), 0u);
  // The child ended through SIGTERM, which is no success, but an exit during stop() is not
  // reported as an error.
  EXPECT_EQ(sink->count("exited with error"), 0u);
  listener.stop();
  EXPECT_EQ(sink->count("Stopping IM event listener..."), 1u);

  // Stopped, it starts again with a fresh child.
  write_events(fake, {text_event("c1", "m2", "b")});
  // The event has to be a new one: ev_m1 is remembered across restarts, so sending m1 again would
  // leave the count at 1.
  ASSERT_TRUE(listener.start(background()));
  ASSERT_TRUE(eventually([&] { return handler.calls().size() == 2; }, 10s));
  listener.stop();
  const std::vector<std::string> argv = {"--profile", "work", "event", "+subscribe", "--compact", "--quiet"};
  EXPECT_EQ(fake.runs(), (std::vector<std::vector<std::string>>{argv, argv}));
}

// An event delivered again is skipped by its id, also by a later child;
// one message in two events is the bridge's to recognise.
TEST(EventListener, ARepeatedEventIsHandledOnce) {
  FakeLark fake;
  Json same_message = parse_json(text_event("c1", "m1", "hi")).value();
  same_message["id"] = "ev_other";
  // The ids run ev_m1, ev_m1, ev_other, ev_m1. The first child yields two calls, for ev_m1 and
  // ev_other, and two repeats.
  fake.set("FAKE_LARK_EVENTS", write_events(fake, {text_event("c1", "m1", "hi"), text_event("c1", "m1", "hi"),
                                                   dump_json(same_message), text_event("c1", "m1", "hi")}));
  auto [logger, sink] = testing::memory_logger();
  RecordingHandler handler;
  EventListener listener(fake_lark_cli(), &handler, logger);
  ASSERT_TRUE(listener.start(background()));
  ASSERT_TRUE(eventually([&] { return !listener.running(); }, 10s));
  // start() joins the first session thread before it spawns, so the first child's events are fully
  // handled before the second child's arrive.
  ASSERT_TRUE(listener.start(background()));
  ASSERT_TRUE(eventually([&] { return !listener.running(); }, 10s));

  const std::vector<Inbound> want(2, Inbound{"feishu", "c1", "p2p", "ou_c1", "", "m1", "hi"});
  EXPECT_EQ(handler.calls(), want);
  const auto repeats = testing::entries_with(*sink, "ignored a repeated IM event");
  // Two repeats from the first child and all four lines of the second, since its ids are known by
  // then: 2 + 4 = 6.
  ASSERT_EQ(repeats.size(), 6u);
  EXPECT_EQ(repeats[0]["event_id"], "ev_m1");
  EXPECT_EQ(repeats[0]["message_id"], "m1");
}

TEST(EventListener, StartFailures) {
  auto [logger, sink] = testing::memory_logger();
  RecordingHandler handler;
  EventListener missing("/nonexistent/lark-cli", &handler, logger);
  auto st = missing.start(background());
  ASSERT_FALSE(st);
  // rfind() with position 0 tests for a prefix; the cause after it is left open.
  EXPECT_EQ(st.error().message().rfind("failed to start lark-cli event listener: ", 0), 0u) << st.error().message();
  EXPECT_FALSE(missing.running());
  // A failed start() leaves no Run behind, so this returns at once.
  missing.stop();

  // The program itself could be started, so the error comes from the handler check, which start()
  // makes before spawning.
  EventListener no_bridge(fake_lark_cli(), nullptr, logger);
  auto nil = no_bridge.start(background());
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "bridge service is nil");
  EXPECT_EQ(sink->count("IM event listener started"), 0u);
}

// The child ignores SIGTERM: stop() waits its full wait, says so, and
// kills the group.
TEST(EventListener, StopKillsAChildThatIgnoresTerm) {
  FakeLark fake;
  const std::string pids = fake.dir().file("pids");
  fake.set("FAKE_LARK_STAY", "1").set("FAKE_LARK_IGNORE_TERM", "1").set("FAKE_LARK_PIDS", pids);
  auto [logger, sink] = testing::memory_logger();
  RecordingHandler handler;
  EventListener listener(fake_lark_cli(), &handler, logger, {.profile = "", .stop_wait = 400ms});
  ASSERT_TRUE(listener.start(background()));
  // The fake ignores SIGTERM by the time it prints its stderr line.
  ASSERT_TRUE(eventually([&] { return sink->count("fake-lark-cli: subscribed") == 1; }, 10s));
  // stoi() reads the leading number only, so the file's first pid is the one checked.
  const pid_t pid = std::stoi(testing::read_file(pids));

  const auto start = std::chrono::steady_clock::now();
  listener.stop();
  const auto took = std::chrono::steady_clock::now() - start;
  // The log line says it waited and then killed; the lower bound is its
  // own wait, which no load can shorten.
  EXPECT_GE(took, 400ms);
  // Far above the 400 ms wait, so a loaded machine does not fail the test while a stop() that
  // hangs on for long does.
  EXPECT_LT(took, 30s) << "stop waited on past its wait";
  EXPECT_EQ(sink->count("IM event listener stop timed out, killing process"), 1u);
  // stop() logs one of two outcomes, and the timeout message does not contain this text.
  EXPECT_EQ(sink->count("IM event listener stopped"), 0u);
  EXPECT_FALSE(listener.running());
  EXPECT_TRUE(eventually([&] { return !testing::process_alive(pid); }, 5s));
}

// Ended by its context or by itself, the child is not restarted and the
// listener reports not running.
TEST(EventListener, ChildEndingOnItsOwnOrByContextIsReported) {
  {
    FakeLark fake;
    fake.set("FAKE_LARK_EXIT", "3");
    auto [logger, sink] = testing::memory_logger();
    RecordingHandler handler;
    EventListener listener(fake_lark_cli(), &handler, logger);
    ASSERT_TRUE(listener.start(background()));
    ASSERT_TRUE(eventually([&] { return !listener.running(); }, 10s));
    auto exited = testing::entries_with(*sink, "lark-cli event listener exited with error");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0]["error"], "exit status 3");
    EXPECT_EQ(exited[0]["level"], "WARN");
    // One recorded run shows that the listener did not launch the child again.
    EXPECT_EQ(fake.runs().size(), 1u);
  }
  {
    FakeLark fake;
    fake.set("FAKE_LARK_STAY", "1");
    auto [logger, sink] = testing::memory_logger();
    RecordingHandler handler;
    EventListener listener(fake_lark_cli(), &handler, logger);
    auto [ctx, cancel] = with_cancel(background());
    ASSERT_TRUE(listener.start(ctx));
    // Cancels the parent of the Run's context. stop() is not involved, so `stopping` stays false
    // and the exit is reported.
    cancel();
    ASSERT_TRUE(eventually([&] { return !listener.running(); }, 10s));
    auto exited = testing::entries_with(*sink, "lark-cli event listener exited with error");
    // Exactly one entry: the exit is reported either by on_exit or after the failed run, not by
    // both.
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0]["error"], "signal: killed");
  }
}

}  // namespace
}  // namespace orbana::im
