#include "service/agent/plugins/common/cli_support.h"
#include "service/agent/plugins/common/cli_words.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orbana::agent::cli {
namespace {

TEST(InheritedEnvironment, KeepsValidEntriesLastWinsAndDropsSecretOverrides) {
  // The array ends in nullptr because inherited_environment walks it as it would environ, with no
  // count.
  const char* entries[] = {"PATH=/usr/bin",
                           "noequals",
                           "=C:=C:\\work",
                           "EMPTY=",
                           "DUP=first",
                           "DUP=second",
                           "WITH=equals=inside",
                           "DATABASE.MYSQL.PASSWORD=pw",
                           "REDIS.PASSWORD=pw",
                           "FEISHU.APP_SECRET=s",
                           "FEISHU.VERIFICATION_TOKEN=t",
                           "FEISHU.ENCRYPT_KEY=k",
                           "SERVER.PORT=8080",
                           nullptr};
  EnvMap env = inherited_environment(const_cast<char**>(entries));
  // SERVER.PORT shows that a dot alone does not remove a name; it must also contain one of the
  // secret words. The two entries with no name before an "=" leave no trace.
  EXPECT_EQ(env, (EnvMap{{"DUP", "second"},
                         {"EMPTY", ""},
                         {"PATH", "/usr/bin"},
                         {"SERVER.PORT", "8080"},
                         {"WITH", "equals=inside"}}));
  // The map orders by name, so DUP comes first although PATH led the input.
  EXPECT_EQ(to_entries(env).front(), "DUP=second");
}

TEST(SecretNames, MatchAnyLetterCase) {
  // my_secret covers the lower-case match, and X_AUTH matches through AUTH alone, a word that
  // is_secret_override does not look for.
  for (const char* name : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "my_secret", "DB_PASSWORD", "X_AUTH"}) {
    EXPECT_TRUE(is_secret_name(name)) << name;
  }
  for (const char* name : {"ANTHROPIC_BASE_URL", "CLAUDE_CONFIG_DIR", "PATH"}) EXPECT_FALSE(is_secret_name(name)) << name;
}

// The logged environment shows what a variable is for, never a secret it
// carries, whatever its name says.
TEST(LoggedEnvironment, ShowsNoSecretWholeButKeepsWhatIsReadable) {
  const std::string bearer = "tq8Zr2KxVb7WmN4pLs9Hd3Jf6Yc1Ge5A";
  const struct {
    const char* name;
    std::string value;
    std::string hidden;  // must not show
    std::string shown;   // must show
  } rows[] = {
      {"ANTHROPIC_AUTH_TOKEN", "sk-ant-oat01-abcdefghijklmnop", "sk-ant-oat01-abcdefghijklmnop", ""},
      {"GH_PAT", "ghp_0123456789abcdefABCDEF0123456789", "ghp_0123456789abcdefABCDEF0123456789", ""},
      {"ANTHROPIC_CUSTOM_HEADERS", "Authorization: Bearer " + bearer, bearer, "Authorization: Bearer "},
      {"ANTHROPIC_BASE_URL", "http://127.0.0.1:8080/v1", "", "http://127.0.0.1:8080/v1"},
      {"ANTHROPIC_MODEL", "claude-sonnet-4-5-20250929", "", "claude-sonnet-4-5-20250929"},
      {"CLAUDE_CONFIG_DIR", "/srv/orbana/agents/.writer/gen-7", "", "/srv/orbana/agents/.writer/gen-7"},
  };
  for (const auto& row : rows) {
    const std::string logged = ps_env_assignment(row.name, row.value);
    if (!row.hidden.empty()) EXPECT_EQ(logged.find(row.hidden), std::string::npos) << logged;
    if (!row.shown.empty()) EXPECT_NE(logged.find(row.shown), std::string::npos) << logged;
  }
}

TEST(BuildPrompt, WrapsOnlyNonEmptyLayers) {
  ExecutionRequest req;
  req.input = "do it";
  // No context is set yet, so this covers the null pointer; the second check covers a context
  // whose other three layers are empty.
  EXPECT_EQ(build_prompt(req), "<user>\ndo it\n</user>\n");
  auto layers = std::make_shared<ContextLayers>();
  layers->layer2 = "a.txt";
  req.context = layers;
  EXPECT_EQ(build_prompt(req), "<artifacts>\na.txt\n</artifacts>\n\n<user>\ndo it\n</user>\n");
}


