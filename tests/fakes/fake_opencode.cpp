// A stand-in for OpenCode in its "acp" mode: JSON-RPC 2.0, one message per
// line, requests and notifications from the client on standard input,
// responses and the agent's own calls on standard output. FAKE_CLI_MODE:
//
//   ok (default)     answers initialize, session/new and session/prompt; a
//                    prompt streams the updates of FAKE_CLI_SCRIPT (one JSON
//                    update object per line) or a built-in set, then ends
//                    with FAKE_CLI_STOP_REASON (default "end_turn")
//   no-init          never answers initialize
//   long-init        as ok, but the answer to initialize is one line of
//                    FAKE_CLI_LINE_BYTES bytes with its line feed
//   new-error        answers session/new with error -32000, its message
//                    FAKE_CLI_ERROR_MESSAGE (default "session creation
//                    failed")
//   no-session-id    answers session/new without a sessionId
//   prompt-error     writes the file FAKE_CLI_STDERR to standard error,
//                    then answers session/prompt with the error object
//                    FAKE_CLI_ERROR (JSON), as OpenCode answers a prompt
//                    its model service refused
//   die              a prompt sends one update, then the agent says
//                    "Error: provider refused the request" on standard
//                    error and exits 3
//   provider-error   a prompt is answered as OpenCode answers a model
//                    service's refusal: error -32603 with the message
//                    "Internal error: " + FAKE_CLI_ERROR_MESSAGE (default
//                    the words of a refused OpenAI key) and the data
//                    {"service": "session", "errorName":
//                    FAKE_CLI_ERROR_NAME (default "APIError")}, the request
//                    and the error dumped on standard error over many
//                    lines; the agent stays up
//   linger           as ok, but stays alive after its input closes
//   silent           a prompt sends one text update "working", then the
//                    agent says nothing more until killed
//   permission       a prompt first sends session/request_permission with
//                    id 100 and an unknown request "fs/frobnicate" with id
//                    "x-1", waits for both responses, and reports what it
//                    got as text: "permission=<optionId> unknown=<code>"
//   question         a prompt sends session/request_user_input (with id 200
//                    when FAKE_CLI_INPUT_ID is set) for tool call "call_q1"
//                    with two questions, waits for session/resolve_tool_call
//                    (answered with error -32601 when FAKE_CLI_REJECT_RESOLVE
//                    is set) or the notification session/resolve_user_input,
//                    and replies "answer: <response>"; with
//                    FAKE_CLI_UPDATE_AFTER_QUESTION, a text update "pondering"
//                    follows the question before the wait; with
//                    FAKE_CLI_RESOLVE_HOLD, session/resolve_tool_call is
//                    never answered: the agent sleeps until killed
//   instructions     a prompt replies with the instructions it was given,
//                    read as OpenCode reads them at a session's start: its
//                    configuration folder is OPENCODE_CONFIG_DIR, else
//                    $XDG_CONFIG_HOME/opencode, else $HOME/.config/opencode;
//                    from it, AGENTS.md, then each file the `instructions`
//                    of its opencode.json name (a path or a glob; "~/" is
//                    the home, a relative one is below the working folder),
//                    in order; the reply is the JSON list of their texts
//   leak             a prompt prints the API key of OPENCODE_CONFIG_CONTENT
//                    as an agent that echoes its credentials does, a few
//                    updates apart: in two thought chunks, in two message
//                    chunks, JSON-escaped in one chunk, cut in two with the
//                    second half escaped, cut between a message and a
//                    thought and back (all but its last two bytes before
//                    each cut), in a tool call's input (escaped)
//                    and in its result; then the turn ends
//
// FAKE_CLI_RECORD names a file that gets one JSON line with argv, env and
// cwd, then every line received, as received, flushed line by line.
// FAKE_CLI_PID_FILE names a file that gets the agent's PID, one a line, so
// a test can kill it as a crash would.
#include <glob.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "escaped.h"

extern char** environ;

using nlohmann::json;

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

std::ofstream g_record;
std::string g_mode;
const std::string kSession = "ses_fake_1";

void send_line(std::string line) {
  line += "\n";
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::_Exit(4);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void send(const json& msg) { send_line(msg.dump()); }

void respond(const json& id, json result) { send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}); }

