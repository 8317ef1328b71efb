// What the fake CLIs (tests/fakes) say of the real ones, checked against the
// real Claude CLI and OpenCode, each run as the server runs it against the
// stand-in model service.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <source_location>
#include <sstream>

#include "real_cli.h"

namespace contract {
namespace {

const std::vector<std::string> kPrintArgs = {"--print",   "--output-format",           "stream-json",
                                             "--verbose", "--include-partial-messages", "--dangerously-skip-permissions"};

std::string new_session_id() {
  static int n = 0;
  char id[40];
  std::snprintf(id, sizeof id, "5f0c1d2e-3a4b-4c5d-8e6f-%012x", ++n + ::getpid() * 1000);
  return id;
}

// A person's machine: a home with an empty project folder.
struct Home {
  Scratch scratch{"home"};
  fs::path root = scratch.path;
  fs::path project = root / "project";
  fs::path config = root / ".claude";  // the configuration home, unless CLAUDE_CONFIG_DIR says otherwise
  std::map<std::string, std::string> env = ModelService::shared().claude_env(root);
  Home() { fs::create_directories(project); }

  void use_config_dir(const fs::path& dir) {
    config = dir;
    env["CLAUDE_CONFIG_DIR"] = dir.string();
  }
  fs::path state_file() const { return env.contains("CLAUDE_CONFIG_DIR") ? config / ".claude.json" : root / ".claude.json"; }
  // The service spends a refresh token on its first use: each login has its
  // own unless one is given.
  void oauth_login(const std::string& access, long long expires_at_ms, std::string refresh = "") const {
    static int logins = 0;
    if (refresh.empty()) refresh = "sk-ant-ort01-person-" + std::to_string(++logins);
    write_file(config / ".credentials.json",
               Json{{"claudeAiOauth",
                     {{"accessToken", access},
                      {"refreshToken", refresh},
                      {"expiresAt", expires_at_ms},
                      {"scopes", {"user:inference", "user:profile"}},
                      {"subscriptionType", "max"}}}}
                   .dump());
  }

  Finished claude(const std::string& session, bool resume = false, const std::string& prompt = "Say hello.") const {
    return claude_as(claude_program(), session, resume, prompt);
  }
  Finished claude_as(const std::string& program, const std::string& session, bool resume = false,
                     const std::string& prompt = "Say hello.", const std::map<std::string, std::string>& more = {}) const {
    auto args = kPrintArgs;
    args.push_back(resume ? "--resume" : "--session-id");
    args.push_back(session);
    auto all = env;
    all.insert(more.begin(), more.end());
    return run(program, args, project, all, prompt);
  }
};

// The look-ups below of what a run left behind fail the check, showing all
// the run said, where that thing is missing; an empty object then stands in,
// so that what follows reads its defaults instead of throwing.

// A run's closing result line.
Json result_of(const Finished& f, std::source_location at = std::source_location::current()) {
  Json r = f.result();
  if (r.is_object()) return r;
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << "no result line\n" << f;
  return Json::object();
}

// The object under `key` in a JSON file the run wrote.
Json object_in(const Finished& f, const fs::path& file, const char* key,
               std::source_location at = std::source_location::current()) {
  const std::string text = read_file(file);
  const Json j = Json::parse(text, nullptr, false);
  if (j.is_object() && j.contains(key) && j[key].is_object()) return j[key];
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
      << "no object \"" << key << "\" in " << file << ":\n" << text << "\n" << f;
  return Json::object();
}

constexpr long long kFarFuture = 4102444800000;  // 2100, in milliseconds

std::vector<Json> message_requests() {
  std::vector<Json> out;
  for (const auto& r : ModelService::shared().requests()) {
    if (r["path"].get<std::string>().rfind("/v1/messages", 0) == 0 &&
        r["path"].get<std::string>().find("count_tokens") == std::string::npos) {
      out.push_back(r);
    }
  }
  return out;
}

std::string credential_of(const Json& request) {
  const Json& h = request["headers"];
  if (h.contains("x-api-key")) return "key " + h["x-api-key"].get<std::string>();
  if (h.contains("authorization")) return h["authorization"].get<std::string>();
  return "none";
}

// The kinds of line a run wrote, in order, without the stream's events.
std::vector<std::string> shape(const Finished& f) {
  std::vector<std::string> out;
  for (const auto& l : f.lines) {
    if (!l.is_object() || l.value("type", "") == "stream_event") continue;
    out.push_back(l.value("type", "") + "/" + l.value("subtype", ""));
  }
  return out;
}

Json recorded_result(const std::string& name, std::source_location at = std::source_location::current()) {
  Finished f;
  f.stdout_text = read_file(fs::path(ORBANA_SOURCE_DIR) / "tests/golden/real-cli" / (name + ".stdout.jsonl"));
  std::istringstream lines(f.stdout_text);
  for (std::string line; std::getline(lines, line);) f.lines.push_back(Json::parse(line, nullptr, false));
  return result_of(f, at);
}

class RealClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(claude_program())) << claude_program() << " is missing: run scripts/clis";
  }
};

