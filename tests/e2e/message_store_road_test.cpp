// A person's message through the built server while its SQLite file is
// held or refuses rows, and a long reply followed by browsers of which one
// lags: what the server answers is what it stored, and every browser that
// keeps reading hears the whole reply and how the run ended.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_server.h"
#include "db_file.h"
#include "base/uuid.h"
#include "ws/test_ws_client.h"

namespace {

using namespace orbana::e2e;
using orbana::Json;
using orbana::ws::testing::WsTestClient;

class MessageStore : public AgentServer {
 protected:
  // A server whose CLI answers "Hello world", and a thread to talk in.
  std::string serve() {
    claude_replies_in_two_deltas("Hello ", "world", 7, 3);
    migrate();
    start(config());
    use_cli("claude_code", FAKE_CLAUDE_BIN);
    return project_and_thread();
  }

  fs::path db_file() const { return data() / "sqlite" / "orbana.db"; }

  orbana::http::ClientResponse post(const std::string& thread, const std::string& content) {
    return call("POST", "/api/v1/messages/thread/" + thread, {{"Content-Type", "application/json"}},
                orbana::dump_json(Json{{"content", content}}));
  }
  Json messages(const std::string& thread) { return api("GET", "/messages/thread/" + thread, 200)["messages"]; }
  Json runs(const std::string& thread) { return api("GET", "/threads/" + thread + "/invocations", 200); }
  bool all_runs_completed(const std::string& thread, std::size_t count) {
    const Json r = runs(thread);
    if (r.size() != count) return false;
    for (const auto& run : r) {
      if (run.value("status", "") != "completed") return false;
    }
    return true;
  }
};

// The store refuses the run's insert, after it took the message's: the
// post answers the error and keeps neither; once the store takes runs
// again, a post keeps both and the run answers.
TEST_F(MessageStore, ARefusedRunKeepsNoMessageAndAnswersAnError) {
  const std::string thread = serve();
  ASSERT_FALSE(HasFailure());
  Sqlite other(db_file());
  other.exec(
      "CREATE TRIGGER refuse_runs BEFORE INSERT ON agent_invocations "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  const auto refused = post(thread, "please greet");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.find("failed to create invocation"), std::string::npos) << refused.body;
  EXPECT_EQ(messages(thread), Json::array());
  EXPECT_EQ(runs(thread), Json::array());

  other.exec("DROP TRIGGER refuse_runs");
  const auto taken = post(thread, "please greet");
  ASSERT_EQ(taken.status, 201) << taken.body;
  EXPECT_TRUE(within(20s, [&] { return all_runs_completed(thread, 1); })) << runs(thread);
  const Json stored = messages(thread);
  ASSERT_EQ(stored.size(), 2u) << stored;
  EXPECT_EQ(stored[0].value("content", ""), "please greet");
  EXPECT_EQ(stored[1].value("content", ""), "Hello world");
  EXPECT_EQ(stop().code, 0);
}

// Another process holds the file's write lock while a run waits at its
// gate: a cancel of that run, and another post to its thread, each wait
// for the lock within their deadline and answer 503, keeping nothing (the
// cancel that the store is unavailable, the post, whose deadline passed
// waiting, that the store is busy); once the lock is gone the run
// completes.
TEST_F(MessageStore, UnderAHeldLockACancelAndAPostAnswerUnavailable) {
  env_.set("FAKE_CLI_GATE", (root_ / "cli.gate").string());
  const std::string thread = serve();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(post(thread, "please greet").status, 201);
  ASSERT_TRUE(within(20s, [&] { return runs(thread).size() == 1 && runs(thread)[0].value("status", "") == "running"; }))
      << runs(thread);
  const std::string run = runs(thread)[0].value("id", "");
  {
    Sqlite other(db_file());
    other.exec("BEGIN EXCLUSIVE");
    other.exec("UPDATE threads SET name = name");
    const auto cancel = call("POST", "/api/v1/invocations/" + run + "/cancel");
    EXPECT_EQ(cancel.status, 503) << cancel.body;
    EXPECT_EQ(cancel.body, R"({"error":"database error: store unavailable"})");
    const std::size_t gave_up_before = lines_with(slurp(root_ / "stdout"), "pauses for the lock").size();
    // Answered while the lock is still held: the wait has its bound.
    const auto refused = post(thread, "are you there?");
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.body, R"({"error":"database error: store busy"})");
    EXPECT_EQ(refused.headers.get("Retry-After"), "1");
    // ... and the post gave up only after waiting for the lock.
    EXPECT_TRUE(within(10s, [&] {
      return lines_with(slurp(root_ / "stdout"), "pauses for the lock").size() > gave_up_before;
    })) << slurp(root_ / "stdout");
    other.exec("COMMIT");
  }
  write(root_ / "cli.gate", "go");
  EXPECT_TRUE(within(20s, [&] { return all_runs_completed(thread, 1); })) << runs(thread);
  const Json stored = messages(thread);
  ASSERT_EQ(stored.size(), 2u) << stored;
  EXPECT_EQ(stored[0].value("content", ""), "please greet");
  EXPECT_EQ(stop().code, 0);
}

