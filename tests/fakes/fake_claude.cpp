// A stand-in for the Claude CLI. It reads the prompt from standard input to
// its end, records how it was started, then behaves as FAKE_CLI_MODE says:
//
//   replay (default)   print the lines of the file FAKE_CLI_SCRIPT, each
//                      "{{SESSION_ID}}" replaced by the session id of the
//                      command line and "{{NOW_NS}}" by the monotonic clock
//                      in nanoseconds as the line is written (for latency
//                      figures); FAKE_CLI_LINE_DELAY_MS between lines;
//                      then FAKE_CLI_STDERR to standard error and exit with
//                      FAKE_CLI_EXIT (default 0); with FAKE_CLI_GATE, the
//                      exit waits until that file exists
//   question           a streamed AskUserQuestion call that the CLI rejects
//                      because its input is closed, then a short reply
//   fail               "boom: the model is on fire" on standard error, exit 1
//   session-not-found  with "--resume": refused as the CLI refuses a session
//                      it does not have (see resume_refused), exit 1;
//                      otherwise as replay
//   golden             replays what the real CLI printed in a recorded
//                      case: FAKE_CLI_GOLDEN names its files without their
//                      endings (tests/golden/real-cli/<case>); the lines of
//                      <case>.stdout.jsonl, the recorded session id made the
//                      run's, then <case>.stderr.txt on standard error and
//                      the exit code of <case>.exit_code
//   silent             no output at all, exit FAKE_CLI_EXIT
//   hang               one init line, then sleep until killed, with a
//                      grandchild that holds the pipes open as well
//   stubborn           as hang, both ignoring SIGTERM; as the health probe
//                      too, it ignores SIGTERM and never answers
//   long-line          one line of FAKE_CLI_LINE_BYTES bytes with its line
//                      feed, then a text delta "after", exit 0
//   stderr-flood       4 MiB on standard error before the replay
//   reply              a reply of FAKE_CLI_REPLY_BYTES bytes in 4 KiB text
//                      deltas, each unlike the one before; then, with
//                      FAKE_CLI_STREAMED_DIR, a file named after its pid
//                      there, and with FAKE_CLI_GATE, a wait until that
//                      file exists; then a closing result whose text is
//                      the whole reply again, as the Claude CLI's is
//                      (FAKE_CLI_RESULT set to anything but "repeat",
//                      "" too, makes it empty)
//   markers            the script is picked by the last marker in the
//                      person's input, the prompt's last "<user>" section
//                      (the whole prompt when it has none), so markers of
//                      earlier turns repeated in the history do not count:
//                      "[[slow]]" streams thinking, text and a tool
//                      call over a few seconds; "[[question]]" is the
//                      question mode; "[[hang]]" writes a little, then
//                      sleeps until killed; "[[rich]]" replies with a
//                      fenced code block and a table, then edits files with
//                      Edit, MultiEdit and Write and runs a Bash command
//                      whose 32 lines of output carry colour codes;
//                      "[[fail]]" writes a little, then fails with
//                      "boom: the model is on fire" on standard error and
//                      exit 1; "[[long]]" streams a reply of about 3 MB in
//                      3000 pieces; "[[grep]]" runs a Grep in src;
//                      "[[wide]]" replies with a 3000-character address
//                      and a fenced block of one 2000-character line;
//                      "[[silent]]" ends at once without a word;
//                      without a marker, a short
//                      reply
//
//   config             keeps its session transcripts in its configuration
//                      home as the Claude CLI does: with "--resume" it reads
//                      projects/<folder>/<id>.jsonl back (<folder>: the
//                      working folder, each character other than a letter
//                      or digit made "-"; refused as session-not-found is
//                      when it is missing), then appends the prompt's
//                      "<user>" section to that file, and keeps a copy of
//                      its state file, when there is one, as
//                      backups/.claude.json.backup.<milliseconds>.
//                      It opens FAKE_CLI_CONFIG_FILE (a path below the
//                      folder) at its start; when the input holds
//                      "[[wait]]", it makes FAKE_CLI_GATE + ".waiting"
//                      and waits for FAKE_CLI_GATE; then it
//                      replies "start=<what it read at its start>
//                      end=<the same path read again>
//                      held=<read through the file it opened>
//                      remembered=<the transcript it resumed>"
//   leak-home          as leak, for each secret its home holds (the login
//                      file's access and refresh tokens, the state file's
//                      primaryApiKey, its settings' env values), each on
//                      standard error too, exit 1
//   leak               prints ANTHROPIC_AUTH_TOKEN as a CLI that echoes its
//                      credentials does, a few lines apart: in two thinking
//                      deltas, in two text deltas, JSON-escaped in one text
//                      delta, cut in two with the second half escaped, cut
//                      between a text and a thought and back (all but its
//                      last two bytes before each cut), in a
//                      tool call's input (escaped) and its result, and on
//                      standard error ("401: token <token> was refused"),
//                      exit 1
//
// With "--print" and no "--output-format" it is the health probe: prints
// FAKE_CLI_HEALTH_OUTPUT (default "ok") and exits with FAKE_CLI_EXIT.
//
// As the Claude CLI, it needs a login before anything else: its
// configuration home is CLAUDE_CONFIG_DIR, else $HOME/.claude, and its
// state file <CLAUDE_CONFIG_DIR>/.claude.json, else $HOME/.claude.json. It
// is logged in when ANTHROPIC_API_KEY or ANTHROPIC_AUTH_TOKEN is set, when
// the home's .credentials.json holds a claudeAiOauth.accessToken, or when
// the state file holds a primaryApiKey. Without one, every mode ends as the
// CLI does: its init and status lines, the words "Not logged in · Please
// run /login" as a message of the model "<synthetic>", and a closing result
// with is_error set and the same words (the words alone from the health
// probe), exit 1.
//
// FAKE_CLI_RECORD names a file that receives a JSON object with argv, env,
// cwd, stdin and home (what its home gives it, read as the Claude CLI reads
// it: the login found in each place, CLAUDE.md, and the files of agents/,
// commands/, rules/ and the SKILL.md of each skill, by name; "<missing>"
// for what is not there); it is written before any output.
//
// FAKE_CLI_REFRESH_FROM and FAKE_CLI_REFRESH_TO: a login whose token is
// the first is refreshed to the second at the start, by a new file
// renamed over the old, as the CLI does: the rest of the login is kept, its
// refresh token becomes "<second>-refresh" and it expires in eight hours;
// an empty second is a refused refresh, which leaves both tokens empty and
// the expiry 0.
//
// FAKE_CLI_PID_FILE names a file that receives "<pid> <group> <grandchild
// pid>" once hang or stubborn has started its grandchild.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "escaped.h"