// Every login kind the fake accepts is one the real CLI logs in with, and
// the credential it sends is the one of that place.
TEST_F(RealClaude, LogsInFromEachPlaceTheFakeReads) {
  struct Case {
    const char* name;
    std::function<void(Home&)> arrange;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"key in the environment", [](Home& h) { h.env["ANTHROPIC_API_KEY"] = "sk-ant-api03-env"; }, "key sk-ant-api03-env"},
      {"token in the environment", [](Home& h) { h.env["ANTHROPIC_AUTH_TOKEN"] = "sk-ant-api03-token"; },
       "Bearer sk-ant-api03-token"},
      {"state file's primaryApiKey",
       [](Home& h) { write_file(h.state_file(), R"({"primaryApiKey":"sk-ant-api03-state"})"); }, "key sk-ant-api03-state"},
      {"state file's primaryApiKey under CLAUDE_CONFIG_DIR",
       [](Home& h) {
         h.use_config_dir(h.root / "role-config");
         write_file(h.state_file(), R"({"primaryApiKey":"sk-ant-api03-role-state"})");
       },
       "key sk-ant-api03-role-state"},
      {"key in the settings' env",
       [](Home& h) { write_file(h.config / "settings.json", R"({"env":{"ANTHROPIC_API_KEY":"sk-ant-api03-settings"}})"); },
       "key sk-ant-api03-settings"},
      {"login file", [](Home& h) { h.oauth_login("sk-ant-oat01-login", kFarFuture); }, "Bearer sk-ant-oat01-login"},
      {"login file under CLAUDE_CONFIG_DIR",
       [](Home& h) {
         h.use_config_dir(h.root / "role-config");
         h.oauth_login("sk-ant-oat01-role", kFarFuture);
       },
       "Bearer sk-ant-oat01-role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    c.arrange(home);
    ModelService::shared().script({{"messages", {{{"text", "Logged in."}}}}});
    const Finished f = home.claude(new_session_id());
    EXPECT_EQ(f.exit_code, 0) << f.stdout_text << f.stderr_text;
    EXPECT_EQ(result_of(f).value("result", ""), "Logged in.");
    const auto sent = message_requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(credential_of(sent.front()), c.sent);
  }
}

