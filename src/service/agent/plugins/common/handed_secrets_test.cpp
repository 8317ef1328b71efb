#include "service/agent/plugins/common/handed_secrets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/test_env.h"
#include "service/agent/plugins/common/secret_mask.h"

namespace orbana::agent::cli {
namespace {

using testing_support::TempDir;

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Where a CLI's secrets lie, and what must stay readable beside them. Each
// file is written where the CLI started with the environment below reads
// it: the Claude CLI's home is the role's generation (CLAUDE_CONFIG_DIR)
// when `bound`, else the person's; OpenCode reads the generation's and
// the person's configuration, and its login store in the person's data.
struct Homes {
  TempDir dir{"orbana-handed"};
  std::string home = dir.str() + "/home";
  std::string gen = dir.str() + "/gen";
  EnvMap env;

  explicit Homes(bool bound) {
    env = {{"HOME", home},
           {"PATH", "/usr/local/bin:/usr/bin:/bin"},
           {"SSH_AUTH_SOCK", "/run/user/1000/keyring/ssh"},
           {"GIT_AUTHOR_NAME", "Jane Q Developer"},
           {"LANG", "en_US.UTF-8"},
           {"NODE_ENV", "production"},
           {"INVOCATION_ID", "0f4a6c2e9b8d4f1a8c3e5b7d9f1a2c4e"},
           {"TERM_SESSION_ID", "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e"},
           {"ANTHROPIC_BASE_URL", "https://api.anthropic.com"},
           {"ANTHROPIC_MODEL", "claude-sonnet-4-5-20250929"},
           {"ANTHROPIC_API_KEY", "sk-ant-api03-Server7Env2Key9Qw4Er8Ty1Ui5Op3As6Df0Gh"},
           {"DEPLOY_THING", "Zq8rT2mV9xK4pL7wN3bY6cH1"},
           {"OPENCODE_CONFIG_DIR", gen},
           {"OPENCODE_CONFIG_CONTENT",
            R"({"provider":{"orbana":{"options":{"apiKey":"sk-orbana-content-key-1234","baseURL":"https://llm.example.com/v1"}}},"model":"orbana/gpt-4o-mini"})"}};
    const std::string claude = bound ? gen : home + "/.claude";
    const std::string state = bound ? gen + "/.claude.json" : home + "/.claude.json";
    if (bound) env["CLAUDE_CONFIG_DIR"] = gen;
    write(home + "/.claude/.credentials.json", R"({
      "claudeAiOauth": {"accessToken": "sk-ant-oat01-Person1Access2Token3abc", "refreshToken": "sk-ant-ort01-Person4Refresh5Token6def",
                        "expiresAt": 1893456000000, "scopes": ["user:inference", "user:profile"],
                        "subscriptionType": "max", "rateLimitTier": "default_claude_max_20x"},
      "mcpOAuth": {"github|1a2b3c": {"serverName": "github", "serverUrl": "https://api.githubcopilot.com/mcp/",
                                     "accessToken": "gho_McpOAuth9Access8Token7xyz", "expiresAt": 1893456000000}}})");
    std::filesystem::create_directories(gen);
    if (bound) std::filesystem::create_symlink(home + "/.claude/.credentials.json", gen + "/.credentials.json");
    write(state, R"J({
      "primaryApiKey": "sk-ant-api03-State1Key2Abc3Def4Ghi5",
      "userID": "9fceb02d0ae598e95dc970b74767f19372d61af89fceb02d0ae598e95dc970b7",
      "lastReleaseNotesSeen": "1.0.128",
      "mcpServers": {
        "db": {"command": "/usr/local/bin/db-mcp", "args": ["--verbose"],
               "env": {"DB_CONN": "Pg7mcp-x9Kw2-Lq4Zt8", "LOG_LEVEL": "debug", "DATA_DIR": "/var/lib/data",
                       "API_HOST": "https://api.example.com/v1", "MODE": "production"}},
        "api": {"type": "http", "url": "https://mcp.example.com/mcp", "headers": {"X-Session": "hdr-Ab12Cd34Ef56Gh78"}}},
      "projects": {"/work/app": {"mcpServers": {"gh": {"env": {"GITHUB_PERSONAL_ACCESS_TOKEN": "ghp_ProjMcp1234567890abcdefGHIJ"}}},
                                 "allowedTools": ["Bash(git status)"]}}})J");
    // The person's settings with a bound package's env applied over them.
    write(claude + "/settings.json", R"({"model": "claude-opus-4-1", "env": {
      "GH_PAT": "correct-horse-battery-staple",
      "ANTHROPIC_CUSTOM_HEADERS": "X-Team: blue\nAuthorization: Bearer simplewordsbearertoken",
      "PACKAGE_TOKEN": "pkg-Tok3n-Vq7Wm2Xn8",
      "CLAUDE_CODE_MAX_OUTPUT_TOKENS": "32000",
      "ANTHROPIC_SMALL_FAST_MODEL": "claude-3-5-haiku-20241022"}})");
    write(gen + "/opencode.json", R"({"model": "acme/acme-large-2", "provider": {"acme": {"name": "Acme Models",
      "options": {"apiKey": "acme-Key-5f6G7h8J9k0L", "baseURL": "https://llm.acme.example/v1"}}},
      "mcp": {"search": {"type": "local", "command": ["search-mcp"], "environment": {"SEARCH_CODE": "Srch-88Ab-99Cd-00Ef"}}}})");
    write(home + "/.config/opencode/opencode.json",
          R"({"provider": {"own": {"options": {"apiKey": "own-provider-Key-7h8J9k"}}}})");
    write(home + "/.local/share/opencode/auth.json", R"({
      "anthropic": {"type": "oauth", "access": "oc-access-A1b2C3d4E5f6", "refresh": "oc-refresh-G7h8I9j0K1l2", "expires": 1893456000000},
      "openrouter": {"type": "api", "key": "sk-or-v1-Open9Router8Key7"}})");
  }

  static void write(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

// Every place a run's CLI is handed a secret, whether the role is bound or
// runs in the person's home: each secret is known, whole and, where it
// sits inside a longer value, alone.
TEST(HandedSecrets, KnowsEverySecretTheCliIsHanded) {
  const struct {
    const char* place;
    std::string secret;
  } rows[] = {
      {"the server's environment, by name", "sk-ant-api03-Server7Env2Key9Qw4Er8Ty1Ui5Op3As6Df0Gh"},
      {"the server's environment, by form", "Zq8rT2mV9xK4pL7wN3bY6cH1"},
      {"the handed OpenCode document's provider key", "sk-orbana-content-key-1234"},
      {"the login file's access token", "sk-ant-oat01-Person1Access2Token3abc"},
      {"the login file's refresh token", "sk-ant-ort01-Person4Refresh5Token6def"},
      {"the login file's MCP OAuth token", "gho_McpOAuth9Access8Token7xyz"},
      {"the state file's key", "sk-ant-api03-State1Key2Abc3Def4Ghi5"},
      {"an MCP server's env in the state file", "Pg7mcp-x9Kw2-Lq4Zt8"},
      {"an MCP server's headers in the state file", "hdr-Ab12Cd34Ef56Gh78"},
      {"a project's MCP server env in the state file", "ghp_ProjMcp1234567890abcdefGHIJ"},
      {"a settings env secret named GH_PAT", "correct-horse-battery-staple"},
      {"a bearer token inside ANTHROPIC_CUSTOM_HEADERS", "simplewordsbearertoken"},
      {"the custom headers whole", "X-Team: blue\nAuthorization: Bearer simplewordsbearertoken"},
      {"a bound package's env token", "pkg-Tok3n-Vq7Wm2Xn8"},
      {"a bound package's OpenCode provider key", "acme-Key-5f6G7h8J9k0L"},
      {"an OpenCode MCP server's environment", "Srch-88Ab-99Cd-00Ef"},
      {"the person's OpenCode provider key", "own-provider-Key-7h8J9k"},
      {"OpenCode's login store, access", "oc-access-A1b2C3d4E5f6"},
      {"OpenCode's login store, refresh", "oc-refresh-G7h8I9j0K1l2"},
      {"OpenCode's login store, key", "sk-or-v1-Open9Router8Key7"},
  };
  for (const bool bound : {false, true}) {
    const Homes homes(bound);
    const auto secrets = handed_secrets(homes.env);
    for (const auto& row : rows) EXPECT_TRUE(has(secrets, row.secret)) << row.place << (bound ? ", bound" : "");
  }
}

// What sits beside the secrets and must stay readable in a reply: paths,
// URLs, model ids, UUIDs, hashes, numbers and ordinary words. None is a
// secret, nor holds one a mask would find.
TEST(HandedSecrets, LeavesPathsUrlsModelsAndWordsReadable) {
  const std::string readable[] = {
      "/usr/local/bin:/usr/bin:/bin",
      "/run/user/1000/keyring/ssh",
      "Jane Q Developer",
      "en_US.UTF-8",
      "production",
      "0f4a6c2e9b8d4f1a8c3e5b7d9f1a2c4e",
      "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e",
      "https://api.anthropic.com",
      "claude-sonnet-4-5-20250929",
      "https://llm.example.com/v1",
      "orbana/gpt-4o-mini",
      "user:inference",
      "default_claude_max_20x",
      "https://api.githubcopilot.com/mcp/",
      "9fceb02d0ae598e95dc970b74767f19372d61af89fceb02d0ae598e95dc970b7",
      "1.0.128",
      "/usr/local/bin/db-mcp",
      "--verbose",
      "/var/lib/data",
      "https://api.example.com/v1",
      "https://mcp.example.com/mcp",
      "/work/app",
      "Bash(git status)",
      "claude-opus-4-1",
      "32000",
      "claude-3-5-haiku-20241022",
      "acme/acme-large-2",
      "Acme Models",
      "https://llm.acme.example/v1",
      "search-mcp",
      "1893456000000",
  };
  for (const bool bound : {false, true}) {
    const Homes homes(bound);
    const auto secrets = handed_secrets(homes.env);
    std::vector<std::string_view> views(secrets.begin(), secrets.end());
    const SecretMask mask(views);
    for (const auto& r : readable) {
      EXPECT_FALSE(has(secrets, r)) << r;
      EXPECT_EQ(mask.masked("see " + r + " here"), std::nullopt) << r << (bound ? ", bound" : "");
    }
  }
}

// One value on each ground: what of it is a secret.
TEST(HandedSecrets, AValueIsASecretByItsNameItsPlaceOrItsForm) {
  using G = Ground;
  const struct {
    std::string value;
    Ground ground;
    std::vector<std::string> want;
  } rows[] = {
      // By form, anywhere: a known prefix or a random run, also inside.
      {"ghp_abcdefghijklmnop1234", G::Form, {"ghp_abcdefghijklmnop1234"}},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc", G::Form, {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc"}},
      {"token=Zq8rT2mV9xK4pL7wN3bY6cH1&x=1", G::Form, {"Zq8rT2mV9xK4pL7wN3bY6cH1"}},
      {"Authorization: Bearer simplewordsbearertoken",
       G::Form,
       {"simplewordsbearertoken", "Authorization: Bearer simplewordsbearertoken"}},
      {"x-api-key: plainkeyvalue", G::Form, {"plainkeyvalue", "x-api-key: plainkeyvalue"}},
      {"https://deploy:s3cretPassw0rd@git.example.com/repo.git", G::Form, {"s3cretPassw0rd"}},
      {"https://api.example.com/v1?api_key=plainwordkey&model=gpt-4o", G::Form, {"plainwordkey"}},
      {"ordinary words and a-model-name-2025", G::Form, {}},
      {"sk-learn", G::Form, {}},
      {"9fceb02d0ae598e95dc970b74767f19372d61af8", G::Form, {}},
      {"ThisIsAnOrdinaryIdentifierName", G::Form, {}},
      // Data, not a key: a mask would hold text back by its length.
      {"data:image/png;base64," + std::string(9000, 'A') + "b9Xq2Lm7Kp4Zw8Rt", G::Form, {}},
      // By name: anything but what plainly is no key.
      {"correct-horse-battery-staple", G::Name, {"correct-horse-battery-staple"}},
      {"3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e", G::Name, {"3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e"}},
      {"/home/jane/.ssh/id_ed25519", G::Name, {}},
      {"https://vault.example.com/v1/secret", G::Name, {}},
      {"12345678901", G::Name, {}},
      {"{env:ACME_API_KEY}", G::Name, {}},
      {"${GITHUB_TOKEN}", G::Place, {}},
      // By place: what does not read as words.
      {"Pg7mcp-x9Kw2-Lq4Zt8", G::Place, {"Pg7mcp-x9Kw2-Lq4Zt8"}},
      {"hunter2hunter2", G::Place, {"hunter2hunter2"}},
      {"default_claude_max_20x", G::Place, {}},
      {"3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e", G::Place, {}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> got;
    secrets_of(row.value, row.ground, got);
    std::sort(got.begin(), got.end());
    auto want = row.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << row.value;
  }
}

