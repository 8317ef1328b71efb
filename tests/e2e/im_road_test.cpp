// A chat message through the built server: lark-cli (the fake) delivers it,
// by its event stream or by the webhook route, the chat's thread is made,
// fake-claude answers, and the reply streams into one reply card that ends
// with its completion line.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_server.h"
#include "db_file.h"
#include "base/json.h"
#include "db/sqlite.h"

namespace {

using namespace orbana::e2e;
using orbana::Json;

class IMRoad : public AgentServer {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    claude_replies_in_two_deltas("Hello ", "chat", 1, 2);
    env_.set("FAKE_LARK_LOG", lark_log().string());
    env_.set("FAKE_LARK_EVENTS", (root_ / "events.jsonl").string());
    for (const char* knob : {"FAKE_LARK_ONLY", "FAKE_LARK_ONLY_PART", "FAKE_LARK_SLEEP_MS", "FAKE_LARK_CODE", "FAKE_LARK_REPLY",
                             "FAKE_LARK_EXIT", "FAKE_LARK_STAY", "FAKE_LARK_IGNORE_TERM", "FAKE_LARK_NOISE",
                             "FAKE_LARK_DOWN", "ORBANA_FAULT_POINTS", "ORBANA_FAULT_GATES"}) {
      env_.unset(knob);
    }
    write(root_ / "events.jsonl", "");
    ASSERT_NO_FATAL_FAILURE(migrate());
  }

  fs::path lark_log() const { return root_ / "lark-log.jsonl"; }

  std::string feishu_config(const std::string& mode, const std::string& cli = FAKE_LARK_CLI_BIN) const {
    return config("server:\n  port: 0\n  mode: release\n"
                  "feishu:\n  enabled: true\n  verification_token: tok-e2e\n  lark_cli_path: " +
                  cli + "\n  event_mode: " + mode + "\n");
  }

  // The base agent lives in the database, so a later start finds it.
  void set_up_agents(const std::string& type = "claude_code", const std::string& cli = FAKE_CLAUDE_BIN) {
    ASSERT_NO_FATAL_FAILURE(start(config()));
    ASSERT_NO_FATAL_FAILURE(use_cli(type, cli));
    const Exit e = stop();
    ASSERT_EQ(e.code, 0) << e.out << e.err;
  }

  std::vector<Json> lark_runs() const {
    std::vector<Json> runs;
    std::istringstream in(slurp(lark_log()));
    for (std::string line; std::getline(in, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) runs.push_back(std::move(j));
    }
    return runs;
  }

  static bool is(const Json& run, const std::string& method, const std::string& path_end) {
    if (run.size() < 3 || run[0] != "api" || run[1] != method) return false;
    const std::string path = run[2];
    return path.size() >= path_end.size() && path.compare(path.size() - path_end.size(), path_end.size(), path_end) == 0;
  }
  static Json body_of(const Json& run) {
    for (std::size_t i = 0; i + 1 < run.size(); ++i) {
      if (run[i] == "--data") return Json::parse(run[i + 1].get<std::string>(), nullptr, false);
    }
    return Json();
  }

  // Waits for the card to be switched out of streaming, then checks the
  // card's commands from creation to that end.
  void expect_one_finished_card() {
    const auto ended = [&] {
      for (const auto& r : lark_runs()) {
        if (is(r, "PATCH", "/settings") && body_of(r)["settings"].get<std::string>().find("false") != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(ended()) << slurp(lark_log()) << slurp(root_ / "stdout");

    std::vector<Json> card;
    for (const auto& r : lark_runs()) {
      if (r.size() >= 1 && r[0] == "api") card.push_back(r);
    }
    ASSERT_GE(card.size(), 5u) << slurp(lark_log());
    EXPECT_TRUE(is(card[0], "POST", "/open-apis/cardkit/v1/cards")) << card[0];
    EXPECT_TRUE(is(card[1], "POST", "/open-apis/im/v1/messages")) << card[1];
    EXPECT_EQ(body_of(card[1])["receive_id"], "oc1");
    ASSERT_TRUE(is(card[2], "PATCH", "/settings")) << card[2];
    EXPECT_EQ(body_of(card[2])["sequence"], 1);
    std::int64_t sequence = 1;
    for (std::size_t i = 3; i + 1 < card.size(); ++i) {
      ASSERT_TRUE(is(card[i], "PUT", "/elements/content_1/content")) << card[i];
      EXPECT_EQ(body_of(card[i])["sequence"], ++sequence);
    }
    const Json final_update = body_of(card[card.size() - 2]);
    const std::string text = final_update.value("content", "");
    EXPECT_EQ(text.rfind("Hello chat\n\n---\n✅ 完成 | 用时: ", 0), 0u) << text;
    const Json off = body_of(card.back());
    EXPECT_EQ(off["sequence"], sequence + 1);
    EXPECT_EQ(Json::parse(off["settings"].get<std::string>()),
              Json::parse(R"({"config":{"streaming_mode":false,"update_multi":true}})"));

    // The chat's thread, without a project, answered once.
    auto d = orbana::db::open_sqlite((data() / "sqlite" / "orbana.db").string(), orbana::background());
    ASSERT_TRUE(d);
    auto row = (*d)->query_one(orbana::background(),
                               "SELECT COUNT(*) FROM threads t JOIN im_sessions s ON s.thread_id = t.id "
                               "WHERE t.name = 'IM Session oc1' AND s.chat_id = 'oc1'");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get<std::int64_t>(0), 1);
  }

  // The processes of the tool's runs that pause (FAKE_LARK_PIDS set to
  // lark_pids_file()), each with its sleeping child, and how many of them
  // are still there (a zombie counts as gone).
  fs::path lark_pids_file() const { return root_ / "lark.pids"; }
  std::size_t lark_processes_left() const {
    std::size_t left = 0;
    std::istringstream in(slurp(lark_pids_file()));
    for (pid_t pid = 0; in >> pid;) {
      if (::kill(pid, 0) != 0) continue;
      const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
      const std::size_t close = stat.rfind(')');
      left += close != std::string::npos && stat.substr(close + 2, 1) != "Z" ? 1 : 0;
    }
    return left;
  }
  std::size_t lark_processes() const { return lines_with(slurp(lark_pids_file()), "").size(); }

  // A stop while the chat tool hangs: the server cuts it short and exits
  // cleanly within its grace, and no process of the tool's outlives it.
  void stop_cutting_the_tool_short() {
    const Exit e = stop();
    EXPECT_EQ(e.code, 0) << e.out << e.err;
    EXPECT_TRUE(lines_with(e.out, "Server forced to shutdown").empty()) << e.out;
    EXPECT_TRUE(lines_with(e.out, "engine: runs still going at shutdown").empty()) << e.out;
    EXPECT_TRUE(within(10s, [&] { return lark_processes_left() == 0; }))
        << lark_processes_left() << " of the tool's " << lark_processes() << " processes outlived the server";
  }

  std::size_t cards_created() const {
    std::size_t n = 0;
    for (const auto& r : lark_runs()) n += is(r, "POST", "/open-apis/cardkit/v1/cards") ? 1 : 0;
    return n;
  }

  // Waits until the server has logged `needle` `times` times.
  void await_log(std::string_view needle, std::size_t times) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (lines_with(slurp(root_ / "stdout"), needle).size() < times && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(lines_with(slurp(root_ / "stdout"), needle).size(), times) << slurp(root_ / "stdout");
  }

  void stop_cleanly() {
    const Exit e = stop();
    EXPECT_EQ(e.code, 0) << e.out << e.err;
  }

  // Posts one text message of `chat` to the webhook.
  void post_message(const std::string& chat, const std::string& message_id, const std::string& text) {
    const Json event{{"schema", "2.0"},
                     {"header", {{"event_type", "im.message.receive_v1"}, {"token", "tok-e2e"}}},
                     {"event",
                      {{"sender", {{"sender_id", {{"open_id", "ou1"}}}}},
                       {"message",
                        {{"message_id", message_id},
                         {"chat_id", chat},
                         {"chat_type", "p2p"},
                         {"message_type", "text"},
                         {"content", orbana::dump_json(Json{{"text", text}})}}}}}};
    const auto r = call("POST", "/api/v1/feishu/webhook", {{"Content-Type", "application/json"}},
                        orbana::dump_json(event));
    EXPECT_EQ(r.status, 200) << r.body;
  }

  // The chat's last words so far: the final text of every card that left
  // streaming and every plain text, in the order they were sent.
  std::vector<std::string> last_words() const {
    std::vector<std::string> out;
    std::string last_update;
    for (const auto& r : lark_runs()) {
      if (is(r, "PUT", "/elements/content_1/content")) last_update = body_of(r).value("content", "");
      if (is(r, "PATCH", "/settings") && body_of(r)["settings"].get<std::string>().find("false") != std::string::npos) {
        out.push_back(last_update);
      }
      for (std::size_t i = 0; i + 1 < r.size(); ++i) {
        if (r[0] == "im" && r[i] == "--text") out.push_back(r[i + 1].get<std::string>());
      }
    }
    return out;
  }

  // Waits until the chat has had `n` last words; gives the newest.
  std::string await_last_words(std::size_t n) {
    EXPECT_TRUE(within(30s, [&] { return last_words().size() >= n; }))
        << slurp(lark_log()) << slurp(root_ / "stdout");
    const auto words = last_words();
    return words.size() >= n ? words[n - 1] : std::string();
  }

  // The final text of every card that left streaming, in order.
  std::vector<std::string> finished_cards() const {
    std::vector<std::string> out;
    std::string last_update;
    for (const auto& r : lark_runs()) {
      if (is(r, "PUT", "/elements/content_1/content")) last_update = body_of(r).value("content", "");
      if (is(r, "PATCH", "/settings") && body_of(r)["settings"].get<std::string>().find("false") != std::string::npos) {
        out.push_back(last_update);
      }
    }
    return out;
  }

  // Waits until `n` cards have finished; gives the newest.
  std::string await_card(std::size_t n) {
    EXPECT_TRUE(within(30s, [&] { return finished_cards().size() >= n; }))
        << slurp(lark_log()) << slurp(root_ / "stdout");
    const auto cards = finished_cards();
    return cards.size() >= n ? cards[n - 1] : std::string();
  }

  // The plain texts the chat got, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& r : lark_runs()) {
      for (std::size_t i = 0; i + 1 < r.size(); ++i) {
        if (r[0] == "im" && r[i] == "--text") out.push_back(r[i + 1].get<std::string>());
      }
    }
    return out;
  }