// Without a login: an init line, the words as a message and in a result
// with is_error, exit 1, and no request to the service; the health probe
// prints the words alone.
TEST_F(RealClaude, WithoutALoginSaysNotLoggedIn) {
  Home home;
  ModelService::shared().script(Json::object());
  const std::string session = new_session_id();
  const Finished f = home.claude(session);
  EXPECT_EQ(f.exit_code, 1);
  ASSERT_FALSE(f.lines.empty()) << f;
  ASSERT_TRUE(f.lines.front().is_object()) << f;
  EXPECT_EQ(f.lines.front().value("subtype", ""), "init");
  EXPECT_EQ(f.lines.front().value("session_id", ""), session);
  const Json result = result_of(f);
  EXPECT_EQ(result.value("result", ""), "Not logged in · Please run /login");
  EXPECT_EQ(result.value("is_error", false), true);
  EXPECT_EQ(f.stderr_text, "");
  EXPECT_TRUE(message_requests().empty());

  const Finished fake = home.claude_as(FAKE_CLAUDE_BIN, session);
  EXPECT_EQ(shape(fake), shape(f));
  EXPECT_EQ(fake.exit_code, f.exit_code);
  const Json fake_result = result_of(fake);
  EXPECT_EQ(fake_result.value("result", ""), result.value("result", ""));
  EXPECT_EQ(fake_result.value("terminal_reason", ""), result.value("terminal_reason", ""));

  // The health probe: plain text, no stream.
  const std::vector<std::string> probe = {"--print", "--dangerously-skip-permissions"};
  const Finished real_probe = run(claude_program(), probe, home.project, home.env, "Reply with ok.");
  const Finished fake_probe = run(FAKE_CLAUDE_BIN, probe, home.project, home.env, "Reply with ok.");
  EXPECT_EQ(real_probe.exit_code, 1);
  EXPECT_EQ(real_probe.stdout_text + real_probe.stderr_text, "Not logged in · Please run /login\n");
  EXPECT_EQ(fake_probe.exit_code, real_probe.exit_code);
  EXPECT_EQ(fake_probe.stdout_text, real_probe.stdout_text);
  EXPECT_EQ(fake_probe.stderr_text, real_probe.stderr_text);
}

// An expired login is refreshed by a new file renamed over the old path: a
// link there is replaced, and the file it pointed to is left as it was.
TEST_F(RealClaude, RefreshWritesANewLoginFileOverThePath) {
  if (!in_own_network()) GTEST_SKIP() << "no network namespace: the refresh cannot be pointed at loopback";
  struct Case {
    const char* name;
    bool linked;
  };
  for (const Case c : {Case{"a file", false}, Case{"a link to the person's file", true}}) {
    SCOPED_TRACE(c.name);
    Home home;
    home.oauth_login("sk-ant-oat01-expired", 1000);
    const fs::path login = home.config / ".credentials.json";
    const fs::path person = home.root / "person-login.json";
    if (c.linked) {
      fs::rename(login, person);
      fs::create_symlink(person, login);
    }
    const std::string before = read_file(login);
    struct stat old_stat {};
    ::lstat(login.c_str(), &old_stat);
    ModelService::shared().script({{"messages", {{{"text", "Refreshed."}}}}, {"token", "grant"}});
    const Finished f = home.claude(new_session_id());
    EXPECT_EQ(f.exit_code, 0) << f.stdout_text;
    EXPECT_EQ(result_of(f).value("result", ""), "Refreshed.");

    EXPECT_FALSE(fs::is_symlink(login));
    struct stat new_stat {};
    ::lstat(login.c_str(), &new_stat);
    EXPECT_NE(new_stat.st_ino, old_stat.st_ino) << "written in place, not renamed over";
    const Json now = object_in(f, login, "claudeAiOauth");
    EXPECT_TRUE(std::regex_match(now.value("accessToken", ""), std::regex("sk-ant-oat01-refreshed-[0-9]+")));
    EXPECT_TRUE(std::regex_match(now.value("refreshToken", ""), std::regex("sk-ant-ort01-refreshed-[0-9]+")));
    EXPECT_GT(now.value("expiresAt", 0LL), 1000);
    EXPECT_EQ(now.value("subscriptionType", ""), "max");
    if (c.linked) {
      EXPECT_EQ(read_file(person), before);
    }
    const auto sent = message_requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(credential_of(sent.back()), "Bearer " + now.value("accessToken", ""));

    // The fake's refresh, from the same start, leaves the same kind of file.
    Home again;
    again.oauth_login("sk-ant-oat01-expired", 1000);
    const fs::path fake_login = again.config / ".credentials.json";
    if (c.linked) {
      fs::rename(fake_login, again.root / "person-login.json");
      fs::create_symlink(again.root / "person-login.json", fake_login);
    }
    const std::string fake_before = read_file(fake_login);
    const Finished fake = again.claude_as(
        FAKE_CLAUDE_BIN, new_session_id(), false, "Say hello.",
        {{"FAKE_CLI_REFRESH_FROM", "sk-ant-oat01-expired"}, {"FAKE_CLI_REFRESH_TO", "sk-ant-oat01-fake"}});
    EXPECT_FALSE(fs::is_symlink(fake_login));
    const Json fake_now = object_in(fake, fake_login, "claudeAiOauth");
    std::vector<std::string> real_keys, fake_keys;
    for (const auto& [k, v] : now.items()) real_keys.push_back(k);
    for (const auto& [k, v] : fake_now.items()) fake_keys.push_back(k);
    EXPECT_EQ(fake_keys, real_keys);
    EXPECT_GT(fake_now.value("expiresAt", 0LL), 1000);
    if (c.linked) {
      EXPECT_EQ(read_file(again.root / "person-login.json"), fake_before);
    }
  }
}