// The CLI's known forms count as the whole line or from its start; the
// same words inside other words are its own, and read as nothing. The
// forms are those the Claude CLI 2.1.351 and OpenCode 1.19.5 print.
TEST(CliWordsForms, AnchoredNeverAnywhere) {
  const std::pair<const char*, CliSaid> cases[] = {
      {"Not logged in · Please run /login", CliSaid::NoLogin},
      {"  Invalid API key · Please run /login\r", CliSaid::NoLogin},
      {"Failed to authenticate. API Error: 401 Invalid bearer token", CliSaid::NoLogin},
      {"Invalid API key · Fix external API key", CliSaid::NoLogin},
      {"Failed to authenticate: OAuth session expired and could not be refreshed", CliSaid::NoLogin},
      {"OAuth token has expired. Please obtain a new token or refresh your existing token.", CliSaid::NoLogin},
      {"ProviderAuthError: the token was refused by the provider (401)", CliSaid::NoLogin},
      {"Incorrect API key provided: sk-****. You can find your API key at https://platform.openai.com/account/api-keys.",
       CliSaid::NoLogin},
      {"You've hit your 5-hour limit · resets 9:46am (UTC)", CliSaid::LimitReached},
      {"You've hit your weekly limit", CliSaid::LimitReached},
      {"Session limit reached ∙ resets 5pm", CliSaid::LimitReached},
      {"session limit reached", CliSaid::LimitReached},
      {"Claude AI usage limit reached|1765000000", CliSaid::LimitReached},
      {"5-hour limit reached · resets 3am", CliSaid::LimitReached},
      {"Prompt is too long", CliSaid::PromptTooLong},
      {"Prompt is too long · the request is ~250000 tokens (limit 200000) but this conversation is only ~2585 tokens",
       CliSaid::PromptTooLong},
      {"No conversation found with session ID: 11111111-2222-4333-8444-555555555555", CliSaid::NoSuchSession},
      {"API Error: Request rejected (429) · Number of request tokens has exceeded your per-minute rate limit",
       CliSaid::RateLimited},
      // No status in these words: the result's fields give it.
      {"API Error: Server is temporarily limiting requests (not your usage limit) · slow down", CliSaid::ApiError},
      {"Rate limit reached for requests", CliSaid::RateLimited},
      {"You exceeded your current quota, please check your plan and billing details.", CliSaid::LimitReached},
      {"The server had an error while processing your request. Sorry about that!", CliSaid::Overloaded},
      {"API Error: 529 Overloaded. This is a server-side issue, usually temporary — try again in a moment.",
       CliSaid::Overloaded},
      {"API Error: 500 Internal server error. This is a server-side issue, usually temporary", CliSaid::Overloaded},
      {"API Error: 529 {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}", CliSaid::Overloaded},
      {"API Error: 404 model not found", CliSaid::ApiError},
      {"API Error: Request timeout (proxy)", CliSaid::ApiError},
      {"API Error: 5000 tokens", CliSaid::ApiError},
      // The same words elsewhere in a line.
      {"npm warn: you are not logged in · Please run /login later", CliSaid::Nothing},
      {"warning: the session limit reached its default", CliSaid::Nothing},
      {"session limit reachedness", CliSaid::Nothing},
      {"You've hit your stride", CliSaid::Nothing},
      {"Error: ProviderAuthError", CliSaid::Nothing},
      {"the prompt is too long for me", CliSaid::Nothing},
      {"Prompt is too longwinded", CliSaid::Nothing},
      {"retrying after API Error: 500", CliSaid::Nothing},
      {"mcp: OAuth session expired for server github", CliSaid::Nothing},
      {"error: session expired", CliSaid::Nothing},
      {"Error: proxy timeout after 60000ms", CliSaid::Nothing},
      {"ERROR { service: \"session\", error: \"fetch failed\" }", CliSaid::Nothing},
      {"", CliSaid::Nothing},
  };
  for (const auto& [line, said] : cases) EXPECT_EQ(known_form(line), said) << line;

  // A closing error or any kept line of standard error may hold the form.
  CliWords words;
  words.add_stderr_line("starting up");
  EXPECT_EQ(words.said(), CliSaid::Nothing);
  words.add_stderr_line("Session limit reached ∙ resets 5pm");
  EXPECT_EQ(words.said(), CliSaid::LimitReached);
  words.set_error("Not logged in · Please run /login");
  EXPECT_EQ(words.said(), CliSaid::NoLogin);
  EXPECT_EQ(known_form_in("a\nb\nPrompt is too long\n"), CliSaid::PromptTooLong);
}

// The status of a failed call to the model's service, as a CLI's fields
// name it.
TEST(CliWordsForms, StatusesOfTheService) {
  const std::pair<int, CliSaid> cases[] = {
      {401, CliSaid::NoLogin},    {403, CliSaid::NoLogin},      {429, CliSaid::RateLimited},
      {529, CliSaid::Overloaded}, {500, CliSaid::Overloaded},   {503, CliSaid::Overloaded},
      {400, CliSaid::ApiError},   {404, CliSaid::ApiError},     {0, CliSaid::Nothing},
      {200, CliSaid::Nothing},    {600, CliSaid::Nothing},
  };
  for (const auto& [status, said] : cases) EXPECT_EQ(said_of_status(status), said) << status;
}

// A message a CLI prints over several lines (OpenCode prints an error as
// an object) is kept whole, as one of the kept messages, within its bound;
// the oldest messages go first.
TEST(CliWordsForms, MessagesOverSeveralLinesStayWhole) {
  CliWords words;
  for (const char* line : {"Error handling request {", "  jsonrpc: \"2.0\",", "  prompt: [", "    [Object ...]", "  ],",
                           "} {", "  code: -32603,", "  message: \"Internal error: Rate limit reached for requests\",",
                           "}"}) {
    words.add_stderr_line(line);
  }
  EXPECT_EQ(words.stderr_text(),
            "Error handling request {\n  jsonrpc: \"2.0\",\n  prompt: [\n    [Object ...]\n  ],\n} {\n  code: -32603,\n"
            "  message: \"Internal error: Rate limit reached for requests\",\n}\n");
  // Indented words never count as a known form: only a message's own start.
  EXPECT_EQ(words.said(), CliSaid::Nothing);

  CliWords many;
  for (int i = 0; i < 20; ++i) many.add_stderr_line("line " + std::to_string(i));
  EXPECT_EQ(many.stderr_text().rfind("line 12\n", 0), 0u) << many.stderr_text();

  CliWords long_one;
  long_one.add_stderr_line("Error {");
  for (int i = 0; i < 200; ++i) long_one.add_stderr_line("  field" + std::to_string(i) + ": \"some value\",");
  long_one.add_stderr_line("}");
  long_one.add_stderr_line("next message");
  const std::string kept = long_one.stderr_text();
  EXPECT_LE(kept.size(), CliWords::kLineBytes + sizeof("…") + sizeof("next message\n"));
  EXPECT_NE(kept.find("…\nnext message\n"), std::string::npos) << kept;
}

}  // namespace
}  // namespace orbana::agent::cli