  // Waits until the chat has got a text holding `part`, `times` times.
  void await_text(const std::string& part, std::size_t times = 1) {
    const auto seen = [&] {
      std::size_t n = 0;
      for (const auto& t : texts()) n += t.find(part) != std::string::npos ? 1 : 0;
      return n;
    };
    EXPECT_TRUE(within(30s, [&] { return seen() >= times; })) << part << "\n" << slurp(lark_log());
    EXPECT_EQ(seen(), times) << part << "\n" << slurp(lark_log());
  }

  // Waits until a card update shows `part`.
  void await_card_showing(const std::string& part) {
    ASSERT_TRUE(within(30s, [&] {
      for (const auto& r : lark_runs()) {
        if (is(r, "PUT", "/elements/content_1/content") &&
            body_of(r).value("content", "").find(part) != std::string::npos) {
          return true;
        }
      }
      return false;
    })) << part << "\n" << slurp(lark_log());
  }

  // The thread the chat's active session talks to; empty when none.
  std::string chat_thread(const std::string& chat) {
    auto d = orbana::db::open_sqlite((data() / "sqlite" / "orbana.db").string(), orbana::background());
    EXPECT_TRUE(d);
    if (!d) return {};
    auto row = (*d)->query_one(orbana::background(),
                               "SELECT thread_id FROM im_sessions WHERE chat_id = ? AND is_active = 1", chat);
    if (!row) return {};
    return row->get<std::string>(0).value_or("");
  }
};

TEST_F(IMRoad, AnEventLineIsAnsweredInOneCard) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  write(root_ / "events.jsonl",
        R"({"type":"im.message.receive_v1","id":"e1","chat_id":"oc1","message_id":"m1","message_type":"text","content":"please greet","sender_id":"ou1"})"
        "\n");
  env_.set("FAKE_LARK_STAY", "1");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("listener")));
  ASSERT_NO_FATAL_FAILURE(expect_one_finished_card());
  const std::string out = slurp(root_ / "stdout");
  EXPECT_NE(out.find("IM event listener started via lark-cli WebSocket"), std::string::npos);
  // A running listener leaves the webhook unmounted: nothing echoes.
  const auto r = call("POST", "/api/v1/feishu/webhook", {},
                      R"({"type":"url_verification","token":"tok-e2e","challenge":"c-1"})");
  EXPECT_EQ(r.body.find("c-1"), std::string::npos) << r.status << r.body;
  stop_cleanly();
  EXPECT_NE(slurp(root_ / "stdout").find("IM event listener stopped"), std::string::npos);
}

// The platform posts an event again when its answer is late, and may carry
// one message in another event: the message is answered once.
TEST_F(IMRoad, AnEventPostedAgainIsAnsweredOnce) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  const auto post = [&](const std::string& event_id) {
    const Json event{
        {"schema", "2.0"},
        {"header", {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}, {"token", "tok-e2e"}}},
        {"event",
         {{"sender", {{"sender_id", {{"open_id", "ou1"}}}}},
          {"message",
           {{"message_id", "m1"},
            {"chat_id", "oc1"},
            {"chat_type", "p2p"},
            {"message_type", "text"},
            {"content", R"({"text":"please greet"})"}}}}}};
    const auto r = call("POST", "/api/v1/feishu/webhook", {{"Content-Type", "application/json"}},
                        orbana::dump_json(event));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body, nullptr, false), Json::parse(R"({"status":"ok"})"));
  };
  post("ev-1");
  ASSERT_NO_FATAL_FAILURE(expect_one_finished_card());
  for (int i = 0; i < 2; ++i) post("ev-1");
  post("ev-2");
  // The repeats' hand-offs are over once the bridge has turned away the
  // second event of the message.
  await_log("ignored a repeated IM message", 1);
  EXPECT_EQ(cards_created(), 1u) << slurp(lark_log());
  stop_cleanly();
}