// A refused refresh: the words, and a login file with its tokens emptied.
TEST_F(RealClaude, RefusedRefreshEmptiesTheLogin) {
  if (!in_own_network()) GTEST_SKIP() << "no network namespace: the refresh cannot be pointed at loopback";
  Home home;
  home.oauth_login("sk-ant-oat01-expired", 1000);
  ModelService::shared().script({{"messages", {{{"fail", "401"}}}}, {"token", "refuse"}});
  const Finished f = home.claude(new_session_id());
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_EQ(result_of(f).value("result", ""), "Failed to authenticate: OAuth session expired and could not be refreshed");
  EXPECT_EQ(f.stderr_text, "");
  const Json now = object_in(f, home.config / ".credentials.json", "claudeAiOauth");
  EXPECT_EQ(now.value("accessToken", "x"), "");
  EXPECT_EQ(now.value("refreshToken", "x"), "");
  EXPECT_EQ(now.value("expiresAt", -1LL), 0);
}

// Two CLIs holding copies of one expired login: the first refresh spends
// the refresh token, and the second CLI, refused, empties its own copy.
TEST_F(RealClaude, ASpentRefreshTokenLogsTheSecondCliOut) {
  if (!in_own_network()) GTEST_SKIP() << "no network namespace: the refresh cannot be pointed at loopback";
  Home first, second;
  first.oauth_login("sk-ant-oat01-shared", 1000, "sk-ant-ort01-shared");
  second.oauth_login("sk-ant-oat01-shared", 1000, "sk-ant-ort01-shared");
  ModelService::shared().script({{"messages", {{{"text", "Refreshed once."}}}}, {"token", "grant"}});
  const Finished a = first.claude(new_session_id());
  EXPECT_EQ(result_of(a).value("result", ""), "Refreshed once.");
  const Finished b = second.claude(new_session_id());
  EXPECT_EQ(b.exit_code, 1);
  EXPECT_EQ(result_of(b).value("result", ""), "Failed to authenticate: OAuth session expired and could not be refreshed");
  EXPECT_EQ(object_in(b, second.config / ".credentials.json", "claudeAiOauth").value("accessToken", "x"), "");
  EXPECT_NE(object_in(a, first.config / ".credentials.json", "claudeAiOauth").value("accessToken", ""), "");
}

// What a run leaves in the configuration home: the session's transcript
// under projects/<the working folder, each character but a letter or digit
// made "-">/, and a backup of the state file, key and all, under backups/.
TEST_F(RealClaude, LeavesATranscriptAndBackupsOfTheStateFile) {
  for (const bool config_dir : {false, true}) {
    SCOPED_TRACE(config_dir ? "CLAUDE_CONFIG_DIR" : "home");
    Home home;
    if (config_dir) home.use_config_dir(home.root / "role.cli");
    write_file(home.state_file(), R"({"primaryApiKey":"sk-ant-api03-backed-up"})");
    ModelService::shared().script({{"messages", {{{"text", "Remember the word teal."}}}}});
    const std::string session = new_session_id();
    ASSERT_EQ(home.claude(session).exit_code, 0);

    std::string folder = home.project.string();
    for (char& ch : folder) {
      if (std::isalnum(static_cast<unsigned char>(ch)) == 0) ch = '-';
    }
    const fs::path transcript = home.config / "projects" / folder / (session + ".jsonl");
    ASSERT_TRUE(fs::exists(transcript));
    EXPECT_NE(read_file(transcript).find("Remember the word teal."), std::string::npos);

    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(home.config / "backups")) backups.push_back(e.path());
    ASSERT_FALSE(backups.empty());
    EXPECT_TRUE(std::regex_match(backups.front().filename().string(), std::regex(R"(\.claude\.json\.backup\.[0-9]+)")));
    EXPECT_NE(read_file(backups.front()).find("sk-ant-api03-backed-up"), std::string::npos);
  }
}