extern char** environ;

namespace {

std::string whole_file(const std::string& path);
void leak_lines(const std::string& token);

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

void write_all(int fd, const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void out_line(const std::string& s) { write_all(1, s + "\n"); }

std::string read_all_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return data;
}

// Where the CLI keeps its configuration, and whether a login is found there.
struct ConfigHome {
  std::string dir;    // settings.json, .credentials.json, projects/
  std::string state;  // .claude.json
};

ConfigHome config_home() {
  const std::string given = env_or("CLAUDE_CONFIG_DIR", "");
  if (!given.empty()) return {given, given + "/.claude.json"};
  const std::string home = env_or("HOME", "");
  return {home + "/.claude", home + "/.claude.json"};
}

nlohmann::json json_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return nullptr;
  return nlohmann::json::parse(f, nullptr, false);
}

bool nonempty_text(const nlohmann::json& j, const nlohmann::json::json_pointer& at) {
  return j.is_object() && j.contains(at) && j.at(at).is_string() && !j.at(at).get<std::string>().empty();
}

// The variables its settings set for it, as the CLI applies them.
nlohmann::json settings_env(const ConfigHome& home) {
  const nlohmann::json settings = json_file(home.dir + "/settings.json");
  return settings.is_object() && settings.contains("env") && settings["env"].is_object() ? settings["env"]
                                                                                        : nlohmann::json::object();
}

bool logged_in(const ConfigHome& home) {
  if (!env_or("ANTHROPIC_API_KEY", "").empty() || !env_or("ANTHROPIC_AUTH_TOKEN", "").empty()) return true;
  const nlohmann::json env = settings_env(home);
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}) {
    if (nonempty_text(env, nlohmann::json::json_pointer(std::string("/") + name))) return true;
  }
  return nonempty_text(json_file(home.dir + "/.credentials.json"), "/claudeAiOauth/accessToken"_json_pointer) ||
         nonempty_text(json_file(home.state), "/primaryApiKey"_json_pointer);
}