// The event stream repeats an event and carries the message again in
// another one: one card.
TEST_F(IMRoad, ARepeatedEventLineIsAnsweredOnce) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  const std::string line =
      R"({"type":"im.message.receive_v1","id":"e1","chat_id":"oc1","message_id":"m1","message_type":"text","content":"please greet","sender_id":"ou1"})";
  std::string again = line;
  again.replace(again.find("\"e1\""), 4, "\"e2\"");
  write(root_ / "events.jsonl", line + "\n" + line + "\n" + again + "\n" + line + "\n");
  env_.set("FAKE_LARK_STAY", "1");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("listener")));
  ASSERT_NO_FATAL_FAILURE(expect_one_finished_card());
  await_log("ignored a repeated IM event", 2);
  await_log("ignored a repeated IM message", 1);
  EXPECT_EQ(cards_created(), 1u) << slurp(lark_log());
  stop_cleanly();
}

TEST_F(IMRoad, AWebhookPostIsAnsweredInOneCard) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  const Json event{
      {"schema", "2.0"},
      {"header", {{"event_type", "im.message.receive_v1"}, {"token", "tok-e2e"}}},
      {"event",
       {{"sender", {{"sender_id", {{"open_id", "ou1"}}}}},
        {"message",
         {{"message_id", "m1"},
          {"chat_id", "oc1"},
          {"chat_type", "p2p"},
          {"message_type", "text"},
          {"content", R"({"text":"please greet"})"}}}}}};
  const auto r = call("POST", "/api/v1/feishu/webhook", {{"Content-Type", "application/json"}}, orbana::dump_json(event));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"status":"ok"})"));
  ASSERT_NO_FATAL_FAILURE(expect_one_finished_card());
  EXPECT_NE(slurp(root_ / "stdout").find("IM event mode: webhook (requires public URL)"), std::string::npos);
  stop_cleanly();
}

// Without lark-cli the listener cannot start and the webhook serves the
// bridge; an unknown mode (the letter case counts) is taken for "listener".
TEST_F(IMRoad, WithoutLarkCliTheWebhookIsMounted) {
  struct Case {
    std::string mode, start_error;
    bool unknown;
  };
  const std::vector<Case> cases = {
      {"listener", "Failed to start IM event listener, falling back to webhook mode", false},
      {"Webhook", "Failed to start IM event listener\t", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_NO_FATAL_FAILURE(start(feishu_config(c.mode, (root_ / "no-such-lark-cli").string())));
    const auto r = call("POST", "/api/v1/feishu/webhook", {},
                        R"({"type":"url_verification","token":"tok-e2e","challenge":"c-1"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body, nullptr, false),
              Json::parse(R"({"challenge":"c-1","token":"tok-e2e","type":"url_verification"})"));
    stop_cleanly();
    const std::string out = slurp(root_ / "stdout");
    EXPECT_EQ(lines_with(out, "Feishu adapter health check failed").size(), 1u) << out;
    EXPECT_EQ(lines_with(out, "Unknown event_mode, defaulting to listener").size(), c.unknown ? 1u : 0u) << out;
    EXPECT_EQ(lines_with(out, c.start_error).size(), 1u) << out;
    const auto enabled = lines_with(out, "IM integration enabled");
    ASSERT_EQ(enabled.size(), 1u) << out;
    EXPECT_NE(enabled[0].find(c.mode), std::string::npos) << enabled[0];
    EXPECT_EQ(lines_with(out, "every chat and sender").size(), 1u) << out;
  }
}

// The chat's last line says how each run ended: completed, failed with its
// reason, cancelled; a run that could not start (its chat's folder cannot
// be made) says why in a text of its own.
TEST_F(IMRoad, TheLastLineSaysHowTheRunEnded) {
  struct Case {
    std::string name, text;
    bool cancel, blocked_folder;
    std::string starts, has;
  };
  const std::vector<Case> cases = {
      {"completed", "hello", false, false, "Noted.\n\n---\n✅ 完成 | 用时: ", ""},
      {"failed partway", "go [[fail]]", false, false, "Half of the work is done. Then it broke.\n\n---\n❌ 失败: ",
       "boom: the model is on fire"},
      {"cancelled", "go [[hang]]", true, false, "Working on it\n\n---\n⏹️ 已取消 | 用时: ", ""},
      {"not started", "hello", false, true, "**[", "❌ 失败: the run has no working folder: cannot make "},
  };
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  env_.set("FAKE_CLI_MODE", "markers");
  write(root_ / "a-file", "not a folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(lark_log(), "");
    const std::string folders = c.blocked_folder ? "\nim:\n  work_dir: " + (root_ / "a-file" / "chats").string() : "";
    ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook") + folders));
    const std::string chat = "oc-" + c.name;
    post_message(chat, "m-" + c.name, c.text);
    if (c.cancel) {
      // The card shows what the run said before it is stopped.
      ASSERT_TRUE(within(30s, [&] {
        for (const auto& r : lark_runs()) {
          if (is(r, "PUT", "/elements/content_1/content") &&
              body_of(r).value("content", "").find("Working on it") != std::string::npos) {
            return true;
          }
        }
        return false;
      })) << slurp(lark_log());
      const Json runs = api("GET", "/threads/" + chat_thread(chat) + "/invocations", 200);
      ASSERT_EQ(runs.size(), 1u) << runs;
      api("POST", "/invocations/" + runs[0].value("id", "") + "/cancel", 200);
    }
    const std::string last = await_last_words(1);
    EXPECT_EQ(last.rfind(c.starts, 0), 0u) << last;
    const std::string last_line = last.substr(last.rfind('\n') + 1);
    EXPECT_NE(last_line.find(c.has), std::string::npos) << last;
    if (!c.blocked_folder) {
      EXPECT_NE(last_line.find(" | 用时: "), std::string::npos) << last;
    }
    stop_cleanly();
  }
}

// A chat whose thread was deleted starts a new thread with its next
// message, and is answered there.
TEST_F(IMRoad, AChatWhoseThreadWasDeletedStartsANewOne) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  post_message("oc1", "m1", "please greet");
  EXPECT_EQ(await_last_words(1).rfind("Hello chat\n\n---\n✅ 完成", 0), 0u);
  const std::string first = chat_thread("oc1");
  ASSERT_FALSE(first.empty());
  api("DELETE", "/threads/" + first, 204);

  post_message("oc1", "m2", "again");
  EXPECT_EQ(await_card(2).rfind("Hello chat\n\n---\n✅ 完成", 0), 0u);
  const std::string second = chat_thread("oc1");
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_EQ(api("GET", "/threads/" + second, 200).value("name", ""), "IM Session oc1");
  EXPECT_EQ(api("GET", "/threads/" + second + "/invocations", 200).size(), 1u);
  stop_cleanly();
}