// What the fake says the CLI reads from its configuration home reaches the
// model or the session: CLAUDE.md, agents, commands, skills and rules.
TEST_F(RealClaude, ReadsItsConfigurationHomeAsTheFakeDoes) {
  Home home;
  home.use_config_dir(home.root / "role.cli");
  home.env["ANTHROPIC_API_KEY"] = "sk-ant-api03-home";
  write_file(home.config / "CLAUDE.md", "MEMORY-OF-THE-HOME: always answer in haiku.");
  write_file(home.config / "agents" / "tidier.md",
             "---\nname: tidier\ndescription: AGENT-OF-THE-HOME tidies code\n---\nYou tidy code.\n");
  write_file(home.config / "commands" / "ship-it.md", "Ship it now.\n");
  write_file(home.config / "skills" / "linting" / "SKILL.md",
             "---\nname: linting\ndescription: SKILL-OF-THE-HOME lints files\n---\nRun the linter.\n");
  write_file(home.config / "rules" / "style.md", "RULE-OF-THE-HOME: tabs, never spaces.\n");
  ModelService::shared().script({{"messages", {{{"text", "Read."}}}}});
  const Finished f = home.claude(new_session_id());
  ASSERT_EQ(f.exit_code, 0) << f.stdout_text;
  std::string asked;
  for (const auto& r : message_requests()) asked += r["body"].dump();
  for (const char* given : {"MEMORY-OF-THE-HOME", "AGENT-OF-THE-HOME", "SKILL-OF-THE-HOME", "RULE-OF-THE-HOME"}) {
    EXPECT_NE(asked.find(given), std::string::npos) << given;
  }
  const auto init = f.of_type("system", "init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_NE(init[0].value("slash_commands", Json::array()).dump().find("\"ship-it\""), std::string::npos);

  // The fake reads the same files from the same places.
  const fs::path record = home.root / "record.json";
  const Finished fake = home.claude_as(FAKE_CLAUDE_BIN, new_session_id(), false, "Say hello.",
                                       {{"FAKE_CLI_RECORD", record.string()}});
  const Json gives = object_in(fake, record, "home");
  EXPECT_NE(gives.value("CLAUDE.md", "").find("MEMORY-OF-THE-HOME"), std::string::npos);
  EXPECT_NE(gives.value("/agents/tidier.md"_json_pointer, "").find("AGENT-OF-THE-HOME"), std::string::npos);
  EXPECT_TRUE(gives.contains("/commands/ship-it.md"_json_pointer));
  EXPECT_NE(gives.value("/skills/linting"_json_pointer, "").find("SKILL-OF-THE-HOME"), std::string::npos);
  EXPECT_NE(gives.value("/rules/style.md"_json_pointer, "").find("RULE-OF-THE-HOME"), std::string::npos);
}

