#include "service/agent/plugins/common/cli_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orbana::agent::cli {
namespace {

TEST(InheritedEnvironment, KeepsValidEntriesLastWinsAndDropsSecretOverrides) {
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
  EXPECT_EQ(env, (EnvMap{{"DUP", "second"},
                         {"EMPTY", ""},
                         {"PATH", "/usr/bin"},
                         {"SERVER.PORT", "8080"},
                         {"WITH", "equals=inside"}}));
  EXPECT_EQ(to_entries(env).front(), "DUP=second");
}

TEST(SecretNames, MatchAnyLetterCase) {
  for (const char* name : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "my_secret", "DB_PASSWORD", "X_AUTH"}) {
    EXPECT_TRUE(is_secret_name(name)) << name;
  }
  for (const char* name : {"ANTHROPIC_BASE_URL", "CLAUDE_CONFIG_DIR", "PATH"}) EXPECT_FALSE(is_secret_name(name)) << name;
}

TEST(BuildPrompt, WrapsOnlyNonEmptyLayers) {
  ExecutionRequest req;
  req.input = "do it";
  EXPECT_EQ(build_prompt(req), "<user>\ndo it\n</user>\n");
  auto layers = std::make_shared<ContextLayers>();
  layers->layer2 = "a.txt";
  req.context = layers;
  EXPECT_EQ(build_prompt(req), "<artifacts>\na.txt\n</artifacts>\n\n<user>\ndo it\n</user>\n");
}

}  // namespace
}  // namespace orbana::agent::cli