// The secrets its home holds, in the order a CLI that echoes them prints
// them: the login's tokens, the state file's key, its settings' variables.
std::vector<std::string> home_secrets(const ConfigHome& home) {
  std::vector<std::string> out;
  const nlohmann::json login = json_file(home.dir + "/.credentials.json");
  for (const char* at : {"/claudeAiOauth/accessToken", "/claudeAiOauth/refreshToken"}) {
    if (nonempty_text(login, nlohmann::json::json_pointer(at))) out.push_back(login.at(nlohmann::json::json_pointer(at)));
  }
  const nlohmann::json state = json_file(home.state);
  if (nonempty_text(state, "/primaryApiKey"_json_pointer)) out.push_back(state["primaryApiKey"]);
  const nlohmann::json env = settings_env(home);
  for (const auto& [name, value] : env.items()) {
    if (value.is_string()) out.push_back(value);
  }
  return out;
}

// The files of `dir` (links followed, as the CLI reads them) by name; for a
// folder, `inside` read from it (a skill's SKILL.md).
nlohmann::json files_in(const std::string& dir, const std::string& inside = "") {
  nlohmann::json out = nlohmann::json::object();
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string path = inside.empty() ? it->path().string() : it->path().string() + "/" + inside;
    out[it->path().filename().string()] = whole_file(path);
  }
  return out;
}

// What the CLI's home gives it at its start, as the Claude CLI reads it:
// its login (the state file's key, the login file's token, its settings'
// key), its instructions, agents, commands, skills and rules.
nlohmann::json what_home_gives() {
  const ConfigHome home = config_home();
  const nlohmann::json login = json_file(home.dir + "/.credentials.json");
  const nlohmann::json state = json_file(home.state);
  const nlohmann::json env = settings_env(home);
  const auto text_at = [](const nlohmann::json& j, const char* at) {
    return nonempty_text(j, nlohmann::json::json_pointer(at)) ? j.at(nlohmann::json::json_pointer(at)) : nlohmann::json();
  };
  return {{"login",
           {{"oauth", text_at(login, "/claudeAiOauth/accessToken")},
            {"state", text_at(state, "/primaryApiKey")},
            {"settings", text_at(env, "/ANTHROPIC_API_KEY")}}},
          {"CLAUDE.md", whole_file(home.dir + "/CLAUDE.md")},
          {"agents", files_in(home.dir + "/agents")},
          {"commands", files_in(home.dir + "/commands")},
          {"skills", files_in(home.dir + "/skills", "SKILL.md")},
          {"rules", files_in(home.dir + "/rules")}};
}