// A resume reads the transcript back; a resume of a session it does not
// have ends at once with the words, in a result line and on stderr.
TEST_F(RealClaude, ResumesItsOwnSessionAndRefusesAnUnknownOne) {
  Home home;
  home.env["ANTHROPIC_API_KEY"] = "sk-ant-api03-resume";
  const std::string session = new_session_id();
  ModelService::shared().script({{"messages", {{{"text", "First answer."}}}}});
  ASSERT_EQ(home.claude(session, false, "The first question.").exit_code, 0);
  ModelService::shared().script({{"messages", {{{"text", "Second answer."}}}}});
  const Finished resumed = home.claude(session, true, "The second question.");
  EXPECT_EQ(resumed.exit_code, 0);
  EXPECT_EQ(result_of(resumed).value("result", ""), "Second answer.");
  const auto sent = message_requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back()["body"].dump().find("The first question."), std::string::npos);

  const std::string unknown = new_session_id();
  const Finished refused = home.claude(unknown, true);
  const std::string words = "No conversation found with session ID: " + unknown;
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.stderr_text, words + "\n");
  ASSERT_EQ(refused.lines.size(), 1u) << refused;
  const Json result = result_of(refused);
  EXPECT_EQ(result.value("subtype", ""), "error_during_execution");
  EXPECT_EQ(result.value("errors", Json::array()), Json::array({words}));
  EXPECT_EQ(result.value("is_error", false), true);

  const Finished fake = home.claude_as(FAKE_CLAUDE_BIN, unknown, true, "Say hello.", {{"FAKE_CLI_MODE", "session-not-found"}});
  EXPECT_EQ(fake.exit_code, refused.exit_code);
  EXPECT_EQ(fake.stderr_text, refused.stderr_text);
  EXPECT_EQ(shape(fake), shape(refused));
  const Json fake_result = result_of(fake);
  for (const char* field : {"subtype", "is_error", "errors", "session_id", "startup_failure_reason"}) {
    EXPECT_EQ(fake_result.value(field, Json()), result.value(field, Json())) << field;
  }
}

// Each failure of the service: the result's words and fields, and an
// api_retry line before each further try. Runs allow one retry.
TEST_F(RealClaude, TellsEachFailureOfTheService) {
  struct Case {
    const char* fail;
    const char* login;  // "key", "token" or "oauth"
    std::string words;  // a pattern for the whole result text
    Json status;        // api_error_status
    const char* retry;  // the api_retry line's error, "" for none
    const char* recorded;  // the case under tests/golden/real-cli that says the same
  };
  const std::vector<Case> cases = {
      {"401", "key", "Invalid API key · Fix external API key", 401, "authentication_failed", "unauthorized_key"},
      {"401", "token", "Failed to authenticate\\. API Error: 401 Invalid bearer token", 401, "authentication_failed", "unauthorized_token"},
      {"usage", "oauth", "You've hit your 5-hour limit · resets [0-9:]+[ap]m \\(UTC\\)", 429, "", "usage_limit_oauth"},
      {"429", "key", "API Error: Request rejected \\(429\\) · This request would exceed the rate limit.*", 429, "rate_limit", "rate_limit_key"},
      {"429", "oauth", "API Error: Server is temporarily limiting requests \\(not your usage limit\\) · .*", 429,
       "rate_limit", "rate_limit_oauth"},
      {"529", "key", "API Error: 529 Overloaded\\. This is a server-side issue, usually temporary.*", 529, "overloaded", "overloaded"},
      {"500", "key", "API Error: 500 Internal server error\\. This is a server-side issue, usually temporary.*", 500,
       "server_error", "server_error"},
      {"too_long", "key", "Prompt is too long · the request is ~250000 tokens \\(limit 200000\\).*", 400, "", "prompt_too_long"},
      {"hang", "key",
       "Request timed out\\. If the API is slow to answer, or a proxy or gateway holds responses, set API_TIMEOUT_MS "
       "above [0-9]+\\.",
       nullptr, "unknown", "hang"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fail) + " with " + c.login);
    if (std::string(c.login) == "oauth" && !in_own_network()) continue;
    Home home;
    if (std::string(c.login) == "key") home.env["ANTHROPIC_API_KEY"] = "sk-ant-api03-failing";
    if (std::string(c.login) == "token") home.env["ANTHROPIC_AUTH_TOKEN"] = "sk-ant-api03-failing";
    if (std::string(c.login) == "oauth") home.oauth_login("sk-ant-oat01-failing", kFarFuture);
    // A request the service never answers waits API_TIMEOUT_MS, ten minutes unless set.
    if (std::string(c.fail) == "hang") home.env["API_TIMEOUT_MS"] = "2000";
    const Json answer = std::string(c.fail) == "hang" ? Json{{"hang", true}} : Json{{"fail", c.fail}};
    ModelService::shared().script({{"messages", {answer}}, {"token", "refuse"}});
    const Finished f = home.claude(new_session_id());
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_EQ(f.stderr_text, "");
    const Json result = result_of(f);
    EXPECT_TRUE(std::regex_match(result.value("result", ""), std::regex(c.words))) << result.dump();
    EXPECT_EQ(result.value("is_error", false), true);
    EXPECT_EQ(result.value("api_error_status", Json()), c.status);
    const Json recorded = recorded_result(c.recorded);
    EXPECT_TRUE(std::regex_match(recorded.value("result", ""), std::regex(c.words))) << recorded.dump();
    EXPECT_EQ(recorded.value("api_error_status", Json()), c.status);
    const auto retries = f.of_type("system", "api_retry");
    if (std::string(c.retry).empty()) {
      EXPECT_TRUE(retries.empty());
    } else {
      ASSERT_EQ(retries.size(), 1u);
      EXPECT_EQ(retries[0].value("attempt", 0), 1);
      EXPECT_EQ(retries[0].value("max_retries", 0), 1);
      EXPECT_EQ(retries[0].value("error_status", Json()), c.status);
      EXPECT_EQ(retries[0].value("error", ""), c.retry);
      EXPECT_GT(retries[0].value("retry_delay_ms", 0), 0);
    }
  }
}

