#pragma once
// The built server with agent tools: a base agent whose CLI is one of the
// fake agent tools, every agent role on it, and a project with a thread,
// all made over HTTP.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "server_process.h"

namespace orbana::e2e {

// Sets or unsets a variable for the server started next (it passes its own
// environment on to the agent tools); restores it afterwards.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class AgentServer : public ServerProcess {
 protected:
  Json api(const std::string& method, const std::string& path, int want_status, const Json& body = Json()) {
    auto r = call(method, "/api/v1" + path, {{"Content-Type", "application/json"}},
                  body.is_null() ? std::string() : orbana::dump_json(body));
    EXPECT_EQ(r.status, want_status) << method << " " << path << ": " << r.body;
    if (r.body.empty()) return Json();
    auto j = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }

  // Multipart upload of `zip` (as the form's "file") to a package import
  // route under /api/v1.
  Json upload(const std::string& path, const std::string& zip, int want_status) {
    const std::string boundary = "package-road-boundary";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"road-team.zip\"\r\n"
                       "Content-Type: application/zip\r\n\r\n" +
                       zip + "\r\n--" + boundary + "--\r\n";
    auto r = call("POST", "/api/v1" + path, {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                  std::move(body));
    EXPECT_EQ(r.status, want_status) << path << ": " << r.body;
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_discarded() ? Json() : j;
  }

  // A team of the one role `role_id` and a thread of it in the project of
  // project_and_thread(); gives the thread id.
  std::string team_thread(const std::string& role_id, const std::string& name) {
    const std::string team =
        api("POST", "/workflows", 201, Json{{"name", name}, {"agentIds", Json::array({role_id})}}).value("id", "");
    const std::string project = api("GET", "/threads/" + project_and_thread(), 200).value("projectId", "");
    return api("POST", "/threads/project/" + project, 201, Json{{"name", name}, {"workflowTemplateId", team}})
        .value("id", "");
  }

  // The server user's home, as after logging in to the Claude CLI, for the
  // server started next: the fake CLI, as the real one, needs that login
  // where its base agent names no token.
  void logged_in_home() {
    const fs::path home = root_ / "home";
    write(home / ".claude" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"e2e-login"}})");
    env_.set("HOME", home.string());
    env_.unset("CLAUDE_CONFIG_DIR");
  }

  // A default base agent of `type` running `cli`, and every agent role on it.
  void use_cli(const std::string& type, const std::string& cli) {
    const Json base = api("POST", "/base-agents", 201,
                          Json{{"name", "fake " + type}, {"type", type}, {"cliPath", cli}, {"apiToken", "sk-e2e-secret"}});
    const std::string base_id = base.value("id", "");
    ASSERT_FALSE(base_id.empty());
    base_agent_id_ = base_id;
    api("PUT", "/base-agents/" + base_id + "/default", 200);
    Json ids = Json::array();
    for (const auto& role : api("GET", "/agents", 200)) ids.push_back(role["id"]);
    ASSERT_FALSE(ids.empty()) << "the schema seeds agent roles";
    const Json updated = api("POST", "/agents/batch-update-base-agent", 200,
                             Json{{"agentIds", ids}, {"baseAgentId", base_id}});
    EXPECT_EQ(updated["failed"], 0) << updated;
  }

  // Posts `n` messages of `text` to the thread at once; the answers (status
  // -1 and the client's error where none came).
  std::vector<orbana::http::ClientResponse> post_at_once(const std::string& thread, int n, const std::string& text) {
    std::vector<orbana::http::ClientResponse> out(n);
    std::vector<std::thread> posts;
    const std::string body = orbana::dump_json(Json{{"content", text}});
    for (int i = 0; i < n; ++i) {
      posts.emplace_back([&, i] {
        orbana::http::ClientRequest req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/messages/thread/" + thread;
        req.headers.add("Content-Type", "application/json");
        req.body = body;
        req.timeout = 60s;
        auto r = orbana::http::fetch(req);
        out[i] = r ? std::move(*r) : orbana::http::ClientResponse{.status = -1, .headers = {}, .body = r.error().message()};
      });
    }
    for (auto& t : posts) t.join();
    return out;
  }

  // Posts each of `texts` to the thread at once, as post_at_once does.
  std::vector<orbana::http::ClientResponse> post_at_once(const std::string& thread,
                                                         const std::vector<std::string>& texts) {
    std::vector<orbana::http::ClientResponse> out(texts.size());
    std::vector<std::thread> posts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      posts.emplace_back([&, i] {
        orbana::http::ClientRequest req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/messages/thread/" + thread;
        req.headers.add("Content-Type", "application/json");
        req.body = orbana::dump_json(Json{{"content", texts[i]}});
        req.timeout = 60s;
        auto r = orbana::http::fetch(req);
        out[i] = r ? std::move(*r) : orbana::http::ClientResponse{.status = -1, .headers = {}, .body = r.error().message()};
      });
    }
    for (auto& t : posts) t.join();
    return out;
  }

  // `n` texts of 1 MiB each, told apart by their heads ("post 7 www...").
  static std::vector<std::string> large_texts(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      std::string t = "post " + std::to_string(i) + " ";
      t.resize(std::size_t{1} << 20, 'w');
      out.push_back(std::move(t));
    }
    return out;
  }

  // The answers of `texts` posted at once to a thread whose run holds it,
  // each of 1 MiB: as many wait as the list's 16 MiB hold, each told its
  // own place and stored once, there; every other is told the list is
  // full. Any other answer (the store unavailable or busy among them)
  // fails. Gives the texts in the list's order.
  std::vector<std::string> expect_waiting_in_order_or_full(const std::string& thread,
                                                           const std::vector<std::string>& texts,
                                                           const std::vector<orbana::http::ClientResponse>& answers) {
    constexpr std::size_t kFit = 16;
    const auto [waiting, full] = waiting_and_full(answers);
    EXPECT_EQ(waiting, static_cast<int>(kFit));
    EXPECT_EQ(full, static_cast<int>(texts.size() - kFit)) << "a post was told the list is full before it was";
    std::vector<std::string> ids(kFit), in_order(kFit);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const Json body = Json::parse(answers[i].body, nullptr, false);
      if (answers[i].status == 429) {
        EXPECT_EQ(body.value("error", ""),
                  "此会话等待中的消息已达上限（最多 20 条、共 16 MiB），请等待当前 Agent 完成，或撤回等待中的消息后再发送");
      }
      if (answers[i].status != 201 || !body.contains("waiting")) continue;
      const std::int64_t place = body["waiting"].value("position", std::int64_t{0});
      if (place < 1 || place > static_cast<std::int64_t>(kFit) || !ids[place - 1].empty()) {
        ADD_FAILURE() << "a post was told place " << place << ", out of the list or told another already";
        continue;
      }
      ids[place - 1] = body.value("id", "");
      in_order[place - 1] = texts[i];
    }
    std::vector<std::string> stored, heads;
    const Json list = api("GET", "/messages/thread/" + thread + "/waiting", 200);
    for (const auto& m : list["messages"]) {
      stored.push_back(m.value("id", ""));
      heads.push_back(m.value("content", "").substr(0, 20));
    }
    EXPECT_EQ(stored, ids) << "each acknowledged message waits once, at the place it was told";
    std::vector<std::string> told_heads;
    for (const auto& t : in_order) told_heads.push_back(t.substr(0, 20));
    EXPECT_EQ(heads, told_heads);
    return in_order;
  }

  // How many of the posts' answers put their message on the waiting list
  // and how many were told the list is full; any other answer fails the
  // test.
  static std::pair<int, int> waiting_and_full(const std::vector<orbana::http::ClientResponse>& answers) {
    int waiting = 0, full = 0;
    for (const auto& r : answers) {
      if (r.status == 201 && r.body.find("\"waiting\"") != std::string::npos) {
        ++waiting;
      } else if (r.status == 429) {
        ++full;
      } else {
        ADD_FAILURE() << r.status << ": " << r.body.substr(0, 200);
      }
    }
    return {waiting, full};
  }

  // A project in a folder of its own and a thread in it; gives the thread id.
  std::string project_and_thread() {
    const fs::path folder = root_ / "project";
    fs::create_directories(folder);
    const Json project = api("POST", "/projects", 201, Json{{"name", "Demo"}, {"localPath", folder.string()}});
    const std::string project_id = project.value("id", "");
    EXPECT_FALSE(project_id.empty());
    const Json thread = api("POST", "/threads/project/" + project_id, 201, Json{{"name", "First thread"}});
    return thread.value("id", "");
  }

  // fake-claude's next runs answer `first` + `second` in two text deltas, then
  // a result with that text and the given token counts.
  void claude_replies_in_two_deltas(const std::string& first, const std::string& second, int input_tokens,
                                    int output_tokens) {
    claude_streams({first, second}, std::pair{input_tokens, output_tokens});
  }

  // fake-claude's next runs stream these text deltas into one block, then,
  // with `tokens` (input, output), close with a result of `result` (their
  // text when none) and those counts. The script is read as each run's
  // tool starts, so runs started after another call follow that one.
  void claude_streams(const std::vector<std::string>& deltas, std::optional<std::pair<int, int>> tokens,
                      const std::optional<std::string>& result = std::nullopt) {
    std::string script = R"({"type":"system","subtype":"init","session_id":"{{SESSION_ID}}"})" "\n";
    std::string text;
    for (const auto& d : deltas) {
      text += d;
      script += orbana::dump_json(Json{{"type", "stream_event"},
                                       {"event", {{"type", "content_block_delta"},
                                                  {"delta", {{"type", "text_delta"}, {"text", d}}}}}}) +
                "\n";
    }
    if (tokens) {
      script += orbana::dump_json(Json{{"type", "result"},
                                       {"result", result.value_or(text)},
                                       {"usage", {{"input_tokens", tokens->first}, {"output_tokens", tokens->second}}}}) +
                "\n";
    }
    const fs::path path = root_ / "claude-script.jsonl";
    write(path.string() + ".tmp", script);
    fs::rename(path.string() + ".tmp", path);
    env_.unset("FAKE_CLI_MODE");
    env_.set("FAKE_CLI_SCRIPT", path.string());
  }

  std::string base_agent_id_;  // set by use_cli
  ScopedEnv env_;
};

// The up part of every file of `dir`, in file-name order: what a MySQL
// user pastes into the client. A file without one is a test failure.
inline std::string schema_up(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".sql") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::string sql;
  for (const auto& f : files) {
    const std::string text = slurp(f);
    const auto up = text.find("-- +orbana Up");
    const auto down = text.find("-- +orbana Down");
    if (up == std::string::npos || down == std::string::npos || down < up) {
      ADD_FAILURE() << f << " has no up part";
      continue;
    }
    sql += text.substr(up, down - up) + "\n";
  }
  return sql;
}

}  // namespace orbana::e2e