// A chat's run works in the chat's own folder under the data folder (or
// the configured one), never in the server's folder with the data in it.
TEST_F(IMRoad, AChatsRunWorksInAFolderOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  const fs::path record = root_ / "cli-record.json";
  env_.set("FAKE_CLI_RECORD", record.string());
  struct Case {
    std::string name, extra;
    fs::path root;
  };
  const std::vector<Case> cases = {
      {"default", "", data() / "im-workspaces"},
      {"configured", "\nim:\n  work_dir: " + (root_ / "chats").string(), root_ / "chats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(lark_log(), "");
    fs::remove(record);
    ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook") + c.extra));
    post_message("oc-" + c.name, "m-" + c.name, "please greet");
    EXPECT_EQ(await_last_words(1).rfind("Hello chat", 0), 0u);
    const Json seen = Json::parse(slurp(record), nullptr, false);
    ASSERT_TRUE(seen.is_object()) << slurp(record);
    EXPECT_EQ(fs::path(seen.value("cwd", "")), fs::canonical(c.root / chat_thread("oc-" + c.name)));
    stop_cleanly();
  }
}

}  // namespace

namespace {

using namespace orbana::e2e;

// A chat's run cut off by a stop or a crash leaves its card streaming; the
// next start finishes it with what the run had said and that it was
// interrupted.
TEST_F(IMRoad, ACutOffRunsCardIsFinishedAtTheNextStart) {
  struct Case {
    std::string name;
    int signal;
  };
  const std::vector<Case> cases = {{"stop", SIGTERM}, {"crash", SIGKILL}};
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  env_.set("FAKE_CLI_MODE", "markers");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(lark_log(), "");
    ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
    post_message("oc-" + c.name, "m-" + c.name, "go [[hang]]");
    ASSERT_NO_FATAL_FAILURE(await_card_showing("Working on it"));
    // What the run said is stored before the server goes.
    orbana::e2e::Sqlite db(data() / "sqlite" / "orbana.db");
    ASSERT_TRUE(within(20s, [&] {
      return !db.column("SELECT content FROM invocation_content_blocks WHERE content LIKE 'Working on it%'").empty();
    }));
    signal_child(pid_, c.signal);
    wait_exit(pid_);
    EXPECT_TRUE(last_words().empty()) << "the card ended before the restart";

    ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
    const std::string last = await_last_words(1);
    EXPECT_EQ(last, "Working on it\n\n---\n⚠️ 已中断");
    stop_cleanly();
    // Finished once: a later start leaves it alone.
    ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
    stop_cleanly();
    EXPECT_EQ(last_words().size(), 1u) << slurp(lark_log());
  }
}

// A CLI that prints the token it was handed, in pieces and escaped (the
// fakes' "leak" mode), has it masked in every update of the chat's card.
class IMLeak : public IMRoad {
 protected:
  void expect_card_masked(const std::string& type, const std::string& cli) {
    ASSERT_NO_FATAL_FAILURE(set_up_agents(type, cli));
    env_.set("FAKE_CLI_MODE", "leak");
    ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
    post_message("oc1", "m1", "sign in");
    const std::string card = await_last_words(1);
    EXPECT_NE(card.find("Signing in with **** now. Escaped: ****, split and escaped: ****."), std::string::npos)
        << card;
    stop_cleanly();
    std::string sent = slurp(lark_log());
    EXPECT_EQ(sent.find("sk-e2e-secret"), std::string::npos) << sent;
    std::erase(sent, '\\');
    EXPECT_EQ(sent.find("u0073u006bu002du0065u0032u0065u002du0073u0065u0063u0072u0065u0074"), std::string::npos);
  }
};

TEST_F(IMLeak, ATokenTheClaudeCliPrintsIsMaskedOnTheCard) {
  expect_card_masked("claude_code", FAKE_CLAUDE_BIN);
}

TEST_F(IMLeak, ATokenOpenCodePrintsIsMaskedOnTheCard) { expect_card_masked("open_code", FAKE_OPENCODE_BIN); }

// The Claude CLI reads the person's login from its home: a CLI that prints
// its tokens, whole and in pieces, has them masked on the card as well.
TEST_F(IMLeak, ThePersonsLoginTheClaudeCliPrintsIsMaskedOnTheCard) {
  const std::vector<std::string> secrets = {"oat-Qx7Lm2Vb9Kd4", "ort-Hy4Kd8Pn3Wq1"};
  const fs::path home = root_ / "person";
  write(home / ".claude" / ".credentials.json",
        Json{{"claudeAiOauth", {{"accessToken", secrets[0]}, {"refreshToken", secrets[1]}}}}.dump());
  env_.set("HOME", home.string());
  env_.unset("CLAUDE_CONFIG_DIR");
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  env_.set("FAKE_CLI_MODE", "leak-home");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  post_message("oc1", "m1", "sign in");
  const std::string card = await_last_words(1);
  EXPECT_NE(card.find("Signing in with **** now. Escaped: ****, split and escaped: ****."), std::string::npos)
      << card;
  stop_cleanly();
  const std::string sent = slurp(lark_log());
  for (const auto& secret : secrets) {
    for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
      EXPECT_EQ(sent.find(secret.substr(i, 8)), std::string::npos) << secret << "\n" << sent;
    }
  }
}

// A Claude question reaches the chat with its options, who asks and how to
// answer; the run that stops to wait is not called broken, and a reply in
// the chat answers it. A question whose task is closed unanswered, or
// whose thread is deleted, is told why.
TEST_F(IMRoad, AClaudeQuestionReachesTheChat) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  env_.set("FAKE_CLI_MODE", "markers");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook") + "\nhuman_task:\n  enabled: true\n"));
  post_message("oc1", "m1", "ask me [[question]]");
  const std::string card = await_last_words(1);
  EXPECT_NE(card.find("❓ **[Developer] 提问：**\n**Colour** Which colour?\n  1. red — warm\n  2. blue — cold\n"
                      "💬 直接在本聊天中回复即可回答；以 @Developer 开头的回复一定交给 Developer"),
            std::string::npos)
      << card;
  EXPECT_EQ(card.find("AskUserQuestion completed"), std::string::npos) << card;
  EXPECT_EQ(card.substr(card.rfind('\n') + 1).rfind("❓ 等待你的回答 | 用时: ", 0), 0u) << card;

  // The reply reaches the role that asked, which resumes with it.
  post_message("oc1", "m2", "blue");
  EXPECT_NE(await_last_words(2).find("✅ 完成"), std::string::npos);
  const Json runs = api("GET", "/threads/" + chat_thread("oc1") + "/invocations", 200);
  ASSERT_EQ(runs.size(), 2u) << runs;
  EXPECT_EQ(runs[0].value("input", ""), "blue");

  // Asked again, and this time its task is closed from the to-do list.
  post_message("oc1", "m3", "once more [[question]]");
  await_last_words(3);
  Json task;
  ASSERT_TRUE(within(10s, [&] {
    for (const auto& t : api("GET", "/human-tasks?status=pending", 200)) task = t;
    return !task.is_null();
  }));
  api("PUT", "/human-tasks/" + task.value("id", "") + "/cancel", 200);
  await_text("❓ [Developer] 的问题已结束，未被回答：任务已取消");

  // Asked again, and the thread is deleted: that is why it ends.
  post_message("oc1", "m4", "and again [[question]]");
  await_last_words(5);
  ASSERT_TRUE(within(10s, [&] { return api("GET", "/human-tasks?status=pending", 200).size() == 1; }));
  api("DELETE", "/threads/" + chat_thread("oc1"), 204);
  await_text("❓ [Developer] 的问题已结束，未被回答：会话已删除");
  stop_cleanly();
}