void record(const std::vector<std::string>& args, const std::string& input) {
  std::string path = env_or("FAKE_CLI_RECORD", "");
  if (path.empty()) return;
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  char cwd[4096];
  nlohmann::json rec = {{"argv", args},
                        {"env", env},
                        {"cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ""},
                        {"stdin", input},
                        {"home", what_home_gives()}};
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::rename(tmp.c_str(), path.c_str());
}

// As the Claude CLI refreshes its login: a new file renamed over the old
// one (a link to the person's, in a role's folder), when the login holds
// FAKE_CLI_REFRESH_FROM; the new one holds FAKE_CLI_REFRESH_TO.
void refresh_login() {
  const std::string from = env_or("FAKE_CLI_REFRESH_FROM", "");
  const std::string path = config_home().dir + "/.credentials.json";
  const nlohmann::json login = json_file(path);
  if (from.empty() || !nonempty_text(login, "/claudeAiOauth/accessToken"_json_pointer) ||
      login["claudeAiOauth"]["accessToken"] != from) {
    return;
  }
  nlohmann::json refreshed = login;
  const std::string to = env_or("FAKE_CLI_REFRESH_TO", "");
  // A refused refresh leaves the login emptied, as the CLI leaves it.
  refreshed["claudeAiOauth"]["accessToken"] = to;
  refreshed["claudeAiOauth"]["refreshToken"] = to.empty() ? "" : to + "-refresh";
  refreshed["claudeAiOauth"]["expiresAt"] =
      to.empty() ? 0 : (static_cast<long long>(std::time(nullptr)) + 8 * 3600) * 1000;
  if (!refreshed["claudeAiOauth"].contains("rateLimitTier")) refreshed["claudeAiOauth"]["rateLimitTier"] = nullptr;
  {
    std::ofstream f(path + ".tmp", std::ios::binary);
    f << refreshed.dump();
  }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

constexpr const char* kNotLoggedIn = "Not logged in · Please run /login";

// As the CLI refuses "--resume" of a session it does not have: before any
// other line, a result that says so in its errors, the same words on
// standard error.
int resume_refused(const std::string& session) {
  const std::string words = "No conversation found with session ID: " + session;
  out_line(nlohmann::json({{"type", "result"},
                           {"subtype", "error_during_execution"},
                           {"is_error", true},
                           {"num_turns", 0},
                           {"session_id", session},
                           {"errors", {words}},
                           {"startup_failure_reason", "resume_target_not_found"}})
               .dump());
  write_all(2, words + "\n");
  return 1;
}

std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return "";
}

bool has_arg(const std::vector<std::string>& args, const std::string& flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

nlohmann::json stream_event(nlohmann::json event) { return {{"type", "stream_event"}, {"event", std::move(event)}}; }

nlohmann::json text_delta(const std::string& text) {
  return stream_event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

void question_flow(const std::string& session) {
  nlohmann::json questions = nlohmann::json::array(
      {{{"header", "Colour"},
        {"question", "Which colour?"},
        {"multiSelect", false},
        {"options", {{{"label", "red"}, {"description", "warm"}}, {{"label", "blue"}, {"description", "cold"}}}}}});
  out_line(nlohmann::json({{"type", "system"}, {"subtype", "init"}, {"session_id", session}}).dump());
  out_line(stream_event({{"type", "content_block_start"},
                         {"index", 0},
                         {"content_block", {{"type", "tool_use"}, {"name", "AskUserQuestion"}, {"id", "toolu_q1"}, {"input", nlohmann::json::object()}}}})
               .dump());
  out_line(stream_event({{"type", "content_block_stop"}, {"index", 0}}).dump());
  out_line(nlohmann::json({{"type", "assistant"},
                           {"message",
                            {{"content",
                              {{{"type", "tool_use"}, {"name", "AskUserQuestion"}, {"id", "toolu_q1"}, {"input", {{"questions", questions}}}}}}}}})
               .dump());
  out_line(nlohmann::json({{"type", "user"},
                           {"message",
                            {{"content",
                              {{{"type", "tool_result"},
                                {"tool_use_id", "toolu_q1"},
                                {"content", "Error: stdin is closed, cannot ask the user"},
                                {"is_error", true}}}}}}})
               .dump());
  out_line(text_delta("I will wait for your answer.").dump());
  out_line(nlohmann::json({{"type", "result"},
                           {"subtype", "success"},
                           {"result", "I will wait for your answer."},
                           {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}},
                           {"cost_usd", 0.001}})
               .dump());
}

void replay(const std::string& session) {
  std::string script = env_or("FAKE_CLI_SCRIPT", "");
  if (script.empty()) return;
  std::ifstream f(script, std::ios::binary);
  int delay_ms = std::atoi(env_or("FAKE_CLI_LINE_DELAY_MS", "0").c_str());
  std::string line;
  while (std::getline(f, line)) {
    line = replace_all(line, "{{SESSION_ID}}", session);
    if (line.find("{{NOW_NS}}") != std::string::npos) {
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      line = replace_all(line, "{{NOW_NS}}", std::to_string(static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec));
    }
    out_line(line);
    if (delay_ms > 0) ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
  }
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}


// The markers of the "markers" mode; the one found last in the person's
// input wins.
std::string last_marker(const std::string& full_prompt) {
  const size_t user = full_prompt.rfind("<user>\n");
  const std::string prompt = user == std::string::npos ? full_prompt : full_prompt.substr(user);
  std::string best;
  size_t best_at = 0;
  for (const char* m : {"[[slow]]", "[[question]]", "[[hang]]", "[[rich]]", "[[fail]]", "[[long]]", "[[grep]]", "[[wide]]", "[[silent]]"}) {
    size_t at = prompt.rfind(m);
    if (at != std::string::npos && (best.empty() || at > best_at)) {
      best = m;
      best_at = at;
    }
  }
  return best;
}

void paced_line(const nlohmann::json& j, int delay_ms) {
  out_line(j.dump());
  ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
}

nlohmann::json thinking_delta(const std::string& text) {
  return stream_event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", text}}}});
}

nlohmann::json result_line(const std::string& text) {
  return {{"type", "result"},
          {"subtype", "success"},
          {"result", text},
          {"usage", {{"input_tokens", 21}, {"output_tokens", 13}}},
          {"cost_usd", 0.002}};
}

// About four seconds of thinking, text and one tool call, so a watcher can
// reload or cut its connection while the run streams.
void slow_flow(const std::string& session) {
  int delay = std::atoi(env_or("FAKE_CLI_MARKER_DELAY_MS", "150").c_str());
  out_line(nlohmann::json({{"type", "system"}, {"subtype", "init"}, {"session_id", session}}).dump());
  paced_line(stream_event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}}}}), delay);
  for (const char* t : {"Considering ", "the ", "request."}) paced_line(thinking_delta(t), delay);
  paced_line(stream_event({{"type", "content_block_stop"}, {"index", 0}}), delay);
  for (int i = 1; i <= 8; ++i) paced_line(text_delta("Part " + std::to_string(i) + ". "), delay);
  paced_line(stream_event({{"type", "content_block_start"},
                           {"index", 1},
                           {"content_block",
                            {{"type", "tool_use"}, {"name", "Read"}, {"id", "toolu_read1"}, {"input", {{"file_path", "notes.txt"}}}}}}),
             delay);
  paced_line(stream_event({{"type", "content_block_stop"}, {"index", 1}}), delay);
  paced_line({{"type", "user"},
              {"message", {{"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_read1"}, {"content", "line one"}}}}}}},
             delay);
  for (int i = 9; i <= 16; ++i) paced_line(text_delta("Part " + std::to_string(i) + ". "), delay);
  paced_line(text_delta("Done."), delay);
  out_line(result_line("").dump());
}