class RealOpenCode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(opencode_program())) << opencode_program() << " is missing: run scripts/clis";
  }

  // One prompt over ACP, as the server's adapter sends it, with the log
  // OpenCode keeps in its home: what it did inside, for a failing check.
  static Finished prompt(const fs::path& home, const std::string& api_key) {
    fs::create_directories(home / "project");
    Finished f = run(ACP_CLIENT_BIN, {"Say hello.", opencode_program(), "acp"}, home / "project",
                     ModelService::shared().opencode_env(home, api_key), "");
    f.log_text = read_file(home / ".local/share/opencode/log/opencode.log");
    return f;
  }

  // The `part` ("result" or "error") of the answer to the prompt, looked up
  // as result_of looks up a result line.
  static Json prompt_answer(const Finished& f, const char* part,
                            std::source_location at = std::source_location::current()) {
    for (const auto& l : f.lines) {
      if (l.is_object() && l.value("id", Json()) == 3 && l.contains(part) && l[part].is_object()) return l[part];
    }
    ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line())) << "no " << part << " answers the prompt\n" << f;
    return Json::object();
  }

  // The text of the session updates of the `kind` given, or of every kind.
  static std::string updates_text(const Finished& f, const std::string& kind = "") {
    std::string text;
    for (const auto& l : f.lines) {
      if (!l.is_object() || l.value("method", "") != "session/update") continue;
      if (kind.empty() || l.value("/params/update/sessionUpdate"_json_pointer, "") == kind) {
        text += l.value("/params/update/content/text"_json_pointer, "");
      }
    }
    return text;
  }
};