// An OpenCode question waits inside its run: the chat sees it at once, a
// reply answers it, and a run stopped while it waits says the question
// ended unanswered.
TEST_F(IMRoad, AnOpenCodeQuestionReachesTheChat) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents("open_code", FAKE_OPENCODE_BIN));
  env_.set("FAKE_CLI_MODE", "question");
  struct Case {
    std::string name;
    bool cancel;
    std::string starts, ends;
  };
  const std::vector<Case> cases = {
      {"answered", false, "\n❓ **[Developer] 提问：**\n**Colour** Which colour?\n  1. red\n  2. blue\nWhy?\n", "✅ 完成"},
      {"cancelled", true, "\n❓ **[Developer] 提问：**", "⏹️ 已取消"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(lark_log(), "");
    ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
    const std::string chat = "oc-" + c.name;
    post_message(chat, "m1-" + c.name, "ask me");
    ASSERT_NO_FATAL_FAILURE(await_card_showing("Which colour?"));
    if (c.cancel) {
      const Json runs = api("GET", "/threads/" + chat_thread(chat) + "/invocations", 200);
      ASSERT_EQ(runs.size(), 1u) << runs;
      api("POST", "/invocations/" + runs[0].value("id", "") + "/cancel", 200);
    } else {
      post_message(chat, "m2-" + c.name, "blue");
    }
    const std::string last = await_last_words(1);
    EXPECT_EQ(last.rfind(c.starts, 0), 0u) << last;
    const std::string last_line = last.substr(last.rfind('\n') + 1);
    EXPECT_EQ(last_line.rfind(c.ends, 0), 0u) << last;
    if (c.cancel) {
      EXPECT_NE(last.find("❓ [Developer] 的问题已结束，未被回答：运行已取消"), std::string::npos) << last;
    } else {
      EXPECT_NE(last.find("answer: blue"), std::string::npos) << last;
    }
    stop_cleanly();
  }
}

// A message that waits is told its place, and that it will not run when
// its thread is deleted or it is taken back on the page; a thread deleted
// during a run and while idle is told once, with the next message, which
// starts a new thread without the old history.
TEST_F(IMRoad, TheChatIsToldWhatBecameOfItsMessages) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  env_.set("FAKE_CLI_MODE", "markers");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  post_message("oc1", "m1", "go [[hang]]");
  ASSERT_NO_FATAL_FAILURE(await_card_showing("Working on it"));
  post_message("oc1", "m2", "hello");
  await_text("⏳ 你的消息已排队，第 1 位，正在等待 Developer 完成当前的运行；轮到时会自动处理。");

  // Deleted during its run: the card says why it stopped, and the
  // waiting message goes with the thread.
  const std::string first = chat_thread("oc1");
  api("DELETE", "/threads/" + first, 204);
  const std::string stopped = await_card(1);
  EXPECT_EQ(stopped.rfind("Working on it\n\n---\n⏹️ 已取消: 会话已删除 | 用时: ", 0), 0u) << stopped;
  await_text("⚠️ 排队中的消息「hello」没有被处理：会话已删除");

  const std::string fresh = "🆕 这个聊天之前的会话已被删除，这条消息开始了一个新会话（之前的对话历史不会带入）。";
  post_message("oc1", "m3", "hello");
  await_text(fresh, 1);
  EXPECT_EQ(await_card(2).rfind("Noted.", 0), 0u);
  const std::string second = chat_thread("oc1");
  EXPECT_NE(second, first);

  // Deleted while idle: told with the next message, once.
  api("DELETE", "/threads/" + second, 204);
  post_message("oc1", "m4", "hello");
  await_text(fresh, 2);
  EXPECT_EQ(await_card(3).rfind("Noted.", 0), 0u);
  post_message("oc1", "m5", "hello");
  EXPECT_EQ(await_card(4).rfind("Noted.", 0), 0u);
  await_text(fresh, 2);

  // Taken back on the page.
  post_message("oc1", "m6", "go [[hang]]");
  ASSERT_TRUE(within(30s, [&] { return cards_created() == 5; })) << slurp(lark_log());
  post_message("oc1", "m7", "later");
  await_text("⏳ 你的消息已排队，第 1 位", 2);
  const std::string third = chat_thread("oc1");
  const Json waiting = api("GET", "/messages/thread/" + third + "/waiting", 200)["messages"];
  ASSERT_EQ(waiting.size(), 1u) << waiting;
  api("DELETE", "/messages/thread/" + third + "/waiting/" + waiting[0].value("id", ""), 200);
  await_text("⚠️ 排队中的消息「later」没有被处理：已在页面上撤回");
  stop_cleanly();
}

// A run whose tool cannot be started says what failed without the
// server's paths.
TEST_F(IMRoad, AFailedRunsReasonShowsNoServerPath) {
  const fs::path missing = root_ / "bin" / "claude";
  ASSERT_NO_FATAL_FAILURE(set_up_agents("claude_code", missing.string()));
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  post_message("oc1", "m1", "hello");
  const std::string last = await_last_words(1);
  EXPECT_NE(last.find("❌ 失败: "), std::string::npos) << last;
  EXPECT_NE(last.find("fork/exec claude: "), std::string::npos) << last;
  EXPECT_EQ(last.find(root_.string()), std::string::npos) << last;
  stop_cleanly();
}

// A chat tool that hangs holds up neither the start nor what the server
// answers: the page and the API answer at once, the message the stopped
// server left waiting is answered, and the stop cuts the tool short.
TEST_F(IMRoad, AHangingChatToolHoldsNothingUp) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  env_.set("FAKE_CLI_MODE", "markers");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  for (const std::string chat : {"oc-a", "oc-b", "oc-c"}) post_message(chat, "m-" + chat, "go [[hang]]");
  ASSERT_TRUE(within(30s, [&] { return cards_created() == 3; })) << slurp(lark_log());
  post_message("oc-a", "m-wait", "hello");
  await_text("⏳ 你的消息已排队，第 1 位");
  const std::string thread = chat_thread("oc-a");
  signal_child(pid_, SIGKILL);
  wait_exit(pid_);

  // Every command of the tool's now hangs for ten minutes, far past every
  // wait below.
  env_.set("FAKE_LARK_SLEEP_MS", "600000");
  env_.set("FAKE_LARK_PIDS", lark_pids_file().string());
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  EXPECT_EQ(call("GET", "/health").status, 200);
  api("GET", "/messages/thread/" + thread + "/waiting", 200);
  EXPECT_TRUE(within(20s, [&] {
    for (const auto& run : api("GET", "/threads/" + thread + "/invocations", 200)) {
      if (run.value("input", "") == "hello" && run.value("status", "") == "completed") return true;
    }
    return false;
  })) << "the waiting message was not answered";
  EXPECT_TRUE(within(20s, [&] { return lark_processes_left() > 0; })) << "the chat tool was never asked";
  stop_cutting_the_tool_short();
}

