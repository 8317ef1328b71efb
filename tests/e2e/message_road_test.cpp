// The first whole road of the platform: the built server on a migrated
// SQLite file, a base agent whose CLI is one of the fake agent tools, a
// project and a thread made over HTTP, a browser's WebSocket on the thread,
// and a person's message that comes back as the agent's reply, streamed to
// the browser and stored with the conversation.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "agent_server.h"
#include "db_file.h"
#include "ws/test_ws_client.h"

namespace {

using namespace orbana::e2e;
using orbana::Json;

class MessageRoad : public AgentServer {
 protected:
  // Envelopes from the browser's socket until `done` holds or 20 s pass.
  static std::vector<Json> read_until(orbana::ws::testing::WsTestClient& browser,
                                      const std::function<bool(const std::vector<Json>&)>& done) {
    std::vector<Json> got;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done(got) && std::chrono::steady_clock::now() < until) {
      auto text = browser.next_within(500ms);
      if (!text) continue;
      auto j = Json::parse(*text, nullptr, false);
      if (!j.is_discarded()) got.push_back(std::move(j));
    }
    return got;
  }

  // "type" or "agent_status:<status>" of each envelope, in order.
  static std::vector<std::string> trail(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      const std::string type = e.value("type", "");
      if (type == "agent_status") {
        out.push_back(type + ":" + e["payload"].value("status", ""));
      } else {
        out.push_back(type);
      }
    }
    return out;
  }

  static std::ptrdiff_t at(const std::vector<std::string>& trail, const std::string& what) {
    return std::find(trail.begin(), trail.end(), what) - trail.begin();
  }

  // Posts the message and follows the run to its end; gives the agent's
  // reply as the browser saw it.
  std::string run_road(const std::string& expected_text) {
    const std::string thread = project_and_thread();
    EXPECT_FALSE(thread.empty());
    orbana::ws::testing::WsTestClient browser(port_, "/api/v1/ws?threadId=" + thread + "&userId=u1");
    EXPECT_EQ(browser.status(), 101);
    // The connect-time events come first.
    const auto hello = read_until(browser, [](const std::vector<Json>& got) { return got.size() >= 2; });
    EXPECT_EQ(trail(hello), (std::vector<std::string>{"connected", "agent_state_restore"}));

    const Json posted = api("POST", "/messages/thread/" + thread, 201, Json{{"content", "please greet"}});
    EXPECT_EQ(posted["role"], "user");
    EXPECT_EQ(posted["agentId"], "anonymous");

    const auto events = read_until(browser, [](const std::vector<Json>& got) {
      const auto t = trail(got);
      return at(t, "agent_message") < static_cast<std::ptrdiff_t>(t.size()) &&
             at(t, "agent_status:completed") < static_cast<std::ptrdiff_t>(t.size());
    });
    const auto t = trail(events);
    const auto end = static_cast<std::ptrdiff_t>(t.size());
    EXPECT_LT(at(t, "agent_status:started"), at(t, "agent_status:running")) << ::testing::PrintToString(t);
    EXPECT_LT(at(t, "agent_status:running"), at(t, "agent_output_chunk")) << ::testing::PrintToString(t);
    EXPECT_LT(at(t, "agent_output_chunk"), at(t, "agent_message")) << ::testing::PrintToString(t);
    EXPECT_LT(at(t, "agent_message"), end) << ::testing::PrintToString(t);
    EXPECT_LT(at(t, "agent_status:completed"), end) << ::testing::PrintToString(t);
    EXPECT_EQ(at(t, "agent_status:failed"), end) << ::testing::PrintToString(t);

    std::string streamed;
    std::string reply;
    for (const auto& e : events) {
      EXPECT_EQ(e.value("threadId", ""), thread);
      if (e["type"] == "agent_output_chunk" && e["payload"].value("chunkType", "") == "text") {
        streamed += e["payload"].value("chunk", "");
      }
      if (e["type"] == "agent_message") reply = e["payload"].value("content", "");
    }
    EXPECT_EQ(streamed, expected_text);

    // The conversation holds both messages, oldest first.
    const Json page = api("GET", "/messages/thread/" + thread, 200);
    EXPECT_EQ(page["total"], 2);
    EXPECT_EQ(page["hasMore"], false);
    if (page["messages"].size() == 2) {
      EXPECT_EQ(page["messages"][0]["role"], "user");
      EXPECT_EQ(page["messages"][0]["content"], "please greet");
      EXPECT_EQ(page["messages"][1]["role"], "agent");
      EXPECT_EQ(page["messages"][1]["content"], reply);
    } else {
      ADD_FAILURE() << page;
    }
    // The run is over: nothing runs any more, once its process is reaped
    // (the reply goes out as soon as it is stored).
    Json running;
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      running = api("GET", "/invocations/running", 200);
      if (running == Json::parse(R"({"instances":[]})")) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(running, Json::parse(R"({"instances":[]})"));
    const Json runs = api("GET", "/threads/" + thread + "/invocations", 200);
    EXPECT_EQ(runs.size(), 1u);
    if (!runs.empty()) {
      EXPECT_EQ(runs[0]["status"], "completed");
    }
    return reply;
  }

  void stop_cleanly() {
    const Exit e = stop();
    EXPECT_EQ(e.code, 0) << e.out << e.err;
    // The base agent's token never reaches the log.
    EXPECT_EQ(e.out.find("sk-e2e-secret"), std::string::npos);
    EXPECT_EQ(slurp(data() / "logs" / "server.log").find("sk-e2e-secret"), std::string::npos);
  }

  // Whether `text` holds 8 bytes or more of the base agent's token, in a
  // row: plainly, or with every byte escaped as the fakes write it (looked
  // for without the escapes' backslashes, however many a text's own JSON
  // adds).
  static bool holds_token(std::string text) {
    const std::string token = "sk-e2e-secret";
    constexpr std::size_t kPiece = 8;
    const std::string plain = text;
    std::erase(text, '\\');
    for (std::size_t i = 0; i + kPiece <= token.size(); ++i) {
      std::string escaped;
      char buf[8];
      for (const unsigned char c : token.substr(i, kPiece)) {
        std::snprintf(buf, sizeof buf, "u%04x", c);
        escaped += buf;
      }
      if (plain.find(token.substr(i, kPiece)) != std::string::npos || text.find(escaped) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // A CLI that prints the token it was handed (in pieces, escaped, cut
  // between a text and a thought, in a tool's input and result, on
  // standard error: see the fakes' "leak" mode) has no 8 bytes of it left
  // in all the server sends, stores, shows and logs: the browser's frames,
  // alone and joined as the page joins them, the run and its list, the
  // thread's messages and their blocks, the database, the next run's
  // prompt and the log. `ends` is how the run ends; `prompts`
  // reads the prompts the CLI was sent from the file it recorded.
  void expect_token_masked_everywhere(const std::string& type, const std::string& cli, const std::string& ends,
                                      const std::function<std::string(const std::string&)>& prompts) {
    env_.set("FAKE_CLI_MODE", "leak");
    env_.set("FAKE_CLI_RECORD", (root_ / "record").string());
    ASSERT_NO_FATAL_FAILURE(migrate());
    ASSERT_NO_FATAL_FAILURE(start(config()));
    ASSERT_NO_FATAL_FAILURE(use_cli(type, cli));
    const std::string thread = project_and_thread();
    orbana::ws::testing::WsTestClient browser(port_, "/api/v1/ws?threadId=" + thread + "&userId=u1");
    ASSERT_EQ(browser.status(), 101);
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", "sign in"}});
    const auto events = read_until(browser, [&](const std::vector<Json>& got) {
      const auto t = trail(got);
      return at(t, "agent_status:" + ends) < static_cast<std::ptrdiff_t>(t.size());
    });
    std::string text, thinking, frames;
    for (const auto& e : events) {
      frames += e.dump() + "\n";
      if (e["type"] != "agent_output_chunk") continue;
      const std::string kind = e["payload"].value("chunkType", "");
      if (kind == "text") text += e["payload"].value("chunk", "");
      if (kind == "thinking") thinking += e["payload"].value("chunk", "");
    }
    const std::string said =
        "Signing in with **** now. Escaped: ****, split and escaped: ****. Across: ********.";
    EXPECT_EQ(text, said) << frames;
    EXPECT_EQ(thinking, "I hold ****.****, thought. Back: ****") << frames;
    EXPECT_FALSE(holds_token(frames)) << frames;

    Json runs;
    ASSERT_TRUE(within(30s, [&] {
      runs = api("GET", "/threads/" + thread + "/invocations", 200);
      return runs.size() == 1 && runs[0].value("status", "") == ends;
    })) << runs;
    const std::string run = call("GET", "/api/v1/invocations/" + runs[0].value("id", "")).body;
    const Json messages = api("GET", "/messages/thread/" + thread, 200);
    ASSERT_EQ(messages["messages"].size(), 2u) << messages;
    // A reply with thoughts holds them too, between its texts.
    const std::string first_text = said.substr(0, said.find("****.", said.find("Across")));
    EXPECT_NE(messages["messages"][1].value("content", "").find(first_text), std::string::npos) << messages;
    const std::string blocks = orbana::dump_json(messages["messages"][1]["contentBlocks"]);
    EXPECT_NE(blocks.find("x-api-key: ****"), std::string::npos) << blocks;
    EXPECT_NE(blocks.find("401 for ****"), std::string::npos) << blocks;
    for (const std::string& shown : {run, orbana::dump_json(runs), orbana::dump_json(messages)}) {
      EXPECT_FALSE(holds_token(shown)) << shown;
    }

    // The next run is told what the last one said, masked.
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", "again"}});
    ASSERT_TRUE(within(30s, [&] { return api("GET", "/threads/" + thread + "/invocations", 200).size() == 2 &&
                                         prompts(slurp(root_ / "record")).find("again") != std::string::npos; }));
    const std::string prompt = prompts(slurp(root_ / "record"));
    EXPECT_NE(prompt.find("Signing in with ****"), std::string::npos) << prompt;
    EXPECT_FALSE(holds_token(prompt)) << prompt;

    stop_cleanly();
    for (const auto& file : fs::directory_iterator(data() / "sqlite")) {
      EXPECT_FALSE(holds_token(slurp(file.path()))) << file.path();
    }
    const std::string logged = slurp(data() / "logs" / "server.log");
    EXPECT_FALSE(holds_token(logged));
  }
};

TEST_F(MessageRoad, AUserMessageIsAnsweredByTheClaudeCli) {
  claude_replies_in_two_deltas("Hello ", "world", 10, 5);
  env_.set("FAKE_CLI_RECORD", (root_ / "claude-record.json").string());
  ASSERT_NO_FATAL_FAILURE(migrate());
  ASSERT_NO_FATAL_FAILURE(start(config()));
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));

  EXPECT_EQ(run_road("Hello world"), "Hello world");

  // The tool ran in the project's folder with the person's words in its prompt.
  const Json rec = Json::parse(slurp(root_ / "claude-record.json"), nullptr, false);
  ASSERT_FALSE(rec.is_discarded());
  EXPECT_EQ(rec["cwd"], (root_ / "project").string());
  EXPECT_NE(rec.value("stdin", "").find("please greet"), std::string::npos) << rec;
  stop_cleanly();
}