// A reply streams as message chunks and ends the turn; a refused key ends
// the prompt with an error whose message holds the service's words, and
// OpenCode writes that error to its standard error as a multi-line object.
TEST_F(RealOpenCode, RepliesAndTellsARefusedKey) {
  ModelService::shared().script({{"chat", {{{"text", "Hello from the stand-in."}}}}});
  const Scratch good("opencode"), bad("opencode");
  const Finished ok = prompt(good.path, "sk-standin-opencode-good-0123");
  EXPECT_EQ(ok.exit_code, 0) << ok;
  EXPECT_EQ(prompt_answer(ok, "result").value("stopReason", ""), "end_turn") << ok;
  EXPECT_EQ(updates_text(ok, "agent_message_chunk"), "Hello from the stand-in.");
  bool keyed = false;
  for (const auto& r : ModelService::shared().requests()) {
    keyed = keyed || r["headers"].value("authorization", "") == "Bearer sk-standin-opencode-good-0123";
  }
  EXPECT_TRUE(keyed);

  ModelService::shared().script({{"chat", {{{"fail", "401"}}}}});
  const Finished refused = prompt(bad.path, "sk-standin-opencode-bad-4567");
  const Json error = prompt_answer(refused, "error");
  EXPECT_EQ(error.value("code", 0), -32603) << refused;
  EXPECT_TRUE(std::regex_match(error.value("message", ""),
                               std::regex("Internal error: Incorrect API key provided: sk-\\*+4567\\. .*")))
      << error.dump();
  EXPECT_EQ(error.value("/data/errorName"_json_pointer, ""), "APIError");
  EXPECT_NE(refused.stderr_text.find("Error handling request {"), std::string::npos);
  EXPECT_NE(refused.stderr_text.find("  message: \"Internal error: Incorrect API key provided"), std::string::npos);

  const Scratch fake_home("opencode");
  fs::create_directories(fake_home.path / "project");
  auto env = ModelService::shared().opencode_env(fake_home.path, "sk-standin-opencode-bad-4567");
  env["FAKE_CLI_MODE"] = "provider-error";
  const Finished fake = run(ACP_CLIENT_BIN, {"Say hello.", FAKE_OPENCODE_BIN}, fake_home.path / "project", env, "");
  const Json fake_error = prompt_answer(fake, "error");
  EXPECT_EQ(fake_error.value("code", 0), error.value("code", 0));
  EXPECT_EQ(fake_error.value("data", Json()), error.value("data", Json()));
  EXPECT_TRUE(fake_error.value("message", "").starts_with("Internal error: Incorrect API key provided: sk-*"));
  EXPECT_EQ(fake.stderr_text.substr(0, fake.stderr_text.find('\n')), refused.stderr_text.substr(0, refused.stderr_text.find('\n')));
  EXPECT_NE(fake.stderr_text.find("  message: \"Internal error: Incorrect API key provided"), std::string::npos);
}

// The instructions the fake says OpenCode gives its model: AGENTS.md of its
// configuration folder, then each file its opencode.json's `instructions`
// names ("~/" the home, a relative one below the working folder, a glob).
TEST_F(RealOpenCode, GivesTheModelTheInstructionsTheFakeReads) {
  const Scratch home("opencode");
  write_file(home.path / "config" / "AGENTS.md", "RULE-OF-THE-CONFIG-FOLDER");
  write_file(home.path / "config" / "opencode.json", R"({"instructions":["~/notes/extra.md","rules/*.md"]})");
  write_file(home.path / "notes" / "extra.md", "RULE-FROM-THE-HOME");
  write_file(home.path / "project" / "rules" / "one.md", "RULE-FROM-THE-PROJECT");
  ModelService::shared().script({{"chat", {{{"text", "Read them."}}}}});
  const Finished f = prompt(home.path, "sk-standin-opencode-rules-0123");
  ASSERT_EQ(prompt_answer(f, "result").value("stopReason", ""), "end_turn") << f;
  std::string asked;
  for (const auto& r : ModelService::shared().requests()) {
    if (r["path"] == "/v1/chat/completions") asked += r["body"].dump();
  }
  for (const char* rule : {"RULE-OF-THE-CONFIG-FOLDER", "RULE-FROM-THE-HOME", "RULE-FROM-THE-PROJECT"}) {
    EXPECT_NE(asked.find(rule), std::string::npos) << rule;
  }

  auto env = ModelService::shared().opencode_env(home.path, "sk-standin-opencode-rules-0123");
  env["FAKE_CLI_MODE"] = "instructions";
  const Finished fake = run(ACP_CLIENT_BIN, {"Say hello.", FAKE_OPENCODE_BIN}, home.path / "project", env, "");
  EXPECT_EQ(Json::parse(updates_text(fake), nullptr, false),
            Json::array({"RULE-OF-THE-CONFIG-FOLDER", "RULE-FROM-THE-HOME", "RULE-FROM-THE-PROJECT"}))
      << fake;
}

}  // namespace
}  // namespace contract

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0;
  if (!listing && !contract::enter_own_network()) {
    std::fprintf(stderr, "no network namespace here: the CLIs reach the stand-in through a base URL\n");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