// One finished tool call: its start carrying the whole input, its stop, and
// the CLI's result for it.
void tool_call(int index, const std::string& id, const std::string& name, nlohmann::json input, const std::string& result) {
  out_line(stream_event({{"type", "content_block_start"},
                         {"index", index},
                         {"content_block", {{"type", "tool_use"}, {"name", name}, {"id", id}, {"input", std::move(input)}}}})
               .dump());
  out_line(stream_event({{"type", "content_block_stop"}, {"index", index}}).dump());
  out_line(nlohmann::json({{"type", "user"}, {"message", {{"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", result}}}}}}})
               .dump());
}

// What a reply that changes code looks like: Markdown with a fenced code
// block and a table, then the three file-editing tools.
void rich_flow(const std::string& session) {
  out_line(nlohmann::json({{"type", "system"}, {"subtype", "init"}, {"session_id", session}}).dump());
  out_line(text_delta("The sum was a difference.\n\n").dump());
  out_line(text_delta("```cpp\nint add(int a, int b) {\n  return a + b;\n}\n```\n\n").dump());
  out_line(text_delta("| File | Lines |\n| :--- | ---: |\n| add.cpp | 3 |\n| NOTES.md | 2 |\n").dump());
  tool_call(1, "toolu_edit1", "Edit",
            {{"file_path", "src/add.cpp"},
             {"old_string", "int add(int a, int b) {\n  return a - b;\n}"},
             {"new_string", "int add(int a, int b) {\n  return a + b;\n}"}},
            "edited");
  tool_call(2, "toolu_multi1", "MultiEdit",
            {{"file_path", "src/add.h"},
             {"edits",
              {{{"old_string", "int sub(int, int);"}, {"new_string", "int add(int, int);"}},
               {{"old_string", "// TODO"}, {"new_string", "// adds two numbers"}}}}},
            "edited");
  tool_call(3, "toolu_write1", "Write", {{"file_path", "NOTES.md"}, {"content", "# Notes\nadd() sums.\n"}}, "written");
  // A test run as a terminal prints it: colour codes, and more lines than
  // a reader wants at once.
  std::string checks = "\x1b[1mrunning 30 checks\x1b[0m\n";
  for (int i = 1; i <= 30; ++i) checks += "\x1b[32mok\x1b[0m check " + std::to_string(i) + "\n";
  checks += "\x1b[31m1 warning\x1b[0m: check 30 is slow\n";
  tool_call(4, "toolu_bash1", "Bash", {{"command", "make check"}, {"description", "Run the checks"}}, checks);
  out_line(result_line("").dump());
}

// A reply of about 3 MB: 3000 pieces of ten numbered lines each.
void long_flow() {
  const std::string filler(88, 'x');
  for (int piece = 0; piece < 3000; ++piece) {
    std::string text;
    for (int l = 0; l < 10; ++l) text += "Line " + std::to_string(piece * 10 + l) + " " + filler + "\n";
    out_line(text_delta(text).dump());
  }
  out_line(text_delta("The end of the long reply.").dump());
  out_line(result_line("").dump());
}