// The role's base agent cannot be read (its stored token no longer opens):
// that is a store error on the post's path, so no run starts with some
// other agent or fails asking for a default one; the message stands alone
// and the spawn's failure names the read.
TEST_F(MessageStore, ABaseAgentThatCannotBeReadStartsNoRun) {
  const std::string thread = serve();
  ASSERT_FALSE(HasFailure());
  Sqlite(db_file()).exec("UPDATE base_agents SET api_token = 'enc:v1:AAAA'");
  const auto answer = post(thread, "please greet");
  EXPECT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(runs(thread), Json::array());
  ASSERT_EQ(messages(thread).size(), 1u);
  const Exit e = stop();
  EXPECT_EQ(e.code, 0);
  EXPECT_NE(e.err.find("Failed to spawn agent for user message: failed to find base agent"), std::string::npos)
      << e.err;
}

// A message row with a role this server never writes is left out of the
// thread's page, and of its total, and logged; the thread's later runs,
// which read its history, go on. A run row with a status this server never
// writes is left out of the thread's run list the same way.
TEST_F(MessageStore, AnUnreadableMessageHidesNothingElse) {
  const std::string thread = serve();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(post(thread, "please greet").status, 201);
  ASSERT_TRUE(within(20s, [&] { return all_runs_completed(thread, 1); })) << runs(thread);
  Sqlite(db_file()).exec("UPDATE messages SET role = 'system' WHERE content = 'please greet'");

  const Json page = api("GET", "/messages/thread/" + thread, 200);
  ASSERT_EQ(page["messages"].size(), 1u) << page;
  EXPECT_EQ(page["messages"][0].value("content", ""), "Hello world");
  EXPECT_EQ(page.value("total", 0), 1) << "the total counts what the pages show";
  ASSERT_EQ(post(thread, "greet again").status, 201);
  EXPECT_TRUE(within(20s, [&] { return all_runs_completed(thread, 2); })) << runs(thread);
  Sqlite(db_file()).exec("UPDATE agent_invocations SET status = 'paused' WHERE input = 'please greet'");
  const Json listed = runs(thread);
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0].value("input", ""), "greet again");
  const Exit e = stop();
  EXPECT_EQ(e.code, 0);
  EXPECT_NE(e.out.find("Unreadable row skipped"), std::string::npos) << e.out;
  EXPECT_NE(e.out.find("unknown message role"), std::string::npos) << e.out;
  EXPECT_NE(e.out.find("unknown invocation status"), std::string::npos) << e.out;
}

// A thread's list carries a bounded part of each run's long output, its
// head and its end; the run's own read carries the whole.
TEST_F(MessageStore, TheThreadsListCarriesEachOutputsEndsAndTheRunItsWhole) {
  const std::string thread = serve();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(post(thread, "please greet").status, 201);
  ASSERT_TRUE(within(20s, [&] { return all_runs_completed(thread, 1); })) << runs(thread);
  // 2 MB of output between its first and last words.
  Sqlite(db_file()).exec("UPDATE agent_invocations SET output = 'first words ' || hex(zeroblob(1000000)) || ' why it ended'");

  const Json listed = runs(thread);
  ASSERT_EQ(listed.size(), 1u);
  const std::string cut = listed[0].value("output", "");
  EXPECT_LE(cut.size(), 64u << 10);
  EXPECT_TRUE(cut.starts_with("first words 000")) << cut.substr(0, 40);
  EXPECT_TRUE(cut.ends_with("000 why it ended")) << cut.substr(cut.size() - std::min<std::size_t>(cut.size(), 40));
  EXPECT_NE(cut.find("truncated"), std::string::npos);

  const Json whole = api("GET", "/invocations/" + listed[0].value("id", ""), 200);
  EXPECT_EQ(whole.value("output", "").size(), 12u + 2000000u + 13u);
}

