#pragma once
// What a role's CLI takes from the server user's own CLI homes: a role's
// folder is the person's set-up with the role's bindings laid over it,
// never instead of it.
//
// The Claude CLI keeps in its configuration home ($HOME/.claude, or the
// CLAUDE_CONFIG_DIR the server was started with) the person's login
// (.credentials.json), settings (settings.json), instructions (CLAUDE.md),
// agents/, commands/, skills/, rules/ and its session transcripts
// (projects/<folder>/<session>.jsonl), and beside it its state file
// ($HOME/.claude.json, or .claude.json inside CLAUDE_CONFIG_DIR), which
// holds the key of an API-key login (primaryApiKey). OpenCode keeps its
// own in $XDG_CONFIG_HOME/opencode (else $HOME/.config/opencode):
// AGENTS.md and opencode.json. A role that binds anything runs its CLI
// with its generated folder as that home instead, so each generation
// carries the person's (RoleHome's layout), after the bindings are written:
//
//   .credentials.json  a link to the person's: one login, not a copy. The
//                      CLI refreshes its token by writing a new file and
//                      renaming it over the link; that login goes back to
//                      the person's file as it lands (LoginKeeper).
//   settings.json      the person's settings with each key a bound
//                      settings package sets applied over them (objects
//                      merged key by key, any other value replaced), in
//                      the person's file's mode; written by the generation,
//                      never the CLI's.
//   CLAUDE.md, AGENTS.md, and each entry of agents/, commands/, skills/
//                      and rules/ the role does not bind under that name:
//                      a copy of the person's, read-only for the role in
//                      effect: what the role's CLI writes there (the
//                      Claude CLI keeps the user's memory in CLAUDE.md) is
//                      moved into the role's cli/ and kept with the role,
//                      whose later generations link it in place of the
//                      person's. An edit of the person's brings a new
//                      generation (the stamp covers the entries' content);
//                      what the role binds under a name wins.
//   opencode.json      the person's, with a bound package's keys over it
//                      and every rule the generation holds added to its
//                      `instructions` (by absolute path): OpenCode reads no
//                      rules/ folder, only AGENTS.md and the files its
//                      `instructions` name. In the person's file's mode.
//   .claude.json       (in cli/) the role's own state file, begun as a copy
//                      of the person's; at every run the person's login in
//                      it (primaryApiKey, oauthAccount, the keys they
//                      approved) is made the person's current one, so a
//                      login or a changed key reaches every role at its
//                      next run (bring_login).
//   projects/...       (in cli/) the transcript of a session the role began
//                      while it ran in the person's home, copied when a run
//                      resumes that session, so its first binding does not
//                      cut the role's conversation.
//
// Not carried: the person's own transcripts and history, their plugins,
// hooks folder, output styles and OpenCode's other folders (OpenCode reads
// those from the person's folder itself).
//
// Nothing else is written into the person's home. A generation's stamp
// covers the person's settings, their opencode.json, whether a login file
// is there and every entry of the person's set-up it copies, so a change
// to any brings a new generation at the next run.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/configgen/role_home.h"

namespace orbana::configgen {

struct PersonHome {
  std::string dir;       // the Claude CLI's configuration home; empty: carry nothing of it
  std::string state;     // its state file
  std::string opencode;  // OpenCode's configuration folder; empty: carry nothing of it
  // Where OpenCode keeps its login store (auth.json) and sessions, and its
  // state: never carried, only guarded.
  std::string opencode_data;
  std::string opencode_state;

  // From the server's HOME, CLAUDE_CONFIG_DIR and XDG_CONFIG_HOME,
  // XDG_DATA_HOME, XDG_STATE_HOME (any may be null).
  static PersonHome from_environment(const char* home, const char* config_dir, const char* xdg_config_home = nullptr,
                                     const char* xdg_data_home = nullptr, const char* xdg_state_home = nullptr);

  bool empty() const { return dir.empty() && opencode.empty(); }

  // Writes into the generation `g`, after what the role binds is written
  // there, the person's set-up under it (above), and records in g.carried
  // the copies it made. What the role's CLI kept in `cli` (its own
  // version of one of the person's entries) is linked instead of the
  // person's. An error names what could not be carried; the rest is
  // carried all the same.
  Status carry_into(Generation& g, const std::string& cli) const;
  // Makes the role's state file in `cli` hold the person's current login
  // (a copy of the person's state file when the role has none). Cheap when
  // nothing changed: the file is rewritten (through a rename) only then.
  void bring_login(const std::string& cli) const;
  // Copies the transcript of `session_id` from the person's projects/ into
  // `cli`/projects/ where the role has none of that session; true when one
  // was copied.
  bool keep_session(const std::string& cli, std::string_view session_id) const;
  // What of the person's a generation is written from, for its stamp.
  std::string stamp_text() const;

  // The secrets the person's homes hold, as they are now: the OAuth access
  // and refresh tokens of the login file, the state file's key, the values
  // of the settings' env whose names say they are secret (KEY, TOKEN,
  // SECRET, PASSWORD, AUTH, CREDENTIAL), and the API keys of opencode.json's
  // providers.
  std::vector<std::string> secrets() const;
  // The person's files that hold them, with OpenCode's login store; the
  // file routes refuse these wherever they are reached (SecretFiles).
  std::vector<std::string> secret_files() const;
};

// Whether a settings env variable named `name` holds a secret.
bool secret_variable(std::string_view name);

}  // namespace orbana::configgen