void wait_for_gate() {
  const std::string gate = env_or("FAKE_CLI_GATE", "");
  while (!gate.empty() && ::access(gate.c_str(), F_OK) != 0) ::usleep(20000);
}

// The text of delta `i` of the reply mode: one letter repeated, the first
// byte another, so no two deltas in a row are alike.
std::string reply_piece(std::size_t i, std::size_t bytes) {
  std::string s(bytes, static_cast<char>('a' + i % 26));
  s[0] = static_cast<char>('A' + (i / 26) % 26);
  return s;
}

void reply_flow(const std::string& session) {
  constexpr std::size_t kPiece = 4096;
  const auto total = static_cast<std::size_t>(std::atoll(env_or("FAKE_CLI_REPLY_BYTES", "1048576").c_str()));
  out_line(nlohmann::json({{"type", "system"}, {"subtype", "init"}, {"session_id", session}}).dump());
  for (std::size_t i = 0, sent = 0; sent < total; ++i, sent += kPiece) {
    out_line(text_delta(reply_piece(i, std::min(kPiece, total - sent))).dump());
  }
  const std::string streamed = env_or("FAKE_CLI_STREAMED_DIR", "");
  if (!streamed.empty()) std::ofstream(streamed + "/" + std::to_string(::getpid()));
  wait_for_gate();
  std::string text;
  if (env_or("FAKE_CLI_RESULT", "repeat") == "repeat") {
    text.reserve(total);
    for (std::size_t i = 0, sent = 0; sent < total; ++i, sent += kPiece) text += reply_piece(i, std::min(kPiece, total - sent));
  }
  out_line(result_line(text).dump());
}

std::string whole_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "<missing>";
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

std::string user_section(const std::string& prompt) {
  const size_t at = prompt.rfind("<user>\n");
  if (at == std::string::npos) return prompt;
  std::string text = prompt.substr(at + 7);
  const size_t end = text.rfind("\n</user>");
  return end == std::string::npos ? text : text.substr(0, end);
}

// The folder of projects/ that holds the sessions started in `cwd`.
std::string project_folder(std::string cwd) {
  for (char& c : cwd) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '-';
  }
  return cwd;
}