// What one browser heard of a run: the closing reply's text and the final
// status after it.
struct Heard {
  std::string reply;
  std::string ended;
  bool cut_off = false;
};

// Reads until the run has ended, the connection ends or `limit` passes,
// taking `pause` after each message.
Heard listen(WsTestClient& browser, std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
  Heard h;
  for (auto until = std::chrono::steady_clock::now() + limit; h.ended.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(pause)) {
    auto text = browser.next_within(1s);
    if (!text) {
      h.cut_off = browser.ended();
      if (h.cut_off) break;
      continue;
    }
    const Json e = Json::parse(*text, nullptr, false);
    const std::string type = e.value("type", "");
    if (type == "agent_message") h.reply = e["payload"].value("content", "");
    const std::string status = e["payload"].is_object() ? e["payload"].value("status", "") : "";
    if (type == "agent_status" && (status == "completed" || status == "failed")) h.ended = status;
  }
  return h;
}

class LongReply : public AgentServer {
 protected:
  // fake-claude's next run streams `text` in deltas of `piece` bytes, then
  // its result.
  void claude_streams(const std::string& text, std::size_t piece) {
    std::string script = R"({"type":"system","subtype":"init","session_id":"{{SESSION_ID}}"})"
                         "\n";
    for (std::size_t at = 0; at < text.size(); at += piece) {
      script += orbana::dump_json(Json{{"type", "stream_event"},
                                       {"event", {{"type", "content_block_delta"},
                                                  {"delta", {{"type", "text_delta"}, {"text", text.substr(at, piece)}}}}}}) +
                "\n";
    }
    script += orbana::dump_json(Json{{"type", "result"}, {"result", text}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}) +
              "\n";
    const fs::path file = root_ / "claude-script.jsonl";
    write(file, script);
    env_.unset("FAKE_CLI_MODE");
    env_.set("FAKE_CLI_SCRIPT", file.string());
  }
};

// A reply of 3 MB, larger with its closing envelope than what may wait
// for one browser: two browsers read as it comes, a third lags, pausing
// after every message. Each hears the whole reply and "completed".
TEST_F(LongReply, EveryBrowserThatKeepsReadingHearsTheReplyAndTheStatus) {
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) text += "line " + std::to_string(i) + " of a long reply\n";
  claude_streams(text, 8 << 10);
  migrate();
  start(config());
  use_cli("claude_code", FAKE_CLAUDE_BIN);
  const std::string thread = project_and_thread();
  const std::string target = "/api/v1/ws?threadId=" + thread + "&userId=u";
  std::vector<std::unique_ptr<WsTestClient>> browsers;
  for (int i = 0; i < 3; ++i) {
    WsTestClient::Options o;
    if (i == 2) o.receive_buffer = 16 << 10;
    browsers.push_back(std::make_unique<WsTestClient>(port_, target + std::to_string(i), o));
    ASSERT_EQ(browsers.back()->status(), 101);
  }

  std::vector<Heard> heard(3);
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] { heard[i] = listen(*browsers[i], 90s, i == 2 ? 20ms : 0ms); });
  }
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "write at length"}});
  for (auto& r : readers) r.join();

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("browser " + std::to_string(i));
    EXPECT_FALSE(heard[i].cut_off);
    EXPECT_EQ(heard[i].reply.size(), text.size());
    EXPECT_TRUE(heard[i].reply == text);
    EXPECT_EQ(heard[i].ended, "completed");
  }
  const Exit e = stop();
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.out.find("WebSocket client cut off"), std::string::npos);
}

}  // namespace