// What a failing chat tool could not take waits in the store: the card a
// kill cut off and the reply of the message that waited behind it reach
// the chat at a later start, the cut-off card first.
TEST_F(IMRoad, WhatAFailingChatToolLeftReachesTheChatLater) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  env_.set("FAKE_CLI_MODE", "markers");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  post_message("oc1", "m1", "go [[hang]]");
  ASSERT_NO_FATAL_FAILURE(await_card_showing("Working on it"));
  orbana::e2e::Sqlite db(data() / "sqlite" / "orbana.db");
  ASSERT_TRUE(within(20s, [&] {
    return !db.column("SELECT content FROM invocation_content_blocks WHERE content LIKE 'Working on it%'").empty();
  }));
  post_message("oc1", "m2", "hello");
  await_text("⏳ 你的消息已排队，第 1 位");
  // Told, the notice is no longer kept: the kill cuts off the run alone.
  ASSERT_TRUE(within(20s, [&] { return db.column("SELECT notice FROM im_cards WHERE notice <> ''").empty(); }));
  const std::string thread = chat_thread("oc1");
  signal_child(pid_, SIGKILL);
  wait_exit(pid_);

  env_.set("FAKE_LARK_EXIT", "1");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  ASSERT_TRUE(within(30s, [&] {
    for (const auto& run : api("GET", "/threads/" + thread + "/invocations", 200)) {
      if (run.value("input", "") == "hello" && run.value("status", "") == "completed") return true;
    }
    return false;
  }));
  // Both wait: the card tried and refused, the reply that had no card.
  ASSERT_TRUE(within(30s, [&] {
    return db.column("SELECT card_id FROM im_cards WHERE tries > 0").size() == 1 &&
           db.column("SELECT card_id FROM im_cards WHERE card_id = ''").size() == 1;
  })) << slurp(root_ / "stdout");
  stop_cleanly();

  env_.unset("FAKE_LARK_EXIT");
  write(lark_log(), "");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  await_last_words(2);
  EXPECT_EQ(last_words(), (std::vector<std::string>{"Working on it\n\n---\n⚠️ 已中断",
                                                    "Noted.\n\n---\n**[Developer]** ✅ 完成"}));
  EXPECT_TRUE(within(20s, [&] { return db.column("SELECT invocation_id FROM im_cards").empty(); }));
  stop_cleanly();
}

// A question of a role other than the one a plain reply reaches says to
// start the reply with that role's name; so answered, the role resumes and
// its task closes.
TEST_F(IMRoad, AQuestionOfAnotherRoleSaysHowToReachIt) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  env_.set("FAKE_CLI_MODE", "markers");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook") + "\nhuman_task:\n  enabled: true\n"));
  api("POST", "/agents", 201,
      Json{{"name", "Reviewer"}, {"systemPrompt", "review"}, {"baseAgentId", base_agent_id_},
           {"mentionPatterns", Json::array({"@Reviewer"})}});
  post_message("oc1", "m1", "@Reviewer ask me [[question]]");
  const std::string card = await_last_words(1);
  EXPECT_NE(card.find("❓ **[Reviewer] 提问：**"), std::string::npos) << card;
  EXPECT_NE(card.find("💬 回复请以 @Reviewer 开头才会交给 Reviewer 回答"), std::string::npos) << card;
  EXPECT_EQ(card.find("直接在本聊天中回复"), std::string::npos) << card;
  ASSERT_TRUE(within(10s, [&] { return api("GET", "/human-tasks?status=pending", 200).size() == 1; }));

  post_message("oc1", "m2", "@Reviewer blue");
  EXPECT_NE(await_last_words(2).find("✅ 完成"), std::string::npos);
  const Json runs = api("GET", "/threads/" + chat_thread("oc1") + "/invocations", 200);
  ASSERT_EQ(runs.size(), 2u) << runs;
  EXPECT_EQ(runs[0].value("agentName", ""), "Reviewer") << runs;
  EXPECT_TRUE(within(10s, [&] { return api("GET", "/human-tasks?status=pending", 200).empty(); }));
  stop_cleanly();
}

// "@<role>" of a deleted role in a chat is told as the page is told, before
// and after a restart, and no other role answers in its place.
TEST_F(IMRoad, AMessageToADeletedRoleIsToldAndAnsweredByNone) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  const std::string role =
      api("POST", "/agents", 201,
          Json{{"name", "Reviewer"}, {"systemPrompt", "review"}, {"mentionPatterns", Json::array({"@Reviewer"})}})
          .value("id", "");
  api("DELETE", "/agents/" + role, 204);
  const std::string told = "⚠️ 消息未送达：Reviewer 已被删除，没有 Agent 回答这条消息";
  post_message("oc1", "m1", "@Reviewer hello");
  await_text(told, 1);
  stop_cleanly();

  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  post_message("oc1", "m2", "@Reviewer hello");
  await_text(told, 2);
  EXPECT_EQ(cards_created(), 0u) << slurp(lark_log());
  EXPECT_TRUE(api("GET", "/threads/" + chat_thread("oc1") + "/invocations", 200).empty());
  stop_cleanly();
}

// An OpenCode tool that dies while its question waits takes the question
// with it: the card says the run failed and the question ended unanswered
// because its agent is gone, the stored question says so, and its task is
// closed.
TEST_F(IMRoad, AQuestionWhoseAgentDiedEndsUnanswered) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents("open_code", FAKE_OPENCODE_BIN));
  env_.set("FAKE_CLI_MODE", "question");
  const fs::path pids = root_ / "opencode.pids";
  env_.set("FAKE_CLI_PID_FILE", pids.string());
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook") + "\nhuman_task:\n  enabled: true\n"));
  post_message("oc1", "m1", "ask me");
  ASSERT_NO_FATAL_FAILURE(await_card_showing("Which colour?"));
  ASSERT_TRUE(within(10s, [&] { return api("GET", "/human-tasks?status=pending", 200).size() == 1; }));
  const std::string pid = slurp(pids);
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL), 0);

  const std::string last = await_last_words(1);
  EXPECT_NE(last.find("❓ [Developer] 的问题已结束，未被回答：提问的 Agent 已退出"), std::string::npos) << last;
  EXPECT_EQ(last.substr(last.rfind('\n') + 1).rfind("❌ 失败", 0), 0u) << last;
  EXPECT_TRUE(within(10s, [&] { return api("GET", "/human-tasks?status=pending", 200).empty(); }));
  orbana::e2e::Sqlite db(data() / "sqlite" / "orbana.db");
  EXPECT_TRUE(within(10s, [&] {
    return db.column("SELECT output FROM invocation_content_blocks WHERE type = 'question' AND status = 'cancelled'") ==
           std::vector<std::string>{"提问的 Agent 已退出"};
  }));
  stop_cleanly();
}