// The Claude CLI's prompt is its standard input; the fake keeps the last.
TEST_F(MessageRoad, ATokenTheClaudeCliPrintsIsMaskedEverywhereTheRunIsShown) {
  expect_token_masked_everywhere("claude_code", FAKE_CLAUDE_BIN, "failed", [](const std::string& record) {
    const Json rec = Json::parse(record, nullptr, false);
    return rec.is_object() ? rec.value("stdin", "") : std::string();
  });
}

// OpenCode's prompts are in its "session/prompt" requests, below the line
// that records its environment (where its key is, as it was handed over).
TEST_F(MessageRoad, ATokenOpenCodePrintsIsMaskedEverywhereTheRunIsShown) {
  expect_token_masked_everywhere("open_code", FAKE_OPENCODE_BIN, "completed", [](const std::string& record) {
    std::string prompts;
    for (const auto& line : lines_with(record, "session/prompt")) prompts += line + "\n";
    return prompts;
  });
}

// A debug run whose request names no folder works in the folder its debug
// thread holds: the role's CLI runs there and its reply reaches the debug
// thread's browser.
TEST_F(MessageRoad, ADebugRunWithoutAFolderWorksInItsDebugThreadsFolder) {
  claude_replies_in_two_deltas("po", "ng", 3, 2);
  env_.set("FAKE_CLI_RECORD", (root_ / "claude-record.json").string());
  ASSERT_NO_FATAL_FAILURE(migrate());
  ASSERT_NO_FATAL_FAILURE(start(config()));
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  const fs::path folder = root_ / "debugged";
  fs::create_directories(folder);
  const std::string thread =
      api("POST", "/agents/debug/thread", 200, Json{{"projectPath", folder.string()}}).value("threadId", "");
  orbana::ws::testing::WsTestClient browser(port_, "/api/v1/ws?threadId=" + thread + "&userId=u1");
  ASSERT_EQ(browser.status(), 101);

  const std::string role = api("GET", "/agents", 200)[0].value("id", "");
  api("POST", "/agents/" + role + "/debug", 200, Json{{"input", "ping"}, {"threadId", thread}});
  const auto events = read_until(browser, [](const std::vector<Json>& got) {
    return std::any_of(got.begin(), got.end(), [](const Json& e) {
      const std::string type = e.value("type", "");
      return type == "agent_message" || type == "system_message";
    });
  });
  const auto told = std::find_if(events.begin(), events.end(), [](const Json& e) {
    const std::string type = e.value("type", "");
    return type == "agent_message" || type == "system_message";
  });
  ASSERT_NE(told, events.end()) << Json(events);
  EXPECT_EQ(told->value("type", ""), "agent_message") << *told;
  EXPECT_EQ((*told)["payload"].value("content", ""), "pong") << *told;
  const Json rec = Json::parse(slurp(root_ / "claude-record.json"), nullptr, false);
  ASSERT_FALSE(rec.is_discarded());
  EXPECT_EQ(rec["cwd"], folder.string());
  stop_cleanly();
}