int config_flow(const std::vector<std::string>& args, const std::string& session, const std::string& prompt) {
  const std::string home = config_home().dir;
  const std::string watched = home + "/" + env_or("FAKE_CLI_CONFIG_FILE", "");
  char cwd[4096];
  const std::string sessions = home + "/projects/" + project_folder(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
  const std::string transcript = sessions + "/" + session + ".jsonl";
  std::string remembered;
  if (!arg_after(args, "--resume").empty()) {
    remembered = whole_file(transcript);
    if (remembered == "<missing>") return resume_refused(session);
  }
  ::mkdir(home.c_str(), 0755);
  ::mkdir((home + "/projects").c_str(), 0755);
  ::mkdir(sessions.c_str(), 0755);
  if (const std::string state = whole_file(config_home().state); state != "<missing>") {
    ::mkdir((home + "/backups").c_str(), 0755);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    std::ofstream(home + "/backups/.claude.json.backup." + std::to_string(ms), std::ios::binary) << state;
  }
  std::ofstream(transcript, std::ios::app | std::ios::binary) << user_section(prompt) << ";";
  std::ifstream held(watched, std::ios::binary);
  const std::string at_start = whole_file(watched);
  if (prompt.find("[[wait]]") != std::string::npos) {
    std::ofstream(env_or("FAKE_CLI_GATE", "") + ".waiting");
    wait_for_gate();
  }
  std::stringstream through_held;
  through_held << held.rdbuf();
  const std::string reply = "start=" + at_start + " end=" + whole_file(watched) +
                            " held=" + (held ? through_held.str() : "<missing>") + " remembered=" + remembered;
  out_line(nlohmann::json({{"type", "system"}, {"subtype", "init"}, {"session_id", session}}).dump());
  out_line(text_delta(reply).dump());
  out_line(result_line(reply).dump());
  return 0;
}

// A line with `text` in place of "@@", written as it is (escapes kept).
void out_line_with(const nlohmann::json& j, const std::string& text) { out_line(replace_all(j.dump(), "@@", text)); }

int leak_flow(const std::string& session) {
  const std::string token = env_or("ANTHROPIC_AUTH_TOKEN", "");
  out_line(nlohmann::json({{"type", "system"}, {"subtype", "init"}, {"session_id", session}}).dump());
  leak_lines(token);
  write_all(2, "401: token " + token + " was refused\n");
  return 1;
}

// As leak_flow, for each secret its home holds.
int leak_home_flow(const std::string& session) {
  out_line(nlohmann::json({{"type", "system"}, {"subtype", "init"}, {"session_id", session}}).dump());
  const auto secrets = home_secrets(config_home());
  for (const auto& secret : secrets) leak_lines(secret);
  for (const auto& secret : secrets) write_all(2, "401: token " + secret + " was refused\n");
  return 1;
}

void leak_lines(const std::string& token) {
  const std::string head = token.substr(0, token.size() / 2), tail = token.substr(token.size() / 2);
  const auto paced = [](const nlohmann::json& j) { paced_line(j, 30); };
  paced(stream_event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}}}}));
  paced(stream_event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "I hold " + head}}}}));
  paced(stream_event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", tail + "."}}}}));
  paced(stream_event({{"type", "content_block_stop"}, {"index", 0}}));
  paced(text_delta("Signing in with " + head));
  paced(text_delta(tail + " now. "));
  out_line_with(text_delta("Escaped: @@, "), escaped(token));
  paced(text_delta("split and escaped: " + head));
  out_line_with(text_delta("@@."), escaped(tail));
  // Across two kinds of block: a text that ends in all but the token's last
  // two bytes, a thought that begins with them and ends as the text did,
  // a text that begins with them.
  const std::string most = token.substr(0, token.size() - 2), last = token.substr(token.size() - 2);
  paced(text_delta(" Across: " + most));
  paced(stream_event({{"type", "content_block_stop"}, {"index", 0}}));
  paced(stream_event({{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "thinking"}}}}));
  paced(stream_event({{"type", "content_block_delta"},
                      {"index", 1},
                      {"delta", {{"type", "thinking_delta"}, {"thinking", last + ", thought. Back: " + most}}}}));
  paced(stream_event({{"type", "content_block_stop"}, {"index", 1}}));
  paced(text_delta(last + "."));
  out_line_with(stream_event({{"type", "content_block_start"},
                              {"index", 1},
                              {"content_block", {{"type", "tool_use"}, {"name", "Bash"}, {"id", "toolu_leak"},
                                                 {"input", {{"command", "curl -H 'x-api-key: @@'"}}}}}}),
                escaped(token));
  out_line(nlohmann::json({{"type", "user"},
                           {"message", {{"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_leak"}, {"content", "401 for " + token}}}}}}})
               .dump());
}

// The session id the recorded cases were run with.
constexpr const char* kRecordedSession = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";

int golden_flow(const std::string& session) {
  const std::string recorded = env_or("FAKE_CLI_GOLDEN", "");
  std::ifstream lines(recorded + ".stdout.jsonl", std::ios::binary);
  for (std::string line; std::getline(lines, line);) out_line(replace_all(line, kRecordedSession, session));
  const std::string err = whole_file(recorded + ".stderr.txt");
  if (err != "<missing>") write_all(2, replace_all(err, kRecordedSession, session));
  return std::atoi(whole_file(recorded + ".exit_code").c_str());
}