// A chat message that no role exists to answer is told so at once, in the
// chat's words, and starts nothing.
TEST_F(IMRoad, AMessageNoRoleAnswersIsToldAtOnce) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  for (const auto& team : api("GET", "/workflows", 200)) {
    api("PUT", "/workflows/" + team.value("id", ""), 200, Json{{"agentIds", Json::array()}});
  }
  for (const auto& role : api("GET", "/agents", 200)) api("DELETE", "/agents/" + role.value("id", ""), 204);
  ASSERT_TRUE(api("GET", "/agents", 200).empty());
  post_message("oc1", "m1", "hello");
  await_text("⚠️ 消息未送达：没有可用的 Agent，没有 Agent 回答这条消息");
  EXPECT_EQ(cards_created(), 0u) << slurp(lark_log());
  EXPECT_TRUE(api("GET", "/threads/" + chat_thread("oc1") + "/invocations", 200).empty());
  stop_cleanly();
}

// What a chat is told of its messages while its tool cannot send texts is
// kept, and reaches the chat at a later start, in order and once.
TEST_F(IMRoad, NoticesTheChatToolRefusedReachTheChatLater) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  env_.set("FAKE_CLI_MODE", "markers");
  env_.set("FAKE_LARK_ONLY", "+messages-send");
  env_.set("FAKE_LARK_EXIT", "1");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  post_message("oc1", "m1", "go [[hang]]");
  ASSERT_NO_FATAL_FAILURE(await_card_showing("Working on it"));
  post_message("oc1", "m2", "hello");
  const std::string thread = chat_thread("oc1");
  Json waiting;
  ASSERT_TRUE(within(20s, [&] {
    waiting = api("GET", "/messages/thread/" + thread + "/waiting", 200)["messages"];
    return waiting.size() == 1;
  }));
  api("DELETE", "/messages/thread/" + thread + "/waiting/" + waiting[0].value("id", ""), 200);
  orbana::e2e::Sqlite db(data() / "sqlite" / "orbana.db");
  ASSERT_TRUE(within(20s, [&] { return db.column("SELECT notice FROM im_cards WHERE notice <> ''").size() == 2; }))
      << slurp(root_ / "stdout");
  stop_cleanly();

  env_.unset("FAKE_LARK_ONLY");
  env_.unset("FAKE_LARK_EXIT");
  write(lark_log(), "");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  await_last_words(3);
  EXPECT_TRUE(within(20s, [&] { return db.column("SELECT invocation_id FROM im_cards").empty(); }));
  const std::vector<std::string> want = {
      "⏳ 你的消息已排队，第 1 位，正在等待 Developer 完成当前的运行；轮到时会自动处理。",
      "⚠️ 排队中的消息「hello」没有被处理：已在页面上撤回",
  };
  EXPECT_EQ(texts(), want) << slurp(lark_log());
  EXPECT_EQ(finished_cards().size(), 1u) << slurp(lark_log());
  stop_cleanly();
}

// A chat tool that hangs holds no engine thread: runs in threads of no
// chat stream and end on time while every chat's command hangs.
TEST_F(IMRoad, AHangingChatToolHoldsNoOtherRunBack) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  env_.set("FAKE_CLI_MODE", "markers");
  env_.set("FAKE_LARK_SLEEP_MS", "600000");
  env_.set("FAKE_LARK_PIDS", lark_pids_file().string());
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  const std::string page_thread = project_and_thread();
  for (int i = 0; i < 8; ++i) {
    const std::string chat = "oc-" + std::to_string(i);
    post_message(chat, "m-" + chat, "please answer [[slow]]");
  }
  // Every chat's run has started and streams towards its hung chat.
  orbana::e2e::Sqlite db(data() / "sqlite" / "orbana.db");
  ASSERT_TRUE(within(20s, [&] { return db.column("SELECT id FROM agent_invocations").size() == 8; }));
  // ... and every chat's command hangs, the tool and its child.
  ASSERT_TRUE(within(20s, [&] { return lark_processes_left() >= 2 * 8; })) << lark_processes_left();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::size_t hanging = lark_processes_left();
    api("POST", "/messages/thread/" + page_thread, 201, Json{{"content", "hello"}});
    EXPECT_TRUE(within(20s, [&] {
      std::size_t done = 0;
      for (const auto& run : api("GET", "/threads/" + page_thread + "/invocations", 200)) {
        done += run.value("status", "") == "completed" ? 1 : 0;
      }
      return done == static_cast<std::size_t>(round + 1);
    }));
    // It ended while none of the hung commands had.
    EXPECT_GE(lark_processes_left(), hanging);
  }
  stop_cutting_the_tool_short();
}

// A thread's delete that fails tells the chat nothing of its waiting
// message, which still waits; the delete that succeeds tells it once.
TEST_F(IMRoad, AFailedDeleteTellsNothing) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  env_.set("FAKE_CLI_MODE", "markers");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  post_message("oc1", "m1", "go [[hang]]");
  ASSERT_NO_FATAL_FAILURE(await_card_showing("Working on it"));
  post_message("oc1", "m2", "hello");
  await_text("⏳ 你的消息已排队，第 1 位");
  const std::string thread = chat_thread("oc1");
  orbana::e2e::Sqlite db(data() / "sqlite" / "orbana.db");
  db.exec("CREATE TRIGGER keep_threads BEFORE DELETE ON threads BEGIN SELECT RAISE(ABORT, 'kept'); END");
  const auto refused = call("DELETE", "/api/v1/threads/" + thread);
  EXPECT_NE(refused.status, 204) << refused.body;
  // The run the delete stopped has told its end; a word of the waiting
  // message would have come with it.
  EXPECT_NE(await_card(1).find("⏹️ 已取消"), std::string::npos);
  std::this_thread::sleep_for(1500ms);
  for (const auto& t : texts()) EXPECT_EQ(t.find("没有被处理"), std::string::npos) << t;

  db.exec("DROP TRIGGER keep_threads");
  post_message("oc1", "m3", "go [[hang]]");
  post_message("oc1", "m4", "later");
  ASSERT_TRUE(within(20s, [&] {
    bool hangs = false;
    for (const auto& run : api("GET", "/threads/" + thread + "/invocations", 200)) {
      hangs = hangs || (run.value("input", "") == "go [[hang]]" && run.value("status", "") == "running");
    }
    return hangs && !db.column("SELECT id FROM waiting_messages WHERE content = 'later'").empty();
  })) << slurp(lark_log());
  const std::size_t waiting = db.column("SELECT id FROM waiting_messages").size();
  api("DELETE", "/threads/" + thread, 204);
  await_text("没有被处理：会话已删除", waiting);
  stop_cleanly();
}