// A person's post of many lines that each start with "@" is taken about as
// fast as a plain post of its size: what the engine reads in it to start a
// run (whom it addresses, which question it answers) costs time linear in
// its size. Each line carries a lone backtick (inline code, never a fence),
// so a search for fences stops on every line. Each post starts a run in a
// thread of its own.
TEST_F(MessageRoad, APostOfManyMentionLinesIsTakenAsFastAsAPlainOne) {
  claude_replies_in_two_deltas("o", "k", 1, 1);
  ASSERT_NO_FATAL_FAILURE(migrate());
  ASSERT_NO_FATAL_FAILURE(start(config()));
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  const auto post_of = [](const std::string& line) {
    std::string text;
    while (text.size() < (128u << 10)) text += line;
    return text;
  };
  const std::string mentions = post_of("@x`\n");
  const std::string plain = post_of("xy`\n");
  const auto seconds_to_post = [&](const std::string& text) {
    const std::string thread = project_and_thread();
    const auto start = std::chrono::steady_clock::now();
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", text}});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // The fastest of two each: a busy machine slows a post, never speeds one.
  double t_plain = 1e9;
  double t_mentions = 1e9;
  for (int i = 0; i < 2; ++i) {
    t_plain = std::min(t_plain, seconds_to_post(plain));
    t_mentions = std::min(t_mentions, seconds_to_post(mentions));
  }
  EXPECT_LT(t_mentions, 2 * t_plain + 0.5) << "plain " << t_plain << " s, mention lines " << t_mentions << " s";
  stop_cleanly();
}

// With the chat off, a stored configuration whose chat work root would be
// refused still starts the server, and that root is never used: a chat
// thread kept from earlier gets no run folder in the server's data folder.
TEST_F(MessageRoad, AChatWorkRootLeftUncheckedWithTheChatOffIsNeverUsed) {
  claude_replies_in_two_deltas("o", "k", 1, 1);
  ASSERT_NO_FATAL_FAILURE(migrate());
  const std::string chat = "11111111-0000-4000-8000-000000000003";
  {
    Sqlite db(data() / "sqlite" / "orbana.db");
    db.exec("INSERT INTO threads (id, project_id, name, status, current_phase, created_at, updated_at) VALUES ('" +
            chat + "', '00000000-0000-0000-0000-000000000000', 'IM', 'idle', 'requirement', '2026-01-01', "
                   "'2026-01-01')");
  }
  ASSERT_NO_FATAL_FAILURE(start(config() + "im:\n  work_dir: " + data().string() + "\n"));
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  api("POST", "/messages/thread/" + chat, 201, Json{{"content", "hi"}});
  Json runs;
  const bool ended = within(20s, [&] {
    runs = api("GET", "/threads/" + chat + "/invocations", 200);
    if (runs.size() != 1) return false;
    const std::string status = runs[0].value("status", "");
    return status != "pending" && status != "running";
  });
  ASSERT_TRUE(ended) << runs;
  EXPECT_EQ(runs[0]["status"], "failed") << runs;
  EXPECT_FALSE(fs::exists(data() / chat));
  stop_cleanly();
}

TEST_F(MessageRoad, AUserMessageIsAnsweredByOpenCodeOverAcp) {
  // The fake's built-in updates: a thought, text, a tool call, usage, a plan, text.
  env_.unset("FAKE_CLI_MODE");
  env_.unset("FAKE_CLI_SCRIPT");
  env_.set("FAKE_CLI_RECORD", (root_ / "opencode-record.jsonl").string());
  ASSERT_NO_FATAL_FAILURE(migrate());
  ASSERT_NO_FATAL_FAILURE(start(config()));
  ASSERT_NO_FATAL_FAILURE(use_cli("open_code", FAKE_OPENCODE_BIN));

  const std::string reply = run_road("Hello world");
  EXPECT_NE(reply.find("Hello "), std::string::npos) << reply;
  EXPECT_NE(reply.find("world"), std::string::npos) << reply;
  EXPECT_NE(slurp(root_ / "opencode-record.jsonl").find("please greet"), std::string::npos);
  stop_cleanly();
}

// The CLI asks the person a question it cannot wait for: the run stops as
// "interrupted" and keeps no partial reply (the CLI's own rejection of the
// question among it) as its output; the text so far is the agent's message.
TEST_F(MessageRoad, AQuestionLeavesTheRunInterruptedWithoutOutput) {
  env_.set("FAKE_CLI_MODE", "question");
  env_.unset("FAKE_CLI_SCRIPT");
  ASSERT_NO_FATAL_FAILURE(migrate());
  ASSERT_NO_FATAL_FAILURE(start(config()));
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  const std::string thread = project_and_thread();
  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "pick a colour"}});

  Json runs;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    runs = api("GET", "/threads/" + thread + "/invocations", 200);
    if (runs.size() == 1 && runs[0].value("status", "") != "pending" && runs[0].value("status", "") != "running") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(runs.size(), 1u) << runs;
  EXPECT_EQ(runs[0]["status"], "interrupted") << runs;
  EXPECT_FALSE(runs[0].contains("output")) << runs;
  EXPECT_EQ(runs[0].dump().find("stdin is closed"), std::string::npos) << runs;
  stop_cleanly();
}