// Returns the exit code of the flow.
int markers_flow(const std::string& session, const std::string& prompt) {
  std::string marker = last_marker(prompt);
  if (marker == "[[slow]]" || marker == "[[rich]]" || marker == "[[question]]") {
    if (marker == "[[slow]]") slow_flow(session);
    if (marker == "[[rich]]") rich_flow(session);
    if (marker == "[[question]]") question_flow(session);
    return 0;
  }
  out_line(nlohmann::json({{"type", "system"}, {"subtype", "init"}, {"session_id", session}}).dump());
  if (marker == "[[silent]]") return 0;
  if (marker == "[[hang]]") {
    out_line(text_delta("Working on it").dump());
    sleep_forever();
  }
  if (marker == "[[fail]]") {
    out_line(text_delta("Half of the work is done. ").dump());
    out_line(text_delta("Then it broke.").dump());
    write_all(2, "boom: the model is on fire\n");
    return 1;
  }
  if (marker == "[[long]]") {
    long_flow();
    return 0;
  }
  if (marker == "[[wide]]") {
    out_line(text_delta("See https://example.com/" + std::string(3000, 'w') + "\n\n```\n" + std::string(2000, 'c') +
                        "\n```\nWide done.")
                 .dump());
    out_line(result_line("").dump());
    return 0;
  }
  if (marker == "[[grep]]") {
    tool_call(1, "toolu_grep1", "Grep", {{"pattern", "TODO"}, {"path", "src"}, {"output_mode", "content"}},
              "src/add.cpp:3: // TODO");
    out_line(text_delta("Found one.").dump());
    out_line(result_line("").dump());
    return 0;
  }
  out_line(text_delta("Noted.").dump());
  out_line(result_line("").dump());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string input = read_all_stdin();
  record(args, input);

  int exit_code = std::atoi(env_or("FAKE_CLI_EXIT", "0").c_str());
  std::string mode = env_or("FAKE_CLI_MODE", "replay");
  if (mode == "stubborn") ::signal(SIGTERM, SIG_IGN);
  const bool probe = has_arg(args, "--print") && !has_arg(args, "--output-format");
  // A recorded case says what the real CLI did, its login included.
  if (mode == "golden") {
    const std::string given = arg_after(args, "--session-id");
    return golden_flow(given.empty() ? arg_after(args, "--resume") : given);
  }
  if (!logged_in(config_home())) {
    if (probe) {
      write_all(1, std::string(kNotLoggedIn) + "\n");
      return 1;
    }
    std::string session = arg_after(args, "--session-id");
    if (session.empty()) session = arg_after(args, "--resume");
    out_line(nlohmann::json({{"type", "system"}, {"subtype", "init"}, {"session_id", session}}).dump());
    out_line(nlohmann::json({{"type", "system"}, {"subtype", "status"}, {"status", "requesting"}, {"session_id", session}})
                 .dump());
    out_line(nlohmann::json({{"type", "assistant"},
                             {"message",
                              {{"model", "<synthetic>"},
                               {"role", "assistant"},
                               {"type", "message"},
                               {"content", {{{"type", "text"}, {"text", kNotLoggedIn}}}}}},
                             {"session_id", session}})
                 .dump());
    out_line(nlohmann::json({{"type", "result"},
                             {"subtype", "success"},
                             {"is_error", true},
                             {"result", kNotLoggedIn},
                             {"terminal_reason", "api_error"},
                             {"session_id", session}})
                 .dump());
    return 1;
  }
  refresh_login();
  if (probe) {
    if (mode == "stubborn") sleep_forever();
    write_all(1, env_or("FAKE_CLI_HEALTH_OUTPUT", "ok") + "\n");
    return exit_code;
  }

  std::string session = arg_after(args, "--session-id");
  if (session.empty()) session = arg_after(args, "--resume");

  if (mode == "question") {
    question_flow(session);
    return 0;
  }
  if (mode == "markers") return markers_flow(session, input);
  if (mode == "config") return config_flow(args, session, input);
  if (mode == "leak") return leak_flow(session);
  if (mode == "leak-home") return leak_home_flow(session);
  if (mode == "fail") {
    write_all(2, "boom: the model is on fire\n");
    return 1;
  }
  if (mode == "session-not-found" && !arg_after(args, "--resume").empty()) return resume_refused(session);
  if (mode == "silent") return exit_code;
  if (mode == "hang" || mode == "stubborn") {
    out_line(nlohmann::json({{"type", "system"}, {"subtype", "init"}, {"session_id", session}}).dump());
    const pid_t grandchild = ::fork();
    if (grandchild == 0) sleep_forever();  // holds stdout and stderr open too
    const std::string pid_file = env_or("FAKE_CLI_PID_FILE", "");
    if (!pid_file.empty()) {
      {
        std::ofstream f(pid_file + ".tmp");
        f << ::getpid() << " " << ::getpgrp() << " " << grandchild << "\n";
      }
      std::rename((pid_file + ".tmp").c_str(), pid_file.c_str());
    }
    sleep_forever();
  }
  if (mode == "long-line") {
    long bytes = std::atol(env_or("FAKE_CLI_LINE_BYTES", "10485761").c_str());
    std::string line(static_cast<size_t>(bytes > 0 ? bytes - 1 : 0), 'x');
    out_line(line);
    out_line(text_delta("after").dump());
    return 0;
  }
  if (mode == "reply") {
    reply_flow(session);
    return 0;
  }
  if (mode == "stderr-flood") write_all(2, std::string(4 << 20, 'e') + "\n");

  replay(session);
  std::string err = env_or("FAKE_CLI_STDERR", "");
  if (!err.empty()) write_all(2, err);
  wait_for_gate();
  return exit_code;
}