void respond_error(const json& id, int code, const std::string& message) {
  send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

void update(json u) {
  send({{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", kSession}, {"update", std::move(u)}}}});
}

json text_update(const std::string& text) {
  return {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

// The next message from the client; at the end of input the agent exits
// (or, lingering, never does).
json next_message() {
  std::string line;
  for (;;) {
    if (!std::getline(std::cin, line)) {
      if (g_mode == "linger") sleep_forever();
      std::exit(0);
    }
    if (g_record.is_open()) g_record << line << "\n" << std::flush;
    json msg = json::parse(line, nullptr, false);
    if (msg.is_object()) return msg;
  }
}

void record_start(int argc, char** argv) {
  std::string path = env_or("FAKE_CLI_RECORD", "");
  if (path.empty()) return;
  g_record.open(path, std::ios::binary | std::ios::trunc);
  json env = json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  char cwd[4096];
  g_record << json({{"argv", std::vector<std::string>(argv + 1, argv + argc)},
                    {"env", env},
                    {"cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ""}})
                  .dump()
           << "\n"
           << std::flush;
}

void default_updates() {
  std::string script = env_or("FAKE_CLI_SCRIPT", "");
  if (!script.empty()) {
    std::ifstream f(script, std::ios::binary);
    std::string line;
    while (std::getline(f, line))
      if (!line.empty()) update(json::parse(line));
    return;
  }
  update({{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "thinking..."}}}});
  update(text_update("Hello "));
  update({{"sessionUpdate", "tool_call"},
          {"toolCallId", "call_1"},
          {"title", "bash"},
          {"kind", "execute"},
          {"status", "pending"},
          {"rawInput", {{"command", "ls"}}}});
  update({{"sessionUpdate", "tool_call_update"},
          {"toolCallId", "call_1"},
          {"status", "completed"},
          {"content", {{{"type", "text"}, {"text", "a.txt"}}}}});
  update({{"sessionUpdate", "usage_update"}, {"inputTokens", 10}, {"outputTokens", 5}});
  update({{"sessionUpdate", "plan"}, {"entries", {{{"content", "look"}, {"status", "done"}, {"priority", 1}}}}});
  update(text_update("world"));
}

void permission_flow() {
  send({{"jsonrpc", "2.0"},
        {"id", 100},
        {"method", "session/request_permission"},
        {"params",
         {{"sessionId", kSession},
          {"toolCall", {{"toolCallId", "call_p"}, {"title", "bash"}}},
          {"options",
           {{{"optionId", "opt-reject"}, {"name", "Reject"}, {"kind", "reject_once"}},
            {{"optionId", "opt-once"}, {"name", "Allow once"}, {"kind", "allow_once"}},
            {{"optionId", "opt-always"}, {"name", "Allow always"}, {"kind", "allow_always"}}}}}}});
  send({{"jsonrpc", "2.0"}, {"id", "x-1"}, {"method", "fs/frobnicate"}, {"params", json::object()}});
  std::string chosen = "none", unknown = "none";
  while (chosen == "none" || unknown == "none") {
    json msg = next_message();
    if (msg.contains("method")) continue;
    if (msg.value("id", json()) == json(100)) {
      chosen = msg["result"]["outcome"].value("optionId", std::string("missing"));
    } else if (msg.value("id", json()) == json("x-1")) {
      unknown = msg.contains("error") ? std::to_string(msg["error"].value("code", 0)) : "result";
    }
  }
  update(text_update("permission=" + chosen + " unknown=" + unknown));
}

void question_flow() {
  json input = {{"questions",
                 {{{"header", "Colour"},
                   {"question", "Which colour?"},
                   {"multiSelect", false},
                   {"options", {{{"label", "red"}}, {{"label", "blue"}}}}},
                  {{"question", "Why?"}}}}};
  json call = {{"jsonrpc", "2.0"},
               {"method", "session/request_user_input"},
               {"params", {{"sessionId", kSession}, {"toolCallId", "call_q1"}, {"toolName", "AskUserQuestion"}, {"input", input}}}};
  if (!env_or("FAKE_CLI_INPUT_ID", "").empty()) call["id"] = 200;
  send(call);
  if (!env_or("FAKE_CLI_UPDATE_AFTER_QUESTION", "").empty()) update(text_update("pondering"));
  bool reject = !env_or("FAKE_CLI_REJECT_RESOLVE", "").empty();
  for (;;) {
    json msg = next_message();
    std::string method = msg.value("method", "");
    if (method == "session/resolve_tool_call") {
      if (!env_or("FAKE_CLI_RESOLVE_HOLD", "").empty()) {
        for (;;) ::pause();
      }
      if (reject) {
        respond_error(msg["id"], -32601, "Method not found");
        continue;
      }
      respond(msg["id"], json::object());
      update(text_update("answer: " + msg["params"].value("response", "")));
      return;
    }
    if (method == "session/resolve_user_input") {
      update(text_update("answer: " + msg["params"].value("response", "")));
      return;
    }
  }
}

// The API key the configuration document hands the agent.
std::string api_key() {
  const json doc = json::parse(env_or("OPENCODE_CONFIG_CONTENT", "{}"), nullptr, false);
  if (!doc.is_object() || !doc.contains("provider")) return "";
  for (const auto& [name, provider] : doc["provider"].items()) {
    if (provider.contains("options") && provider["options"].contains("apiKey")) {
      return provider["options"]["apiKey"].get<std::string>();
    }
  }
  return "";
}

// The update `u` with `text` in place of "@@", written as it is (escapes
// kept).
void update_with(json u, const std::string& text) {
  std::string line =
      json({{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", kSession}, {"update", std::move(u)}}}})
          .dump();
  line.replace(line.find("@@"), 2, text);
  send_line(line);
}

void leak_flow() {
  const std::string key = api_key();
  const std::string head = key.substr(0, key.size() / 2), tail = key.substr(key.size() / 2);
  const auto thought = [](const std::string& text) {
    return json{{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
  };
  const auto paced = [](json u) {
    update(std::move(u));
    ::usleep(30 * 1000);
  };
  paced(thought("I hold " + head));
  paced(thought(tail + "."));
  paced(text_update("Signing in with " + head));
  paced(text_update(tail + " now. "));
  update_with(text_update("Escaped: @@, "), escaped(key));
  paced(text_update("split and escaped: " + head));
  update_with(text_update("@@."), escaped(tail));
  // Across two kinds of chunk: a text that ends in all but the key's last
  // two bytes, a thought that begins with them and ends as the text did,
  // a text that begins with them.
  const std::string most = key.substr(0, key.size() - 2), last = key.substr(key.size() - 2);
  paced(text_update(" Across: " + most));
  paced(thought(last + ", thought. Back: " + most));
  paced(text_update(last + "."));
  update_with({{"sessionUpdate", "tool_call"},
               {"toolCallId", "call_leak"},
               {"title", "bash"},
               {"kind", "execute"},
               {"status", "pending"},
               {"rawInput", {{"command", "curl -H 'x-api-key: @@'"}}}},
              escaped(key));
  update({{"sessionUpdate", "tool_call_update"},
          {"toolCallId", "call_leak"},
          {"status", "completed"},
          {"content", {{{"type", "text"}, {"text", "401 for " + key}}}}});
}

std::optional<std::string> file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

std::string config_folder() {
  if (const std::string given = env_or("OPENCODE_CONFIG_DIR", ""); !given.empty()) return given;
  if (const std::string xdg = env_or("XDG_CONFIG_HOME", ""); !xdg.empty()) return xdg + "/opencode";
  return env_or("HOME", "") + "/.config/opencode";
}

// The texts of the instructions the agent is given, in order.
json instructions_given() {
  json out = json::array();
  const std::string folder = config_folder();
  if (auto own = file_text(folder + "/AGENTS.md")) out.push_back(*own);
  std::ifstream f(folder + "/opencode.json", std::ios::binary);
  const json doc = f ? json::parse(f, nullptr, false, true) : json();
  if (!doc.is_object() || !doc.contains("instructions") || !doc["instructions"].is_array()) return out;
  char cwd[4096];
  const std::string here = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
  for (const auto& entry : doc["instructions"]) {
    if (!entry.is_string()) continue;
    std::string pattern = entry.get<std::string>();
    if (pattern.rfind("~/", 0) == 0) {
      pattern = env_or("HOME", "") + pattern.substr(1);
    } else if (pattern.empty() || pattern[0] != '/') {
      pattern = here + "/" + pattern;
    }
    glob_t found{};
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) {
        if (auto text = file_text(found.gl_pathv[i])) out.push_back(*text);
      }
    }
    ::globfree(&found);
  }
  return out;
}

// The dump OpenCode writes on standard error when a request fails: the
// request and the error, as JavaScript objects over many lines.
std::string error_dump(const json& id, const std::string& message, const std::string& name) {
  return "Error handling request {\n  id: " + id.dump() + ",\n  jsonrpc: \"2.0\",\n  method: \"session/prompt\",\n" +
         "  params: {\n    prompt: [\n      [Object ...]\n    ],\n    sessionId: \"" + kSession + "\",\n  },\n} {\n" +
         "  code: -32603,\n  message: " + json(message).dump() + ",\n  data: {\n    service: \"session\",\n" +
         "    errorName: \"" + name + "\",\n  },\n}\n";
}

void prompt(const json& id) {
  if (g_mode == "provider-error") {
    const std::string message =
        "Internal error: " + env_or("FAKE_CLI_ERROR_MESSAGE",
                                    "Incorrect API key provided: sk-***************************6789. You can find your "
                                    "API key at https://platform.openai.com/account/api-keys.");
    const std::string name = env_or("FAKE_CLI_ERROR_NAME", "APIError");
    const std::string dump = error_dump(id, message, name);
    if (::write(2, dump.data(), dump.size()) < 0) std::_Exit(4);
    send({{"jsonrpc", "2.0"},
          {"id", id},
          {"error", {{"code", -32603}, {"message", message}, {"data", {{"service", "session"}, {"errorName", name}}}}}});
    return;
  }
  if (g_mode == "die") {
    update(text_update("partial"));
    const std::string why = "Error: provider refused the request\n";
    if (::write(2, why.data(), why.size()) < 0) std::_Exit(4);
    std::_Exit(3);
  }
  if (g_mode == "silent") {
    update(text_update("working"));
    sleep_forever();
  }
  if (g_mode == "permission") {
    permission_flow();
  } else if (g_mode == "question") {
    question_flow();
  } else if (g_mode == "leak") {
    leak_flow();
  } else if (g_mode == "instructions") {
    update(text_update(instructions_given().dump()));
  } else {
    default_updates();
  }
  respond(id, {{"stopReason", env_or("FAKE_CLI_STOP_REASON", "end_turn")}});
}

}  // namespace

int main(int argc, char** argv) {
  g_mode = env_or("FAKE_CLI_MODE", "ok");
  record_start(argc, argv);
  if (const std::string pids = env_or("FAKE_CLI_PID_FILE", ""); !pids.empty()) {
    std::ofstream(pids, std::ios::app) << ::getpid() << "\n";
  }
  for (;;) {
    json msg = next_message();
    if (!msg.contains("id") || msg["id"].is_null()) continue;  // a notification
    json id = msg["id"];
    std::string method = msg.value("method", "");
    if (method == "initialize" && g_mode == "long-init") {
      json result = {{"protocolVersion", 1}, {"pad", ""}};
      const size_t bare = json({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}).dump().size() + 1;
      result["pad"] = std::string(std::stoul(env_or("FAKE_CLI_LINE_BYTES", "0")) - bare, 'x');
      respond(id, std::move(result));
    } else if (method == "initialize") {
      if (g_mode != "no-init") respond(id, {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", false}}}});
    } else if (method == "session/new") {
      if (g_mode == "new-error") {
        const char* message = std::getenv("FAKE_CLI_ERROR_MESSAGE");
        respond_error(id, -32000, message != nullptr ? message : "session creation failed");
      } else if (g_mode == "no-session-id") {
        respond(id, json::object());
      } else {
        respond(id, {{"sessionId", kSession}, {"configOptions", json::array({{{"id", "model"}, {"name", "Model"}}})}});
      }
    } else if (method == "session/prompt" && g_mode == "prompt-error") {
      if (std::ifstream in(env_or("FAKE_CLI_STDERR", ""), std::ios::binary); in) std::cerr << in.rdbuf() << std::flush;
      send({{"jsonrpc", "2.0"}, {"id", id}, {"error", json::parse(env_or("FAKE_CLI_ERROR", "{}"))}});
    } else if (method == "session/prompt") {
      prompt(id);
    } else {
      respond_error(id, -32601, "Method not found");
    }
  }
}