// A question answered by a later message, then a plain follow-up: each reply
// holds only the blocks its own run streamed; the question stays with the
// message that asked it, marked answered.
TEST_F(MessageRoad, AnAnsweredQuestionStaysWithTheMessageThatAskedIt) {
  env_.set("FAKE_CLI_MODE", "markers");
  env_.unset("FAKE_CLI_SCRIPT");
  ASSERT_NO_FATAL_FAILURE(migrate());
  ASSERT_NO_FATAL_FAILURE(start(config()));
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  const std::string thread = project_and_thread();

  // Posts the message and waits until the thread's runs number `runs` and
  // the newest has ended.
  const auto post_and_wait = [&](const std::string& text, std::size_t runs) {
    api("POST", "/messages/thread/" + thread, 201, Json{{"content", text}});
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      const Json all = api("GET", "/threads/" + thread + "/invocations", 200);
      const bool ended = all.size() == runs && std::none_of(all.begin(), all.end(), [](const Json& r) {
                           const std::string st = r.value("status", "");
                           return st == "pending" || st == "running";
                         });
      if (ended) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "run " << runs << " did not end";
  };
  post_and_wait("[[question]]", 1);
  post_and_wait("blue", 2);
  post_and_wait("a plain follow-up", 3);

  // "<content> [<block id>, ...]" of each agent message, oldest first.
  std::vector<std::string> replies;
  const Json page = api("GET", "/messages/thread/" + thread, 200);
  for (const auto& m : page["messages"]) {
    if (m["role"] != "agent") continue;
    std::string line = m.value("content", "") + " [";
    for (const auto& b : m.value("contentBlocks", Json::array())) {
      line += b.value("type", "") == "question" ? b.value("id", "") + ":" + b.value("status", "") : b.value("type", "");
      line += ",";
    }
    replies.push_back(line + "]");
  }
  // The CLI writes a line of text after the refused question; whether the
  // engine reads it before the stop it asked for ends the CLI is a race, so
  // the first reply may hold that line too.
  ASSERT_EQ(replies.size(), 3u);
  if (replies[0] == "I will wait for your answer. [question-toolu_q1:success,text,]") replies[0] = " [question-toolu_q1:success,]";
  EXPECT_EQ(replies, (std::vector<std::string>{" [question-toolu_q1:success,]",
                                               "Noted. [text,]", "Noted. [text,]"}));
  stop_cleanly();
}