// A chat reads its replies' endings in the order of its runs: the card of
// the message that waited behind a run a kill cut off ends after that
// run's card, though the pass over left cards is still held up by another
// chat's slow card when the waiting message's run ends.
TEST_F(IMRoad, ACutOffCardEndsBeforeTheCardOfTheMessageBehindIt) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  env_.set("FAKE_CLI_MODE", "markers");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  orbana::e2e::Sqlite db(data() / "sqlite" / "orbana.db");
  post_message("oc-slow", "m-slow", "go [[hang]]");
  ASSERT_TRUE(within(30s, [&] { return cards_created() == 1; })) << slurp(lark_log());
  post_message("oc1", "m1", "go [[hang]]");
  ASSERT_TRUE(within(30s, [&] { return cards_created() == 2; })) << slurp(lark_log());
  ASSERT_TRUE(within(20s, [&] {
    return db.column("SELECT content FROM invocation_content_blocks WHERE content LIKE 'Working on it%'").size() == 2;
  }));
  post_message("oc1", "m2", "hello");
  await_text("⏳ 你的消息已排队，第 1 位");
  ASSERT_TRUE(within(20s, [&] { return db.column("SELECT notice FROM im_cards WHERE notice <> ''").empty(); }));
  signal_child(pid_, SIGKILL);
  wait_exit(pid_);

  env_.set("FAKE_LARK_ONLY_PART", "/cards/card_1/");
  env_.set("FAKE_LARK_SLEEP_MS", "8000");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  const auto ended = [&] {
    std::vector<std::string> cards;
    for (const auto& r : lark_runs()) {
      if (is(r, "PATCH", "/settings") && body_of(r)["settings"].get<std::string>().find("false") != std::string::npos) {
        cards.push_back(r[2].get<std::string>());
      }
    }
    return cards;
  };
  const auto place = [&](const std::string& card) {
    const auto cards = ended();
    return std::find(cards.begin(), cards.end(), "/open-apis/cardkit/v1/cards/" + card + "/settings") - cards.begin();
  };
  ASSERT_TRUE(within(30s, [&] { return place("card_3") < static_cast<long>(ended().size()); })) << slurp(lark_log());
  EXPECT_LT(place("card_2"), place("card_3")) << slurp(lark_log());
  stop_cleanly();
}

// A chat tool down for many passes over what its chats are owed (a start
// is one) keeps all of it: the replies that ended meanwhile reach their
// chats once the tool is back, each once.
TEST_F(IMRoad, RepliesOwedThroughALongOutageReachTheirChatsOnce) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  const fs::path down = root_ / "lark.down";
  env_.set("FAKE_LARK_DOWN", down.string());
  write(down, "");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  const std::vector<std::string> chats = {"oc-a", "oc-b", "oc-c"};
  for (const auto& chat : chats) post_message(chat, "m-" + chat, "please greet");
  orbana::e2e::Sqlite db(data() / "sqlite" / "orbana.db");
  ASSERT_TRUE(within(30s, [&] {
    return db.column("SELECT id FROM agent_invocations WHERE status = 'completed'").size() == chats.size() &&
           db.column("SELECT invocation_id FROM im_cards").size() == chats.size();
  })) << slurp(root_ / "stdout");
  stop_cleanly();
  // Each start tries every row at once: far more tries than a short count.
  for (int tries = 1; tries <= 8; ++tries) {
    SCOPED_TRACE(tries);
    ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
    ASSERT_TRUE(within(30s, [&] {
      return db.column("SELECT invocation_id FROM im_cards WHERE tries >= " + std::to_string(tries)).size() ==
             chats.size();
    })) << slurp(root_ / "stdout");
    stop_cleanly();
  }

  fs::remove(down);
  write(lark_log(), "");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
  EXPECT_TRUE(within(30s, [&] { return db.column("SELECT invocation_id FROM im_cards").empty(); }))
      << slurp(root_ / "stdout");
  stop_cleanly();
  std::map<std::string, std::vector<std::string>> told;
  for (const auto& r : lark_runs()) {
    for (std::size_t i = 0; i + 3 < r.size(); ++i) {
      if (r[0] == "im" && r[i] == "--chat-id" && r[i + 2] == "--text") told[r[i + 1]].push_back(r[i + 3]);
    }
  }
  for (const auto& chat : chats) {
    SCOPED_TRACE(chat);
    EXPECT_EQ(told[chat], std::vector<std::string>{"Hello chat\n\n---\n**[Developer]** ✅ 完成"});
  }
  EXPECT_EQ(told.size(), chats.size());
}

// A kill while a reply's card is made leaves no empty card: before the card
// is in the chat, the next start sends the reply as a text; once it is,
// the next start finishes that card.
TEST_F(IMRoad, ACardCutOffWhileMadeIsFinishedAtTheNextStart) {
  struct Case {
    std::string point;
    std::string last_words;
    std::size_t cards;
  };
  const std::vector<Case> cases = {
      {"im.card.create", "Working on it\n\n---\n**[Developer]** ⚠️ 已中断", 0},
      {"im.card.shown", "Working on it\n\n---\n⚠️ 已中断", 1},
  };
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  env_.set("FAKE_CLI_MODE", "markers");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    write(lark_log(), "");
    const fs::path gates = root_ / ("gates-" + c.point);
    fs::create_directories(gates);
    env_.set("ORBANA_FAULT_POINTS", c.point);
    env_.set("ORBANA_FAULT_GATES", gates.string());
    ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
    const std::string chat = "oc-" + c.point;
    post_message(chat, "m-" + c.point, "go [[hang]]");
    ASSERT_TRUE(within(30s, [&] { return fs::exists(gates / (c.point + ".held")); })) << slurp(root_ / "stdout");
    orbana::e2e::Sqlite db(data() / "sqlite" / "orbana.db");
    ASSERT_TRUE(within(20s, [&] {
      return !db.column("SELECT content FROM invocation_content_blocks WHERE content LIKE 'Working on it%'").empty();
    }));
    signal_child(pid_, SIGKILL);
    wait_exit(pid_);
    EXPECT_EQ(cards_created(), c.cards) << slurp(lark_log());
    EXPECT_TRUE(last_words().empty()) << slurp(lark_log());

    env_.unset("ORBANA_FAULT_POINTS");
    env_.unset("ORBANA_FAULT_GATES");
    ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook")));
    EXPECT_EQ(await_last_words(1), c.last_words);
    EXPECT_TRUE(within(20s, [&] { return db.column("SELECT invocation_id FROM im_cards").empty(); }));
    stop_cleanly();
    EXPECT_EQ(last_words().size(), 1u) << slurp(lark_log());
    EXPECT_EQ(cards_created(), c.cards) << slurp(lark_log());
  }
}

// A role deleted while its question waits for the chat's answer ends the
// question in the chat as it does on the page.
TEST_F(IMRoad, ARoleDeletedWhileItsQuestionWaitsIsToldInTheChat) {
  ASSERT_NO_FATAL_FAILURE(set_up_agents());
  env_.set("FAKE_CLI_MODE", "markers");
  ASSERT_NO_FATAL_FAILURE(start(feishu_config("webhook") + "\nhuman_task:\n  enabled: true\n"));
  const std::string role =
      api("POST", "/agents", 201,
          Json{{"name", "Reviewer"}, {"systemPrompt", "review"}, {"baseAgentId", base_agent_id_},
               {"mentionPatterns", Json::array({"@Reviewer"})}})
          .value("id", "");
  post_message("oc1", "m1", "@Reviewer ask me [[question]]");
  const std::string card = await_last_words(1);
  ASSERT_NE(card.find("❓ **[Reviewer] 提问：**"), std::string::npos) << card;
  ASSERT_TRUE(within(10s, [&] { return api("GET", "/human-tasks?status=pending", 200).size() == 1; }));

  api("DELETE", "/agents/" + role, 204);
  await_text("❓ [Reviewer] 的问题已结束，未被回答：提问的 Agent 已被删除");
  stop_cleanly();
  EXPECT_EQ(texts().size(), 1u) << slurp(lark_log());
}

}  // namespace
