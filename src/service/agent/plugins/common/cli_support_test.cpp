/*
 * Pins down the rules for the child's environment, the names treated as secret, the prompt layout
 * and the recognition of a CLI's own messages. The environment and prompt tests compare whole
 * results, so an extra entry or a changed line feed fails them. The last test covers cli_words.h,
 * first one line at a time through known_form, then through the stateful CliWords and the
 * multi-line known_form_in.
 */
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
// same words inside other words are its own, and read as nothing.
TEST(CliWordsForms, AnchoredNeverAnywhere) {
  // The accepted lines include one with leading spaces and a trailing carriage return, and one in
  // lower case. Most rejected lines put a known phrase after other words; "session limit
  // reachedness" instead starts correctly but runs on into a longer word, so matching a prefix
  // alone is not enough.
  const std::pair<const char*, CliSaid> cases[] = {
      {"Not logged in · Please run /login", CliSaid::NoLogin},
      {"  Invalid API key · Please run /login\r", CliSaid::NoLogin},
      {"OAuth token has expired. Please obtain a new token or refresh your existing token.", CliSaid::NoLogin},
      {"ProviderAuthError: the token was refused by the provider (401)", CliSaid::NoLogin},
      {"Session limit reached ∙ resets 5pm", CliSaid::LimitReached},
      {"session limit reached", CliSaid::LimitReached},
      {"Claude AI usage limit reached|1765000000", CliSaid::LimitReached},
      {"5-hour limit reached · resets 3am", CliSaid::LimitReached},
      {"Prompt is too long", CliSaid::PromptTooLong},
      {"API Error: 529 {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}", CliSaid::ApiError},
      // The same words elsewhere in a line.
      {"npm warn: you are not logged in · Please run /login later", CliSaid::Nothing},
      {"warning: the session limit reached its default", CliSaid::Nothing},
      {"session limit reachedness", CliSaid::Nothing},
      {"Error: ProviderAuthError", CliSaid::Nothing},
      {"the prompt is too long for me", CliSaid::Nothing},
      {"retrying after API Error: 500", CliSaid::Nothing},
      {"Error: proxy timeout after 60000ms", CliSaid::Nothing},
      {"ERROR { service: \"session\", error: \"fetch failed\" }", CliSaid::Nothing},
      {"", CliSaid::Nothing},
  };
  for (const auto& [line, said] : cases) EXPECT_EQ(known_form(line), said) << line;

  // A closing error or any kept line of standard error may hold the form.
  CliWords words;
  // The order of these steps matters, as one object carries its state through them: an unknown
  // line leaves it at Nothing, a known one sets the limit, and the closing error then wins over
  // the line already kept.
  words.add_stderr_line("starting up");
  EXPECT_EQ(words.said(), CliSaid::Nothing);
  words.add_stderr_line("Session limit reached ∙ resets 5pm");
  EXPECT_EQ(words.said(), CliSaid::LimitReached);
  words.set_error("Not logged in · Please run /login");
  EXPECT_EQ(words.said(), CliSaid::NoLogin);
  // The form sits on the third line, so the text has to be searched line by line and not just at
  // its start.
  EXPECT_EQ(known_form_in("a\nb\nPrompt is too long\n"), CliSaid::PromptTooLong);
}

}  // namespace
}  // namespace orbana::agent::cli