// A server killed right after it acknowledged a message, before the run
// began: the next start ends that run visibly instead of leaving the
// message without an answer or a status. The fault point holds every run
// before it is marked running, so the kill lands in that window each time.
TEST_F(MessageRoad, AMessageAcknowledgedBeforeAKillEndsAsAnInterruptedRun) {
  ASSERT_NO_FATAL_FAILURE(migrate());
  env_.set("ORBANA_FAULT_POINTS", "run.start");
  ASSERT_NO_FATAL_FAILURE(start(config()));
  ASSERT_NO_FATAL_FAILURE(use_cli("claude_code", FAKE_CLAUDE_BIN));
  const std::string thread = project_and_thread();
  ASSERT_FALSE(thread.empty());

  api("POST", "/messages/thread/" + thread, 201, Json{{"content", "please greet"}});
  // The run is on record by the time the message is acknowledged.
  const Json before = api("GET", "/threads/" + thread + "/invocations", 200);
  ASSERT_EQ(before.size(), 1u) << before;
  EXPECT_EQ(before[0]["status"], "pending");

  signal_child(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  env_.unset("ORBANA_FAULT_POINTS");
  ASSERT_NO_FATAL_FAILURE(start(config()));
  // The repair goes on while the server already answers.
  Json after;
  EXPECT_TRUE(within(10s, [&] {
    after = api("GET", "/threads/" + thread + "/invocations", 200);
    return after.size() == 1 && after[0]["status"] == "interrupted";
  })) << after;
  ASSERT_EQ(after.size(), 1u) << after;
  EXPECT_EQ(after[0]["id"], before[0]["id"]);
  EXPECT_EQ(after[0]["output"], "Agent execution interrupted (server restart, no process tracking)");
  stop_cleanly();
}

}  // namespace