TEST(HandedSecrets, ANameSaysSecretByItsWords) {
  const struct {
    const char* name;
    bool secret;
  } rows[] = {
      {"GH_PAT", true},           {"ANTHROPIC_API_KEY", true},      {"x-api-key", true},
      {"refreshToken", true},     {"APIKey", true},                 {"Authorization", true},
      {"DB_PASSWORD", true},      {"clientSecret", true},           {"SSH_AUTH_SOCK", true},
      {"GIT_AUTHOR_NAME", false}, {"KEYBOARD_LAYOUT", false},       {"ANTHROPIC_CUSTOM_HEADERS", false},
      {"PATH", false},            {"oauthAccount", false},          {"PATHS", false},
      {"monkey", false},
  };
  for (const auto& row : rows) EXPECT_EQ(secret_name(row.name), row.secret) << row.name;
}

// What a login watch reads again: the login stores alone.
TEST(HandedSecrets, LoginSecretsAreTheLoginStoresOnly) {
  const Homes homes(/*bound=*/true);
  const auto logins = login_secrets(homes.env);
  EXPECT_TRUE(has(logins, "sk-ant-oat01-Person1Access2Token3abc"));
  EXPECT_TRUE(has(logins, "oc-refresh-G7h8I9j0K1l2"));
  EXPECT_FALSE(has(logins, "pkg-Tok3n-Vq7Wm2Xn8"));
  EXPECT_FALSE(has(logins, "sk-ant-api03-Server7Env2Key9Qw4Er8Ty1Ui5Op3As6Df0Gh"));
}

}  // namespace
}  // namespace orbana::agent::cli
