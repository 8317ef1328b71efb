#pragma once
// The secrets a CLI is handed when it starts: its environment, and what
// the configuration and login files that environment points it at hold.
// A run's mask is built from these, so whatever the CLI can read it cannot
// repeat whole.
//
//   const EnvMap env = adapter.build_env(&req);
//   SecretMask mask = adapter_mask.with(handed_secrets(env));
//
// Where a CLI started with `env` looks (its own rules, not ours: a role's
// generation is found because its environment names it):
//  - the Claude CLI: its configuration home CLAUDE_CONFIG_DIR, else
//    $HOME/.claude, with the login store .credentials.json and settings.json;
//    its state file .claude.json inside CLAUDE_CONFIG_DIR, else $HOME's;
//  - OpenCode: opencode.json and opencode.jsonc in
//    OPENCODE_CONFIG_DIR and in $XDG_CONFIG_HOME/opencode (else
//    $HOME/.config/opencode), the file OPENCODE_CONFIG names, the document
//    in OPENCODE_CONFIG_CONTENT, and its login store auth.json in
//    $XDG_DATA_HOME/opencode (else $HOME/.local/share/opencode).
//
// A value is a secret by one of three grounds:
//  - its name: a variable or key whose words say so (KEY, TOKEN, SECRET,
//    PASSWORD, AUTH, PAT, BEARER, COOKIE, ...: "GH_PAT", "x-api-key",
//    "refreshToken"), and every value under such a key;
//  - its place: every value of a login store, and of an MCP server's env
//    and headers (and any headers);
//  - its form, anywhere: a known token prefix ("sk-", "ghp_", "eyJ", ...)
//    or a long run of letters and digits mixed as random text is, also
//    inside a longer value ("Authorization: Bearer <token>").
// What stays readable whatever the ground: paths, URLs (their password and
// secret query values are taken out of them), numbers, true and false,
// references to where a secret is found ("{env:KEY}", "${TOKEN}": what
// they name is read where it is);
// and, at a place or by form, UUIDs and names made of words (model ids such
// as "claude-sonnet-4-5-20250929", "user:inference"). A named or placed
// value made of several words yields itself whole and each of its words
// that is a secret, so either repeated alone is masked.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "service/agent/plugins/common/cli_support.h"

namespace orbana::agent::cli {

// The files a CLI started with `env` reads its configuration and logins
// from (they need not exist).
struct HandedFiles {
  std::vector<std::string> logins;   // every value in them is placed
  std::vector<std::string> configs;  // settings and state: named or by form
};
HandedFiles handed_files(const EnvMap& env);

// Every secret in `env` and in handed_files(env) as they are now, each once.
std::vector<std::string> handed_secrets(const EnvMap& env);
// The secrets of the login stores handed_files(env) names, as they are now.
std::vector<std::string> login_secrets(const EnvMap& env);

// Why a value could be a secret.
enum class Ground {
  Form,   // only its form can tell
  Name,   // its name says so
  Place,  // it lies where only credentials are kept
};

// Whether a variable or key named `name` holds a secret.
bool secret_name(std::string_view name);
// Whether a word (no blanks) looks like a secret by its form alone.
bool secret_form(std::string_view word);

// Adds to `out` the secrets `value` holds on `ground`.
void secrets_of(std::string_view value, Ground ground, std::vector<std::string>& out);
// Adds to `out` the secrets of every text in `doc`, its keys deciding the
// ground below them.
void secrets_in_json(const Json& doc, Ground ground, std::vector<std::string>& out);

}  // namespace orbana::agent::cli
